// othost render: runs patches of modules offline into WAV files.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "commands.h"
#include "render/patch_files.h"
#include "render/renderer.h"

namespace {

// The patch format is described in one place, the README (installed beside
// the other documents); the help names it rather than repeating it.
const char* const kPatchHelp = R"(
The patch file is a JSON object with the keys "sample_rate", "block_size",
"duration", "transport", "modules", "connect", "at", "record" and "watch".
Values follow the kind of pin: volts, list labels, switches (true/false, or
"press" for on and off at once), numbers, texts. All of it is described under
"The patch file" in README.md (in the source tree, or share/doc/orvamods/ when
installed); examples/demo.json is a complete example.
)";

using othost::cli::kExitFailed;
using othost::cli::kExitInput;
using othost::cli::kExitNotSaved;
using othost::cli::kExitOk;
using othost::cli::kExitUsage;
using Json = nlohmann::ordered_json;

// Must stay above the registrar at the end: constants of one source file are initialized from top
// to bottom.
const std::string kPrefix = othost::cli::Prefix("render");

// The signal that asked the render to stop (0: none). A second one of the
// same kind ends the program at once (the handler is reset).
std::atomic<int> g_signal{0};

// Does nothing but store the number, since little else is allowed inside a signal handler. The
// renderer sees it through options.stop, and the workers of RunRender test it between patches.
extern "C" void OnStopSignal(int sig) { g_signal.store(sig); }

void CatchStopSignals() {
#if !defined(_WIN32)
    struct sigaction action {};
    action.sa_handler = &OnStopSignal;
    sigemptyset(&action.sa_mask);
    // SA_RESETHAND restores the default action as the handler is entered, separately for each
    // signal: a second Ctrl-C kills the program, while a SIGTERM after one Ctrl-C is still caught.
    action.sa_flags = SA_RESETHAND;
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &action, nullptr);
#else
    std::signal(SIGINT, &OnStopSignal);
    std::signal(SIGTERM, &OnStopSignal);
#endif
}

const char* SignalName(int sig) {
    switch (sig) {
        case SIGINT: return "SIGINT";
        case SIGTERM: return "SIGTERM";
#if !defined(_WIN32)
        case SIGHUP: return "SIGHUP";
#endif
        default: return "a signal";
    }
}

// A one-line progress display on a terminal, redrawn at most ten times a
// second; cleared before any other line is printed.
class Progress {
public:
    void Enable(bool enabled) { m_enabled = enabled; }
    void Update(int64_t done, int64_t total) {
        // A total of zero would divide by zero below.
        if (!m_enabled || total <= 0) return;
        const auto now = std::chrono::steady_clock::now();
        // Skips a redraw within 100 ms of the last one, with two exceptions: the first call after
        // a Clear, so the line returns quickly, and the last one (done equal to total), so it can
        // end at 100%.
        if (m_shown && done < total && now - m_last < std::chrono::milliseconds(100)) return;
        m_last = now;
        m_shown = true;
        // The carriage return with no line feed makes each call overwrite the one before; 48000 of
        // 96000 frames reads " 50.0%".
        std::fprintf(stderr, "\rrendering: %5.1f%% (%lld of %lld frames)", 100.0 * done / total,
                     static_cast<long long>(done), static_cast<long long>(total));
        std::fflush(stderr);
    }
    // Returns to the start of the line and erases it with a terminal code. If nothing was drawn it
    // writes nothing, so a redirected standard error gets no escape codes.
    void Clear() {
        if (m_shown) {
            std::fprintf(stderr, "\r\033[K");
            std::fflush(stderr);
        }
        m_shown = false;
    }

private:
    bool m_enabled = false;
    bool m_shown = false;
    std::chrono::steady_clock::time_point m_last;
};

struct RenderArgs {
    std::vector<std::string> patches;
    std::string output;
    std::vector<std::string> plugins;  // --plugins, looked in before the stock deliverables
    bool null_output = false;          // -n: render, write nothing
    double seconds = 0.0;
    double rate = 0.0;
    int32_t block = 0;
    std::vector<std::string> sets;
    std::string changes;  // --changes: timed changes added to the patch's
    int jobs = 1;
    int threads = 0;                // --threads; 0: every core, shared among the patches at work
    int32_t threads_per_patch = 1;  // what each render gets
    bool quiet = false;
    bool json = false;
    // Filled in after parsing from the options' counts. A value cannot tell "not given" by itself,
    // as --seconds 0 is a legal request.
    bool has_seconds = false, has_rate = false, has_block = false;
};

// One patch to render, and what it printed (kept apart when several run at once).
struct Job {
    std::string patch;
    std::string output;                  // the record file as checked for clashes; empty: none known
    std::string output_key;              // its FileKey
    std::vector<std::string> file_keys;  // FileKey of every file the patch names
    std::ostringstream out;              // report and watched values
    std::ostringstream err;              // messages
    // Stays at success unless the job fails or is skipped after a signal.
    int code = kExitOk;
    // Written and read under the mutex in RunRender. The worker sets it last, so once it reads
    // true the printing thread may use the buffers and the code without a lock.
    bool done = false;
};

std::string WatchLine(const othost::render::WatchEvent& e, double rate, bool json) {
    if (json) {
        Json j;
        j["watch"] = e.name;
        j["sample"] = e.clock;
        j["time"] = e.clock / rate;
        if (e.is_text)
            j["value"] = e.text;
        else
            j["value"] = e.number;
        return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    }
    return othost::render::WatchLine(e, rate);
}

std::string ReportJson(const std::string& patch, const othost::render::RenderReport& r) {
    Json j;
    j["patch"] = patch;
    Json report;
    report["frames"] = r.frames;
    // Guards the division: a report without a sample rate shows 0 seconds.
    report["seconds"] = r.sample_rate > 0 ? r.frames / r.sample_rate : 0.0;
    report["sample_rate"] = r.sample_rate;
    report["block_size"] = r.block_size;
    report["blocks"] = r.blocks;
    report["wall_seconds"] = r.wall_seconds;
    report["realtime_factor"] = r.realtime_factor;
    // Null when no output file was written to the report, rather than an empty name.
    report["output"] = r.output_file.empty() ? Json() : Json(r.output_file);
    report["channels"] = r.channels;
    report["format"] = r.format == othost::render::SampleFormat::kPcm16 ? "pcm16" : "float32";
    report["modules"] = Json::array();
    for (const auto& m : r.modules) {
        Json module;
        module["name"] = m.name;
        module["deliverable"] = m.deliverable;
        module["source"] = m.is_source;
        // Sources carry no timing, so these two keys are absent for them, not zero.
        if (!m.is_source) {
            module["process_seconds"] = m.process_seconds;
            module["blocks_slept"] = m.blocks_slept;
        }
        report["modules"].push_back(std::move(module));
    }
    j["report"] = std::move(report);
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

// Exit code of an error found while building: a flag's value is a usage
// error, anything in the patch an input that cannot be loaded.
int BuildErrorCode(const othost::render::PatchError& error) {
    // rfind with position 0 tests only the start of the text: an error placed at "--rate" gives 2,
    // one at "record.file" gives 3.
    return error.place.rfind("-", 0) == 0 ? kExitUsage : kExitInput;
}

// Renders one patch. `live`: print at once to the standard streams (one
// patch alone, with a progress line); otherwise into the job's buffers.
void RunJob(const RenderArgs& args, Job& job, bool live) {
    using namespace othost::render;
    std::ostream& out = live ? (args.output == "-" ? std::cerr : std::cout) : job.out;
    std::ostream& err = live ? std::cerr : job.err;
    Progress progress;
    auto fail = [&](int code, const std::string& text) {
        progress.Clear();
        err << kPrefix << text << "\n";
        job.code = code;
    };
    Patch patch;
    PatchError error;
    if (!LoadPatch(job.patch, &patch, &error)) return fail(kExitInput, error.Text());
    for (const std::string& set : args.sets)
        if (!AddCommandLineSetting(set, &patch, &error)) return fail(kExitUsage, error.Text());
    if (!args.changes.empty() && !AddChanges(args.changes, &patch, &error)) return fail(kExitInput, error.Text());
    RenderOptions options;
    options.plugin_dir = othost::cli::DefaultPluginDir();
    options.extra_plugin_dirs = args.plugins;
    options.write_file = !args.null_output;
    if (args.has_seconds) options.seconds = args.seconds;
    options.threads = args.threads_per_patch;
    options.fewer_threads_for_small_patches = args.threads == 0;
    if (args.has_rate) options.sample_rate = args.rate;
    if (args.has_block) options.block_size = args.block;
    options.output = args.output;
    options.stop = &g_signal;
    double rate = 1.0;
    options.on_watch = [&](const WatchEvent& e) {
        progress.Clear();
        out << WatchLine(e, rate, args.json);
    };
    options.on_warning = [&](const std::string& text) {
        progress.Clear();
        err << kPrefix << "warning: " << patch.file << ": " << text << "\n";
    };
    options.progress = [&progress](int64_t done, int64_t total) { progress.Update(done, total); };
    Renderer renderer;
    rate = options.sample_rate.value_or(patch.sample_rate);
    if (!renderer.Build(patch, options, &error)) return fail(BuildErrorCode(error), error.Text());
    const double seconds = renderer.TotalFrames() / static_cast<double>(renderer.GetHost().SampleRate());
    progress.Enable(live && seconds > 1.0 && isatty(STDERR_FILENO) != 0);
    const bool ok = renderer.Run(&error);
    progress.Clear();
    // The modules are closed whichever way the run ended: what did not reach
    // its file is said first, naming the module, the file and where it went.
    for (const FailedSave& failed : renderer.FailedSaves())
        err << kPrefix << patch.file << ": " << FailedSaveText(failed) << "\n";
    const int not_saved = renderer.FailedSaves().empty() ? kExitOk : kExitNotSaved;
    if (renderer.Interrupted()) {
        const int sig = g_signal.load();
        const std::string written =
            renderer.OutputPath().empty() ? "" : "; the recording \"" + renderer.OutputPath() + "\" was not written";
        const std::string closed = renderer.FailedSaves().empty()
                                       ? "; the modules were closed, so the files they keep are saved"
                                       : "; the modules were closed";
        return fail(128 + sig, std::string("interrupted by ") + SignalName(sig) + " after " +
                                   FormatNumber(renderer.Report().frames / renderer.Report().sample_rate) + " s" +
                                   written + closed);
    }
    if (!ok) return fail(kExitFailed, error.Text());
    job.code = not_saved;
    if (!args.quiet) out << (args.json ? ReportJson(job.patch, renderer.Report()) : FormatReport(renderer.Report()));
}

// What tells two names of files apart: an existing file by its device and
// inode, so that hard links and other spellings of its path are one file; a
// file that does not exist yet by its normalised absolute path.
std::string FileKey(const std::string& name) {
    namespace fs = std::filesystem;
#if !defined(_WIN32)
    struct stat st;
    if (::stat(name.c_str(), &st) == 0) return "id " + std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
#endif
    std::error_code ec;
    fs::path path = fs::absolute(name, ec);
    if (ec) path = name;
    const auto full = fs::weakly_canonical(path, ec);
    return "path " + (ec ? path.lexically_normal() : full.lexically_normal()).string();
}

// The record file and every other file a patch names (its FileKeys), to tell
// which patches share a file; nothing when the patch cannot be read (it then
// fails on its own).
void FilesOf(const RenderArgs& args, Job& job, othost::render::PinTables* tables) {
    othost::render::Patch patch;
    othost::render::PatchError error;
    if (!othost::render::LoadPatch(job.patch, &patch, &error)) return;
    for (const std::string& set : args.sets)
        if (!othost::render::AddCommandLineSetting(set, &patch, &error)) return;
    if (!patch.record.file.empty() && !args.null_output) {
        std::filesystem::path file(patch.record.file);
        if (file.is_relative()) file = std::filesystem::path(patch.folder) / file;
        std::error_code ec;
        const auto full = std::filesystem::weakly_canonical(file, ec);
        job.output = (ec ? file.lexically_normal() : full).string();
        job.output_key = FileKey(job.output);
    }
    const std::string output = args.null_output ? "-" : args.output;  // -n writes no file
    for (const std::string& file :
         othost::render::PatchFiles(patch, othost::cli::PluginFolders(args.plugins), output, tables))
        job.file_keys.push_back(FileKey(file));
}

// Groups of patches that share a file (by FileKey), each in command-line
// order; groups in the order of their first patch.
std::vector<std::vector<size_t>> GroupsSharingFiles(const std::vector<std::unique_ptr<Job>>& jobs) {
    std::vector<size_t> parent(jobs.size());
    for (size_t i = 0; i < jobs.size(); ++i) parent[i] = i;
    auto root = [&](size_t i) {
        while (parent[i] != i) i = parent[i] = parent[parent[i]];
        return i;
    };
    std::map<std::string, size_t> first;  // the first patch that names each file
    for (size_t i = 0; i < jobs.size(); ++i)
        for (const std::string& key : jobs[i]->file_keys) {
            const auto [it, added] = first.emplace(key, i);
            if (!added) parent[root(i)] = root(it->second);
        }
    std::vector<std::vector<size_t>> groups;
    std::map<size_t, size_t> group_of_root;
    for (size_t i = 0; i < jobs.size(); ++i) {
        const auto [it, added] = group_of_root.emplace(root(i), groups.size());
        if (added) groups.emplace_back();
        groups[it->second].push_back(i);
    }
    return groups;
}

// The threads each of `at_once` renders gets: what --threads asks (every core
// when it asks nothing), shared so that the renders at work together keep no
// more threads busy than there are cores; at least one each.
int32_t ThreadsPerPatch(int asked, int32_t at_once) {
    const int32_t cores = othost::Scheduler::UsableCores();
    const int32_t share = std::max<int32_t>(1, cores / std::max<int32_t>(1, at_once));
    return asked > 0 ? std::min<int32_t>(asked, share) : share;
}

int RunRender(RenderArgs args) {
    CatchStopSignals();
    if (args.null_output && !args.output.empty()) {
        std::cerr << kPrefix << "-n: writes no file, and -o names one; give one of the two\n";
        return kExitUsage;
    }
    if (args.patches.size() > 1 && !args.output.empty()) {
        std::cerr << kPrefix << "-o: one output for " << args.patches.size()
                  << " patches; with several patches each writes its own record.file\n";
        return kExitUsage;
    }
    std::vector<std::unique_ptr<Job>> jobs;
    for (const std::string& patch : args.patches) {
        jobs.push_back(std::make_unique<Job>());
        jobs.back()->patch = patch;
    }
    if (jobs.size() == 1) {
        args.threads_per_patch = ThreadsPerPatch(args.threads, 1);
        RunJob(args, *jobs[0], true);
        return jobs[0]->code;
    }
    othost::render::PinTables tables;
    for (size_t i = 0; i < jobs.size(); ++i) {
        FilesOf(args, *jobs[i], &tables);
        for (size_t k = 0; k < i; ++k) {
            if (!jobs[i]->output_key.empty() && jobs[i]->output_key == jobs[k]->output_key) {
                std::cerr << kPrefix << jobs[i]->patch << ": record.file: " << jobs[k]->patch
                          << " writes the same file, \"" << jobs[i]->output << "\"\n";
                return kExitUsage;
            }
        }
    }
    // Patches that share a file (a texts file, a sound file, a recording one
    // writes and another reads) run one after the other in command-line
    // order, on one thread, so that each finds the files as the patches
    // before it left them, as when they run one at a time; workers take these
    // groups in turn. The output is printed in the order of the command line,
    // each patch's as soon as it and those before are done.
    const std::vector<std::vector<size_t>> groups = GroupsSharingFiles(jobs);
    std::mutex mutex;
    std::condition_variable finished;
    std::atomic<size_t> next{0};
    auto work = [&] {
        for (size_t g; (g = next.fetch_add(1)) < groups.size();) {
            for (const size_t i : groups[g]) {
                if (g_signal.load() == 0)
                    RunJob(args, *jobs[i], false);
                else
                    jobs[i]->code = 128 + g_signal.load();
                std::lock_guard<std::mutex> lock(mutex);
                jobs[i]->done = true;
                finished.notify_all();
            }
        }
    };
    const size_t threads = std::min(static_cast<size_t>(std::max(args.jobs, 1)), groups.size());
    args.threads_per_patch = ThreadsPerPatch(args.threads, static_cast<int32_t>(threads));
    std::vector<std::thread> pool;
    for (size_t t = 0; t < threads; ++t) pool.emplace_back(work);
    int code = kExitOk;
    for (auto& job : jobs) {
        {
            std::unique_lock<std::mutex> lock(mutex);
            finished.wait(lock, [&] { return job->done; });
        }
        if (!args.json && !args.quiet) std::cout << "== " << job->patch << "\n";
        std::cout << job->out.str() << std::flush;
        std::cerr << job->err.str() << std::flush;
        code = std::max(code, job->code);
    }
    for (auto& t : pool) t.join();
    return g_signal.load() != 0 ? 128 + g_signal.load() : code;
}

othost::cli::CommandRegistrar render_command(
    "render", "Run patches of modules offline and record their outputs to WAV files", [](CLI::App& command) {
        auto args = std::make_shared<RenderArgs>();
        command.add_option("PATCH", args->patches, "Patch files (JSON); several are rendered side by side with -j")
            ->required();
        command.add_option("-o,--output", args->output,
                           "WAV file to write (replaces the patch's record.file); - for standard output");
        auto* seconds =
            command.add_option("--seconds", args->seconds, "Duration to render (replaces the patch's duration)")
                ->check(othost::cli::ExpectNumber("a time in seconds, 0 or more", 0.0, 1e300));
        auto* rate = command.add_option("--rate", args->rate, "Sample rate (replaces the patch's sample_rate)")
                         ->check(othost::cli::ExpectNumber("a sample rate from 1 to 1000000", 1.0, 1e6));
        auto* block =
            command.add_option("--block", args->block, "Block size in samples (replaces the patch's block_size)")
                ->check(othost::cli::ExpectWhole("a whole number of samples from 1 to 65536", 1, 65536));
        command.add_option("--set", args->sets,
                           "Initial value MODULE.PIN=VALUE (repeatable; VALUE as in the patch: 5, true, \"text\")");
        command.add_option("--changes", args->changes,
                           "A file of timed changes {\"duration\": ..., \"at\": [...]} added to each patch's "
                           "(as `othost play --session` writes them)");
        command.add_option("-j,--jobs", args->jobs, "Patches rendered at once, on this many threads")
            ->check(othost::cli::ExpectWhole("a number of threads from 1 to 256", 1, 256));
        command
            .add_option("--threads", args->threads,
                        "Threads that run the modules of a block (default: every core, shared among the -j patches; "
                        "one for every 64 modules at most), or stages of the patch running ahead of each other, "
                        "one on each thread, when that is faster")
            ->check(othost::cli::ExpectWhole("a number of threads from 1 to 256", 1, 256));
        command.add_option("--plugins", args->plugins,
                           "A folder of modules, looked in before the stock deliverables (repeatable)");
        command.add_flag("-n,--null", args->null_output,
                         "Render without writing a file (the report and watched values only)");
        command.add_flag("-q,--quiet", args->quiet, "Print no report at the end (watched values are still printed)");
        command.add_flag("--json", args->json, "Watched values and the report as JSON, one object per line");
        command.footer(kPatchHelp);
        return std::function<int()>([args, seconds, rate, block] {
            args->has_seconds = seconds->count() > 0;
            args->has_rate = rate->count() > 0;
            args->has_block = block->count() > 0;
            return RunRender(*args);
        });
    });

}  // namespace
