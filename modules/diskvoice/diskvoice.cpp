// The diskvoice library: a wave file player.
#include "OTModuleExport.h"
#include "WavePlayerModule.h"

namespace {

// Adjacent literals join into one string, so a line breaks only where \n is written; a piece that
// ends in a blank instead runs on into the next one, and dropping that blank would fuse two words.
// The 5 volts of normal speed agree with the player's starting state, a pitch sample of 0.5 with
// an increment of 1.
const char kAbout[] =
    "diskvoice2 - wave file player, version 2.0\n"
    "A simple player for wave files: gated start and stop, rewind, a variable play position within "
    "the file, variable pitch, forward or reverse playback and repeat.\n"
    "\n"
    "Gate: in Trigger mode a gate starts play, which runs on to the end of the file going forward, or to "
    "its start going backward. In Off/On mode the file plays while the gate is positive and stops at 0 "
    "or below.\n"
    "Rewind: in Full mode returns play to the start going forward, or to the end going backward; in File "
    "Pos mode returns it to File Pos.\n"
    "Wave File: name of the file to play.\n"
    "File Pos: moves the read position anywhere in the file, and is where repeat and rewind return to. "
    "It is not a scrub control.\n"
    "Start Adj: 0 to 10; 0 is the start of the file.\n"
    "End Adj: 10 to 0; 10 is the end of the file.\n"
    "Pitch: play speed and pitch, 1 volt per octave; 5 volts is normal speed.\n"
    "Direction: forward or reverse play.\n"
    "Repeat: play starts again at the end going forward, or at the start going backward.\n"
    "Output L, Output R: left and right audio; a mono file gives the same signal on both.\n"
    "File Pos out: current position in the file, 0 to 10.\n"
    "Rewind Mode: Full or File Pos, as under Rewind.\n"
    "Gate Mode: Off/On or Trigger, as under Gate.\n";

// The values are matched to fields by position, so their order must follow the struct. The id is a
// fixed literal here, hence the null where levelgrab passes its MakeId function.
const OTModuleIdentity kIdentity = {
    "diskvoice2",                  // name
    "nqmods WavePlayer2 module ",  // id, ending in one blank
    nullptr,                       // no formatted id
    kAbout,
    2080,        // sdk_version
    0x022241C7,  // magic
    false,       // writes no flags
    0,
    true,  // sdk_version is written whatever the module number
};

}  // namespace

// ot::NoGui fills the place of a panel class, so this module has a DSP side only.
OT_EXPORT_MODULE(kIdentity, WavePlayerModule, ot::NoGui)
