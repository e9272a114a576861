// The gain library: its identity and its two exports.
#include "GainGui.h"
#include "GainModule.h"
#include "OTModuleExport.h"

namespace {

const OTModuleIdentity kIdentity = {
    "gain",          // name, as a host shows it
    "example gain",  // id: unique among all modules a host knows
    nullptr,         // no id made at run time
    "gain v1.0\n"
    "An example module: the input times a number.\n"
    "Sleeps while its input is static.",
    2230,                               // framework version reported to the host
    static_cast<int32_t>(0x4741494Eu),  // ModuleRecord.magic: any constant of your own
    true,                               // write `flags`
    0x100,
    false,  // report nothing for another module number
};

}  // namespace

OT_EXPORT_MODULE(kIdentity, GainModule, GainGui)
