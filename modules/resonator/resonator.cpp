// The resonator library: a resonant two-pole lowpass filter.
#include "LowpassModule.h"
#include "OTModuleExport.h"

namespace {

const OTModuleIdentity kIdentity = {
    "resonator",  // name
    "resonator",  // id
    nullptr,
    "JTX resonator v1.0\n"
    "Made by JTX.\n"
    "Small modules for modular patching.\n"
    "Free to use in any patch.",
    2120,                               // sdk_version
    static_cast<int32_t>(0x006A0476u),  // ModuleRecord.magic
    false,                              // flags not written
    0,
    true,  // sdk_version written for any module number
};

}  // namespace

OT_EXPORT_MODULE(kIdentity, LowpassModule, ot::NoGui)
