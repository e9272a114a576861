// The transport library: tempo, play status, bar, beat, beat fraction and song
// time from the host's time information.
#include "GuiModule.h"
#include "Module.h"
#include "OTModuleExport.h"

namespace {

const OTModuleIdentity kIdentity = {
    "RZ_Host_Position",       // name
    "HOST_POS_INFO_RZ2003a",  // id
    nullptr,
    "Outputs: Play Status, Host Tempo, Bar, Beat, Beat Fraction, Time\n"
    "Version 2.0\n"
    "Reports the host's playback position; any time signature is handled.\n"
    "\n"
    "Bar Start Offset: set it to the offset that your host gives its first bar, "
    "so that BAR and BEAT agree with the host's display.\n"
    "BAR: the current bar.\n"
    "BEAT: the current beat.\n"
    "Beat: Fraction: slides from 0 to 1 across each beat.\n"
    "Time(s): the running time in seconds.\n"
    "Beat Output Mode: Track counts beats through the whole song, Bar counts them within each bar.\n"
    "\n"
    "Only connected outputs are computed: fewer connections cost less, and "
    "Beat: Fraction and Time(s) cost the most.",
    2230,                               // sdk_version
    static_cast<int32_t>(0x909090C3u),  // ModuleRecord.magic
    false,                              // flags not written
    0,
    false,  // nothing written for another module number
};

}  // namespace

OT_EXPORT_MODULE(kIdentity, Module, GuiModule)
