#include "othost/host.h"

#if defined(__linux__)
#include <pthread.h>
#include <sched.h>
#endif

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>

namespace othost {

// The host's state of one pin: its value as the host holds it, its buffer for
// audio pins, and for an input the output that feeds it.
struct Instance::HostPin {
    float audio_value = 0.0f;    // unconnected audio input, sample units
    std::vector<float> buffer;   // audio pins: one block
    Instance* source = nullptr;  // connected input: the upstream instance
    int32_t source_output = -1;
    int16_t enum_value = 0;
    uint8_t bool_value = 0;
    float float_value = 0.0f;
    int32_t int_value = 0;
    std::string text;
    std::string resolved;                // the text as a full path, made when it is set (not on request)
    const char* text_pointer = nullptr;  // what the module field holds for a text pin
    PinStatus status = PS_STATIC;        // outputs: the last status sent
    bool connected = false;              // any connection, in or out
    bool copied = false;                 // connected input: reads `buffer`, filled by the host
    bool stale = true;                   // unconnected input: the buffer must be filled with audio_value again
};

namespace {

// A cheap tick counter for the time spent in process calls: the time-stamp
// counter where there is one (a few cycles to read), the steady clock in
// nanoseconds elsewhere. Host::RunBlock turns ticks into seconds against the
// steady clock once per block.
inline uint64_t Ticks() {
#if defined(__x86_64__) || defined(__i386__)
    return __builtin_ia32_rdtsc();
#else
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
#endif
}

// Reads the number at the start of the text and ignores what follows: "5 V" gives 5. Text without
// a leading number, such as "off", gives 0, which is told by strtod leaving end at the start.
double ParseNumber(const std::string& text) {
    if (text.empty()) return 0.0;
    char* end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    return end == text.c_str() ? 0.0 : v;
}

}  // namespace

// ---------------------------------------------------------------- paths

namespace {

std::string FullPath(const std::string& base, const std::string& text) {
    // An unset file name stays empty; joined to the base it would turn into the folder itself.
    if (text.empty()) return std::string();
    std::filesystem::path path(text);
    std::error_code ec;
    if (!path.is_absolute()) {
        std::filesystem::path folder = base.empty() ? std::filesystem::current_path(ec) : std::filesystem::path(base);
        path = folder / path;
    }
    // Works on the text alone, so the file need not exist: base "/songs" and text "../a.wav" give
    // "/a.wav".
    return path.lexically_normal().string();
}

// The capacity includes the closing zero: a path of 7 characters needs 8. When it does not fit,
// the caller finds an empty string, because the first byte is cleared before the length is tested.
void CopyPath(const std::string& full, char* buffer, int32_t capacity) {
    if (buffer == nullptr || capacity <= 0) return;
    buffer[0] = '\0';
    if (full.size() + 1 > static_cast<size_t>(capacity)) return;  // never a cut-down, different name
    std::memcpy(buffer, full.c_str(), full.size() + 1);
}

}  // namespace

void ResolvePath(const std::string& base, const std::string& text, char* buffer, int32_t capacity) {
    CopyPath(FullPath(base, text), buffer, capacity);
}

// ---------------------------------------------------------------- InstanceListener

// A listener hears nothing unless it asks: each front end overrides what it uses.
void InstanceListener::PinStatusSent(Instance&, int32_t, int32_t, PinStatus) {}
void InstanceListener::SleepAsked(Instance&, int32_t) {}
void InstanceListener::ProcessFunctionChanged(Instance&, int32_t, ProcessFunction) {}
void InstanceListener::MessageToGui(Instance&, int32_t, const char*, int32_t) {}
void InstanceListener::MessageToDsp(Instance&, int32_t, const char*, int32_t) {}
void InstanceListener::PanelTextSet(Instance&, int32_t, int32_t, const char*) {}
void InstanceListener::PanelValueSet(Instance&, int32_t, int32_t, int32_t, float) {}
void InstanceListener::FileNameResolved(Instance&, int32_t, const std::string&, bool) {}
void InstanceListener::Called(Instance&, const CallRecord&) {}

// ---------------------------------------------------------------- Instance

Instance::Instance(InstanceContext& context, std::string name)
    : m_context(context), m_name(std::move(name)), m_listener(context.Listener()) {}

// Defined here because m_values owns HostPin objects, and that type is complete only in this file.
// It sends nothing to the module; Close does that.
Instance::~Instance() = default;

// A negative direction takes the first pin of that name. Otherwise pins are told apart only as
// output or not output, so an input and an output may share a name and both be found.
const PinInfo* Instance::FindPin(const std::string& name, int32_t direction) const {
    for (const PinInfo& pin : m_pins) {
        if (pin.name != name) continue;
        if (direction < 0) return &pin;
        const bool is_out = pin.direction == DR_OUT;
        if ((direction == DR_OUT) == is_out) return &pin;
    }
    return nullptr;
}

// The range check for pin numbers that the setters and panel calls rely on; null means there is no
// such pin. A pin number counts all pins, whereas a DSP index counts only those with a DSP side
// and goes through m_dsp_pins.
Instance::HostPin* Instance::Value(int32_t number) const {
    if (number < 0 || static_cast<size_t>(number) >= m_values.size()) return nullptr;
    return m_values[static_cast<size_t>(number)].get();
}

float* Instance::Buffer(int32_t dsp_index) {
    if (dsp_index < 0 || dsp_index >= DspPinCount()) return nullptr;
    HostPin& value = DspValue(dsp_index);
    if (value.source != nullptr && !value.copied) return value.source->Buffer(value.source_output);
    if (value.buffer.empty()) return nullptr;
    return value.buffer.data();
}

PinStatus Instance::OutputStatus(int32_t dsp_index) const {
    if (dsp_index < 0 || dsp_index >= DspPinCount()) return PS_STATIC;
    return DspValue(dsp_index).status;
}

bool Instance::IsConnected(int32_t dsp_index) const {
    if (dsp_index < 0 || dsp_index >= DspPinCount()) return false;
    return DspValue(dsp_index).connected;
}

// Copies the host's value into the module's own variable, choosing the field by the pin's
// datatype. It must run after every change, since the module reads its variable and not HostPin.
// After Close there is no record and the variable is gone with it, hence the test on m_record.
void Instance::WriteField(int32_t number) {
    if (number < 0 || static_cast<size_t>(number) >= m_pins.size()) return;
    const PinInfo& pin = m_pins[static_cast<size_t>(number)];
    HostPin& value = *m_values[static_cast<size_t>(number)];
    // HC_RESOLVE_FILE_NAME names DSP pins only.
    if (pin.datatype == DT_TEXT && pin.dsp_index >= 0) value.resolved = FullPath(m_context.BaseFolder(), value.text);
    void* field = pin.variable_address;
    if (field == nullptr || m_record == nullptr) return;
    switch (pin.datatype) {
        case DT_ENUM: std::memcpy(field, &value.enum_value, sizeof value.enum_value); break;
        case DT_BOOL: std::memcpy(field, &value.bool_value, sizeof value.bool_value); break;
        case DT_FLOAT: std::memcpy(field, &value.float_value, sizeof value.float_value); break;
        case DT_INT: std::memcpy(field, &value.int_value, sizeof value.int_value); break;
        case DT_TEXT:
            // The module holds a pointer into the host's string. Assigning a new text may move the
            // characters, so the pointer is taken again each time.
            value.text_pointer = value.text.c_str();
            std::memcpy(field, &value.text_pointer, sizeof value.text_pointer);
            break;
        case DT_AUDIO: {
            // For a fed input this is the upstream buffer. Buffers get their size when the pins
            // are made and are not resized afterwards, so the pointer holds for the instance's
            // life.
            float* buffer = pin.dsp_index >= 0 ? Buffer(pin.dsp_index) : nullptr;
            std::memcpy(field, &buffer, sizeof buffer);
            break;
        }
        default: break;
    }
}

void Instance::SetAudio(int32_t dsp_index, float value) {
    if (dsp_index < 0 || dsp_index >= DspPinCount()) return;
    HostPin& pin = DspValue(dsp_index);
    if (pin.source != nullptr || pin.buffer.empty()) return;  // fed by a connection, or not audio
    pin.audio_value = value;
    pin.stale = true;  // the samples before the change hold the old value until the next block
    // Finds where in the block the change falls. With the block start at 1024 and the clock at
    // 1100, samples 76 onward take the new value and the 76 before it keep the old one. Between
    // full blocks the clock stands at the block's end, so nothing is written here and the stale
    // flag leaves the filling to RefillInputs.
    const int64_t from = std::max<int64_t>(0, static_cast<int64_t>(m_clock) - m_block_start);
    for (size_t i = static_cast<size_t>(std::min<int64_t>(from, static_cast<int64_t>(pin.buffer.size())));
         i < pin.buffer.size(); ++i)
        pin.buffer[i] = value;
    // Before opening no event is needed, because Start announces every input.
    if (m_open) QueueStatus(dsp_index, PS_ONE_CHANGE, m_clock);
}

// The variable is written before the event is queued, so the module finds the new value when it
// hears of the change. Outputs and pins without a DSP side get no event. The caller must have
// checked the number, as the setters do through Value.
void Instance::ValueChanged(int32_t number) {
    WriteField(number);
    const PinInfo& pin = m_pins[static_cast<size_t>(number)];
    if (m_open && pin.dsp_index >= 0 && pin.direction != DR_OUT) QueueStatus(pin.dsp_index, PS_ONE_CHANGE, m_clock);
}

// This setter and those below store into the field of their own type and do not look at the pin's
// datatype. WriteField goes by the datatype, so a caller must use the setter that matches the pin
// for the value to reach the module.
void Instance::SetEnumValue(int32_t number, int16_t value) {
    if (HostPin* v = Value(number)) {
        v->enum_value = value;
        ValueChanged(number);
    }
}

void Instance::SetBool(int32_t number, bool value) {
    if (HostPin* v = Value(number)) {
        v->bool_value = value ? 1 : 0;
        ValueChanged(number);
    }
}

void Instance::SetFloat(int32_t number, float value) {
    if (HostPin* v = Value(number)) {
        v->float_value = value;
        ValueChanged(number);
    }
}

void Instance::SetInt(int32_t number, int32_t value) {
    if (HostPin* v = Value(number)) {
        v->int_value = value;
        ValueChanged(number);
    }
}

void Instance::SetText(int32_t number, const std::string& text) {
    if (HostPin* v = Value(number)) {
        v->text = text;
        ValueChanged(number);
    }
}

void Instance::NotifyPanel(int32_t number) {
    if (m_gui == nullptr) return;
    m_called = true;
    m_gui->dispatcher(m_gui, GD_PIN_UPDATE, number, 0, nullptr, 0.0f);
    DeliverMessages();
}

// Takes an integer for any kind of pin and converts it by datatype. An enum keeps the low 16 bits,
// so 70000 becomes 4464; a bool takes any value but 0 as true.
void Instance::SetPanelInt(int32_t number, int32_t value) {
    if (Value(number) == nullptr) return;
    switch (m_pins[static_cast<size_t>(number)].datatype) {
        case DT_ENUM: SetEnumValue(number, static_cast<int16_t>(value)); break;
        case DT_BOOL: SetBool(number, value != 0); break;
        case DT_FLOAT: SetFloat(number, static_cast<float>(value)); break;
        default: SetInt(number, value); break;
    }
    NotifyPanel(number);
}

void Instance::SetPanelFloat(int32_t number, float value) {
    if (Value(number) == nullptr) return;
    SetFloat(number, value);
    NotifyPanel(number);
}

void Instance::SetPanelText(int32_t number, const std::string& text) {
    if (Value(number) == nullptr) return;
    SetText(number, text);
    NotifyPanel(number);
}

const std::string& Instance::PanelText(int32_t number) const {
    // Static, because the function returns a reference that must outlive the call even when there
    // is no such pin.
    static const std::string empty;
    const HostPin* v = Value(number);
    return v != nullptr ? v->text : empty;
}

int32_t Instance::PanelInt(int32_t number) const {
    const HostPin* v = Value(number);
    if (v == nullptr) return 0;
    switch (m_pins[static_cast<size_t>(number)].datatype) {
        case DT_ENUM: return v->enum_value;
        case DT_BOOL: return v->bool_value;
        default: return v->int_value;
    }
}

float Instance::PanelFloat(int32_t number) const {
    const HostPin* v = Value(number);
    return v != nullptr ? v->float_value : 0.0f;
}

// Keeps m_events sorted by time, which RunBlock, NextStop and NothingDue depend on. upper_bound
// places an event after those with the same time, so equal times are delivered in the order they
// were queued: a new event for 10 goes between 10 and 20.
void Instance::QueueEvent(const Event& e) {
    Event copy = e;
    // The queue is a vector, so a link the sender left in its event must not travel along.
    copy.next = nullptr;
    if (copy.time_stamp < m_clock) copy.time_stamp = m_clock;  // never in the past
    auto at = std::upper_bound(m_events.begin(), m_events.end(), copy.time_stamp,
                               [](int32_t t, const Event& x) { return t < x.time_stamp; });
    m_events.insert(at, copy);
}

// How many pins the module can be expected to know of. Without a callback it cannot ask, so the
// answer is 0. A count set in the options is held between 0 and the real number: with 3 pins, 5
// becomes 3 and -1 becomes 0.
int32_t Instance::AnnouncedPinCount() const {
    if (IsSource()) return DspPinCount();
    if (m_options.no_callback) return 0;
    const int32_t reported = m_options.pin_count ? std::max<int32_t>(0, *m_options.pin_count) : DspPinCount();
    return std::min(reported, DspPinCount());
}

void Instance::QueueStatus(int32_t dsp_index, PinStatus status, int32_t clock) {
    // A pin-status event for a pin the module does not have breaks its rules
    // (a module without pins may not receive one at all).
    if (dsp_index < 0 || dsp_index >= AnnouncedPinCount()) return;
    Event e{};
    e.time_stamp = clock;
    e.event_type = EV_PIN_STATUS;
    e.int_value = status;
    // The pin index travels as a number inside the pointer field; it is not an address.
    e.ptr_value = reinterpret_cast<void*>(static_cast<intptr_t>(dsp_index));
    QueueEvent(e);
}

// The status is stored as well as announced. Before the host is open the announcement is dropped,
// and Start reads the stored one for every consumer.
void Instance::SetSourceStatus(PinStatus status) {
    if (!IsSource()) return;
    DspValue(0).status = status;
    m_context.OutputStatusChanged(*this, 0, status, m_context.Clock());
}

// RunBlock ends a process stretch at this clock and runs the action between two samples, so what
// it sets takes effect exactly there.
void Instance::At(int32_t clock, std::function<void()> action) { m_actions.emplace(clock, std::move(action)); }

void Instance::SendGuiMessage(const std::string& bytes) {
    if (m_record == nullptr) return;
    m_called = true;
    m_record->dispatcher(m_record, MD_GUI_MESSAGE, static_cast<int32_t>(bytes.size()), 0,
                         const_cast<char*>(bytes.data()), 0.0f);
    DeliverMessages();
}

void Instance::SendDspMessage(const std::string& bytes) {
    if (m_gui == nullptr) return;
    m_called = true;
    m_gui->dispatcher(m_gui, GD_DSP_MESSAGE, static_cast<int32_t>(bytes.size()), 0, const_cast<char*>(bytes.data()),
                      0.0f);
    DeliverMessages();
}

void Instance::DeliverMessages() {
    if (m_delivering) return;  // the outer loop delivers what arrives meanwhile
    m_delivering = true;
    while (!m_pending_to_gui.empty() || !m_pending_to_dsp.empty()) {
        m_called = true;  // module code runs, on one side or the other
        if (!m_pending_to_gui.empty()) {
            std::string bytes = std::move(m_pending_to_gui.front());
            m_pending_to_gui.erase(m_pending_to_gui.begin());
            if (m_gui != nullptr)
                m_gui->dispatcher(m_gui, GD_DSP_MESSAGE, static_cast<int32_t>(bytes.size()), 0, bytes.data(), 0.0f);
        }
        if (!m_pending_to_dsp.empty()) {
            std::string bytes = std::move(m_pending_to_dsp.front());
            m_pending_to_dsp.erase(m_pending_to_dsp.begin());
            if (m_record != nullptr)
                m_record->dispatcher(m_record, MD_GUI_MESSAGE, static_cast<int32_t>(bytes.size()), 0, bytes.data(),
                                     0.0f);
        }
    }
    m_delivering = false;
}

// The event is this call's own copy, so its address holds even if the module queues more events
// while handling it.
void Instance::DeliverEvent(Event e) {
    m_clock = e.time_stamp;
    // Cleared before the call, so a module that asks to sleep from its event handler stays asleep.
    m_asleep = false;  // any event wakes a sleeping instance
    m_called = true;
    if (m_record != nullptr && m_record->event != nullptr) {
        if (call_observer) call_observer(CallKind::Event, true, &e);
        m_record->event(m_record->instance, &e);
        if (call_observer) call_observer(CallKind::Event, false, &e);
    }
    DeliverMessages();
}

// The nearest clock after now at which something is due, or end. With now 0, end 512, an action at
// 300 and an event at 128 it gives 128. Only times strictly later than now count, so the stretch
// RunBlock takes from it is at least one sample. The events are sorted, so the first later one
// decides.
int32_t Instance::NextStop(int32_t now, int32_t end) const {
    int32_t stop = end;
    auto action = m_actions.upper_bound(now);
    if (action != m_actions.end() && action->first < stop) stop = action->first;
    for (const Event& e : m_events) {
        if (e.time_stamp > now) {
            if (e.time_stamp < stop) stop = e.time_stamp;
            break;
        }
    }
    return stop;
}

// Looking at the front of each ordered store is enough. Something due exactly at end belongs to
// the next block.
bool Instance::NothingDue(int32_t end) const {
    return (m_events.empty() || m_events.front().time_stamp >= end) &&
           (m_actions.empty() || m_actions.begin()->first >= end);
}

namespace {

// Whether any of the `size` floats at `b` differs in its bits from `value`.
bool AnyOtherBits(const float* b, size_t size, float value) {
    uint32_t want;
    // Bits are compared because a held value of NaN never equals itself as a float, and its buffer
    // would be filled again every time.
    std::memcpy(&want, &value, sizeof want);
    uint32_t differs = 0;
#pragma GCC unroll 16
    for (size_t i = 0; i < size; ++i) {
        uint32_t bits;
        std::memcpy(&bits, b + i, sizeof bits);
        // The differences are gathered without an early exit, which keeps the loop free of
        // branches and easy to vectorise.
        differs |= bits ^ want;
    }
    return differs != 0;
}

}  // namespace

void Instance::CheckHeldInputs() {
    // A store into a buffer leaves no trace elsewhere, so knowing that none
    // happened takes reading every sample (only page protection could tell
    // for less, at the price of a fault handler in the host and a page per
    // buffer).
    m_called = false;
    for (size_t entry : m_held_inputs) {
        HostPin& v = *m_values[entry];
        if (!v.stale) v.stale = AnyOtherBits(v.buffer.data(), v.buffer.size(), v.audio_value);
    }
}

void Instance::RefillInputs() {
    // Unconnected audio inputs hold their value over the whole block. A buffer
    // is filled again only when its value changed, or when module code left
    // something else in it: RunBlock checks at the end of the module's block,
    // while the module's reads still hold the buffers in this core's cache;
    // module code called since (between blocks) is checked here.
    if (m_called) CheckHeldInputs();
    for (size_t entry : m_held_inputs) {
        HostPin& v = *m_values[entry];
        if (v.stale) {
            std::fill(v.buffer.begin(), v.buffer.end(), v.audio_value);
            v.stale = false;
        }
    }
}

void Instance::RunBlock(int32_t block_start, int32_t frames, double seconds_per_tick) {
    m_block_start = block_start;
    const int32_t end = block_start + frames;
    if (IsSource()) {
        m_clock = block_start;
        m_events.clear();  // statuses sent to a sink's inputs go nowhere
        std::vector<float>& out = m_values[0]->buffer;
        if (m_source && !out.empty()) {
            const uint64_t started = Ticks();
            m_source(out.data(), frames, block_start);
            m_source_ticks += Ticks() - started;
        }
        return;
    }
    if (m_record == nullptr || !m_open) {
        m_clock = block_start;
        m_events.clear();  // a sink hears statuses it has no use for
        return;
    }
    // A sleeping instance with nothing due this block costs nothing more: its
    // input buffers are brought up to date when it next runs.
    if (m_asleep && NothingDue(end)) {
        m_clock = end;
        ++blocks_slept;
        return;
    }
    m_clock = block_start;
    RefillInputs();
    int32_t pos = 0;
    bool processed = false;
    uint64_t ticks = 0;
    while (pos < frames) {
        const int32_t now = block_start + pos;
        m_clock = now;
        while (!m_actions.empty() && m_actions.begin()->first <= now) {
            auto action = std::move(m_actions.begin()->second);
            m_actions.erase(m_actions.begin());
            m_clock = now;
            action();
        }
        while (!m_events.empty() && m_events.front().time_stamp <= now) {
            Event e = m_events.front();
            m_events.erase(m_events.begin());
            e.time_stamp = now;
            DeliverEvent(e);
        }
        int32_t n = (m_events.empty() && m_actions.empty() ? end : NextStop(now, end)) - now;
        n = m_context.CutStretch(n);
        if (!m_asleep && m_record != nullptr) {
            m_clock = now;
            m_called = true;
            if (call_observer) {
                call_observer(CallKind::Process, true, nullptr);
                const uint64_t started = Ticks();
                m_record->process(m_record->instance, pos, n);
                ticks += Ticks() - started;
                call_observer(CallKind::Process, false, nullptr);
            } else {
                const uint64_t started = Ticks();
                m_record->process(m_record->instance, pos, n);
                ticks += Ticks() - started;
            }
            processed = true;
            if (!m_pending_to_gui.empty() || !m_pending_to_dsp.empty()) DeliverMessages();
        }
        pos += n;
    }
    m_clock = end;
    if (m_called) CheckHeldInputs();
    if (processed) {
        m_process_ticks += ticks;
        process_seconds = static_cast<double>(m_process_ticks) * seconds_per_tick;
    } else {
        ++blocks_slept;
    }
}

void Instance::KeepMessageToGui(const char* bytes, int32_t count) {
    m_pending_to_gui.emplace_back(bytes, static_cast<size_t>(count));
}

intptr_t Instance::DspCallback(int32_t opcode, int32_t index, int32_t value, void* ptr, float opt) {
    (void)opt;
    if (m_options.trace_calls && m_listener != nullptr)
        m_listener->Called(*this, {false, opcode, index, value, m_clock});
    switch (opcode) {
        case HC_SET_PIN_STATUS: {
            const int32_t clock = static_cast<int32_t>(reinterpret_cast<intptr_t>(ptr));
            if (m_listener != nullptr) m_listener->PinStatusSent(*this, clock, index, value);
            if (index >= 0 && index < DspPinCount()) {
                DspValue(index).status = value;
                m_context.OutputStatusChanged(*this, index, value, clock);
            }
            return 0;
        }
        case HC_IS_PIN_CONNECTED: return IsConnected(index) ? 1 : 0;
        case HC_GET_SAMPLE_CLOCK: return m_clock;
        case HC_GET_PIN_STORAGE: {
            if (index < 0 || index >= DspPinCount() || DspPin(index).datatype != DT_AUDIO) return 0;
            return reinterpret_cast<intptr_t>(Buffer(index));
        }
        case HC_GET_BLOCK_START_CLOCK: return m_block_start;
        case HC_GET_TIME_INFO: {
            auto info = m_context.TimeInfo(m_clock);
            if (!info) return 0;
            m_time_info = *info;
            return reinterpret_cast<intptr_t>(&m_time_info);
        }
        case HC_SLEEP:
            m_asleep = true;
            if (m_listener != nullptr) m_listener->SleepAsked(*this, m_clock);
            return 0;
        case HC_GET_PIN_COUNT: return m_options.pin_count ? *m_options.pin_count : DspPinCount();
        case HC_RESOLVE_FILE_NAME: {
            // Made when the text was set: resolving allocates, and this call
            // may come from the audio thread.
            static const std::string none;
            const std::string& full = index >= 0 && index < DspPinCount() ? DspValue(index).resolved : none;
            CopyPath(full, static_cast<char*>(ptr), value);
            // For the host's own checks (a file that is not there).
            if (m_listener != nullptr && !full.empty())
                m_listener->FileNameResolved(*this, index, full, value > 0 && full.size() < static_cast<size_t>(value));
            return 0;
        }
        case HC_SEND_TO_GUI:
            if (ptr == nullptr || index <= 0) return 0;
            if (m_listener != nullptr) m_listener->MessageToGui(*this, m_clock, static_cast<const char*>(ptr), index);
            KeepMessageToGui(static_cast<const char*>(ptr), index);
            return 0;
        case HC_ADD_EVENT:
            if (ptr != nullptr) QueueEvent(*static_cast<const Event*>(ptr));
            return 0;
        case HC_PROCESS_FUNCTION_CHANGED:
            if (m_record != nullptr && m_listener != nullptr)
                m_listener->ProcessFunctionChanged(*this, m_clock, m_record->process);
            return 0;
        default: return 0;
    }
}

intptr_t Instance::GuiCallback(int32_t opcode, int32_t index, int32_t value, void* ptr, float opt) {
    if (m_options.trace_calls && m_listener != nullptr)
        m_listener->Called(*this, {true, opcode, index, value, m_clock});
    const bool valid_pin = Value(index) != nullptr;
    switch (opcode) {
        case GH_SEND_TO_DSP: {
            if (ptr == nullptr || index <= 0) return 0;
            const char* bytes = static_cast<const char*>(ptr);
            if (m_listener != nullptr) m_listener->MessageToDsp(*this, m_clock, bytes, index);
            m_pending_to_dsp.emplace_back(bytes, static_cast<size_t>(index));
            return 0;
        }
        case GH_SET_PIN_TEXT: {
            if (!valid_pin) return 0;
            const char* text = ptr != nullptr ? static_cast<const char*>(ptr) : "";
            if (m_listener != nullptr) m_listener->PanelTextSet(*this, m_clock, index, text);
            SetText(index, text);
            return 0;
        }
        case GH_GET_PIN_TEXT:
            if (!valid_pin) return 0;
            return reinterpret_cast<intptr_t>(Value(index)->text.c_str());
        case GH_GET_PIN_VALUE: {
            if (!valid_pin || ptr == nullptr) return 0;
            int32_t cell = 0;
            if (m_pins[static_cast<size_t>(index)].datatype == DT_FLOAT) {
                const float f = PanelFloat(index);
                std::memcpy(&cell, &f, sizeof cell);
            } else {
                cell = PanelInt(index);
            }
            std::memcpy(ptr, &cell, sizeof cell);
            return 0;
        }
        case GH_SET_PIN_VALUE: {
            if (!valid_pin) return 0;
            const int32_t datatype = m_pins[static_cast<size_t>(index)].datatype;
            if (m_listener != nullptr) m_listener->PanelValueSet(*this, m_clock, index, value, opt);
            switch (datatype) {
                case DT_FLOAT: SetFloat(index, opt); break;
                case DT_ENUM: SetEnumValue(index, static_cast<int16_t>(value)); break;
                case DT_BOOL: SetBool(index, value != 0); break;
                default: SetInt(index, value); break;
            }
            return 0;
        }
        default: return 0;
    }
}

// The record tells its instance apart by host_data, which sits at another
// offset in the two records; each side gets its own entry.
intptr_t Instance::DspEntry(void* record, int32_t opcode, int32_t index, int32_t value, void* ptr, float opt) {
    if (record == nullptr) return 0;
    Instance* instance = static_cast<Instance*>(static_cast<ModuleRecord*>(record)->host_data);
    // A module may call before its record has been tied to an instance; it then gets 0.
    if (instance == nullptr) return 0;
    if (!instance->call_observer) return instance->DspCallback(opcode, index, value, ptr, opt);
    instance->call_observer(CallKind::Callback, true, nullptr);
    const intptr_t result = instance->DspCallback(opcode, index, value, ptr, opt);
    instance->call_observer(CallKind::Callback, false, nullptr);
    return result;
}

intptr_t Instance::GuiEntry(void* record, int32_t opcode, int32_t index, int32_t value, void* ptr, float opt) {
    if (record == nullptr) return 0;
    Instance* instance = static_cast<Instance*>(static_cast<GuiRecord*>(record)->host_data);
    if (instance == nullptr) return 0;
    if (!instance->call_observer) return instance->GuiCallback(opcode, index, value, ptr, opt);
    instance->call_observer(CallKind::Callback, true, nullptr);
    const intptr_t result = instance->GuiCallback(opcode, index, value, ptr, opt);
    instance->call_observer(CallKind::Callback, false, nullptr);
    return result;
}

// ---------------------------------------------------------------- Instance life

void Instance::AddPin(const PinInfo& pin) {
    // Maps a DSP index to its place among all pins, so pins must arrive with DSP indexes 0, 1, 2
    // and so on. With a panel-only pin between two audio pins, m_dsp_pins holds 0 and 2.
    if (pin.dsp_index >= 0) m_dsp_pins.push_back(m_pins.size());
    m_pins.push_back(pin);
    // Each HostPin has its own allocation, so the addresses of its text and buffer do not change
    // when the vector grows. The module's variables point there.
    m_values.push_back(std::make_unique<HostPin>());
}

// Creates the module's records, reads its pins and gives each its default value. Only a missing
// DSP record is an error; a library without a panel leaves m_gui null, and the panel calls then do
// nothing.
bool Instance::MakeModule(Library& library, const InstanceOptions& options, std::string* error) {
    m_library = &library;
    m_options = options;
    HostCallback dsp_callback = options.no_callback ? nullptr : &Instance::DspEntry;
    HostCallback gui_callback = options.no_callback ? nullptr : &Instance::GuiEntry;
    // The module may call back from within this call, when m_record is still null and no pins are
    // known, so DspCallback has to check for both.
    void* record = library.MakeModule()(0, OT_ROLE_DSP, dsp_callback, this);
    if (record == nullptr) {
        if (error) *error = "makeModule created no DSP instance";
        return false;
    }
    m_record = static_cast<ModuleRecord*>(record);
    if (options.create_gui) m_gui = static_cast<GuiRecord*>(library.MakeModule()(0, OT_ROLE_GUI, gui_callback, this));

    for (const PinInfo& pin : EnumeratePins(m_record, options.repeat_pins)) {
        AddPin(pin);
        HostPin& value = *m_values.back();
        const std::string& d = pin.default_text;
        switch (pin.datatype) {
            case DT_AUDIO:
                // A default of "5" becomes 0.5 in sample units. An unconnected input starts with
                // its whole buffer at that value, an output with silence.
                value.audio_value = static_cast<float>(ParseNumber(d) / 10.0);  // volts to sample units
                value.buffer.assign(static_cast<size_t>(m_context.BlockSize()),
                                    pin.direction == DR_OUT ? 0.0f : value.audio_value);
                break;
            case DT_ENUM:
                // Without a default the first item's value is used, which need not be 0: a list
                // that starts at 3 starts the pin at 3.
                if (pin.has_default)
                    value.enum_value = static_cast<int16_t>(ParseNumber(d));
                else if (!pin.items.empty())
                    value.enum_value = static_cast<int16_t>(pin.items.front().value);
                break;
            case DT_BOOL: value.bool_value = ParseNumber(d) != 0.0 ? 1 : 0; break;
            case DT_FLOAT: value.float_value = static_cast<float>(ParseNumber(d)); break;
            case DT_INT: value.int_value = static_cast<int32_t>(ParseNumber(d)); break;
            case DT_TEXT: value.text = d; break;
            default: break;
        }
    }
    // Done once the buffers and texts exist, so the module's variables hold usable values before
    // it is opened.
    for (size_t i = 0; i < m_pins.size(); ++i) WriteField(static_cast<int32_t>(i));
    return true;
}

// A source is an instance without a module: one audio output, filled by the given function for
// each block.
void Instance::MakeSource(SourceFunction source, PinStatus status) {
    PinInfo out;
    out.name = "Output";
    out.direction = DR_OUT;
    out.datatype = DT_AUDIO;
    out.dsp_index = 0;
    AddPin(out);
    m_values[0]->status = status;
    m_values[0]->buffer.assign(static_cast<size_t>(m_context.BlockSize()), 0.0f);
    m_source = std::move(source);
}

// The inputs get no buffers of their own. Buffer answers null for one until it is fed, and then
// gives the upstream memory.
void Instance::MakeSink(int32_t inputs) {
    for (int32_t i = 0; i < inputs; ++i) {
        PinInfo in;
        in.number = i;
        in.name = "Input " + std::to_string(i + 1);
        in.direction = DR_IN;
        in.datatype = DT_AUDIO;
        in.dsp_index = i;
        AddPin(in);
    }
}

bool Instance::IsFed(int32_t input) const { return DspValue(input).source != nullptr; }

void Instance::Feed(int32_t input, Instance& from, int32_t output) {
    HostPin& value = DspValue(input);
    value.source = &from;
    value.source_output = output;
    value.connected = true;
    std::vector<float>().swap(value.buffer);  // it reads the upstream's buffer from now on
    WriteField(DspPin(input).number);
}

void Instance::MarkConnected(int32_t output) { DspValue(output).connected = true; }

void Instance::CopyInput(int32_t input, bool copy) {
    HostPin& value = DspValue(input);
    if (value.source == nullptr || value.copied == copy) return;
    value.copied = copy;
    if (copy)
        value.buffer.assign(static_cast<size_t>(m_context.BlockSize()), 0.0f);
    else
        std::vector<float>().swap(value.buffer);
    WriteField(DspPin(input).number);
}

void Instance::Open() {
    m_clock = m_context.Clock();
    m_block_start = m_clock;
    // Room for what usually waits at once, so that running blocks does not
    // allocate for it (a live host runs them on the audio thread): events, a
    // few messages per block, and the first entries of the message record.
    m_events.reserve(64);
    m_pending_to_gui.reserve(16);
    m_pending_to_dsp.reserve(16);
    // File names resolve against the base folder as it is now.
    for (size_t i = 0; i < m_pins.size(); ++i)
        if (m_pins[i].datatype == DT_TEXT) WriteField(static_cast<int32_t>(i));
    if (IsSource()) {
        m_open = true;
        return;
    }
    m_record->dispatcher(m_record, MD_SET_SAMPLE_RATE, 0, 0, nullptr, m_context.SampleRate());
    m_record->dispatcher(m_record, MD_SET_BLOCK_SIZE, 0, m_context.BlockSize(), nullptr, 0.0f);
    if (m_gui != nullptr) m_gui->dispatcher(m_gui, GD_OPEN, 1, 0, nullptr, 0.0f);
    m_record->dispatcher(m_record, MD_OPEN, 0, 0, nullptr, 0.0f);
    m_open = true;
    DeliverMessages();
}

void Instance::Start() {
    m_held_inputs.clear();
    if (IsSource()) return;
    for (size_t i = 0; i < m_pins.size(); ++i) {
        const HostPin& v = *m_values[i];
        if (m_pins[i].direction != DR_OUT && v.source == nullptr && !v.buffer.empty()) m_held_inputs.push_back(i);
    }
    // Every DSP pin that is not an output hears its status at the first sample.
    for (int32_t i = 0; i < DspPinCount(); ++i) {
        if (DspPin(i).direction == DR_OUT) continue;
        const HostPin& v = DspValue(i);
        const PinStatus status = v.source != nullptr ? v.source->OutputStatus(v.source_output) : PS_ONE_CHANGE;
        QueueStatus(i, status, m_context.Clock());
    }
    // A module's first message to its panel comes from a process call: run
    // the callback's path for it once now, the last thing before the first
    // block, on a message of a usual length, so that the audio thread does
    // not pay for its first use. It leaves nothing behind, and the listener
    // does not hear of it.
    static constexpr char kUsualMessage[] = "d0.000000";
    InstanceListener* listener = m_listener;
    m_listener = nullptr;
    DspCallback(HC_SEND_TO_GUI, sizeof kUsualMessage, 0, const_cast<char*>(kUsualMessage), 0.0f);
    m_pending_to_gui.pop_back();
    m_listener = listener;
}

// Counts all ticks so far with the newest tick length, so blocks timed under an early, rough
// measurement are corrected too.
void Instance::UpdateProcessSeconds(double seconds_per_tick) {
    process_seconds = static_cast<double>(m_process_ticks) * seconds_per_tick;
}

// Ends the DSP side first, then the panel. A second call finds both records null and sends
// nothing.
void Instance::Close() {
    if (m_record != nullptr) {
        ModuleRecord* r = m_record;
        r->dispatcher(r, MD_CLOSE, 0, 0, nullptr, 0.0f);
        m_record = nullptr;  // gone with MD_CLOSE
        // Messages for the DSP side have no receiver any more. Those for the panel are still
        // delivered below.
        m_pending_to_dsp.clear();
        DeliverMessages();  // what the DSP side said while closing reaches its panel
    }
    if (m_gui != nullptr) {
        GuiRecord* g = m_gui;
        // Cleared before the call, so nothing can be sent to the panel while it is closing.
        m_gui = nullptr;
        g->dispatcher(g, GD_CLOSE, 0, 0, nullptr, 0.0f);
    }
    m_open = false;
}

// ---------------------------------------------------------------- Host

Host::Host(float sample_rate, int32_t block_size) : m_sample_rate(sample_rate), m_block_size(block_size) {
    // A block size of 0 would keep Run looping without ever using up its frames.
    if (m_block_size < 1) m_block_size = 1;
}

// Modules must hear of the close while their instances still exist, because their callbacks lead
// back into them.
Host::~Host() { Close(); }

std::optional<VstTimeInfo> Host::TimeInfo(int32_t clock) const { return m_transport.Query(clock, m_sample_rate); }

// The cutter may only shorten a stretch. For a length of 64, an answer of 0 becomes 1 and one of
// 100 becomes 64; RunBlock needs at least 1 to get ahead.
int32_t Host::CutStretch(int32_t length) const { return m_cutter ? std::clamp(m_cutter(length), 1, length) : length; }

void Host::OutputStatusChanged(Instance& from, int32_t output, PinStatus status, int32_t clock) {
    if (!m_open) return;  // before the first block the initial statuses carry it
    if (m_ahead) {
        // Kept with the sender, in the slot of its block.
        const int64_t block = (static_cast<int64_t>(clock) - m_ahead_start) / m_block_size;
        m_ahead_sent[m_index.at(&from)][static_cast<size_t>(block % kAheadBlocks)].push_back({output, status, clock});
        return;
    }
    if (m_in_parallel_block) {
        // Kept with the sender: the instances it feeds take it before they run.
        m_sent[m_index.at(&from)].push_back({output, status, clock});
        return;
    }
    const auto outgoing = m_outgoing.find(&from);
    if (outgoing == m_outgoing.end()) return;
    for (size_t k : outgoing->second) {
        const Connection& c = m_connections[k];
        if (c.output == output) c.to->QueueStatus(c.input, status, clock);
    }
}

Instance* Host::Find(const std::string& name) const {
    const auto found = m_by_name.find(name);
    return found != m_by_name.end() ? found->second : nullptr;
}

void Host::SetListener(InstanceListener* listener) {
    m_listener = listener;
    for (const auto& instance : m_instances) instance->SetListener(listener);
}

Instance* Host::Adopt(std::unique_ptr<Instance> instance) {
    m_by_name.emplace(instance->Name(), instance.get());
    m_instances.push_back(std::move(instance));
    return m_instances.back().get();
}

Instance* Host::Add(Library& library, const std::string& name, const InstanceOptions& options, std::string* error) {
    if (m_open) {
        if (error) *error = "instances cannot be added once the host is open";
        return nullptr;
    }
    if (Find(name) != nullptr) {
        if (error) *error = "there is already a module named \"" + name + "\"";
        return nullptr;
    }
    auto instance = std::make_unique<Instance>(static_cast<InstanceContext&>(*this), name);
    // A module that could not be made is dropped here and never enters the list.
    if (!instance->MakeModule(library, options, error)) return nullptr;
    return Adopt(std::move(instance));
}

Instance* Host::AddSource(const std::string& name, SourceFunction source, PinStatus status) {
    if (m_open || Find(name) != nullptr) return nullptr;
    auto instance = std::make_unique<Instance>(static_cast<InstanceContext&>(*this), name);
    instance->MakeSource(std::move(source), status);
    return Adopt(std::move(instance));
}

Instance* Host::AddSink(const std::string& name, int32_t inputs) {
    // At least one input is required, because RunBlock looks at the first pin of a source or sink
    // without asking whether there is one.
    if (m_open || Find(name) != nullptr || inputs < 1) return nullptr;
    auto instance = std::make_unique<Instance>(static_cast<InstanceContext&>(*this), name);
    instance->MakeSink(inputs);
    return Adopt(std::move(instance));
}

bool Host::Connect(Instance& from, int32_t output, Instance& to, int32_t input, std::string* error) {
    auto fail = [&](const std::string& why) {
        if (error) *error = why;
        return false;
    };
    if (m_open) return fail("connections cannot be made once the host is open");
    if (output < 0 || output >= from.DspPinCount()) return fail("\"" + from.Name() + "\" has no such output");
    if (input < 0 || input >= to.DspPinCount()) return fail("\"" + to.Name() + "\" has no such input");
    const PinInfo& out = from.DspPin(output);
    const PinInfo& in = to.DspPin(input);
    if (out.direction != DR_OUT) return fail("\"" + from.Name() + "." + out.name + "\" is not an output");
    if (in.direction == DR_OUT) return fail("\"" + to.Name() + "." + in.name + "\" is not an input");
    if (out.datatype != DT_AUDIO || in.datatype != DT_AUDIO)
        return fail("only audio pins can be connected (\"" + from.Name() + "." + out.name + "\" to \"" + to.Name() +
                    "." + in.name + "\")");
    if (to.IsFed(input)) return fail("\"" + to.Name() + "." + in.name + "\" is already connected");
    to.Feed(input, from, output);
    from.MarkConnected(output);
    m_outgoing[&from].push_back(m_connections.size());
    m_connections.push_back({&from, output, &to, input});
    return true;
}

// Marks an output as connected without a consumer, so a module that asks whether the pin is in use
// is told yes. A caller can then read the output through Buffer.
bool Host::Tap(Instance& instance, int32_t output) {
    if (m_open || output < 0 || output >= instance.DspPinCount()) return false;
    if (instance.DspPin(output).direction != DR_OUT) return false;
    instance.MarkConnected(output);
    return true;
}

bool Host::Order(std::string* error) {
    // Upstream first, in the order of sweeping the instances as they were
    // added again and again, placing each one whose upstream is all placed. An
    // instance goes in the latest sweep of its upstreams, or the one after
    // for an upstream added after it; within a sweep, in the order of adding.
    // Kahn's algorithm finds each one's sweep.
    const size_t count = m_instances.size();
    std::unordered_map<const Instance*, size_t> position;  // in the order of adding
    for (size_t n = 0; n < count; ++n) position.emplace(m_instances[n].get(), n);
    std::vector<size_t> incoming(count, 0);  // connections from instances not placed yet
    for (const Connection& c : m_connections) ++incoming[position[c.to]];
    std::vector<size_t> ready, sweep(count, 0);
    for (size_t n = 0; n < count; ++n)
        if (incoming[n] == 0) ready.push_back(n);
    size_t placed = 0, sweeps = 1;
    while (!ready.empty()) {
        const size_t n = ready.back();
        ready.pop_back();
        ++placed;
        const auto outgoing = m_outgoing.find(m_instances[n].get());
        if (outgoing == m_outgoing.end()) continue;
        for (size_t k : outgoing->second) {
            const size_t to = position[m_connections[k].to];
            sweep[to] = std::max(sweep[to], sweep[n] + (to < n ? 1 : 0));
            sweeps = std::max(sweeps, sweep[to] + 1);
            if (--incoming[to] == 0) ready.push_back(to);
        }
    }
    if (placed != count) {
        // The unplaced instances (still with incoming connections): drop
        // those that feed nothing unplaced, until none is left to drop; what
        // remains lies on or between cycles.
        std::vector<size_t> feeds(count, 0);              // connections into the rest
        std::vector<std::vector<size_t>> feeders(count);  // the rest's upstream ends
        for (const Connection& c : m_connections) {
            const size_t from = position[c.from], to = position[c.to];
            if (incoming[from] == 0 || incoming[to] == 0) continue;
            ++feeds[from];
            feeders[to].push_back(from);
        }
        std::vector<size_t> dropped;
        for (size_t n = 0; n < count; ++n)
            if (incoming[n] != 0 && feeds[n] == 0) dropped.push_back(n);
        std::vector<bool> rest(count);
        for (size_t n = 0; n < count; ++n) rest[n] = incoming[n] != 0;
        while (!dropped.empty()) {
            const size_t n = dropped.back();
            dropped.pop_back();
            rest[n] = false;
            for (size_t from : feeders[n])
                if (--feeds[from] == 0) dropped.push_back(from);
        }
        std::string names;
        for (size_t n = 0; n < count; ++n) {
            if (!rest[n]) continue;
            if (!names.empty()) names += ", ";
            names += m_instances[n]->Name();
        }
        if (error) *error = "the connections form a cycle through: " + names;
        return false;
    }
    // Sweep by sweep, each in the order of adding (a counting sort).
    std::vector<size_t> start(sweeps + 1, 0);
    for (size_t n = 0; n < count; ++n) ++start[sweep[n] + 1];
    for (size_t s = 0; s < sweeps; ++s) start[s + 1] += start[s];
    std::vector<std::unique_ptr<Instance>> sorted(count);
    for (size_t n = 0; n < count; ++n) sorted[start[sweep[n]]++] = std::move(m_instances[n]);
    m_instances = std::move(sorted);
    return true;
}

bool Host::Open(std::string* error) {
    if (m_open) return true;
    if (!Order(error)) return false;
    for (const auto& instance : m_instances) instance->Open();
    m_open = true;
    m_ticks_at_open = Ticks();
    m_time_at_open = std::chrono::steady_clock::now();
    m_blocks_to_calibration = 0;
    for (const auto& instance : m_instances) instance->Start();
    std::vector<std::vector<uint32_t>> dependents;
    PlanFeeds(&dependents);
    PlanThreads(std::move(dependents));
    return true;
}

void Host::SetThreads(int32_t threads, Scheduler::ThreadStart on_worker_start) {
    if (m_open) return;
    m_threads = std::max<int32_t>(1, threads);
    m_worker_start = std::move(on_worker_start);
}

int32_t Host::Threads() const {
    if (StagesRun() > 0) return StagesRun();
    return m_scheduler ? m_scheduler->Threads() : 1;
}

std::vector<Scheduler::ThreadWork> Host::ThreadWork() const {
    if (!m_ahead_work.empty()) return m_ahead_work;
    if (m_scheduler) return m_scheduler->Work();
    return {};
}

std::vector<std::thread::native_handle_type> Host::WorkerThreads() {
    if (m_scheduler) return m_scheduler->WorkerHandles();
    return {};
}

void Host::PlanFeeds(std::vector<std::vector<uint32_t>>* dependents) {
    const size_t count = m_instances.size();
    m_index.clear();
    for (size_t n = 0; n < count; ++n) m_index.emplace(m_instances[n].get(), static_cast<uint32_t>(n));
    dependents->assign(count, {});
    m_feeds.assign(count, {});
    for (size_t k = 0; k < m_connections.size(); ++k) {
        const Connection& c = m_connections[k];
        const uint32_t from = m_index.at(c.from), to = m_index.at(c.to);
        std::vector<Feed>& feeds = m_feeds[to];
        auto feed = std::find_if(feeds.begin(), feeds.end(), [from](const Feed& f) { return f.from == from; });
        if (feed == feeds.end()) {
            feeds.push_back({from, {}});
            feed = feeds.end() - 1;
            (*dependents)[from].push_back(to);
        }
        feed->connections.push_back(k);  // in the order of connecting
    }
    for (auto& feeds : m_feeds)
        std::sort(feeds.begin(), feeds.end(), [](const Feed& a, const Feed& b) { return a.from < b.from; });
}

// The scheduler over the graph, when there are threads to run it on.
void Host::PlanThreads(std::vector<std::vector<uint32_t>> dependents) {
    m_scheduler.reset();
    // A stretch cutter may keep state between calls (a random one does): it
    // is asked in one order only on one thread.
    const int32_t threads = std::min<int32_t>(m_threads, static_cast<int32_t>(m_instances.size()));
    if (threads <= 1 || m_cutter) return;
    m_sent.assign(m_instances.size(), {});
    for (auto& sent : m_sent) sent.reserve(16);
    m_scheduler = std::make_unique<Scheduler>(threads, m_worker_start);
    m_scheduler->Plan(std::move(dependents));
}

template <typename SentOf>
void Host::QueueFedStatuses(uint32_t node, SentOf sent_of) {
    Instance& instance = *m_instances[node];
    for (const Feed& feed : m_feeds[node]) {
        for (const SentStatus& sent : sent_of(feed.from)) {
            for (size_t k : feed.connections) {
                const Connection& c = m_connections[k];
                if (c.output == sent.output) instance.QueueStatus(c.input, sent.status, sent.clock);
            }
        }
    }
}

// [worker] One instance's block, after the statuses its upstream instances
// sent in this block.
void Host::RunNode(void* context, uint32_t node) {
    Host& host = *static_cast<Host*>(context);
    host.QueueFedStatuses(node, [&host](uint32_t from) -> const std::vector<SentStatus>& { return host.m_sent[from]; });
    host.m_sent[node].clear();  // what it sent last block was heard
    host.m_instances[node]->RunBlock(host.m_clock, host.m_block_frames, host.m_seconds_per_tick);
}

// Splits any length into blocks: 1000 frames with a block size of 512 run as 512 and 488.
void Host::Run(int64_t frames) {
    while (frames > 0) {
        const int32_t n = static_cast<int32_t>(std::min<int64_t>(frames, m_block_size));
        RunBlock(n);
        frames -= n;
    }
}

void Host::RunBlock(int32_t frames) {
    if (!m_open) return;
    frames = std::clamp(frames, 0, m_block_size);
    if (frames == 0) return;
    if (m_scheduler) {
        m_block_frames = frames;
        m_in_parallel_block = true;
        m_scheduler->Run(&Host::RunNode, this);
        m_in_parallel_block = false;
    } else {
        for (const auto& instance : m_instances) instance->RunBlock(m_clock, frames, m_seconds_per_tick);
    }
    m_clock += frames;
    // The tick length does not change, and reading the steady clock can cost
    // more than a cheap module's block: it is measured again on the first
    // block and then every so many blocks (and at Close).
    if (m_blocks_to_calibration-- == 0) {
        Calibrate();
        m_blocks_to_calibration = kBlocksPerCalibration - 1;
    }
}

// ---- Offline, ahead

namespace {

// Waits until `progress` reaches `wanted`, or `stop` holds (false then).
// It spins: a stage usually waits a few microseconds for the one before it,
// and a wake-up through the kernel costs as much as a block of the work.
// After long waits (a stage far ahead of its consumers) it gives its core
// away, then naps.
bool WaitForStage(const std::atomic<int64_t>& progress, int64_t wanted, const std::atomic<bool>& stop) {
    std::chrono::steady_clock::time_point started{};
    for (uint32_t spins = 1;; ++spins) {
        if (stop.load(std::memory_order_acquire)) return false;
        if (progress.load(std::memory_order_acquire) >= wanted) return true;
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
        if (spins % 64 != 0) continue;
        const auto now = std::chrono::steady_clock::now();
        if (spins == 64) started = now;
        if (now - started > std::chrono::milliseconds(2))
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        else if (now - started > std::chrono::microseconds(200))
            std::this_thread::yield();
    }
}

// Keeps the threads of running stages on cores of their own: each takes
// the next of the cores this process may use (renders side by side take
// turns). A spinning stage that the system put on the core of the one it
// waits for would hold that one up for whole time slices. Where the system
// has no such call, nothing changes.
class CorePin {
public:
    // Pins the calling thread; the destructor gives it back its cores.
    CorePin() {
#if defined(__linux__)
        if (pthread_getaffinity_np(pthread_self(), sizeof m_allowed, &m_allowed) != 0) return;
        const int count = CPU_COUNT(&m_allowed);
        if (count < 2) return;
        static std::atomic<uint32_t> next{0};
        int pick = static_cast<int>(next.fetch_add(1) % static_cast<uint32_t>(count));
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
            if (!CPU_ISSET(cpu, &m_allowed) || pick-- != 0) continue;
            cpu_set_t one;
            CPU_ZERO(&one);
            CPU_SET(cpu, &one);
            m_pinned = pthread_setaffinity_np(pthread_self(), sizeof one, &one) == 0;
            return;
        }
#endif
    }
    ~CorePin() {
#if defined(__linux__)
        if (m_pinned) pthread_setaffinity_np(pthread_self(), sizeof m_allowed, &m_allowed);
#endif
    }
    CorePin(const CorePin&) = delete;
    CorePin& operator=(const CorePin&) = delete;

private:
#if defined(__linux__)
    cpu_set_t m_allowed;
    bool m_pinned = false;
#endif
};

// The fewest `parts` consecutive runs of `cost` with the largest sum at most
// `most`: part of each entry (each part holds at least one entry when there
// are entries enough).
std::vector<uint32_t> SplitCosts(const std::vector<double>& cost, uint32_t parts, double most) {
    std::vector<uint32_t> part(cost.size(), 0);
    uint32_t current = 0;
    double sum = 0.0;
    for (size_t n = 0; n < cost.size(); ++n) {
        const size_t left = cost.size() - n;                  // entries from n on
        const bool must_close = left <= parts - 1 - current;  // one entry for each part still to come
        if (n > 0 && current + 1 < parts && (sum + cost[n] > most || must_close)) {
            ++current;
            sum = 0.0;
        }
        part[n] = current;
        sum += cost[n];
    }
    return part;
}

}  // namespace

std::vector<uint64_t> Host::ProcessTicks() const {
    std::vector<uint64_t> ticks;
    for (const auto& instance : m_instances) ticks.push_back(instance->ProcessTicks());
    return ticks;
}

std::vector<uint32_t> Host::PlanStages(int32_t stages, const std::vector<uint64_t>& since, double* gain,
                                       double* wavefront) const {
    const size_t count = m_instances.size();
    const uint32_t parts = static_cast<uint32_t>(std::clamp<int64_t>(stages, 1, static_cast<int64_t>(count)));
    auto ticks = [&](size_t n) {
        const uint64_t now = m_instances[n]->ProcessTicks(), then = n < since.size() ? since[n] : 0;
        return static_cast<double>(now > then ? now - then : 0);
    };
    std::vector<double> cost(count);
    double total = 0.0;
    for (size_t n = 0; n < count; ++n) total += ticks(n);
    // A source or a module that slept still costs the host a little.
    const double floor = std::max(1.0, total / static_cast<double>(std::max<size_t>(count, 1)) * 0.02);
    total = 0.0;
    for (size_t n = 0; n < count; ++n) {
        cost[n] = ticks(n) + floor;
        total += cost[n];
    }
    // The smallest largest part, by halving the range.
    double low = 0.0, high = total;
    for (const double c : cost) low = std::max(low, c);
    auto largest = [&](const std::vector<uint32_t>& part) {
        double sum = 0.0, most = 0.0;
        for (size_t n = 0; n < count; ++n) {
            if (n > 0 && part[n] != part[n - 1]) sum = 0.0;
            sum += cost[n];
            most = std::max(most, sum);
        }
        return most;
    };
    for (int i = 0; i < 60 && high - low > 1e-9 * total; ++i) {
        const double mid = 0.5 * (low + high);
        if (largest(SplitCosts(cost, parts, mid)) <= mid)
            high = mid;
        else
            low = mid;
    }
    std::vector<uint32_t> part = SplitCosts(cost, parts, high);
    const double most = largest(part);
    if (gain) *gain = most > 0.0 ? total / most : 1.0;
    if (wavefront) {
        // The longest path of work through the graph bounds the wavefront.
        std::unordered_map<const Instance*, size_t> index;
        for (size_t n = 0; n < count; ++n) index.emplace(m_instances[n].get(), n);
        std::vector<double> finish(count, 0.0);
        std::vector<std::vector<size_t>> upstream(count);
        for (const Connection& c : m_connections) upstream[index.at(c.to)].push_back(index.at(c.from));
        double longest = 0.0;
        for (size_t n = 0; n < count; ++n) {
            double start = 0.0;
            for (size_t u : upstream[n]) start = std::max(start, finish[u]);
            finish[n] = start + cost[n];
            longest = std::max(longest, finish[n]);
        }
        *wavefront = longest > 0.0 ? std::min<double>(parts, total / longest) : 1.0;
    }
    return part;
}

bool Host::RunAhead(int64_t frames, const std::vector<uint32_t>& stage_of, const std::vector<AheadTap>& taps,
                    const BlockDone& done) {
    const size_t count = m_instances.size();
    if (!m_open || m_cutter || frames <= 0 || stage_of.size() != count) return false;
    const int32_t B = m_block_size;
    const size_t block = static_cast<size_t>(B);
    const int64_t blocks = (frames + B - 1) / B;
    constexpr int64_t R = kAheadBlocks;
    uint32_t stages = 1;
    for (uint32_t s : stage_of) stages = std::max(stages, s + 1);
    const uint32_t collector = stages;  // the caller's reading of the taps, on this thread
    // A stage reads only stages before it: anything else could wait for itself.
    for (size_t n = 1; n < count; ++n)
        if (stage_of[n] < stage_of[n - 1]) return false;

    // Rings: one per output read in a later stage or by a tap (below).
    std::vector<std::vector<float>> rings;
    struct RingCopy {
        size_t ring;
        float* buffer;  // written into the ring (an output) or from it (an input)
    };
    std::vector<std::vector<RingCopy>> outs(stages), ins(stages);
    std::vector<std::vector<uint32_t>> ups(stages), downs(stages);
    auto add_once = [](std::vector<uint32_t>& list, uint32_t stage) {
        if (std::find(list.begin(), list.end(), stage) == list.end()) list.push_back(stage);
    };
    // The ring of pin `pin` of `instance` (in stage `stage`), made the first
    // time it is asked for: the stage then copies the pin's block into it.
    std::map<std::pair<const Instance*, int32_t>, size_t> ring_of_pin;
    auto ring_of = [&](Instance* instance, int32_t pin, uint32_t stage) {
        const auto [found, made] = ring_of_pin.emplace(std::make_pair(instance, pin), rings.size());
        if (made) {
            rings.emplace_back(block * static_cast<size_t>(R), 0.0f);
            outs[stage].push_back({found->second, instance->Buffer(pin)});
        }
        return found->second;
    };
    std::vector<std::pair<Instance*, int32_t>> copied;
    for (const Connection& c : m_connections) {
        const uint32_t from = stage_of[m_index.at(c.from)], to = stage_of[m_index.at(c.to)];
        if (from == to) continue;
        const size_t ring = ring_of(c.from, c.output, from);
        c.to->CopyInput(c.input, true);
        copied.emplace_back(c.to, c.input);
        ins[to].push_back({ring, c.to->Buffer(c.input)});
        add_once(ups[to], from);
        add_once(downs[from], to);
    }
    // A tap of the last stage is read straight from its buffer: this thread
    // runs that stage and takes the block before the next one. Any other
    // reads a ring, the one its output already has when a later stage reads
    // it too.
    constexpr size_t kNoRing = static_cast<size_t>(-1);
    std::vector<size_t> tap_rings;
    for (const AheadTap& t : taps) {
        const uint32_t s = stage_of[m_index.at(t.instance)];
        if (s == stages - 1) {
            tap_rings.push_back(kNoRing);
            continue;
        }
        tap_rings.push_back(ring_of(t.instance, t.dsp_index, s));
        add_once(downs[s], collector);
    }
    std::vector<std::vector<uint32_t>> nodes(stages);
    for (size_t n = 0; n < count; ++n) nodes[stage_of[n]].push_back(static_cast<uint32_t>(n));
    m_ahead_sent.assign(count, std::vector<std::vector<SentStatus>>(static_cast<size_t>(R)));
    for (auto& slots : m_ahead_sent)
        for (auto& sent : slots) sent.reserve(16);

    // What each stage writes as it goes has a cache line of its own: the
    // blocks it has done, read by the spinning stages beside it, and its
    // work, which only it touches until the end.
    struct alignas(64) StageState {
        std::atomic<int64_t> blocks{0};
        Scheduler::ThreadWork work;
    };
    std::unique_ptr<StageState[]> state(new StageState[stages + 1]);
    auto progress = [&](uint32_t stage) -> std::atomic<int64_t>& { return state[stage].blocks; };
    std::atomic<bool> stop{false};
    m_ahead_start = m_clock;
    m_ahead = true;

    const int32_t start_clock = m_clock;
    auto wait_for = [&](uint32_t stage, int64_t blocks_done) {
        return WaitForStage(progress(stage), blocks_done, stop);
    };
    // One stage's block `b`: wait for what it reads and for room in what it
    // writes, take the inputs from the rings, run its instances in run order,
    // put its outputs in the rings.
    auto run_stage = [&](uint32_t s, int64_t b) {
        for (uint32_t u : ups[s])
            if (!wait_for(u, b + 1)) return false;
        for (uint32_t d : downs[s])
            if (!wait_for(d, b + 1 - R)) return false;
        const auto started = std::chrono::steady_clock::now();
        const size_t slot = static_cast<size_t>(b % R);
        const int32_t block_start = start_clock + static_cast<int32_t>(b * B);
        const int32_t n = static_cast<int32_t>(std::min<int64_t>(B, frames - b * B));
        for (const RingCopy& c : ins[s])
            std::memcpy(c.buffer, rings[c.ring].data() + slot * block, block * sizeof(float));
        for (uint32_t node : nodes[s]) {
            QueueFedStatuses(node,
                             [&](uint32_t from) -> const std::vector<SentStatus>& { return m_ahead_sent[from][slot]; });
            m_ahead_sent[node][slot].clear();  // what it sent R blocks ago was heard
            m_instances[node]->RunBlock(block_start, n, m_seconds_per_tick);
        }
        for (const RingCopy& c : outs[s])
            std::memcpy(rings[c.ring].data() + slot * block, c.buffer, block * sizeof(float));
        state[s].work.nodes += nodes[s].size();
        state[s].work.seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        progress(s).store(b + 1, std::memory_order_release);
        return true;
    };

    std::vector<std::thread> threads;
    for (uint32_t s = 0; s + 1 < stages; ++s) {
        threads.emplace_back([&, s] {
            const CorePin pin;
            if (m_worker_start) m_worker_start();
            for (int64_t b = 0; b < blocks; ++b)
                if (!run_stage(s, b)) return;
        });
    }
    // This thread runs the last stage, then hands each block's taps on, on
    // a core of its own meanwhile.
    std::optional<CorePin> pin;
    pin.emplace();
    std::vector<const float*> tap_blocks(taps.size(), nullptr);
    bool finished = true;
    int64_t collected = 0;
    for (int64_t b = 0; b < blocks && finished; ++b) {
        finished = run_stage(stages - 1, b);
        for (uint32_t s = 0; finished && s + 1 < stages; ++s) finished = wait_for(s, b + 1);
        if (!finished) break;
        const size_t slot = static_cast<size_t>(b % R);
        for (size_t t = 0; t < taps.size(); ++t)
            tap_blocks[t] = tap_rings[t] == kNoRing ? taps[t].instance->Buffer(taps[t].dsp_index)
                                                    : rings[tap_rings[t]].data() + slot * block;
        const int32_t n = static_cast<int32_t>(std::min<int64_t>(B, frames - b * B));
        finished = done(start_clock + static_cast<int32_t>(b * B), n, tap_blocks);
        collected = b + 1;
        progress(collector).store(b + 1, std::memory_order_release);
    }
    if (!finished) stop.store(true, std::memory_order_release);  // every waiting stage sees it and leaves
    for (std::thread& t : threads) t.join();
    pin.reset();
    m_ahead_work.clear();
    for (uint32_t s = 0; s < stages; ++s) m_ahead_work.push_back(state[s].work);
    m_ahead = false;
    for (const auto& [instance, input] : copied) instance->CopyInput(input, false);
    m_clock = start_clock + static_cast<int32_t>(std::min<int64_t>(frames, collected * B));
    return finished;
}

void Host::Calibrate() {
#if defined(__x86_64__) || defined(__i386__)
    // Measured over the whole time since Open, so the cost and jitter of reading two clocks matter
    // less the longer the host runs. On other processors a tick is a nanosecond already and
    // nothing needs measuring.
    const uint64_t ticks = Ticks() - m_ticks_at_open;
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - m_time_at_open).count();
    // Right after opening either difference may still be 0; the previous tick length is then kept.
    if (ticks > 0 && seconds > 0.0) m_seconds_per_tick = seconds / static_cast<double>(ticks);
#endif
}

void Host::Close() {
    if (m_open) {
        Calibrate();
        for (const auto& instance : m_instances) instance->UpdateProcessSeconds(m_seconds_per_tick);
    }
    m_scheduler.reset();
    for (const auto& instance : m_instances) instance->Close();
    m_open = false;
}

}  // namespace othost
