// The levelgrab library: shows the level of a signal in volts as a value on
// the module's panel.
#include <cstdio>

#include "OTModuleExport.h"
#include "SignalToValueGui.h"
#include "SignalToValueModule.h"

namespace {

const char kName[] = "levelgrab";

// The identifier is formatted into the library's own buffer, which lives as
// long as the library; every request formats into the same buffer.
const char* MakeId() {
    static char buffer[250];
    std::snprintf(buffer, sizeof buffer, "nqmods %s ", kName);
    return buffer;
}

const OTModuleIdentity kIdentity = {
    kName,    // name
    nullptr,  // id: made by MakeId
    &MakeId,
    "levelgrab module v1.0\n"
    "Made by nqmods.\n"
    "Shows the level of a signal in volts on the panel.\n"
    "Free to use in any patch.",
    2080,                               // sdk_version
    static_cast<int32_t>(0xC085078Bu),  // ModuleRecord.magic
    true,                               // flags written
    0x100,
    false,  // nothing written for another module number
};

}  // namespace

OT_EXPORT_MODULE(kIdentity, SignalToValueModule, SignalToValueGui)
