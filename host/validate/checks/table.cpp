// The checks, in the order they run: one line each on what a pass proves.
#include "checks/common.h"

namespace othost::validate::checks {

// Hands out one constant list that pairs each check's name and pass text with the function to
// call. Every function has the same signature and takes the Context by mutable reference, so a
// check can leave findings there for those after it; look for such a dependence before moving a
// row. A new check needs its declaration in common.h and a row here.
const std::vector<CheckEntry>& Table() {
    // Built on the first call and kept until the program ends, so references to its entries stay
    // valid between calls.
    static const std::vector<CheckEntry> table = {
        {"exports", "the export table holds exactly getModuleProperties and makeModule", &CheckExports},
        {"refusals", "other module numbers and roles are refused without creating or writing anything", &CheckRefusals},
        {"identity", "identity texts are present and stable, the framework version is a known one", &CheckIdentity},
        {"pins", "pin declarations are the same every time, named, with known flags and parsing lists", &CheckPins},
        {"records", "fresh DSP and panel records hold their start values; creating calls no host", &CheckRecords},
        {"lifecycle", "repeated create/open/process/close cycles, and instances closed unopened", &CheckLifecycle},
        {"stress", "nothing crashes at any rate and block size with any input; finite inputs give finite outputs",
         &CheckStress},
        {"allocations", "no allocation inside process and event calls after the first block", &CheckAllocations},
        {"sleep", "a module asks to sleep when its promise says, and again after waking", &CheckSleep},
        {"determinism", "instances fed alike are bit-identical, alone and beside each other", &CheckDeterminism},
        {"threads", "instances run side by side on several threads give the bits and reports they give on one thread",
         &CheckThreads},
        {"no-callback", "without a host callback an instance still opens, processes and closes", &CheckNoCallback},
    };
    return table;
}

}  // namespace othost::validate::checks
