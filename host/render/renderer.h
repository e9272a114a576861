// Runs a patch offline: builds a host from it (deliverables, sources, wiring,
// pin values, timed changes, transport), runs it for the patch's duration,
// records the chosen outputs into a WAV file and reports the panel values
// and signals that are watched.
#ifndef OTHOST_RENDER_RENDERER_H
#define OTHOST_RENDER_RENDERER_H

#include <atomic>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "othost/host.h"
#include "othost/library.h"
#include "render/patch.h"
#include "render/sources.h"
#include "render/watch.h"
#include "render/wav.h"

namespace othost::render {

struct RenderOptions {
    std::string plugin_dir;  // where deliverable names are looked up
    // Folders looked in before plugin_dir, in this order (--plugins): a
    // user's own modules beside the stock deliverables.
    std::vector<std::string> extra_plugin_dirs;
    std::optional<double> seconds;
    std::optional<double> sample_rate;
    std::optional<int32_t> block_size;
    std::string output;           // replaces record.file (taken as given, not relative to the patch)
    bool write_file = true;       // false: record into memory only
    bool keep_recording = false;  // keep the recorded samples (Recording())
    bool keep_watched = false;    // keep the watched values (Watched())
    int32_t threads = 1;          // threads that run the instances of a block
    // Fewer threads for a small patch, which runs faster on one: one for
    // every kModulesPerThread instances, at most `threads`.
    bool fewer_threads_for_small_patches = false;
    // Called on each worker thread as it starts (real-time priority, ...).
    std::function<void()> on_worker_start;
    // Run, with more than one thread: whether stages of the patch run blocks
    // ahead of the stages they feed, each on a thread of its own
    // (Host::RunAhead). kAuto decides after the first kAheadTrialBlocks
    // blocks, by the work each module took and the parallel runs the patch
    // allows; the samples are the same either way.
    enum class Ahead { kAuto, kAlways, kNever };
    Ahead ahead = Ahead::kAuto;
    std::ostream* watch_stream = nullptr;                       // watched values are printed here as they change
    std::function<void(int64_t done, int64_t total)> progress;  // after every block
    InputFunction input;                                        // what "input" sources read; empty: they give silence
    // Told of every watched value, in sample order (besides watch_stream).
    std::function<void(const WatchEvent&)> on_watch;
    // Also told of everything the instances do (tests look at it).
    InstanceListener* listener = nullptr;
    // Told of every warning (a module named a file that is not there, ...).
    std::function<void(const std::string&)> on_warning;
    // Run stops after the block in which this turns non-zero (a signal handler
    // sets it); the output file is then not written.
    const std::atomic<int>* stop = nullptr;
};

struct ModuleReport {
    std::string name;
    std::string deliverable;  // the library's file name, or the source kind
    bool is_source = false;
    double process_seconds = 0.0;
    int64_t blocks_slept = 0;
};

struct RenderReport {
    int64_t frames = 0;
    double sample_rate = 0.0;
    int32_t block_size = 0;
    int64_t blocks = 0;
    double wall_seconds = 0.0;
    double realtime_factor = 0.0;  // seconds of signal per second of wall time
    std::vector<ModuleReport> modules;
    // The threads that ran the blocks, and what each did: the instance blocks
    // it ran and the share of the render's time it was at work.
    struct ThreadReport {
        uint64_t blocks = 0;
        double busy = 0.0;
    };
    std::vector<ThreadReport> threads;
    int32_t stages = 0;       // stages that ran ahead, each on its thread (0: none)
    std::string output_file;  // empty when nothing was written
    int32_t channels = 0;
    SampleFormat format = SampleFormat::kFloat32;
};

// Checks one setting against the module `instance` the way a patch's "set" and
// "panel" entries are checked (setting.pin.module names the instance in
// messages): *pin is the pin it names, *action applies it at the instance's
// current clock and *via_panel tells whether it goes through the panel side.
// `fed`: the pin is an audio input fed by a connection, which cannot be set.
// False with *error (the setting's place and what was expected).
bool CheckSetting(Instance& instance, const Setting& setting, bool fed, std::function<void()>* action,
                  const PinInfo** pin, bool* via_panel, PatchError* error);

// With fewer_threads_for_small_patches: the instances that make one more
// thread worth its hand-offs. A block of a cheap module costs about as much
// as handing a block between threads.
constexpr int32_t kModulesPerThread = 64;
// Blocks that Run renders on the host's own threads before it decides on
// running ahead (RenderOptions::ahead): the work of their second half tells
// (the first warms the caches), and what a stage's hand-offs cost a block.
constexpr int32_t kAheadTrialBlocks = 32;
constexpr double kAheadHandOffSeconds = 1.0e-6;

// The report as printed at the end of a render.
std::string FormatReport(const RenderReport& report);

// Data of a module that did not reach its file. Modules report no errors, but
// one that could not save says so on a panel text, as linebank's Text Out
// does: "linebank: cannot save FILE; the texts were saved to RECOVERY" (or
// "...; the texts are lost"). Any panel text output of the form
// "WORD: cannot save ..." counts.
struct FailedSave {
    std::string module;       // the instance's name in the patch
    std::string deliverable;  // its library's file name without extension
    std::string message;      // from "cannot save" on
};
// What the closed instances of `host` say on their panel texts.
std::vector<FailedSave> FailedSaves(const Host& host);
// "bank (linebank): cannot save ...".
std::string FailedSaveText(const FailedSave& failed);

// What a patch names a pin for: each use accepts its own kind of pin.
enum class PinUse { kSet, kConnectFrom, kConnectTo, kRecord, kWatch };

class Renderer {
public:
    Renderer();
    ~Renderer();
    Renderer(const Renderer&) = delete;
    Renderer& operator=(const Renderer&) = delete;

    // Loads the deliverables, creates the instances and sources, wires them,
    // applies the initial values, schedules the timed changes and opens the
    // host. False with *error naming the place in the patch.
    bool Build(const Patch& patch, const RenderOptions& options, PatchError* error);
    // Runs the whole duration, records and watches, then closes the host and
    // completes the output file. False with *error (no output file is left).
    bool Run(PatchError* error);

    // The block step that Run repeats, for a driver that runs the patch
    // itself (the live player calls it from its audio callback): runs one
    // host block of `frames` samples (1 to the block size) and copies the
    // recorded channels into `out`, interleaved (frames * RecordedChannels()
    // floats). It watches, writes and allocates nothing itself: the driver
    // sets the host's listener it needs (Run sets the renderer's own).
    void RunBlock(int32_t frames, float* out);
    int32_t RecordedChannels() const { return static_cast<int32_t>(m_channels.size()); }
    // The watched pins, in the patch's order ("level.Value").
    struct WatchTarget {
        std::string name;
        Instance* instance = nullptr;
        const PinInfo* pin = nullptr;
    };
    std::vector<WatchTarget> WatchTargets() const;

    Host& GetHost() { return *m_host; }
    Instance* Find(const std::string& name) const { return m_host ? m_host->Find(name) : nullptr; }
    int64_t TotalFrames() const { return m_total_frames; }
    int32_t ClockOf(double seconds) const;
    // The recorded channels (with keep_recording), one vector per channel.
    const std::vector<std::vector<float>>& Recording() const { return m_recording; }
    // The watched values (with keep_watched), in sample order; those at open
    // are there from the build on.
    const std::vector<WatchEvent>& Watched() const { return m_watched; }
    // The warnings of the build and the run, as given to on_warning.
    const std::vector<std::string>& Warnings() const { return m_warnings; }
    // True when Run stopped because `stop` was set.
    bool Interrupted() const { return m_interrupted; }
    // The modules' data that did not reach its files, found when Run closed them.
    const std::vector<FailedSave>& FailedSaves() const { return m_failed_saves; }
    const RenderReport& Report() const { return m_report; }
    // Where the recording goes; empty when nothing is written.
    const std::string& OutputPath() const { return m_output_path; }

private:
    struct Target;   // a resolved pin of an instance
    struct Watcher;  // a watched pin and its last printed value
    class Listener;  // hears the instances during Run

    [[noreturn]] void Fail(const std::string& place, const std::string& message) const;
    Library& LoadDeliverable(const ModuleEntry& entry);
    Instance& ModuleNamed(const PinRef& ref) const;
    Target PinOf(const PinRef& ref, PinUse use) const;

    // The stages of Build, in order.
    struct Timing {
        double rate;
        int32_t block;
        double duration;
    };
    Timing CheckTiming();
    void CheckOutput();
    void MakeHost(const Timing& timing);
    void AddModules(const Timing& timing);
    void AddSource(const ModuleEntry& entry, const Timing& timing);
    void Wire();
    void ApplyInitialValues();
    void ScheduleChanges();
    void SetUpRecording();
    void SetUpWatches();
    void OpenHost();
    std::function<void()> MakeAction(const Setting& setting, bool* via_panel) const;
    // `audio`: the blocks of the watched audio pins, in the watch list's
    // order, where they do not come from the instances' buffers. The values
    // heard before `flush_before` are handed on (while stages run ahead,
    // later blocks of some instances are heard already).
    void CheckWatches(int32_t block_start, int32_t frames, const std::vector<const float*>* audio = nullptr,
                      int64_t flush_before = std::numeric_limits<int64_t>::max());
    std::vector<uint32_t> ChooseStages(const std::vector<uint64_t>& since, int64_t blocks) const;
    void PanelChanged(const Instance& instance, int32_t number, int32_t clock, const char* text, int32_t int_value,
                      float float_value);
    void Emit(Watcher& w, WatchEvent event);
    // Hands on the values heard before sample `before`.
    void FlushWatches(int64_t before = std::numeric_limits<int64_t>::max());
    void CheckResolvedNames();
    void Warn(const std::string& message);
    std::string OptionPlace(bool given, const char* option, const char* key) const;

    Patch m_patch;
    RenderOptions m_options;
    // Libraries outlive the host: closing an instance calls into its library.
    std::map<std::string, std::unique_ptr<Library>> m_libraries;
    std::unique_ptr<Host> m_host;
    std::map<std::string, std::string> m_deliverables;  // instance name -> what it is
    int64_t m_total_frames = 0;
    std::vector<std::pair<Instance*, int32_t>> m_channels;  // recorded DSP pins
    std::vector<const float*> m_channel_blocks;             // their blocks, as RunBlock last found them
    std::vector<std::unique_ptr<Watcher>> m_watchers;
    std::unique_ptr<Listener> m_listener;
    std::vector<std::vector<float>> m_recording;
    std::vector<WatchEvent> m_watched;
    // Of the current block, not yet in sample order: each with the index of its watcher.
    std::vector<std::pair<size_t, WatchEvent>> m_pending;
    std::vector<std::string> m_warnings;
    // The file names the modules asked for since the last check, and who asked.
    std::vector<std::pair<const Instance*, ResolveRequest>> m_resolved;
    std::mutex m_resolved_mutex;
    std::unordered_map<const Instance*, size_t> m_run_index;  // place in the host's run order
    std::set<std::string> m_files_checked;                    // "instance/pin/path" already warned about or found
    bool m_interrupted = false;
    std::vector<FailedSave> m_failed_saves;
    std::string m_output_path;
    SampleFormat m_format = SampleFormat::kFloat32;
    RenderReport m_report;
    bool m_built = false;
};

}  // namespace othost::render

#endif  // OTHOST_RENDER_RENDERER_H
