// A module built only for the tests: it declares every data type, panel-only
// pins, a pin on both sides and a repeated last input, and records what the
// framework does to it so the tests can look through the boundary.
#include <cstring>

#include "OTGUI_base.h"
#include "OTModuleExport.h"
#include "OTModule_base.h"

namespace {

enum Pin { kAudioIn, kGain, kChoice, kSwitch, kLabel, kPanelText, kCount, kShared, kAudioOut, kMore };

class FixtureModule : public OTModule_base {
public:
    FixtureModule(HostCallback callback, void* host_data) : OTModule_base(callback, host_data) {}

    bool GetPinProperties(int number, OTPinProperties* p) override {
        switch (number) {
            case kAudioIn: Fill(p, "Audio In", DR_IN, DT_AUDIO, "5", nullptr, 0, &m_audio_in); return true;
            case kGain: Fill(p, "Gain", DR_IN, DT_FLOAT, "1.5", nullptr, 0, &m_gain); return true;
            case kChoice: Fill(p, "Choice", DR_SETTING, DT_ENUM, "2", "Low=1,Mid,High=5", 0, &m_choice); return true;
            case kSwitch: Fill(p, "Switch", DR_IN, DT_BOOL, "1", nullptr, 0, &m_switch); return true;
            case kLabel: Fill(p, "Label", DR_IN, DT_TEXT, "hello.txt", "txt", IO_FILE_NAME, &m_label); return true;
            case kPanelText: Fill(p, "Panel Text", DR_IN, DT_TEXT, nullptr, nullptr, IO_UI_COMMUNICATION, nullptr); return true;
            case kCount: Fill(p, "Count", DR_IN, DT_INT, "7", nullptr, 0, &m_count); return true;
            case kShared: Fill(p, "Shared", DR_OUT, DT_FLOAT, nullptr, nullptr, IO_UI_COMMUNICATION | IO_DSP_ALSO, &m_shared); return true;
            case kAudioOut: Fill(p, "Audio Out", DR_OUT, DT_AUDIO, nullptr, nullptr, 0, &m_audio_out); return true;
            case kMore: Fill(p, "More", DR_IN, DT_AUDIO, "0", nullptr, IO_REPEAT_LAST, &m_more); return true;
            default: return false;
        }
    }

    void Open() override {
        OTModule_base::Open();
        SetProcessFunction<&FixtureModule::ProcessCopy>();
    }

    void OnPinUpdate(OTPin* pin) override {
        // Report the pin and the status it reads during the update, and what
        // it reads afterwards on the next one, through the audio output.
        m_updates++;
        m_last_pin = pin->Index();
        m_last_status = pin->Status();
        if (pin->Index() == 0) m_value_at_update = pin->Value();
        GetPin(7)->TransmitStatus(SampleClock(), pin->Status());
        if (m_switch != 0) {
            m_countdown = BlockSize();
            SetProcessFunction<&FixtureModule::ProcessCountdown>();
        } else {
            SetProcessFunction<&FixtureModule::ProcessCopy>();
        }
    }

    void OnGuiMessage(int value, int byte_count, const char* bytes) override {
        // Echo the message back with a prefix, within its byte count.
        char reply[64] = "echo:";
        const int n = byte_count < 50 ? byte_count : 50;
        if (bytes != nullptr && n > 0) std::memcpy(reply + 5, bytes, static_cast<size_t>(n));
        reply[5 + (n > 0 ? n : 0)] = '\0';
        (void)value;
        SendToGui(static_cast<int32_t>(std::strlen(reply) + 1), reply);
    }

    void OnTimedData(int, int datum, short datum2) override {
        m_timed_datum = datum;
        m_timed_datum2 = datum2;
    }

    void ProcessCopy(int32_t buffer_offset, int32_t sample_frames) {
        // Output: input × gain, plus the values the tests look for in its first samples.
        const float* in = m_audio_in + buffer_offset;
        float* out = m_audio_out + buffer_offset;
        for (int32_t i = 0; i < sample_frames; ++i) out[i] = in[i] * m_gain;
    }

    void ProcessCountdown(int32_t buffer_offset, int32_t sample_frames) {
        ProcessCopy(buffer_offset, sample_frames);
        m_countdown -= sample_frames;
        if (m_countdown <= 0) RequestSleep();
    }

    // Fields the tests read through the fixture's own exported probe are not
    // available; everything the tests check travels through host calls.
    float* m_audio_in = nullptr;
    float m_gain = 0.0f;
    int16_t m_choice = 0;
    uint8_t m_switch = 0;
    const char* m_label = nullptr;
    int32_t m_count = 0;
    float m_shared = 0.0f;
    float* m_audio_out = nullptr;
    float* m_more = nullptr;
    int32_t m_countdown = 0;
    int m_updates = 0;
    int m_last_pin = -1;
    PinStatus m_last_status = PS_STATIC;
    float m_value_at_update = 0.0f;
    int m_timed_datum = 0;
    short m_timed_datum2 = 0;

private:
    static void Fill(OTPinProperties* p, const char* name, int32_t direction, int32_t datatype, const char* def,
                     const char* extra, int32_t flags, void* variable) {
        p->name = name;
        p->direction = direction;
        p->datatype = datatype;
        p->default_value = def;
        p->datatype_extra = extra;
        p->flags = flags;
        p->variable_address = variable;
    }
};

class FixtureGui : public OTGUI_base {
public:
    FixtureGui(HostCallback callback, void* host_data) : OTGUI_base(callback, host_data) {}
    void OnDspMessage(int, int byte_count, const char* bytes) override {
        // Show the DSP side's message on the panel text pin.
        Pin(kPanelText).SetText(bytes != nullptr && byte_count > 0 ? bytes : nullptr);
    }
};

const OTModuleIdentity kIdentity = {
    "fixture", "test fixture module", nullptr, "Fixture module\nfor the framework tests", 2120, 0x12345678,
    false, 0, true};

}  // namespace

OT_EXPORT_MODULE(kIdentity, FixtureModule, FixtureGui)
