// othost render: runs a patch of modules offline into a WAV file.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>

#include "commands.h"
#include "render/renderer.h"

namespace {

const char* const kPatchHelp = R"(
The patch file (JSON; every key is optional):
  "sample_rate": 44100, "block_size": 256, "duration": 4.0 (seconds)
  "transport": { "tempo": 120 or [[time, bpm], ...],
                 "time_signature": [4, 4] or [[time, 4, 4], ...],
                 "play": true or [[time, true/false], ...], "enabled": true }
  "modules": { "NAME": { "plugin": "resonator" (a deliverable in the plugin
                          folder, or a path), "set": { "Pin": value, ... },
                          "panel": { "Panel pin": value, ... } },
               "NAME": { "source": "constant|sine|saw|square|noise|ramp|wav",
                          "volts", "offset", "hz", "phase", "duty", "seed",
                          "from", "to", "start", "end", "file", "channel",
                          "gain", "loop" } }
  "connect": [ ["module.Output pin", "module.Input pin"], ["source", "..."] ]
  "at": [ { "time": 1.0, "set": { "module.Pin": value },
                         "panel": { "module.Panel pin": value } } ]
  "record": { "file": "out.wav", "channels": ["module.Output pin"],
              "format": "float32" or "pcm16" }
  "watch": [ "module.Panel pin", "module.Audio pin" ]
Values: audio inputs in volts, list inputs by item label, switches true/false
(or "press": on and released at once), numbers, texts. File names are
relative to the patch file. Changes apply at their exact sample.
)";

// The plugins/ folder beside this program, or, for an installed othost, the
// deliverables' folder under the same prefix.
std::string DefaultPluginDir() {
    std::error_code ec;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return "plugins";
    const auto beside = self.parent_path() / "plugins";
#ifdef OT_INSTALLED_PLUGIN_DIR
    const auto installed = self.parent_path() / OT_INSTALLED_PLUGIN_DIR;
    if (!std::filesystem::is_directory(beside, ec) && std::filesystem::is_directory(installed, ec))
        return installed.lexically_normal().string();
#endif
    return beside.string();
}

// A one-line progress display on a terminal, redrawn at most ten times a second.
class Progress {
public:
    void Enable(bool enabled) { m_enabled = enabled; }
    void Update(int64_t done, int64_t total) {
        if (!m_enabled || total <= 0) return;
        const auto now = std::chrono::steady_clock::now();
        if (m_shown && done < total && now - m_last < std::chrono::milliseconds(100)) return;
        m_last = now;
        m_shown = true;
        std::fprintf(stderr, "\rrendering: %5.1f%% (%lld of %lld frames)", 100.0 * done / total,
                     static_cast<long long>(done), static_cast<long long>(total));
        std::fflush(stderr);
    }
    void Clear() {
        if (m_shown) std::fprintf(stderr, "\r\033[K");
        m_shown = false;
    }

private:
    bool m_enabled = false;
    bool m_shown = false;
    std::chrono::steady_clock::time_point m_last;
};

struct RenderArgs {
    std::string patch;
    std::string output;
    std::string plugins;
    double seconds = 0.0;
    double rate = 0.0;
    int32_t block = 0;
    bool quiet = false;
};

int RunRender(const RenderArgs& args, CLI::App& command) {
    using namespace othost::render;
    Patch patch;
    PatchError error;
    if (!LoadPatch(args.patch, &patch, &error)) {
        std::cerr << error.Text() << "\n";
        return 1;
    }
    RenderOptions options;
    options.plugin_dir = args.plugins.empty() ? DefaultPluginDir() : args.plugins;
    if (command.count("--seconds") > 0) options.seconds = args.seconds;
    if (command.count("--rate") > 0) options.sample_rate = args.rate;
    if (command.count("--block") > 0) options.block_size = args.block;
    options.output = args.output;
    options.watch_stream = &std::cout;
    Progress progress;
    options.progress = [&progress](int64_t done, int64_t total) { progress.Update(done, total); };
    Renderer renderer;
    if (!renderer.Build(patch, options, &error)) {
        std::cerr << error.Text() << "\n";
        return 1;
    }
    const double seconds = renderer.TotalFrames() / static_cast<double>(renderer.GetHost().SampleRate());
    progress.Enable(seconds > 1.0 && isatty(STDERR_FILENO) != 0);
    const bool ok = renderer.Run(&error);
    progress.Clear();
    if (!ok) {
        std::cerr << error.Text() << "\n";
        return 1;
    }
    if (!args.quiet) std::cout << FormatReport(renderer.Report());
    return 0;
}

othost::cli::CommandRegistrar render_command(
    "render", "Run a patch of modules offline and record its outputs to a WAV file", [](CLI::App& command) {
        auto args = std::make_shared<RenderArgs>();
        command.add_option("PATCH", args->patch, "The patch file (JSON)")->required();
        command.add_option("-o,--output", args->output,
                           "WAV file to write (replaces the patch's record.file)");
        command.add_option("--seconds", args->seconds, "Duration to render (replaces the patch's duration)")
            ->check(CLI::NonNegativeNumber);
        command.add_option("--rate", args->rate, "Sample rate (replaces the patch's sample_rate)")
            ->check(CLI::Range(1.0, 1000000.0));
        command.add_option("--block", args->block, "Block size in samples (replaces the patch's block_size)")
            ->check(CLI::Range(1, 65536));
        command.add_option("--plugins", args->plugins, "Folder of the deliverables (default: plugins/ beside othost)");
        command.add_flag("-q,--quiet", args->quiet, "Print no report at the end (watched values are still printed)");
        command.footer(kPatchHelp);
        CLI::App* self = &command;
        return std::function<int()>([args, self] { return RunRender(*args, *self); });
    });

}  // namespace
