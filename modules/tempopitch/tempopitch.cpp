// The tempopitch library: a time in seconds or milliseconds to an oscillator
// pitch in octaves, kHz or Hz.
#include "GuiModule.h"
#include "Module.h"
#include "OTModuleExport.h"

namespace {

const OTModuleIdentity kIdentity = {
    "RZ_Time_to_OscPitch",        // name
    "Time_OscPitch_MATH_RZ2003",  // id
    nullptr,
    "Time (s or ms) to Oscillator Pitch\n"
    "Version 2.0\n"
    "Sets an oscillator's pitch from a time: a period in seconds or milliseconds.\n"
    "Suits BPM-driven low-frequency oscillators as well as oscillators in the audible range.\n"
    "Pitch scaling: Oct (1 V per octave), Khz or Hz.",
    2230,                               // sdk_version
    static_cast<int32_t>(0x0190E8D3u),  // ModuleRecord.magic
    false,                              // flags not written
    0,
    false,  // nothing written for another module number
};

}  // namespace

OT_EXPORT_MODULE(kIdentity, Module, GuiModule)
