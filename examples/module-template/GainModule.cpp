#include "GainModule.h"

#include "OTPinTable.h"

namespace {

// The pins, in declaration order: name, direction, data type, default (audio
// in volts), list items or file extension, flags.
const OTPinDeclaration kPins[GainModule::PIN_COUNT] = {
    {"Input", DR_IN, DT_AUDIO, "0", nullptr, 0},
    {"Gain", DR_IN, DT_FLOAT, "1", nullptr, 0},
    {"Output", DR_OUT, DT_AUDIO, nullptr, nullptr, 0},
    {"Gain Text", DR_OUT, DT_TEXT, nullptr, nullptr, IO_UI_COMMUNICATION},
};

}  // namespace

GainModule::GainModule(HostCallback host_callback, void* host_data) : OTModule_base(host_callback, host_data) {}

GainModule::~GainModule() = default;

bool GainModule::GetPinProperties(int number, OTPinProperties* p) {
    // The module field behind each pin; the panel-only pin has none here.
    void* const fields[PIN_COUNT] = {&m_input, &m_gain, &m_output, nullptr};
    return OTDeclarePin(kPins, number, fields, p);
}

void GainModule::Open() {
    OTModule_base::Open();  // creates and binds the pins: call it before any GetPin
    SetProcessFunction<&GainModule::ProcessGain>();
}

// Every input change arrives here, at its exact sample. The output streams
// while the input streams; otherwise it changed once, and one block later the
// module may sleep.
void GainModule::OnPinUpdate(OTPin*) {
    const bool streaming = GetPin(PIN_INPUT)->Status() == PS_STREAMING;
    GetPin(PIN_OUTPUT)->TransmitStatus(SampleClock(), streaming ? PS_STREAMING : PS_ONE_CHANGE);
    if (streaming) {
        SetProcessFunction<&GainModule::ProcessGain>();
    } else {
        m_sleep_countdown = BlockSize();
        SetProcessFunction<&GainModule::ProcessGainCountdown>();
    }
}

void GainModule::ProcessGain(int32_t buffer_offset, int32_t sample_frames) {
    const float gain = m_gain;
    const float* in = m_input + buffer_offset;
    float* out = m_output + buffer_offset;
    for (int32_t n = 0; n < sample_frames; ++n) out[n] = in[n] * gain;
}

void GainModule::ProcessGainCountdown(int32_t buffer_offset, int32_t sample_frames) {
    ProcessGain(buffer_offset, sample_frames);
    CountDownToSleep(m_sleep_countdown, sample_frames);
}
