// A module built only for the tests: it declares every data type, panel-only
// pins, a pin on both sides and a repeated last input, and logs into its probe
// (fixture_probe.h) what the framework and the host do to it. Commands arrive
// as panel messages, so a test can make it call any framework service from
// inside a host call.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "OTGUI_base.h"
#include "OTModuleExport.h"
#include "OTModule_base.h"
#include "fixture_probe.h"

namespace {

// Calls into this library that are still running, and how often one began
// while another was running: the host must never re-enter a module.
int32_t g_depth = 0;
int32_t g_nested = 0;

// Counts one entry into this library for as long as the object lives. The destructor takes the
// count back on each way out, so the early returns in the guarded methods can't leave the depth
// raised.
struct CallGuard {
    CallGuard() {
        // Tests the depth before raising it: the outermost call sees 0 and counts nothing, while a
        // call that begins inside it sees 1 and adds one to g_nested.
        if (g_depth++ > 0) ++g_nested;
    }
    ~CallGuard() { --g_depth; }
    // A copy would lower g_depth a second time for a single entry.
    CallGuard(const CallGuard&) = delete;
    CallGuard& operator=(const CallGuard&) = delete;
};

// A message as a terminated text, whatever its byte count says.
void CopyMessage(char* to, size_t capacity, int byte_count, const char* bytes) {
    // A null pointer or a count of zero or less becomes 0 before the cast, so a negative count
    // can't turn into a huge size.
    size_t n = bytes != nullptr && byte_count > 0 ? static_cast<size_t>(byte_count) : 0;
    // Keeps the last byte for the terminator: a capacity of 256 takes at most 255 bytes. The
    // capacity must be at least 1, or the subtraction wraps.
    if (n > capacity - 1) n = capacity - 1;
    if (n > 0) std::memcpy(to, bytes, n);
    to[n] = '\0';
}

// Stores the pointers as given, so the texts must outlive the description; the callers pass
// literals. The two panel-only pins pass a null variable.
void Fill(OTPinProperties* p, const char* name, int32_t direction, int32_t datatype, const char* def, const char* extra,
          int32_t flags, void* variable) {
    p->name = name;
    p->direction = direction;
    p->datatype = datatype;
    p->default_value = def;
    p->datatype_extra = extra;
    p->flags = flags;
    p->variable_address = variable;
}

class FixtureModule : public OTModule_base {
public:
    FixtureModule(HostCallback callback, void* host_data) : OTModule_base(callback, host_data), m_probe{} {
        // The probe holds addresses here, not copies, so a reader sees later changes. The nesting
        // count is one variable for the whole library, shared by all module and panel instances.
        m_probe.process_reference = &m_process_function;
        m_probe.nested_calls = &g_nested;
    }

    intptr_t Dispatch(int32_t opcode, int32_t index, int32_t value, void* ptr, float opt) override {
        // Taken before the probe opcode is looked at, so even asking for the probe during a
        // running call counts as nested. The address returned points into this object and is good
        // only while it lives.
        CallGuard guard;
        if (opcode == kFixtureProbeOpcode) return reinterpret_cast<intptr_t>(&m_probe);
        return OTModule_base::Dispatch(opcode, index, value, ptr, opt);
    }

    bool GetPinProperties(int number, OTPinProperties* p) override {
        FixtureProbe& f = m_probe;
        switch (number) {
            case kAudioIn: Fill(p, "Audio In", DR_IN, DT_AUDIO, "5", nullptr, 0, &f.audio_in); return true;
            case kGain: Fill(p, "Gain", DR_IN, DT_FLOAT, "1.5", nullptr, 0, &f.gain); return true;
            case kChoice: Fill(p, "Choice", DR_SETTING, DT_ENUM, "2", "Low=1,Mid,High=5", 0, &f.choice); return true;
            case kSleepy: Fill(p, "Sleepy", DR_IN, DT_BOOL, "0", nullptr, 0, &f.sleepy); return true;
            case kLabel: Fill(p, "Label", DR_IN, DT_TEXT, "hello.txt", "txt", IO_FILE_NAME, &f.label); return true;
            case kPanelText:
                Fill(p, "Panel Text", DR_IN, DT_TEXT, nullptr, nullptr, IO_UI_COMMUNICATION, nullptr);
                return true;
            case kPanelInt:
                Fill(p, "Panel Int", DR_IN, DT_INT, "0", nullptr, IO_UI_COMMUNICATION, nullptr);
                return true;
            case kCount: Fill(p, "Count", DR_IN, DT_INT, "7", nullptr, 0, &f.count); return true;
            case kShared:
                Fill(p, "Shared", DR_IN, DT_FLOAT, "0.25", nullptr, IO_UI_COMMUNICATION | IO_DSP_ALSO, &f.shared);
                return true;
            case kAudioOut: Fill(p, "Audio Out", DR_OUT, DT_AUDIO, nullptr, nullptr, 0, &f.audio_out); return true;
            case kMore: Fill(p, "More", DR_IN, DT_AUDIO, "0", nullptr, IO_REPEAT_LAST, &f.more); return true;
            default: return false;
        }
    }

    void Open() override {
        // Rate and block size are noted before the base class opens, so the probe shows what a
        // module can already read at that point.
        m_probe.sample_rate_at_open = SampleRate();
        m_probe.block_size_at_open = BlockSize();
        OTModule_base::Open();
        m_probe.pin_count = PinCount();
        // The record has room for kProbePins pins; pin_count still holds the full number when
        // there are more.
        for (int32_t i = 0; i < PinCount() && i < kProbePins; ++i) {
            OTPin* pin = GetPin(i);
            m_probe.bound[i].index = pin->Index();
            m_probe.bound[i].datatype = pin->DataType();
            m_probe.bound[i].variable = pin->Variable();
        }
        SetProcessFunction<&FixtureModule::ProcessCopy>();
    }

    void HandleEvent(Event* e) override {
        CallGuard guard;
        // Logged before the base class handles the event, so whatever that handling logs comes
        // later in the list. The handlers below carry no guard, as one inside this guarded call
        // would count as nesting.
        Log({kLogEvent, SampleClock(), BlockStart(), e->time_stamp, e->event_type, e->int_value, 0, 0.0, 0.0});
        OTModule_base::HandleEvent(e);
    }

    void OnPinUpdate(OTPin* pin) override {
        ++m_probe.pin_updates;
        // The value is read for audio pins only; other types log 0.0.
        const double value = pin->DataType() == DT_AUDIO ? pin->Value() : 0.0;
        Log({kLogPinUpdate, SampleClock(), BlockStart(), pin->Index(), pin->Status(), 0, 0, value, 0.0});
        if (pin->Index() != 0) return;
        // Audio In drives the output, as in a filter.
        GetPin(kFixtureDspAudioOut)->TransmitStatus(SampleClock(), pin->Status());
        // With Sleepy on and an input that isn't streaming, one more block is copied before sleep
        // is requested. Any other update of Audio In goes back to plain copying, which abandons a
        // countdown under way.
        if (m_probe.sleepy != 0 && pin->Status() != PS_STREAMING) {
            m_probe.countdown = BlockSize();
            SetProcessFunction<&FixtureModule::ProcessCountdown>();
        } else {
            SetProcessFunction<&FixtureModule::ProcessCopy>();
        }
    }

    void OnTimedData(int time_stamp, int datum, short datum2) override {
        Log({kLogTimedData, SampleClock(), BlockStart(), time_stamp, datum, datum2, 0, 0.0, 0.0});
    }

    void OnGuiMessage(int value, int byte_count, const char* bytes) override {
        (void)value;
        char text[256];
        CopyMessage(text, sizeof text, byte_count, bytes);
        if (std::strncmp(text, "fn ", 3) == 0) {
            // Process functions in a row: A copy, B silence, K countdown.
            for (const char* c = text + 3; *c != '\0'; ++c) {
                // Each letter takes effect in turn and the last one stands: "fn AB" ends on
                // silence. K leaves the countdown as it is, so with 0 left sleep is requested at
                // the end of the first call.
                if (*c == 'A') SetProcessFunction<&FixtureModule::ProcessCopy>();
                if (*c == 'B') SetProcessFunction<&FixtureModule::ProcessSilence>();
                if (*c == 'K') SetProcessFunction<&FixtureModule::ProcessCountdown>();
            }
        } else if (std::strncmp(text, "run ", 4) == 0) {
            RunDelayed(SampleClock() + static_cast<int32_t>(std::strtol(text + 4, nullptr, 10)), &Ran);
        } else if (std::strncmp(text, "resolve ", 8) == 0) {
            // The marker bytes show afterwards which part of the buffer the call wrote.
            std::memset(m_probe.resolved, '#', sizeof m_probe.resolved);
            ResolveFileName(4 /* Label's DSP pin */, m_probe.resolved,
                            static_cast<int32_t>(std::strtol(text + 8, nullptr, 10)));
        } else {
            // Anything else goes back to the panel with a prefix, from a buffer
            // that is scribbled over at once: the host must have copied it.
            char reply[300];
            // The longest text is 255 characters, so with the prefix and terminator 261 bytes are
            // needed and nothing is cut.
            std::snprintf(reply, sizeof reply, "echo:%s", text);
            // The count includes the terminator: "hi" becomes "echo:hi" and goes out as 8 bytes.
            SendToGui(static_cast<int32_t>(std::strlen(reply) + 1), reply);
            std::memset(reply, 'X', sizeof reply);
        }
    }

    void ProcessCopy(int32_t buffer_offset, int32_t sample_frames) {
        CallGuard guard;
        Note(buffer_offset, sample_frames);
        // The call has already been noted, so it shows in the log even when a missing buffer stops
        // the copy.
        if (m_probe.audio_in == nullptr || m_probe.audio_out == nullptr) return;
        const float gain = m_probe.gain;
        const float* in = m_probe.audio_in + buffer_offset;
        float* out = m_probe.audio_out + buffer_offset;
        for (int32_t i = 0; i < sample_frames; ++i) out[i] = in[i] * gain;
        // The scribble position counts from 1, so 0 turns it off. With 11, offset 8 and 16 frames,
        // input sample 10 is overwritten, after the loop has read it.
        const int32_t at = m_probe.scribble - 1;
        if (at >= buffer_offset && at < buffer_offset + sample_frames) m_probe.audio_in[at] = -3.0f;
    }

    void ProcessSilence(int32_t buffer_offset, int32_t sample_frames) {
        CallGuard guard;
        Note(buffer_offset, sample_frames);
        if (m_probe.audio_out == nullptr) return;
        float* out = m_probe.audio_out + buffer_offset;
        for (int32_t i = 0; i < sample_frames; ++i) out[i] = 0.0f;
    }

    void ProcessCountdown(int32_t buffer_offset, int32_t sample_frames) {
        // ProcessCopy brings the guard and the log entry; a second guard here would count each
        // call as nested.
        ProcessCopy(buffer_offset, sample_frames);
        // With 64 to go, calls of 40 and 24 frames leave 24 and then 0, so the second call
        // requests sleep after writing its output.
        m_probe.countdown -= sample_frames;
        if (m_probe.countdown <= 0) RequestSleep();
    }

private:
    static void Ran(OTModule_base* module) {
        // The cast holds because Ran is handed to RunDelayed only by this class, for its own
        // instance.
        FixtureModule* self = static_cast<FixtureModule*>(module);
        self->Log({kLogRun, self->SampleClock(), self->BlockStart(), 0, 0, 0, 0, 0.0, 0.0});
    }

    int32_t BlockStart() { return static_cast<int32_t>(CallHost(HC_GET_BLOCK_START_CLOCK, 0)); }

    void Log(const FixtureCall& call) {
        // A full log keeps its earliest entries and drops the rest, while counters such as
        // process_calls go on.
        if (m_probe.log_count < kProbeLog) m_probe.log[m_probe.log_count++] = call;
    }

    // What every process call logs: where it stands, the host's transport, and
    // the status of every pin.
    void Note(int32_t buffer_offset, int32_t sample_frames) {
        ++m_probe.process_calls;
        // The -1 stays in place of the transport flags when the host returns no time info, which
        // tells that case from flags of 0.
        FixtureCall call{kLogProcess, SampleClock(), BlockStart(), buffer_offset, sample_frames, 0, -1, 0.0, 0.0};
        if (const VstTimeInfo* info = HostTimeInfo(0x2600)) {
            call.transport_flags = info->flags;
            call.x = info->samplePos;
            call.y = info->ppqPos;
        }
        Log(call);
        // Overwritten by each call, so the probe shows the statuses seen by the latest one.
        for (int32_t i = 0; i < PinCount() && i < kProbePins; ++i) m_probe.status[i] = GetPin(i)->Status();
    }

    FixtureProbe m_probe;
};

// The panel side of the fixture. It uses the same guard as the module, so a panel call that begins
// inside a running module call, or the reverse, counts as nested.
class FixtureGui : public OTGUI_base {
public:
    FixtureGui(HostCallback callback, void* host_data) : OTGUI_base(callback, host_data), m_probe{} {
        m_probe.nested_calls = &g_nested;
    }

    intptr_t Dispatch(int32_t opcode, int32_t index, int32_t value, void* ptr, float opt) override {
        CallGuard guard;
        if (opcode == kFixtureProbeOpcode) return reinterpret_cast<intptr_t>(&m_probe);
        return OTGUI_base::Dispatch(opcode, index, value, ptr, opt);
    }

    void Open(bool flag) override {
        ++m_probe.opens;
        m_probe.open_flag = flag ? 1 : 0;
    }

    void OnGuiPinUpdate(OTGuiPin pin) override {
        // Only the latest update is kept, read as integer, float and text whatever the pin's type;
        // the counter tells how many came.
        ++m_probe.pin_updates;
        m_probe.update_number = pin.Number();
        m_probe.update_int = pin.IntValue();
        m_probe.update_float = pin.FloatValue();
        const std::string text = pin.Text();
        std::snprintf(m_probe.update_text, sizeof m_probe.update_text, "%s", text.c_str());
    }

    // Commands from the tests: "set-text N [text]" (no text: a null text),
    // "set-int N V", "set-float N F", "send TEXT" (to the DSP side). Anything
    // else is kept as the last message.
    void OnDspMessage(int value, int byte_count, const char* bytes) override {
        char text[kProbeText];
        CopyMessage(text, sizeof text, byte_count, bytes);
        char* end = nullptr;
        if (std::strncmp(text, "set-text ", 9) == 0) {
            const long number = std::strtol(text + 9, &end, 10);
            // The number's end decides: "set-text 3 abc" gives "abc", "set-text 3 " an empty text,
            // and "set-text 3" a null one.
            Pin(static_cast<int32_t>(number)).SetText(*end == ' ' ? end + 1 : nullptr);
        } else if (std::strncmp(text, "set-int ", 8) == 0) {
            const long number = std::strtol(text + 8, &end, 10);
            // The second number is read from where the first ended, blanks skipped: "set-int 5 -7"
            // sets pin 5 to -7, and a missing value counts as 0.
            Pin(static_cast<int32_t>(number)).SetIntValue(static_cast<int32_t>(std::strtol(end, nullptr, 10)));
        } else if (std::strncmp(text, "set-float ", 10) == 0) {
            const long number = std::strtol(text + 10, &end, 10);
            Pin(static_cast<int32_t>(number)).SetFloatValue(std::strtof(end, nullptr));
        } else if (std::strncmp(text, "send ", 5) == 0) {
            char out[kProbeText];
            std::snprintf(out, sizeof out, "%s", text + 5);
            SendToDsp(static_cast<int32_t>(std::strlen(out) + 1), out);
            std::memset(out, 'X', sizeof out);  // the host must have copied it
        } else {
            ++m_probe.messages;
            m_probe.message_value = value;
            // The byte count is kept as delivered, even where the stored text was cut to fit.
            m_probe.message_bytes = byte_count;
            std::snprintf(m_probe.message, sizeof m_probe.message, "%s", text);
        }
    }

private:
    FixtureGuiProbe m_probe;
};

const OTModuleIdentity kIdentity = {
    "fixture", "test fixture module", nullptr, "Fixture module\nfor the framework tests", 2120, 0x12345678, false, 0,
    true};

}  // namespace

// Stands outside the unnamed namespace, where names have internal linkage and couldn't be
// exported.
OT_EXPORT_MODULE(kIdentity, FixtureModule, FixtureGui)
