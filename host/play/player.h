// Runs a patch live on an audio device. The device's callback drives the
// renderer's own block step, so a live run gives the samples an offline
// render of the same patch gives; the watched values and the recording leave
// the audio thread through lock-free rings, to be printed and written by
// normal threads.
#ifndef OTHOST_PLAY_PLAYER_H
#define OTHOST_PLAY_PLAYER_H

#include <iosfwd>
#include <optional>
#include <string>

namespace othost::play {

// Exit codes of `othost play`.
enum ExitCode {
    kExitOk = 0,
    kExitFailed = 1,        // the patch is wrong, or the recording could not be written
    kExitUsage = 2,         // the command line is wrong
    kExitNoDevice = 3,      // no audio server, API or device to play on
    kExitInterrupted = 130  // stopped by SIGINT (128 + the signal)
};

struct PlayOptions {
    std::string api;                // "jack", "alsa", "pulse"; empty: the audio library's first working one
    std::string device;             // output device: number or name; empty: the default output
    std::string input_device;       // input device for "input" sources; empty: the default input
    std::optional<double> seconds;  // how long to play; empty: until stopped
    std::string record;             // WAV file of what is played; empty: none
    std::string plugin_dir;         // where deliverable names are looked up
};

// Prints the devices of `api` (all compiled APIs when empty). Answers an exit code.
int ListDevices(const std::string& api, std::ostream& out, std::ostream& err);

// Plays the patch at `patch_path` until its time is up or a stop is asked
// for; prints the watched values and the report on `out`, problems on
// `err`. Answers an exit code.
int Play(const std::string& patch_path, const PlayOptions& options, std::ostream& out, std::ostream& err);

// Asks a running Play to stop, as after `signal` (safe in a signal handler).
void RequestStop(int signal);

}  // namespace othost::play

#endif  // OTHOST_PLAY_PLAYER_H
