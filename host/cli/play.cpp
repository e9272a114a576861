// othost play: runs a patch live on an audio device.
#include <csignal>
#include <filesystem>
#include <iostream>
#include <memory>

#include "commands.h"
#include "play/player.h"

namespace {

const char* const kPlayHelp = R"(
The patch is the one `othost render` runs (see `othost render --help`): its
"record.channels" are the outputs heard, channel 1 on the device's first
output and so on, and --record writes them to a WAV file as they are played.
A source { "source": "input", "channel": N, "gain": 1 } feeds channel N of the
input device into the patch (offline it gives silence). The patch runs at its
own sample rate when the device offers it, else at the device's, and always
at its own block size, so that the samples equal `othost render`'s. Without
--seconds it plays until Ctrl-C.
With JACK, the server is the one JACK_DEFAULT_SERVER names (default: "default").
Exit codes: 0 played, 1 patch or recording error, 2 usage error, 3 no audio
server, API or device, 130 stopped by Ctrl-C (SIGINT), 143 by SIGTERM.
)";

struct PlayArgs {
    std::string patch;
    std::string plugins;
    bool list = false;
    // Meaningful only if --seconds was given; RunPlay copies it into the options in that case
    // alone.
    double seconds = 0.0;
    othost::play::PlayOptions options;
};

// Passes the signal's number on, so that the player can tell Ctrl-C from a termination request.
void OnSignal(int signal) { othost::play::RequestStop(signal); }

// Handles the device list first, as it needs no patch. For the same reason PATCH is not declared
// as required, and its absence is checked here instead, with the usage exit code.
int RunPlay(PlayArgs& args, CLI::App& command) {
    using namespace othost::play;
    if (args.list) return ListDevices(args.options.api, std::cout, std::cerr);
    if (args.patch.empty()) {
        std::cerr << "othost play: expected a patch file (or --list-devices)\n";
        return kExitUsage;
    }
    args.options.plugin_dir = args.plugins.empty() ? othost::cli::DefaultPluginDir() : args.plugins;
    // Asks the parser whether the option was present rather than testing the value, so without it
    // options.seconds keeps its own default, which means playing until stopped.
    if (command.count("--seconds") > 0) args.options.seconds = args.seconds;
    // The handlers cover only the call of Play. Before and after it the default action applies, so
    // Ctrl-C then ends the program at once instead of asking a player to stop.
    std::signal(SIGINT, OnSignal);
    std::signal(SIGTERM, OnSignal);
    const int code = Play(args.patch, args.options, std::cout, std::cerr);
    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGTERM, SIG_DFL);
    return code;
}

othost::cli::CommandRegistrar play_command(
    "play", "Run a patch of modules live on an audio device", [](CLI::App& command) {
        // Shared with the returned function, because parsing writes into these fields after the
        // setup has returned and the run reads them later still.
        auto args = std::make_shared<PlayArgs>();
        command.add_option("PATCH", args->patch, "The patch file (JSON)");
        command.add_option("--device", args->options.device, "Output device: its number or name (see --list-devices)");
        command.add_option("--input-device", args->options.input_device,
                           "Input device for \"input\" sources (default: the default input)");
        command.add_option("--api", args->options.api, "Audio API (default: the first that works)")
            ->check(CLI::IsMember({"jack", "alsa", "pulse"}));
        command.add_flag("--list-devices", args->list, "List the devices of the API (or of every API) and exit");
        // The check refuses 0 and negative times, so no value given here can stand for "endless";
        // leaving the option out does that.
        command.add_option("--seconds", args->seconds, "How long to play (default: until Ctrl-C)")
            ->check(CLI::PositiveNumber);
        command.add_option("--record", args->options.record, "WAV file of the played channels");
        command.add_option("--plugins", args->plugins, "Folder of the deliverables (default: plugins/ beside othost)");
        command.footer(kPlayHelp);
        // RunPlay asks this subcommand which options were present, which is known only after
        // parsing. The pointer stays valid because the app in main owns the subcommand and
        // outlives the run.
        CLI::App* self = &command;
        return std::function<int()>([args, self] { return RunPlay(*args, *self); });
    });

}  // namespace
