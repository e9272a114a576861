// The reference host: loads module libraries, creates and wires instances,
// owns every buffer, moves the sample clock, delivers events at their exact
// sample and answers every callback opcode. `othost`, the tests and the
// benchmarks all drive modules through this library.
#ifndef OTHOST_HOST_H
#define OTHOST_HOST_H

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "OTHostInterface.h"
#include "othost/library.h"
#include "othost/scheduler.h"
#include "othost/transport.h"

namespace othost {

class Instance;

struct InstanceOptions {
    bool create_gui = true;            // create the panel side when the library has one
    bool no_callback = false;          // hand the module no host callback at all
    std::optional<int32_t> pin_count;  // answer to HC_GET_PIN_COUNT; default: the host's DSP pins
    int32_t repeat_pins = 0;           // extra pins made after a last declaration with IO_REPEAT_LAST
    bool trace_calls = false;          // tell the listener of every callback (InstanceListener::Called)
};

// A file name the module asked the host to resolve (HC_RESOLVE_FILE_NAME).
struct ResolveRequest {
    int32_t dsp_index;
    std::string path;  // the full path answered
    bool fitted;       // false: too long for the module's buffer, so it got an empty text
};
struct CallRecord {
    bool gui;
    int32_t opcode, index, value;
    int32_t clock;
};

// What an instance tells its host as it happens. Each front end brings the
// listener it needs: the renderer's watcher, the player's forwarder into its
// queues, the recorder of tests and the validator (othost/recorder.h).
//
// [thread that runs the instance] Every call comes from inside a call into
// the module, or from the host's own work for it, on the thread that runs it:
// under a live host that is the audio thread, where a listener must not
// allocate, lock or block. Pointers are valid for the call only. The
// instance is passed as it is at that moment; its clock is `clock`.
class InstanceListener {
public:
    // HC_SET_PIN_STATUS: a DSP output's status from `clock` on.
    virtual void PinStatusSent(Instance& instance, int32_t clock, int32_t pin, PinStatus status);
    // HC_SLEEP.
    virtual void SleepAsked(Instance& instance, int32_t clock);
    // HC_PROCESS_FUNCTION_CHANGED, with the function now in the record.
    virtual void ProcessFunctionChanged(Instance& instance, int32_t clock, ProcessFunction function);
    // HC_SEND_TO_GUI and GH_SEND_TO_DSP: exactly the `count` bytes that were sent.
    virtual void MessageToGui(Instance& instance, int32_t clock, const char* bytes, int32_t count);
    virtual void MessageToDsp(Instance& instance, int32_t clock, const char* bytes, int32_t count);
    // GH_SET_PIN_TEXT and GH_SET_PIN_VALUE from the panel side (pin: declaration number).
    virtual void PanelTextSet(Instance& instance, int32_t clock, int32_t pin, const char* text);
    virtual void PanelValueSet(Instance& instance, int32_t clock, int32_t pin, int32_t int_value, float float_value);
    // HC_RESOLVE_FILE_NAME for a DSP text pin that holds a name.
    virtual void FileNameResolved(Instance& instance, int32_t dsp_index, const std::string& path, bool fitted);
    // Every callback, before it is answered, when the instance was made with trace_calls.
    virtual void Called(Instance& instance, const CallRecord& call);

protected:
    ~InstanceListener() = default;
};

// A generator that fills an output buffer each block (sine, noise, a file...).
// `clock` is the sample clock of out[0].
using SourceFunction = std::function<void(float* out, int32_t frames, int32_t clock)>;

// Calls into and out of a module, for checks that watch what a module does
// inside them (allocations, timing). `Process` and `Event` surround the DSP
// side's process and event calls; `Callback` surrounds the host's own work in
// answering a callback made from inside the module.
enum class CallKind { Process, Event, Callback };
using CallObserver = std::function<void(CallKind kind, bool entering, const Event* event)>;

// What an instance needs of the host that runs it. The host hands itself over
// as this when it creates an instance, and outlives every instance it makes.
class InstanceContext {
public:
    virtual int32_t Clock() const = 0;  // the host's sample clock: the start of the block it runs next
    virtual float SampleRate() const = 0;
    virtual int32_t BlockSize() const = 0;
    // Folder against which relative file names are resolved.
    virtual const std::string& BaseFolder() const = 0;
    // What HC_GET_TIME_INFO answers at `clock`; empty for a null answer.
    virtual std::optional<VstTimeInfo> TimeInfo(int32_t clock) const = 0;
    // How many samples of a stretch of `length` to process in one call (1..length).
    virtual int32_t CutStretch(int32_t length) const = 0;
    // Who hears what a new instance does (null: nobody).
    virtual InstanceListener* Listener() const = 0;
    // An output of `from` now has `status` from `clock` on: the inputs it feeds hear of it.
    virtual void OutputStatusChanged(Instance& from, int32_t output, PinStatus status, int32_t clock) = 0;

protected:
    ~InstanceContext() = default;
};

// One module instance (DSP side and, where there is one, its panel side), or a
// source node with a single output.
class Instance {
public:
    Instance(InstanceContext& context, std::string name);
    ~Instance();
    Instance(const Instance&) = delete;
    Instance& operator=(const Instance&) = delete;

    const std::string& Name() const { return m_name; }
    Library* GetLibrary() const { return m_library; }
    bool IsSource() const { return m_library == nullptr; }
    ModuleRecord* Record() const { return m_record; }
    GuiRecord* Gui() const { return m_gui; }

    // The host's pins: every declaration (by declaration number), then the
    // pins repeated by IO_REPEAT_LAST. dsp_index is -1 for panel-only pins.
    const std::vector<PinInfo>& Pins() const { return m_pins; }
    int32_t DspPinCount() const { return static_cast<int32_t>(m_dsp_pins.size()); }
    const PinInfo& DspPin(int32_t dsp_index) const { return m_pins[m_dsp_pins[static_cast<size_t>(dsp_index)]]; }
    // A pin by name; where two pins share a name, `direction` (DR_IN/DR_OUT,
    // -1 for any) tells them apart. Null when there is none.
    const PinInfo* FindPin(const std::string& name, int32_t direction = -1) const;
    // Who hears what the instance does (null: nobody). The listener must
    // outlive the instance's last call, its Close included.
    void SetListener(InstanceListener* listener) { m_listener = listener; }
    InstanceListener* Listener() const { return m_listener; }

    // The block buffer of a DSP audio pin: for an input the host-held one (a
    // connected input reads its upstream's output buffer instead).
    float* Buffer(int32_t dsp_index);

    // Pin values, applied at once at the current clock: each writes the module
    // field (or the panel value) and, for a DSP input, queues EV_PIN_STATUS
    // PS_ONE_CHANGE at the current clock. Audio values are in sample units.
    void SetAudio(int32_t dsp_index, float value);
    void SetEnumValue(int32_t number, int16_t value);
    void SetBool(int32_t number, bool value);
    void SetFloat(int32_t number, float value);
    void SetInt(int32_t number, int32_t value);
    void SetText(int32_t number, const std::string& text);
    // A panel-side change of a panel pin: stores the value and sends
    // GD_PIN_UPDATE to the panel side.
    void SetPanelInt(int32_t number, int32_t value);
    void SetPanelFloat(int32_t number, float value);
    void SetPanelText(int32_t number, const std::string& text);
    // The host's current value of a pin (by declaration number).
    const std::string& PanelText(int32_t number) const;
    int32_t PanelInt(int32_t number) const;
    float PanelFloat(int32_t number) const;

    // Sends an event to the DSP side at `clock` (not before the current clock).
    void QueueEvent(const Event& e);
    // Sends EV_PIN_STATUS for a DSP pin at `clock`. Nothing is sent for a pin
    // the module was not told of (see AnnouncedPinCount).
    void QueueStatus(int32_t dsp_index, PinStatus status, int32_t clock);
    // The DSP pins the module knows of: its HC_GET_PIN_COUNT answer, at most
    // the host's own pins, and none when it was given no callback.
    int32_t AnnouncedPinCount() const;
    // Runs `action` just before this instance reaches sample `clock`.
    void At(int32_t clock, std::function<void()> action);

    // Panel-to-DSP and DSP-to-panel messages sent by the host itself.
    void SendGuiMessage(const std::string& bytes);  // as MD_GUI_MESSAGE
    void SendDspMessage(const std::string& bytes);  // as GD_DSP_MESSAGE

    // A source node's output status from the host's current clock on; the
    // inputs it feeds hear it at that clock (before Open: at the first sample).
    void SetSourceStatus(PinStatus status);

    bool Asleep() const { return m_asleep; }
    PinStatus OutputStatus(int32_t dsp_index) const;
    // Whether a DSP pin is connected (or, for an output, tapped by the host).
    bool IsConnected(int32_t dsp_index) const;

    // ---- The life of the instance, driven by the host that made it.

    // Makes the module's DSP side (and its panel side when the options ask for
    // it and the library has one), enumerates its pins and writes its buffers
    // and default values into the module fields. False with *error when no
    // DSP side is made.
    bool MakeModule(Library& library, const InstanceOptions& options, std::string* error);
    // Makes this a generator node with one audio output, DSP index 0, named "Output".
    void MakeSource(SourceFunction source, PinStatus status);
    // Makes this a node with `inputs` audio inputs (DSP indexes 0...) that does nothing.
    void MakeSink(int32_t inputs);
    // Whether an input already reads an upstream output.
    bool IsFed(int32_t input) const;
    // Lets `input` read `output` of `from` (both checked by the caller).
    void Feed(int32_t input, Instance& from, int32_t output);
    // Marks an output as listened to, by a connection or by the host itself.
    void MarkConnected(int32_t output);
    // Sets sample rate and block size and opens both sides at the host's clock.
    void Open();
    // After every instance is open: notes the unconnected audio inputs, whose
    // buffers the host holds at their value, queues the first pin-status
    // event of every DSP input at the host's clock, and runs the path of a
    // message to the panel once, so that the first block does not pay for it.
    void Start();
    // Runs one block of `frames` samples from `block_start`; process time is
    // counted in ticks of `seconds_per_tick` seconds.
    void RunBlock(int32_t block_start, int32_t frames, double seconds_per_tick);
    // Brings process_seconds up to date with the latest tick length.
    void UpdateProcessSeconds(double seconds_per_tick);
    // Closes the DSP side, then the panel side.
    void Close();

    // For a host that runs stages of instances on threads of their own: a
    // connected input reads a buffer of its own, which the host fills with
    // the upstream's block (true), or its upstream's output again (false).
    void CopyInput(int32_t input, bool copy);
    // Time-stamp ticks spent in process calls (a source: making its samples) so far.
    uint64_t ProcessTicks() const { return m_process_ticks + m_source_ticks; }

    // Counters of the run; what happens is told to the listener instead.
    int64_t blocks_slept = 0;    // blocks in which no process call was made
    double process_seconds = 0;  // wall time spent in process calls
    CallObserver call_observer;  // told of every process, event and callback call when set

private:
    struct HostPin;
    static intptr_t DspEntry(void* record, int32_t opcode, int32_t index, int32_t value, void* ptr, float opt);
    static intptr_t GuiEntry(void* record, int32_t opcode, int32_t index, int32_t value, void* ptr, float opt);
    intptr_t DspCallback(int32_t opcode, int32_t index, int32_t value, void* ptr, float opt);
    intptr_t GuiCallback(int32_t opcode, int32_t index, int32_t value, void* ptr, float opt);
    // The host's state of a pin by declaration number (null when there is no
    // such pin), and of a DSP pin by DSP index (the index must be valid).
    HostPin* Value(int32_t number) const;
    HostPin& DspValue(int32_t dsp_index) const { return *m_values[m_dsp_pins[static_cast<size_t>(dsp_index)]]; }
    void AddPin(const PinInfo& pin);
    void WriteField(int32_t number);
    // Writes a changed value into the module field and, for a DSP input of an
    // open instance, announces it with PS_ONE_CHANGE at the current clock.
    void ValueChanged(int32_t number);
    // Tells the panel side that the host changed a panel pin.
    void NotifyPanel(int32_t number);
    void DeliverEvent(Event e);
    void DeliverMessages();
    // Queues a message from the DSP side for the panel side.
    void KeepMessageToGui(const char* bytes, int32_t count);
    int32_t NextStop(int32_t now, int32_t end) const;
    bool NothingDue(int32_t end) const;
    void RefillInputs();
    void CheckHeldInputs();  // marks the held inputs whose buffers module code changed

    InstanceContext& m_context;
    std::string m_name;
    Library* m_library = nullptr;
    InstanceOptions m_options;
    ModuleRecord* m_record = nullptr;
    GuiRecord* m_gui = nullptr;
    bool m_open = false;
    bool m_asleep = false;
    bool m_called = false;  // module code ran since the input buffers were last brought up to date
    InstanceListener* m_listener = nullptr;
    uint64_t m_process_ticks = 0;
    uint64_t m_source_ticks = 0;
    int32_t m_clock = 0;        // the clock the module sees now
    int32_t m_block_start = 0;  // clock of element 0 of every buffer
    std::vector<PinInfo> m_pins;
    std::vector<size_t> m_dsp_pins;                  // DSP index -> index into m_pins
    std::vector<size_t> m_held_inputs;               // entries of m_pins: unconnected audio inputs, set at open
    std::vector<std::unique_ptr<HostPin>> m_values;  // per entry of m_pins
    std::vector<Event> m_events;                     // pending, kept in clock order
    std::multimap<int32_t, std::function<void()>> m_actions;
    std::vector<std::string> m_pending_to_gui, m_pending_to_dsp;
    bool m_delivering = false;
    VstTimeInfo m_time_info{};
    SourceFunction m_source;
};

// A set of instances wired together and run block by block.
class Host : private InstanceContext {
public:
    Host(float sample_rate = 44100.0f, int32_t block_size = 256);
    // Virtual: tests derive hosts of their own, and the host has virtual members.
    virtual ~Host();
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;

    float SampleRate() const override { return m_sample_rate; }
    int32_t BlockSize() const override { return m_block_size; }
    int32_t Clock() const override { return m_clock; }
    TransportModel& Transport() { return m_transport; }
    // The listener of every instance, those made later included (null:
    // nobody). It must outlive the host's Close.
    void SetListener(InstanceListener* listener);
    InstanceListener* Listener() const override { return m_listener; }
    // Folder against which relative file names are resolved.
    void SetBaseFolder(std::string folder) { m_base_folder = std::move(folder); }
    const std::string& BaseFolder() const override { return m_base_folder; }
    // Cuts each stretch of a process call further: given the stretch length,
    // answers how many samples to process in one call (1..length).
    void SetStretchCutter(std::function<int32_t(int32_t)> cutter) { m_cutter = std::move(cutter); }

    // Creates an instance (DSP side, and panel side when the library has one and
    // the options ask for it), enumerates its pins and writes its buffers and
    // default values into the module fields. Null with *error on failure.
    Instance* Add(Library& library, const std::string& name, const InstanceOptions& options, std::string* error);
    Instance* Add(Library& library, const std::string& name, std::string* error) {
        return Add(library, name, InstanceOptions{}, error);
    }
    // A generator node with one audio output, DSP index 0, named "Output".
    Instance* AddSource(const std::string& name, SourceFunction source, PinStatus status = PS_STREAMING);
    // A node with `inputs` audio inputs (DSP indexes 0...) that takes whatever it
    // is fed and does nothing with it: it lets a module see its outputs connected.
    Instance* AddSink(const std::string& name, int32_t inputs);
    Instance* Find(const std::string& name) const;
    const std::vector<std::unique_ptr<Instance>>& Instances() const { return m_instances; }

    // Wires an output to an input (DSP indexes). Refuses a pin that is not
    // there, two inputs or two outputs, an input that is already fed, and a
    // connection made after Open.
    bool Connect(Instance& from, int32_t output, Instance& to, int32_t input, std::string* error);
    bool IsConnected(const Instance& instance, int32_t dsp_index) const { return instance.IsConnected(dsp_index); }
    // Marks an output as listened to by the host itself (recorded or watched),
    // so that HC_IS_PIN_CONNECTED answers true for it. Before Open only.
    bool Tap(Instance& instance, int32_t output);

    // Orders the instances (upstream first; a cycle is refused with the names
    // of the modules in it), sets sample rate and block size, opens every
    // instance and queues the first pin-status events at the current clock.
    bool Open(std::string* error);
    // How many threads run the instances of a block (before Open; 1 by
    // default): the instances whose inputs are ready run side by side, each
    // still one call at a time, with the samples one thread gives.
    // `on_worker_start` is called on each worker thread as it starts. A host
    // with a stretch cutter runs on one thread.
    void SetThreads(int32_t threads, Scheduler::ThreadStart on_worker_start = {});
    // The threads in use once open, and what each did so far.
    int32_t Threads() const;
    std::vector<Scheduler::ThreadWork> ThreadWork() const;
    // The worker threads once open (none on one thread).
    std::vector<std::thread::native_handle_type> WorkerThreads();

    // Runs `frames` samples in blocks of at most the block size.
    void Run(int64_t frames);
    void RunBlock(int32_t frames);

    // ---- Offline, ahead: the instances split into stages of consecutive
    // run order, each stage on a thread of its own, running up to
    // kAheadBlocks blocks ahead of the stages it feeds. A connection between
    // stages carries a ring of block buffers (and the statuses sent in each
    // block); inside a stage the instances run one after another. Every
    // instance sees what it sees on one thread: the same blocks, statuses
    // and events at the same samples.
    static constexpr int64_t kAheadBlocks = 8;
    // A pin whose blocks the caller reads as they are done (a recorded or
    // watched pin).
    struct AheadTap {
        Instance* instance;
        int32_t dsp_index;
    };
    // Told of each block on the calling thread once every stage has run it,
    // in order: its first sample, its frames and each tap's block. False
    // stops the run.
    using BlockDone = std::function<bool(int32_t block_start, int32_t frames, const std::vector<const float*>& taps)>;
    // Each instance's ProcessTicks, in run order.
    std::vector<uint64_t> ProcessTicks() const;
    double SecondsPerTick() const { return m_seconds_per_tick; }
    // Splits the run order into `stages` stages (fewer when there are fewer
    // instances) of about equal work, by the process ticks each instance
    // took since `since` (ProcessTicks then; empty: since the start): the
    // stage of each instance in run order. *gain: what the split should give
    // over one thread; *wavefront: what running each block's ready instances
    // side by side on `stages` threads should (both by the work alone).
    std::vector<uint32_t> PlanStages(int32_t stages, const std::vector<uint64_t>& since, double* gain,
                                     double* wavefront) const;
    // Runs `frames` samples so (from a clock at a whole block). False when
    // `done` stopped it or the host cannot run ahead (not open, a stretch
    // cutter).
    bool RunAhead(int64_t frames, const std::vector<uint32_t>& stage_of, const std::vector<AheadTap>& taps,
                  const BlockDone& done);
    // The stages of the last run ahead (0: none ran).
    int32_t StagesRun() const { return static_cast<int32_t>(m_ahead_work.size()); }
    // Closes every instance (DSP side, then panel side). Called by the destructor too.
    void Close();
    bool IsOpen() const { return m_open; }

private:
    struct Connection {
        Instance* from;
        int32_t output;
        Instance* to;
        int32_t input;
    };
    // What the instances ask of their host.
    std::optional<VstTimeInfo> TimeInfo(int32_t clock) const override;
    int32_t CutStretch(int32_t length) const override;
    void OutputStatusChanged(Instance& from, int32_t output, PinStatus status, int32_t clock) override;
    Instance* Adopt(std::unique_ptr<Instance> instance);
    // Each instance's place in the run order and the connections that feed
    // it, by upstream in run order (m_index, m_feeds); `dependents` gets the
    // instances that wait for each.
    void PlanFeeds(std::vector<std::vector<uint32_t>>* dependents);
    void PlanThreads(std::vector<std::vector<uint32_t>> dependents);
    // Queues for `node` the statuses its upstream instances sent in the block
    // it is about to run (`sent(upstream)` lists them), in the order one
    // thread gives: upstream by upstream in run order, each in the order it
    // sent them, each to the inputs it feeds in the order of connecting.
    template <typename SentOf>
    void QueueFedStatuses(uint32_t node, SentOf sent);
    static void RunNode(void* context, uint32_t node);
    bool Order(std::string* error);  // upstream first, or the names of a cycle
    void Calibrate();                // seconds per tick of the process-time counter

    float m_sample_rate;
    int32_t m_block_size;
    int32_t m_clock = 0;
    bool m_open = false;
    std::string m_base_folder;
    TransportModel m_transport;
    std::function<int32_t(int32_t)> m_cutter;
    InstanceListener* m_listener = nullptr;
    std::vector<std::unique_ptr<Instance>> m_instances;  // in run order once open
    std::vector<Connection> m_connections;
    // Each instance by its name (a view of Instance::Name), and the
    // connections from each instance's outputs (into m_connections, in the
    // order they were made).
    std::unordered_map<std::string_view, Instance*> m_by_name;
    std::unordered_map<const Instance*, std::vector<size_t>> m_outgoing;
    double m_seconds_per_tick = 1e-9;
    // Several threads: the scheduler, each instance's place in the run
    // order, the connections that feed each instance grouped by upstream
    // (in run order), and the statuses each sent in the block being run
    // (one list per block of the ring when running ahead).
    struct Feed {
        uint32_t from;
        std::vector<size_t> connections;
    };
    struct SentStatus {
        int32_t output;
        PinStatus status;
        int32_t clock;
    };
    int32_t m_threads = 1;
    Scheduler::ThreadStart m_worker_start;
    std::unique_ptr<Scheduler> m_scheduler;
    std::unordered_map<const Instance*, uint32_t> m_index;
    std::vector<std::vector<Feed>> m_feeds;
    std::vector<std::vector<SentStatus>> m_sent;
    int32_t m_block_frames = 0;
    bool m_in_parallel_block = false;
    // Running ahead: each instance's statuses sent in each block of the ring.
    bool m_ahead = false;
    int32_t m_ahead_start = 0;  // the clock the run ahead started at
    std::vector<std::vector<std::vector<SentStatus>>> m_ahead_sent;
    std::vector<Scheduler::ThreadWork> m_ahead_work;  // per stage, of the last run ahead
    uint64_t m_ticks_at_open = 0;
    static constexpr int32_t kBlocksPerCalibration = 64;
    int32_t m_blocks_to_calibration = 0;  // blocks to run before the tick length is measured again
    std::chrono::steady_clock::time_point m_time_at_open;
};

// Writes the full path of `text` into `buffer` (capacity bytes, always
// terminated): `text` itself when absolute, else `base` joined with it. A path
// that does not fit is not cut short into another name: the buffer gets an
// empty text instead.
void ResolvePath(const std::string& base, const std::string& text, char* buffer, int32_t capacity);

}  // namespace othost

#endif  // OTHOST_HOST_H
