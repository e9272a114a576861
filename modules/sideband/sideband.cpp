// The sideband library: a dual channel side band filter.
#include "OTModuleExport.h"
#include "SideBandModule.h"

namespace {

const OTModuleIdentity kIdentity = {
    "JTX SB Filter v1.0",  // name
    "JTX SB Filter",       // id
    nullptr,
    "JTX SB Filter v1.0\n"
    "Dual channel side band filter: two resonant sections on one input, combined in seven modes.",
    2120,                               // sdk_version
    static_cast<int32_t>(0xB5803D39u),  // ModuleRecord.magic
    false,                              // flags not written
    0,
    true,  // sdk_version written for any module number
};

}  // namespace

OT_EXPORT_MODULE(kIdentity, SideBandModule, ot::NoGui)
