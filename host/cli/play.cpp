// othost play: runs a patch live on an audio device.
#include <csignal>
#include <filesystem>
#include <iostream>
#include <memory>

#include "commands.h"
#include "play/player.h"

namespace {

// Registers the `play` subcommand through a static object whose callback declares the options and
// returns the function to run once the command line is parsed. The options write into one shared
// PlayArgs, which RunPlay later reads. RunPlay either lists the devices or fills in the remaining
// options, catches the stop signals and hands over to Play, whose return value becomes the exit
// code.
const char* const kPlayHelp = R"(
The patch is the one `othost render` runs (see `othost render --help`): its
"record.channels" are the outputs heard, channel 1 on the device's first
output and so on, and --record writes them to a WAV file as they are played.
A source { "source": "input", "channel": N, "gain": 1 } feeds channel N of the
input device into the patch (offline it gives silence). The patch runs at its
own sample rate when the device offers it, else at the device's, and always
at its own block size, so that the samples equal `othost render`'s. Without
--seconds it plays until Ctrl-C.
With --ui, a page on 127.0.0.1 (or --listen's address) shows the patch and
plays it by hand: each module's pins as controls, the watched values, a scope
and a meter for each recorded channel, the DSP load and the under-runs. Open
the printed URL: every request must carry its token. A change on the page is
checked as --set checks a value and reaches the module at the next block;
--session writes the changes with the samples they took effect at, and
`othost render PATCH --changes FILE` renders the same samples as --record.
With JACK, the server is the one JACK_DEFAULT_SERVER names (default: "default").
Exit codes: 0 played, 1 the recording could not be written, 2 usage error,
3 the patch cannot be read or has an error, or no audio server, API or
device, 4 a module could not save its data to its file, 129 stopped by SIGHUP
(the terminal closed), 130 by Ctrl-C (SIGINT), 143 by SIGTERM.
)";

// Most options write straight into `options`; the fields beside it are those RunPlay tests or
// copies over itself before it calls Play.
struct PlayArgs {
    std::string patch;
    std::vector<std::string> plugins;
    bool list = false;
    // The 0.0 here only means that nothing was parsed; it reaches `options` just when --seconds
    // was given.
    double seconds = 0.0;
    othost::play::PlayOptions options;
};

// Runs in signal context, so whatever RequestStop does must stay async-signal-safe. The number is
// passed on because the exit codes in the help depend on it: 128 plus the signal, so SIGINT (2)
// gives 130 and SIGTERM (15) gives 143.
void OnSignal(int signal) { othost::play::RequestStop(signal); }

int RunPlay(PlayArgs& args, CLI::App& command) {
    using namespace othost::play;
    // Comes before the patch check, so that --list-devices works with no patch named.
    if (args.list) return ListDevices(args.options.api, std::cout, std::cerr);
    // PATCH is not marked as required on the command line, since that would make --list-devices
    // demand one; its absence is caught here instead.
    if (args.patch.empty()) {
        std::cerr << "othost play: expected a patch file (or --list-devices)\n";
        return kExitUsage;
    }
    args.options.plugin_dir = othost::cli::DefaultPluginDir();
    args.options.extra_plugin_dirs = args.plugins;
    // The count tells an absent flag from a given one. Copying unconditionally would turn "play
    // until Ctrl-C" into a length of 0 seconds.
    if (command.count("--seconds") > 0) args.options.seconds = args.seconds;
    // Closing the terminal (SIGHUP) stops like SIGTERM: the modules are closed and save their files.
    const int signals[] = {
        SIGINT,
        SIGTERM,
#if defined(SIGHUP)
        SIGHUP
#endif
    };
    // Installed only now, so a listing or a usage error leaves the signal handling untouched.
    for (int sig : signals) std::signal(sig, OnSignal);
    const int code = Play(args.patch, args.options, std::cout, std::cerr);
    // Once Play has returned nothing is left to stop, so a further signal gets its default action
    // again.
    for (int sig : signals) std::signal(sig, SIG_DFL);
    return code;
}

othost::cli::CommandRegistrar play_command(
    "play", "Run a patch of modules live on an audio device", [](CLI::App& command) {
        // The options keep references to these fields and are filled after this lambda has
        // returned; the pointer captured by the returned function keeps the fields alive until the
        // command runs.
        auto args = std::make_shared<PlayArgs>();
        command.add_option("PATCH", args->patch, "The patch file (JSON)");
        command.add_option("--device", args->options.device, "Output device: its number or name (see --list-devices)");
        command.add_option("--input-device", args->options.input_device,
                           "Input device for \"input\" sources (default: the default input)");
        command.add_option("--api", args->options.api, "Audio API (default: the first that works)")
            ->check(CLI::IsMember({"jack", "alsa", "pulse"}));
        command.add_flag("--list-devices", args->list, "List the devices of the API (or of every API) and exit");
        command.add_option("--seconds", args->seconds, "How long to play (default: until Ctrl-C)")
            ->check(othost::cli::ExpectNumber("a time in seconds above 0", 0.0, 1e9, true));
        command.add_option("--record", args->options.record, "WAV file of the played channels");
        command
            .add_option("--threads", args->options.threads,
                        "Threads that run the modules of a block, the audio thread among them (default: half the "
                        "cores, at most 8, one for every 64 modules at most; never more than the cores)")
            ->check(othost::cli::ExpectWhole("a number of threads from 1 to 256", 1, 256));
        // Kept so that --port, --listen and --session can name it in needs(): giving one of them
        // without --ui is then a parse error.
        auto* ui = command.add_flag("--ui", args->options.ui,
                                    "Serve a control surface for the patch and print its URL (see below)");
        command.add_option("--port", args->options.port, "The control surface's port (default: any free one)")
            ->check(othost::cli::ExpectWhole("a port from 1 to 65535", 1, 65535))
            ->needs(ui);
        command.add_option("--listen", args->options.listen, "The control surface's address (default: 127.0.0.1)")
            ->needs(ui);
        command
            .add_option("--session", args->options.session,
                        "Write the changes made on the page to this file, for `othost render --changes`")
            ->needs(ui);
        command.add_option("--plugins", args->plugins,
                           "A folder of modules, looked in before the stock deliverables (repeatable)");
        command.footer(kPlayHelp);
        // RunPlay asks the command for its option counts after parsing, so the command must
        // outlive the returned function's call.
        CLI::App* self = &command;
        return std::function<int()>([args, self] { return RunPlay(*args, *self); });
    });

}  // namespace
