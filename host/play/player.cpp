#include "play/player.h"

#include <RtAudio.h>
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <thread>
#include <tuple>
#include <vector>

#include "alloc/allocation_counter.h"
#include "play/ring.h"
#include "render/patch.h"
#include "render/renderer.h"
#include "render/wav.h"
#include "ui/live_change.h"
#if defined(OTHOST_WITH_UI)
#include "ui/control_surface.h"
#endif

namespace othost::play {

namespace {

using Clock = std::chrono::steady_clock;
using render::Renderer;

// Set by RequestStop and polled by the main loop in RunPlay; 0 means that no stop was asked for.
std::atomic<int> g_stop_signal{0};

std::string Quote(const std::string& text) { return "\"" + text + "\""; }

// Also true for a pin that has a DSP side through IO_DSP_ALSO; such a pin is watched through its
// panel changes and not through its samples.
bool IsPanelPin(const PinInfo& pin) { return (pin.flags & IO_UI_COMMUNICATION) != 0; }

// A failure that ends the run with an exit code; thrown on the main thread only.
struct Stop {
    // Becomes the return value of Play or ListDevices.
    int code;
    std::string message;
};

struct ApiName {
    const char* name;
    RtAudio::Api api;
};
// Read in both directions: ApiByName turns what the user typed into an API, NameOfApi turns an API
// into the name shown in messages.
constexpr ApiName kApis[] = {
    {"jack", RtAudio::UNIX_JACK}, {"alsa", RtAudio::LINUX_ALSA}, {"pulse", RtAudio::LINUX_PULSE}};

RtAudio::Api ApiByName(const std::string& name) {
    // No name leaves the choice to RtAudio.
    if (name.empty()) return RtAudio::UNSPECIFIED;
    for (const ApiName& a : kApis)
        if (name == a.name) return a.api;
    throw Stop{kExitUsage, "unknown audio API " + Quote(name) + "; expected \"jack\", \"alsa\" or \"pulse\""};
}

std::string NameOfApi(RtAudio::Api api) {
    for (const ApiName& a : kApis)
        if (api == a.api) return a.name;
    return RtAudio::getApiName(api);
}

// An audio library object for `api`, refusing an API it was built without.
std::unique_ptr<RtAudio> OpenApi(const std::string& name) {
    const RtAudio::Api api = ApiByName(name);
    // RtAudio falls back to another API when the one asked for was not compiled in, so the check
    // comes first; otherwise a run could end up on a system the user did not name.
    if (api != RtAudio::UNSPECIFIED) {
        std::vector<RtAudio::Api> compiled;
        RtAudio::getCompiledApi(compiled);
        if (std::find(compiled.begin(), compiled.end(), api) == compiled.end())
            throw Stop{kExitNoDevice, "the audio library on this system was built without " + name};
    }
    try {
        auto audio = std::make_unique<RtAudio>(api);
        // RtAudio would otherwise print its warnings to stderr by itself, between this program's
        // own messages.
        audio->showWarnings(false);
        return audio;
    } catch (const RtAudioError& e) {
        throw Stop{kExitNoDevice, std::string("cannot start the audio library: ") + e.what()};
    }
}

struct Device {
    // The number RtAudio knows the device by. It is stored because it can differ from the position
    // in the list.
    unsigned id = 0;
    RtAudio::DeviceInfo info;
};

// Skipped devices leave gaps in the numbering: if device 1 of three cannot be probed, the list
// holds ids 0 and 2.
std::vector<Device> Devices(RtAudio& audio) {
    std::vector<Device> devices;
    const unsigned count = audio.getDeviceCount();
    for (unsigned id = 0; id < count; ++id) {
        try {
            RtAudio::DeviceInfo info = audio.getDeviceInfo(id);
            if (info.probed) devices.push_back({id, info});
        } catch (const RtAudioError&) {
            // a device that cannot be probed is not offered
        }
    }
    return devices;
}

std::string NoDevicesText(RtAudio& audio) {
    const std::string api = NameOfApi(audio.getCurrentApi());
    // With JACK the server is what offers devices, so an empty list means that no server answered.
    // JACK_DEFAULT_SERVER is the environment variable that selects a server by name.
    if (audio.getCurrentApi() == RtAudio::UNIX_JACK)
        return "no JACK server to play on (none is running under the name " +
               Quote(std::getenv("JACK_DEFAULT_SERVER") ? std::getenv("JACK_DEFAULT_SERVER") : "default") + ")";
    return "no " + api + " audio devices";
}

// The device named by `wanted` (a number, a name, or a unique part of a
// name) that has channels in the direction asked for; the default one when
// `wanted` is empty.
Device PickDevice(RtAudio& audio, const std::vector<Device>& devices, const std::string& wanted, bool input) {
    auto channels = [input](const Device& d) { return input ? d.info.inputChannels : d.info.outputChannels; };
    const char* what = input ? "input" : "output";
    // Serves twice: empty means that no device has channels in this direction, and otherwise it is
    // the list of choices shown when nothing matches.
    std::string names;
    for (const Device& d : devices)
        if (channels(d) > 0) names += (names.empty() ? "" : ", ") + std::to_string(d.id) + " " + Quote(d.info.name);
    if (names.empty()) throw Stop{kExitNoDevice, "no " + std::string(what) + " device: " + NoDevicesText(audio)};
    // RtAudio's default may be a device that was skipped or lacks channels in this direction, so
    // the first usable one stands in. Because `names` is not empty, one of the two loops returns,
    // and the code below runs with a non-empty `wanted`.
    if (wanted.empty()) {
        const unsigned id = input ? audio.getDefaultInputDevice() : audio.getDefaultOutputDevice();
        for (const Device& d : devices)
            if (d.id == id && channels(d) > 0) return d;
        for (const Device& d : devices)
            if (channels(d) > 0) return d;
    }
    // The number is compared as text, so "2" finds device 2 and "02" does not. Digits that are no
    // id can still match part of a name.
    const bool number =
        !wanted.empty() && std::all_of(wanted.begin(), wanted.end(), [](char c) { return c >= '0' && c <= '9'; });
    std::vector<const Device*> found;
    for (const Device& d : devices) {
        if (channels(d) == 0) continue;
        // A full match wins over partial ones wherever it stands in the list: with "USB 2" and
        // "USB" present, "USB" selects the second although it is part of both names.
        if ((number && std::to_string(d.id) == wanted) || d.info.name == wanted) return d;
        if (d.info.name.find(wanted) != std::string::npos) found.push_back(&d);
    }
    // One partial match is enough. With none or several the run ends, since a guess could send
    // sound to the wrong device.
    if (found.size() == 1) return *found.front();
    throw Stop{kExitNoDevice, std::string(found.empty() ? "no " : "more than one ") + what + " device matches " +
                                  Quote(wanted) + "; the " + what + " devices: " + names};
}

// The values that leave the audio thread for the printer.
struct WatchItem {
    // The sample clock of the change, which the Printer turns into seconds.
    int32_t clock;
    // Index into the engine's targets. The Printer gets the same list in the same order from
    // Targets().
    int32_t target;
    float number;     // audio pins: the sample; number pins: the value
    int32_t integer;  // list, switch and whole-number pins
    bool truncated;   // the text did not fit
    // A fixed array in place of a string, so that filling and passing on an item takes no memory
    // from the heap in the audio thread. It holds 110 bytes and the terminator.
    char text[111];
};

// The part of a live run that the audio callback executes: it runs the
// renderer's block step into an output queue (one block per callback when
// the device's buffer is the block size, several when it is larger),
// watches, and feeds the recording ring. Everything it needs is made before
// the stream starts. As the host's listener it forwards the changes of
// watched panel pins into the watch ring: [audio-thread] while the stream
// runs, [main-thread] while the patch closes after it stopped. With the
// control surface, every panel pin is watched for the page too (the newest
// value of a block; these are not printed).
class Engine final : public InstanceListener {
public:
    Engine(Renderer& renderer, double rate, int32_t device_channels, int32_t input_channels, unsigned buffer_frames,
           int64_t total_frames, bool recording, bool surface)
        : m_renderer(renderer),
          m_rate(rate),
          m_block(renderer.GetHost().BlockSize()),
          m_channels(renderer.RecordedChannels()),
          m_device_channels(device_channels),
          m_input_channels(input_channels),
          m_total(total_frames),
          m_watch(4096),
          m_record(recording ? static_cast<size_t>(rate * 4.0) * static_cast<size_t>(m_channels) : 1),
          m_recording(recording),
          m_scope(surface ? static_cast<size_t>(rate / 2.0) * static_cast<size_t>(m_channels) : 1),
          m_surface(surface) {
        const size_t most =
            static_cast<size_t>(std::max<unsigned>(buffer_frames, 1)) * 4 + static_cast<size_t>(m_block);
        m_out.assign(most * static_cast<size_t>(m_channels), 0.0f);
        m_block_out.assign(static_cast<size_t>(m_block) * static_cast<size_t>(m_channels), 0.0f);
        m_in.assign(most * static_cast<size_t>(std::max(m_input_channels, 1)), 0.0f);
        // A device buffer that is not a whole number of blocks needs one
        // block of input in hand before the first block can run.
        if (m_input_channels > 0 && buffer_frames % static_cast<unsigned>(m_block) != 0)
            m_in_frames = static_cast<size_t>(m_block);
        for (const Renderer::WatchTarget& t : renderer.WatchTargets()) {
            m_targets.push_back({t, false, 0.0f, {}});
            m_targets.back().staged.reserve(kStagedPerBlock);
        }
        m_printed = m_targets.size();
        if (surface) AddPanelTargets();
        for (size_t t = 0; t < m_targets.size(); ++t)
            m_by_pin.push_back({m_targets[t].target.instance, m_targets[t].target.pin->number, t});
        std::sort(m_by_pin.begin(), m_by_pin.end());
        for (const auto& instance : renderer.GetHost().Instances())
            m_instances.push_back({instance.get(), 0, 0.0, 0, Clock::time_point{}});
        // The values at open were printed when the patch was built.
        renderer.GetHost().SetListener(this);
        for (size_t n = 0; n < m_instances.size(); ++n) {
            m_instances[n].instance->call_observer = [this, n](CallKind kind, bool entering, const Event*) {
                if (kind != CallKind::Callback) Observe(m_instances[n], entering);
            };
        }
    }
    ~Engine() {
        ui::LiveChange* change = nullptr;
        while (m_changes.Pop(&change, 1) == 1) delete change;  // never applied
        while (m_applied.Pop(&change, 1) == 1) delete change;
        for (auto& m : m_instances) m.instance->call_observer = nullptr;
        m_renderer.GetHost().SetListener(nullptr);
    }

    void PanelTextSet(Instance& instance, int32_t clock, int32_t pin, const char* text) override {
        PanelChanged(instance, clock, pin, text, 0, 0.0f);
    }
    void PanelValueSet(Instance& instance, int32_t clock, int32_t pin, int32_t int_value, float float_value) override {
        PanelChanged(instance, clock, pin, "", int_value, float_value);
    }

    // After the stream stopped: the changes that closing made (main thread).
    void WatchClosing() { Watch(m_renderer.GetHost().Clock(), 0); }

    // What "input" sources read: the device input of the block being run.
    void Input(int32_t channel, float* out, int32_t frames) const {
        // Channels count from 1 and frames are interleaved: with two input channels, channel 2 of
        // frame 3 is m_in[7]. A channel outside the stream reads as silence. The block being run
        // starts at the front of m_in.
        for (int32_t n = 0; n < frames; ++n)
            out[n] = channel >= 1 && channel <= m_input_channels
                         ? m_in[static_cast<size_t>(n) * static_cast<size_t>(m_input_channels) +
                                static_cast<size_t>(channel - 1)]
                         : 0.0f;
    }

    // How the system schedules the audio callback's thread, as the first
    // callback found it.
    struct Scheduling {
        int policy, priority;
    };
    bool CallbackScheduling(Scheduling* scheduling) const {
        if (!m_scheduling_known.load(std::memory_order_acquire)) return false;
        *scheduling = m_scheduling;
        return true;
    }

    // The audio callback's work.
    void Callback(float* out, const float* in, unsigned frames, bool underrun) {
        const auto started = Clock::now();
        if (!m_scheduling_known.load(std::memory_order_relaxed)) {
#if defined(__linux__)
            sched_param param{};
            m_scheduling = {sched_getscheduler(0), sched_getparam(0, &param) == 0 ? param.sched_priority : 0};
#else
            m_scheduling = {0, 0};
#endif
            m_scheduling_known.store(true, std::memory_order_release);
        }
        const int64_t allocations = AllocationCounter::ThreadCount();
        AllocationCounter::ArmThread();
        if (underrun) m_underruns.fetch_add(1, std::memory_order_relaxed);
        TakeInput(in, frames);
        while (m_out_frames < frames && !m_ended) RunOneBlock();
        const size_t given = std::min<size_t>(frames, m_out_frames);
        const size_t C = static_cast<size_t>(m_channels), D = static_cast<size_t>(m_device_channels);
        for (size_t f = 0; f < frames; ++f)
            for (size_t c = 0; c < D; ++c) out[f * D + c] = f < given && c < C ? m_out[f * C + c] : 0.0f;
        std::memmove(m_out.data(), m_out.data() + given * C, (m_out_frames - given) * C * sizeof(float));
        m_out_frames -= given;
        m_played.fetch_add(static_cast<int64_t>(given), std::memory_order_relaxed);
        if (m_ended && m_out_frames == 0) m_finished.store(true, std::memory_order_release);
        AllocationCounter::DisarmThread();
        m_allocations += AllocationCounter::ThreadCount() - allocations;
        const double spent = std::chrono::duration<double>(Clock::now() - started).count();
        const double load = spent * m_rate / std::max(frames, 1u);
        m_load_sum += load;
        m_load_worst = std::max(m_load_worst, load);
        m_load_now.store(load, std::memory_order_relaxed);
        m_load_peak.store(m_load_worst, std::memory_order_relaxed);
        m_callbacks.fetch_add(1, std::memory_order_release);
    }

    // [server thread, one at a time] Hands a checked change to the audio
    // thread, which applies it at the start of its next block; false when
    // the queue is full.
    bool Submit(std::unique_ptr<ui::LiveChange>& change) {
        if (!m_changes.Push(change.get())) return false;
        change.release();
        return true;
    }
    // [main thread] The transport as the last block left it.
    struct TransportNow {
        bool enabled, playing;
        double tempo, beats;  // beats: quarter notes since the start
        int32_t numerator, denominator;
    };
    TransportNow Transport() const {
        const int64_t signature = m_signature.load(std::memory_order_relaxed);
        return {m_transport_enabled.load(std::memory_order_relaxed),
                m_playing.load(std::memory_order_relaxed),
                m_tempo.load(std::memory_order_relaxed),
                m_beats.load(std::memory_order_relaxed),
                static_cast<int32_t>(signature >> 32),
                static_cast<int32_t>(signature & 0xffffffff)};
    }
    // [main thread] The next change the audio thread applied, stamped with its clock.
    std::unique_ptr<ui::LiveChange> TakeApplied() {
        ui::LiveChange* change = nullptr;
        return std::unique_ptr<ui::LiveChange>(m_applied.Pop(&change, 1) == 1 ? change : nullptr);
    }
    SpscRing<float>& ScopeRing() { return m_scope; }
    double LoadNow() const { return m_load_now.load(std::memory_order_relaxed); }
    double LoadPeak() const { return m_load_peak.load(std::memory_order_relaxed); }
    SpscRing<WatchItem>& WatchRing() { return m_watch; }
    SpscRing<float>& RecordRing() { return m_record; }
    bool Finished() const { return m_finished.load(std::memory_order_acquire); }
    int64_t Callbacks() const { return m_callbacks.load(std::memory_order_acquire); }
    int64_t Played() const { return m_played.load(std::memory_order_relaxed); }
    int64_t Underruns() const { return m_underruns.load(std::memory_order_relaxed); }
    int64_t WatchDropped() const { return m_watch_dropped.load(std::memory_order_relaxed); }
    int64_t RecordDropped() const { return m_record_dropped.load(std::memory_order_relaxed); }
    // Read once the stream has stopped.
    int64_t Produced() const { return m_produced; }
    int64_t Blocks() const { return m_blocks; }
    int64_t Allocations() const { return m_allocations; }
    double LoadMean() const { return m_callbacks > 0 ? m_load_sum / static_cast<double>(m_callbacks) : 0.0; }
    double LoadWorst() const { return m_load_worst; }
    struct ModuleStats {
        Instance* instance;
        int64_t allocations;  // in its process and event calls (the host's answers to it included)
        double longest;       // its longest process or event call, seconds
        int64_t since;        // counter at entry
        Clock::time_point entered;
    };
    const std::vector<ModuleStats>& Modules() const { return m_instances; }
    // The watched pins, then the panel pins watched for the control surface only.
    const std::vector<Renderer::WatchTarget> Targets() const {
        std::vector<Renderer::WatchTarget> t;
        for (const auto& w : m_targets) t.push_back(w.target);
        return t;
    }
    size_t PrintedTargets() const { return m_printed; }

private:
    static constexpr size_t kStagedPerBlock = 256;  // panel changes of one target in one block
    struct Watched {
        Renderer::WatchTarget target;
        bool has_sample;
        float last_sample;
        std::vector<WatchItem> staged;  // panel changes of the block being run
    };

    // The panel pins of every module that the patch does not watch.
    void AddPanelTargets() {
        std::set<std::pair<const Instance*, int32_t>> watched;
        for (const Watched& w : m_targets) watched.insert({w.target.instance, w.target.pin->number});
        for (const auto& instance : m_renderer.GetHost().Instances()) {
            if (instance->IsSource()) continue;
            for (const PinInfo& pin : instance->Pins()) {
                if ((pin.flags & IO_PRIVATE) != 0 || (pin.datatype == DT_AUDIO && !IsPanelPin(pin))) continue;
                if (watched.count({instance.get(), pin.number}) != 0) continue;
                m_targets.push_back({{instance->Name() + "." + pin.name, instance.get(), &pin}, false, 0.0f, {}});
                m_targets.back().staged.reserve(1);
            }
        }
    }

    void Observe(ModuleStats& m, bool entering) {
        if (entering) {
            m.since = AllocationCounter::ThreadCount();
            m.entered = Clock::now();
            return;
        }
        m.allocations += AllocationCounter::ThreadCount() - m.since;
        m.longest = std::max(m.longest, std::chrono::duration<double>(Clock::now() - m.entered).count());
    }

    // Appends to what earlier callbacks left over. Frames beyond the room in m_in are dropped, so
    // the copy stays inside the buffer. A null `in` adds nothing, and RunOneBlock then fills the
    // gap with silence.
    void TakeInput(const float* in, unsigned frames) {
        if (m_input_channels <= 0 || in == nullptr) return;
        const size_t I = static_cast<size_t>(m_input_channels);
        const size_t room = m_in.size() / I - m_in_frames;
        const size_t n = std::min<size_t>(frames, room);
        std::memcpy(m_in.data() + m_in_frames * I, in, n * I * sizeof(float));
        m_in_frames += n;
    }

    void RunOneBlock() {
        int64_t n = m_block;
        if (m_total >= 0) n = std::min<int64_t>(n, m_total - m_produced);
        // The sample clock is 32 bits wide: a run without an end stops before it turns.
        n = std::min<int64_t>(n, std::numeric_limits<int32_t>::max() - m_produced);
        if (n <= 0) {
            m_ended = true;
            return;
        }
        const size_t frames = static_cast<size_t>(n), C = static_cast<size_t>(m_channels);
        const size_t I = static_cast<size_t>(std::max(m_input_channels, 1));
        if (m_in_frames < frames) {  // the device gave less input than a block: silence makes up the rest
            std::fill(m_in.begin() + static_cast<std::ptrdiff_t>(m_in_frames * I),
                      m_in.begin() + static_cast<std::ptrdiff_t>(frames * I), 0.0f);
            m_in_frames = frames;
        }
        const int32_t block_start = m_renderer.GetHost().Clock();
        ApplyChanges(block_start);
        m_renderer.RunBlock(static_cast<int32_t>(n), m_block_out.data());
        Watch(block_start, static_cast<int32_t>(n));
        if (m_surface) PublishTransport(block_start + static_cast<int32_t>(n));
        if (m_surface && m_scope.Capacity() - m_scope.Size() >= frames * C)
            m_scope.Push(m_block_out.data(), frames * C);  // the scopes may miss a block; the recording may not
        std::memcpy(m_out.data() + m_out_frames * C, m_block_out.data(), frames * C * sizeof(float));
        m_out_frames += frames;
        if (m_recording) {
            // Whole blocks only, so that the frames stay aligned when the writer falls behind.
            const size_t free = m_record.Capacity() - m_record.Size();
            if (free >= frames * C)
                m_record.Push(m_block_out.data(), frames * C);
            else
                m_record_dropped.fetch_add(n, std::memory_order_relaxed);
        }
        std::memmove(m_in.data(), m_in.data() + frames * I, (m_in_frames - frames) * I * sizeof(float));
        m_in_frames -= frames;
        m_produced += n;
        ++m_blocks;
        if (m_total >= 0 && m_produced >= m_total) m_ended = true;
    }

    // The control surface's changes, before the block runs: each is applied
    // as a timed change of the patch at this block's first sample would be,
    // and goes back to the main thread with its clock for the session log.
    // Only as many are taken as the way back has room for.
    void ApplyChanges(int32_t clock) {
        ui::LiveChange* change = nullptr;
        while (m_applied.Size() < m_applied.Capacity() && m_changes.Pop(&change, 1) == 1) {
            change->clock = clock;
            change->apply(clock);
            m_applied.Push(change);
        }
    }

    void PublishTransport(int32_t clock) {
        const std::optional<VstTimeInfo> info = m_renderer.GetHost().Transport().Query(clock, m_rate);
        m_transport_enabled.store(info.has_value(), std::memory_order_relaxed);
        if (!info) return;
        m_playing.store((info->flags & kVstTransportPlaying) != 0, std::memory_order_relaxed);
        m_tempo.store(info->tempo, std::memory_order_relaxed);
        m_beats.store(info->ppqPos, std::memory_order_relaxed);
        m_signature.store((static_cast<int64_t>(info->timeSigNumerator) << 32) |
                              static_cast<int64_t>(static_cast<uint32_t>(info->timeSigDenominator)),
                          std::memory_order_relaxed);
    }

    // A full ring costs the value, not time: the callback does not wait for the printer, and the
    // loss is counted for the final report.
    void Send(const WatchItem& item) {
        if (!m_watch.Push(item)) m_watch_dropped.fetch_add(1, std::memory_order_relaxed);
    }

    // After a block, in the order of the watch list: the changes of a
    // watched audio pin's samples, the changes a watched panel pin heard.
    void Watch(int32_t block_start, int32_t frames) {
        for (size_t t = 0; t < m_targets.size(); ++t) {
            Watched& w = m_targets[t];
            const PinInfo& pin = *w.target.pin;
            if (pin.datatype != DT_AUDIO || IsPanelPin(pin)) {
                for (const WatchItem& item : w.staged) Send(item);
                w.staged.clear();
                continue;
            }
            const float* samples = w.target.instance->Buffer(pin.dsp_index);
            if (samples == nullptr) continue;
            WatchItem item{};
            item.target = static_cast<int32_t>(t);
            for (int32_t n = 0; n < frames; ++n) {
                if (w.has_sample && samples[n] == w.last_sample) continue;
                w.has_sample = true;
                w.last_sample = samples[n];
                item.clock = block_start + n;
                item.number = samples[n];
                Send(item);
            }
        }
    }

    // A watched panel pin changed. Kept with its target until the block is
    // done: the instances of a block may run on several threads, and each
    // target is written by one. A target for the page keeps only the newest.
    void PanelChanged(const Instance& instance, int32_t clock, int32_t number, const char* text, int32_t int_value,
                      float float_value) {
        const PinTarget key{&instance, number, 0};
        auto found = std::lower_bound(m_by_pin.begin(), m_by_pin.end(), key);
        for (; found != m_by_pin.end() && found->instance == &instance && found->pin == number; ++found) {
            const size_t t = found->target;
            Watched& w = m_targets[t];
            const Renderer::WatchTarget& target = w.target;
            if (target.pin->datatype == DT_AUDIO && !IsPanelPin(*target.pin)) continue;
            WatchItem item{};
            item.target = static_cast<int32_t>(t);
            item.clock = clock;
            item.number = float_value;
            item.integer = int_value;
            const size_t size = std::strlen(text);
            const size_t length = std::min(size, sizeof item.text - 1);
            std::memcpy(item.text, text, length);
            item.text[length] = '\0';
            item.truncated = length < size;
            if (w.staged.size() < w.staged.capacity())
                w.staged.push_back(item);
            else if (t >= m_printed)
                w.staged.back() = item;
            else
                m_watch_dropped.fetch_add(1, std::memory_order_relaxed);
        }
    }

    Renderer& m_renderer;
    const double m_rate;
    const int32_t m_block;
    const int32_t m_channels;         // recorded channels: what a block gives
    const int32_t m_device_channels;  // of those, what the device plays
    const int32_t m_input_channels;
    const int64_t m_total;  // frames to run; -1: until stopped
    std::vector<float> m_out, m_block_out, m_in;
    size_t m_out_frames = 0, m_in_frames = 0;
    std::vector<Watched> m_targets;  // the printed ones first
    size_t m_printed = 0;
    struct PinTarget {
        const Instance* instance;
        int32_t pin;
        size_t target;
        bool operator<(const PinTarget& o) const {
            return std::tie(instance, pin, target) < std::tie(o.instance, o.pin, o.target);
        }
    };
    std::vector<PinTarget> m_by_pin;  // sorted: the targets of a pin in one place
    std::vector<ModuleStats> m_instances;
    SpscRing<WatchItem> m_watch;
    SpscRing<float> m_record;
    const bool m_recording;
    SpscRing<ui::LiveChange*> m_changes{256}, m_applied{256};
    SpscRing<float> m_scope;  // the played blocks, for the control surface's scopes
    const bool m_surface;
    std::atomic<double> m_load_now{0.0}, m_load_peak{0.0};
    std::atomic<bool> m_transport_enabled{false}, m_playing{false};
    Scheduling m_scheduling{0, 0};
    std::atomic<bool> m_scheduling_known{false};
    std::atomic<double> m_tempo{0.0}, m_beats{0.0};
    std::atomic<int64_t> m_signature{0};
    // Belongs to the audio thread; other threads learn of the end through m_finished.
    bool m_ended = false;
    // Plain numbers written by the callback, so other threads may read them only after the stream
    // has stopped.
    int64_t m_produced = 0, m_blocks = 0, m_allocations = 0;
    double m_load_sum = 0.0, m_load_worst = 0.0;
    std::atomic<bool> m_finished{false};
    // Atomic, because the main thread may read these while the callback is running.
    std::atomic<int64_t> m_callbacks{0}, m_played{0}, m_underruns{0}, m_watch_dropped{0}, m_record_dropped{0};
};

// `user` points at the engine's pointer, set before the stream starts.
int AudioCallback(void* out, void* in, unsigned int frames, double, RtAudioStreamStatus status, void* user) {
    // The stream is opened before the engine exists, so RtAudio is given the address of the
    // pointer and the pointer is read anew at each callback.
    Engine* engine = *static_cast<Engine* const*>(user);
    if (engine == nullptr) return 0;
    // A late output and a lost input are counted together as under-runs.
    engine->Callback(static_cast<float*>(out), static_cast<const float*>(in), frames,
                     (status & (RTAUDIO_OUTPUT_UNDERFLOW | RTAUDIO_INPUT_OVERFLOW)) != 0);
    // Zero tells RtAudio to keep the stream going. After the last frame the engine delivers
    // silence until the main thread stops it.
    return 0;
}

// Prints the watched values the way `othost render` does, dropping repeats.
class Printer {
public:
    // Targets from `printed` on are shown only through on_value.
    Printer(std::vector<Renderer::WatchTarget> targets, size_t printed, const Renderer& renderer, double rate,
            std::ostream& out)
        : m_targets(std::move(targets)), m_printed(printed), m_rate(rate), m_out(out) {
        // The values at open are already printed; a repeat of one is not shown.
        m_last.resize(m_targets.size());
        for (size_t t = 0; t < m_targets.size(); ++t) {
            for (const render::WatchEvent& e : renderer.Watched())
                if (e.name == m_targets[t].name) m_last[t] = e.value;
        }
    }
    void Print(const WatchItem& item) {
        const Renderer::WatchTarget& t = m_targets[static_cast<size_t>(item.target)];
        const PinInfo& pin = *t.pin;
        render::WatchEvent e;
        if (pin.datatype == DT_AUDIO && !IsPanelPin(pin))
            e = render::NumberEvent(item.clock, item.number * 10.0);  // in volts
        else if (pin.datatype == DT_TEXT)
            e = render::TextEvent(item.clock, item.text, item.truncated);
        else if (pin.datatype == DT_FLOAT)
            e = render::NumberEvent(item.clock, item.number);
        else
            e = render::IntEvent(item.clock, item.integer);
        std::optional<std::string>& last = m_last[static_cast<size_t>(item.target)];
        if (last && *last == e.value) return;
        last = e.value;
        e.name = t.name;
        if (static_cast<size_t>(item.target) < m_printed) m_out << render::WatchLine(e, m_rate);
        if (on_value) on_value(e.name, e.value);
    }
    std::function<void(const std::string& name, const std::string& value)> on_value;

private:
    std::vector<Renderer::WatchTarget> m_targets;
    size_t m_printed;
    std::vector<std::optional<std::string>> m_last;
    double m_rate;
    std::ostream& m_out;
};

int32_t InputChannelsOf(const render::Patch& patch) {
    int32_t most = 0;
    for (const render::ModuleEntry& m : patch.modules)
        if (m.is_source && m.source.kind == render::SourceKind::kInput) most = std::max(most, m.source.channel);
    return most;
}

// The patch's sample rate when the device offers it, else the device's own.
unsigned ChooseRate(const Device& device, double wanted) {
    const unsigned rate = static_cast<unsigned>(std::lround(wanted));
    const auto& rates = device.info.sampleRates;
    // A device that lists no rates is given the patch's rate untested, and opening the stream then
    // decides. If 44100 is wanted and the device offers 48000 and 96000 with 48000 preferred, the
    // result is 48000.
    if (rates.empty() || std::find(rates.begin(), rates.end(), rate) != rates.end()) return rate;
    if (device.info.preferredSampleRate > 0) return device.info.preferredSampleRate;
    return rates.back();
}

// Gives the worker threads the scheduling of the audio callback's thread,
// once it is known: as urgent as the callback whose time they run in, and
// never more (a worker that waits for a node above the thread running it
// would keep it from finishing). Where the system does not allow it, they
// stay as they are.
void ScheduleLikeTheCallback(Host& host, const Engine::Scheduling& callback) {
#if defined(__linux__)
    if (callback.policy != SCHED_FIFO && callback.policy != SCHED_RR) return;
    sched_param param{};
    param.sched_priority = callback.priority;
    for (pthread_t worker : host.WorkerThreads()) pthread_setschedparam(worker, callback.policy, &param);
#else
    (void)host;
    (void)callback;
#endif
}

// The output device, and the input device when the patch reads
// `input_channels` channels of input.
void PickDevices(RtAudio& audio, const PlayOptions& options, int32_t input_channels, Device* output, Device* input) {
    const std::vector<Device> devices = Devices(audio);
    if (devices.empty()) throw Stop{kExitNoDevice, NoDevicesText(audio)};
    *output = PickDevice(audio, devices, options.device, false);
    if (input_channels <= 0) return;
    *input = PickDevice(audio, devices, options.input_device, true);
    if (input->info.inputChannels < static_cast<unsigned>(input_channels))
        throw Stop{kExitNoDevice, "the patch reads input channel " + std::to_string(input_channels) + "; " +
                                      Quote(input->info.name) + " has " + std::to_string(input->info.inputChannels) +
                                      " input channel(s)"};
}

// Prints the watched values as they come until the run ends or a stop is
// asked for. False when the device stopped asking for audio: a stalled
// device is never waited for forever.
bool PlayLoop(const Engine& engine, const std::function<void()>& drain) {
    auto last_progress = Clock::now();
    int64_t last_callbacks = 0;
    while (g_stop_signal.load() == 0 && !engine.Finished()) {
        drain();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        const int64_t callbacks = engine.Callbacks();
        if (callbacks != last_callbacks) {
            last_callbacks = callbacks;
            last_progress = Clock::now();
        } else if (Clock::now() - last_progress > std::chrono::seconds(3)) {
            return false;
        }
    }
    return true;
}

// The report at the end of a run: what was played, the load, the
// under-runs, the allocations and each module's share.
void PrintReport(const Engine& engine, Renderer& renderer, const std::vector<Scheduler::ThreadWork>& threads,
                 double wall, unsigned rate, const std::string& api, const std::string& device, unsigned buffer,
                 int signal, std::ostream& out) {
    char line[256];
    const int64_t frames = engine.Produced();
    std::snprintf(line, sizeof line,
                  "played %lld frames (%.3f s at %u Hz, %lld blocks of %d) in %.3f s on %s %s, buffer %u\n",
                  static_cast<long long>(frames), frames / static_cast<double>(rate), rate,
                  static_cast<long long>(engine.Blocks()), renderer.GetHost().BlockSize(), wall, api.c_str(),
                  Quote(device).c_str(), buffer);
    out << line;
    if (signal != 0) out << "stopped by signal " << signal << "; the modules were closed\n";
    std::snprintf(line, sizeof line, "DSP load: mean %.1f%%, worst %.1f%% of the callback's time (%lld callbacks)\n",
                  100.0 * engine.LoadMean(), 100.0 * engine.LoadWorst(), static_cast<long long>(engine.Callbacks()));
    out << line;
    out << "under-runs: " << engine.Underruns() << "\n";
    std::string why_not;
    if (AllocationCounter::Available(&why_not)) {
        out << "allocations in the audio callback: " << engine.Allocations();
        std::string by;
        int64_t rest = engine.Allocations();
        for (const auto& m : engine.Modules()) {
            if (m.allocations == 0) continue;
            by += (by.empty() ? "" : ", ") + m.instance->Name() + " " + std::to_string(m.allocations);
            rest -= m.allocations;
        }
        if (!by.empty()) {
            out << " (in the process and event calls of " << by;
            if (rest > 0) out << "; elsewhere: the host, panel sides and messages " << rest;
            out << ")";
        }
        out << "\n";
    } else {
        out << "allocations in the audio callback: not counted (" << why_not << ")\n";
    }
    size_t width = 6;
    for (const auto& m : engine.Modules()) width = std::max(width, m.instance->Name().size());
    std::snprintf(line, sizeof line, "  %-*s  %-14s %10s %13s\n", static_cast<int>(width), "module", "deliverable",
                  "process", "longest call");
    out << line;
    for (const auto& m : engine.Modules()) {
        if (m.instance->IsSource()) continue;
        std::snprintf(line, sizeof line, "  %-*s  %-14s %7.3f ms %10.3f ms\n", static_cast<int>(width),
                      m.instance->Name().c_str(), m.instance->GetLibrary()->Stem().c_str(),
                      1000.0 * m.instance->process_seconds, 1000.0 * m.longest);
        out << line;
    }
    if (threads.size() > 1) {
        // Thread 1 is the audio callback's own.
        uint64_t blocks = 0;
        for (const auto& t : threads) blocks += t.nodes;
        // How late a worker joins a block's work is mostly what waking it
        // costs (the callback's own thread starts at once).
        const uint64_t rounds = threads[0].rounds;
        out << "  thread  instance blocks    busy  blocks joined  late by (mean)\n";
        for (size_t t = 0; t < threads.size(); ++t) {
            const double share =
                blocks > 0 ? 100.0 * static_cast<double>(threads[t].nodes) / static_cast<double>(blocks) : 0.0;
            const double joined =
                rounds > 0 ? 100.0 * static_cast<double>(threads[t].rounds) / static_cast<double>(rounds) : 0.0;
            const double late =
                threads[t].rounds > 0 ? 1e6 * threads[t].late / static_cast<double>(threads[t].rounds) : 0.0;
            std::snprintf(line, sizeof line, "  %6zu  %14.1f%% %6.1f%%  %12.1f%%  %11.1f us\n", t + 1, share,
                          wall > 0.0 ? 100.0 * threads[t].seconds / wall : 0.0, joined, late);
            out << line;
        }
    }
    if (engine.WatchDropped() > 0)
        out << engine.WatchDropped() << " watched value(s) were not shown: the printer fell behind\n";
}

int RunPlay(const std::string& patch_path, const PlayOptions& options, std::ostream& out, std::ostream& err) {
    render::Patch patch;
    render::PatchError error;
    std::string target, why;
    if (!options.record.empty() && !render::CheckOutputPath(options.record, &target, &why))
        throw Stop{kExitUsage, "--record: " + why};  // before any device or module is touched
    if (!options.session.empty()) {
        std::error_code ec;
        const auto status = std::filesystem::status(options.session, ec);
        if (std::filesystem::exists(status) && !std::filesystem::is_regular_file(status))
            throw Stop{kExitUsage, "--session: " + options.session + " is not an ordinary file; expected a file name"};
    }
#if !defined(OTHOST_WITH_UI)
    if (options.ui) throw Stop{kExitUsage, "--ui: this othost was built without its control surface (cpp-httplib)"};
#endif
    if (!render::LoadPatch(patch_path, &patch, &error)) throw Stop{kExitInput, error.Text()};
    const int32_t input_channels = InputChannelsOf(patch);

    // Destroyed in the reverse order: the stream stops before the engine it
    // calls goes, and the engine goes before the instances it watches.
    Renderer renderer;
    std::unique_ptr<Engine> owner;
    Engine* engine = nullptr;
    std::unique_ptr<RtAudio> audio = OpenApi(options.api);
    Device output, input;
    PickDevices(*audio, options, input_channels, &output, &input);
    const unsigned rate = ChooseRate(output, patch.sample_rate);
    if (rate != static_cast<unsigned>(std::lround(patch.sample_rate)))
        err << "othost play: " << Quote(output.info.name) << " runs at " << rate << " Hz; the patch runs at that rate "
            << "(not its " << patch.sample_rate << " Hz), as `othost render --rate " << rate << "` would\n";

    // The engine is made once the device's buffer size is known; the input
    // source reaches it through `engine`.
    render::RenderOptions render_options;
    render_options.plugin_dir = options.plugin_dir;
    render_options.extra_plugin_dirs = options.extra_plugin_dirs;
    render_options.seconds = options.seconds;
    render_options.sample_rate = rate;
    render_options.write_file = false;
    render_options.keep_watched = true;  // the values at open: what the printer starts from
    // The workers wait for each other by spinning inside the callback: never
    // more of them than cores to run on.
    const int32_t cores = Scheduler::UsableCores();
    render_options.threads =
        options.threads > 0 ? std::min(options.threads, cores) : std::clamp<int32_t>(cores / 2, 1, 8);
    if (options.threads > cores)
        err << "othost play: --threads " << options.threads << ": this process may run on " << cores
            << " core(s); playing on " << cores << " thread(s)\n";
    render_options.fewer_threads_for_small_patches = options.threads == 0;
    render_options.on_worker_start = [] {
        // The workers run inside the audio callback's time, and are counted like it.
        AllocationCounter::ArmThread();
    };
    render_options.watch_stream = &out;
    render_options.input = [&engine](int32_t channel, float* samples, int32_t frames, int32_t) {
        if (engine != nullptr) engine->Input(channel, samples, frames);
    };
    // A flag's value is a usage error, anything in the patch an input that cannot be loaded.
    if (!renderer.Build(patch, render_options, &error))
        throw Stop{error.place.rfind("-", 0) == 0 ? kExitUsage : kExitInput, error.Text()};
    const int32_t channels = renderer.RecordedChannels();
    if (channels == 0)
        throw Stop{kExitInput,
                   patch.file + ": record.channels: nothing to play: name the outputs to hear in " + "\"channels\""};
    const int32_t device_channels = std::min<int32_t>(channels, static_cast<int32_t>(output.info.outputChannels));
    if (device_channels < channels)
        err << "othost play: " << Quote(output.info.name) << " has " << device_channels << " output channel(s); the "
            << "first " << device_channels << " of the " << channels << " recorded channels are played\n";

    render::WavWriter writer;
    if (!options.record.empty() && !writer.Open(options.record, channels, rate, patch.record.format, &why))
        throw Stop{kExitFailed, options.record + ": " + why};

    RtAudio::StreamParameters out_params;
    out_params.deviceId = output.id;
    out_params.nChannels = static_cast<unsigned>(device_channels);
    RtAudio::StreamParameters in_params;
    in_params.deviceId = input.id;
    in_params.nChannels = static_cast<unsigned>(input_channels);
    RtAudio::StreamOptions stream_options;
    stream_options.streamName = "othost";
    unsigned buffer = static_cast<unsigned>(renderer.GetHost().BlockSize());
    const int64_t total = options.seconds ? renderer.TotalFrames() : -1;
    try {
        audio->openStream(&out_params, input_channels > 0 ? &in_params : nullptr, RTAUDIO_FLOAT32, rate, &buffer,
                          &AudioCallback, &engine, &stream_options);
        owner = std::make_unique<Engine>(renderer, rate, device_channels, input_channels, buffer, total,
                                         !options.record.empty(), options.ui);
        engine = owner.get();
        audio->startStream();
    } catch (const RtAudioError& e) {
        throw Stop{kExitNoDevice, "cannot play on " + Quote(output.info.name) + " (" +
                                      NameOfApi(audio->getCurrentApi()) + "): " + e.what()};
    }

#if defined(OTHOST_WITH_UI)
    // The control surface's server runs beside the stream; it stops before
    // the engine whose queue it feeds.
    std::unique_ptr<ui::ControlSurface> surface;
    if (options.ui) {
        surface = std::make_unique<ui::ControlSurface>(
            patch, renderer, [engine](std::unique_ptr<ui::LiveChange>& change) { return engine->Submit(change); });
        for (const render::WatchEvent& e : renderer.Watched()) surface->PublishWatch(e.name, e.value);
        ui::SurfaceOptions surface_options;
        surface_options.listen = options.listen;
        surface_options.port = options.port;
        if (!surface->Start(surface_options, &why)) {
            try {
                if (audio->isStreamRunning()) audio->stopStream();
            } catch (const RtAudioError&) {
            }
            throw Stop{kExitUsage, "--ui: " + why};
        }
        out << "control surface: " << surface->Url() << "\n";
        out.flush();
    }
#endif

    std::atomic<bool> writing{true};
    bool write_ok = true;
    std::thread writer_thread([&] {
        std::vector<float> chunk(static_cast<size_t>(4096) * static_cast<size_t>(channels));
        for (;;) {
            const bool last = !writing.load(std::memory_order_acquire);
            const size_t n = engine->RecordRing().Pop(chunk.data(), chunk.size());
            if (n > 0 && write_ok && !writer.Write(chunk.data(), static_cast<int64_t>(n) / channels, &why))
                write_ok = false;
            if (n == 0) {
                if (last) break;
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        }
    });
    const bool recording = !options.record.empty();
    if (!recording) {
        writing = false;
        writer_thread.join();
    }

    Printer printer(engine->Targets(), engine->PrintedTargets(), renderer, rate, out);
#if defined(OTHOST_WITH_UI)
    if (surface)
        printer.on_value = [&surface](const std::string& name, const std::string& value) {
            surface->PublishWatch(name, value);
        };
    std::vector<float> scope(static_cast<size_t>(4096) * static_cast<size_t>(channels));
#endif
    bool workers_scheduled = false;
    auto drain = [&] {
        Engine::Scheduling callback{};
        if (!workers_scheduled && engine->CallbackScheduling(&callback)) {
            ScheduleLikeTheCallback(renderer.GetHost(), callback);
            workers_scheduled = true;
        }
        WatchItem items[64];
        for (size_t n; (n = engine->WatchRing().Pop(items, 64)) > 0;)
            for (size_t i = 0; i < n; ++i) printer.Print(items[i]);
        out.flush();
#if defined(OTHOST_WITH_UI)
        if (!surface) return;
        for (auto change = engine->TakeApplied(); change; change = engine->TakeApplied())
            surface->Applied(std::move(change));
        for (size_t n; (n = engine->ScopeRing().Pop(scope.data(), scope.size())) > 0;)
            surface->PublishFrames(scope.data(), n / static_cast<size_t>(channels), channels);
        const Engine::TransportNow transport = engine->Transport();
        surface->PublishStats({engine->Played(), engine->LoadNow(), engine->LoadPeak(), engine->Underruns(),
                               transport.enabled, transport.playing, transport.tempo, transport.beats,
                               transport.numerator, transport.denominator});
#endif
    };
    const auto started = Clock::now();
    const bool stalled = !PlayLoop(*engine, drain);
    const double wall = std::chrono::duration<double>(Clock::now() - started).count();
    try {
        if (audio->isStreamRunning()) audio->stopStream();
        if (audio->isStreamOpen()) audio->closeStream();
    } catch (const RtAudioError& e) {
        err << "othost play: stopping the stream: " << e.what() << "\n";
    }
    drain();
#if defined(OTHOST_WITH_UI)
    if (surface) surface->Stop();  // no change is taken after the last block
#endif
    const std::vector<Scheduler::ThreadWork> threads = renderer.GetHost().ThreadWork();
    renderer.GetHost().Close();  // modules save their files; the last messages reach the panels
    engine->WatchClosing();
    drain();  // what closing changed on the watched pins
    const std::vector<render::FailedSave> failed_saves = render::FailedSaves(renderer.GetHost());
    for (const render::FailedSave& failed : failed_saves)
        err << "othost play: " << patch.file << ": " << render::FailedSaveText(failed) << "\n";
    if (recording) {
        writing = false;
        writer_thread.join();
    }
    const int signal = g_stop_signal.load();

    PrintReport(*engine, renderer, threads, wall, rate, NameOfApi(audio->getCurrentApi()), output.info.name, buffer,
                signal, out);

    int code = failed_saves.empty() ? kExitOk : kExitNotSaved;
    if (recording) {
        if (engine->RecordDropped() > 0) {
            err << "othost play: " << options.record << ": " << engine->RecordDropped()
                << " frames are missing from the recording: the writer fell behind\n";
            code = kExitFailed;
        }
        if (write_ok && !writer.Finish(&why)) write_ok = false;
        if (!write_ok) {
            err << "othost play: " << options.record << ": " << why << "\n";
            code = kExitFailed;
        } else {
            out << "wrote " << options.record << " (" << channels << (channels == 1 ? " channel, " : " channels, ")
                << (patch.record.format == render::SampleFormat::kPcm16 ? "16-bit" : "32-bit float") << ")\n";
        }
    }
#if defined(OTHOST_WITH_UI)
    if (surface && !options.session.empty()) {
        if (ui::WriteTextFile(options.session, surface->SessionJson(engine->Produced()), &why)) {
            out << "wrote " << options.session << " (the changes made on the page; `othost render " << patch.file
                << " --changes " << options.session << "` plays them again)\n";
        } else {
            err << "othost play: " << options.session << ": " << why << "\n";
            code = kExitFailed;
        }
    }
    surface.reset();
#endif
    out.flush();
    owner.reset();
    if (stalled) {
        err << "othost play: " << Quote(output.info.name) << " stopped asking for audio; playing ended\n";
        return kExitNoDevice;
    }
    if (signal != 0) return 128 + signal;
    return code;
}

}  // namespace

// Does a single atomic store, so that it can serve in a signal handler; the stopping itself is
// left to the main loop.
void RequestStop(int signal) { g_stop_signal.store(signal); }

// With an API named, looks at that one alone; otherwise at those compiled into RtAudio except its
// dummy. The result is success as soon as one of them has a device, so a script can test for sound
// output or input.
int ListDevices(const std::string& api, std::ostream& out, std::ostream& err) {
    try {
        std::vector<std::string> names;
        if (!api.empty()) {
            names.push_back(api);
        } else {
            std::vector<RtAudio::Api> compiled;
            RtAudio::getCompiledApi(compiled);
            for (RtAudio::Api a : compiled)
                if (a != RtAudio::RTAUDIO_DUMMY) names.push_back(NameOfApi(a));
        }
        bool any = false;
        for (const std::string& name : names) {
            std::unique_ptr<RtAudio> audio = OpenApi(name);
            const std::vector<Device> devices = Devices(*audio);
            // An API without devices is reported and the listing goes on with the next.
            if (devices.empty()) {
                out << name << ": " << NoDevicesText(*audio) << "\n";
                continue;
            }
            any = true;
            out << name << ":\n";
            const unsigned default_out = audio->getDefaultOutputDevice(), default_in = audio->getDefaultInputDevice();
            for (const Device& d : devices) {
                out << "  " << d.id << "  " << Quote(d.info.name) << "  out " << d.info.outputChannels << ", in "
                    << d.info.inputChannels << ", rates";
                for (unsigned r : d.info.sampleRates) out << " " << r;
                // The channel test keeps the mark off a device that is named as default but cannot
                // play; the input mark works the same way.
                if (d.id == default_out && d.info.outputChannels > 0) out << "  (default output)";
                if (d.id == default_in && d.info.inputChannels > 0) out << "  (default input)";
                out << "\n";
            }
        }
        return any ? kExitOk : kExitNoDevice;
    } catch (const Stop& stop) {
        err << "othost play: " << stop.message << "\n";
        return stop.code;
    }
}

// The boundary for exceptions. Stop is not derived from std::exception, so it needs its own
// handler, which keeps the exit code it carries; other standard exceptions become a general
// failure.
int Play(const std::string& patch_path, const PlayOptions& options, std::ostream& out, std::ostream& err) {
    try {
        return RunPlay(patch_path, options, out, err);
    } catch (const Stop& stop) {
        err << "othost play: " << stop.message << "\n";
        return stop.code;
    } catch (const std::exception& e) {
        err << "othost play: " << e.what() << "\n";
        return kExitFailed;
    }
}

}  // namespace othost::play
