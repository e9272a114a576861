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
#include <vector>

namespace othost::play {

// Exit codes of `othost play`.
enum ExitCode {
    kExitOk = 0,
    kExitFailed = 1,        // the recording could not be written (frames lost included)
    kExitUsage = 2,         // the command line is wrong
    kExitInput = 3,         // the patch cannot be read or has an error, a library cannot be loaded
    kExitNoDevice = 3,      // no audio server, API or device to play on
    kExitNotSaved = 4,      // played, but a module's data went to a recovery file or was lost
    kExitInterrupted = 130  // stopped by SIGINT (128 + the signal)
};

struct PlayOptions {
    std::string api;                // "jack", "alsa", "pulse"; empty: the audio library's first working one
    std::string device;             // output device: number or name; empty: the default output
    std::string input_device;       // input device for "input" sources; empty: the default input
    std::optional<double> seconds;  // how long to play; empty: until stopped
    std::string record;             // WAV file of what is played; empty: none
    std::string plugin_dir;         // where deliverable names are looked up
    std::vector<std::string> extra_plugin_dirs;  // looked in first, in this order (--plugins)
    // Threads that run the modules of a block, the audio thread among them;
    // 0: half the cores (at most 8), one for every 64 modules at most.
    int32_t threads = 0;
    // The control surface (--ui): a page served on `listen`:`port` (0: any
    // free port) whose changes reach the modules at the next block.
    bool ui = false;
    std::string listen = "127.0.0.1";
    int port = 0;
    std::string session;  // where the changes made on the page are written (--session); empty: nowhere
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
