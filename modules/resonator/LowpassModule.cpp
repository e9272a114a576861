#include "LowpassModule.h"

#include <cmath>
#include <cstring>

#include "OTPinTable.h"

namespace {

const OTPinDeclaration kPins[LowpassModule::kPinCount] = {
    {"Input", DR_IN, DT_AUDIO, "0", nullptr, 0},
    {"Pitch", DR_IN, DT_AUDIO, "5", nullptr, 0},
    {"Resonance", DR_IN, DT_AUDIO, "5", nullptr, 0},
    {"Output", DR_OUT, DT_AUDIO, nullptr, nullptr, 0},
};

// The lowest resonance: with it and any cutoff up to 0.99 both poles stay
// inside the unit circle.
const float kMinResonance = -0.5f;

uint32_t Bits(float v) {
    uint32_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    return bits;
}

// Whether one step with an input of +0 leaves both stages as they are.
bool IsRestingPoint(float stage1, float stage2, float c, float feedback) {
    const float x = 0.0f;
    const float next1 = stage1 + c * ((x - stage1) + feedback * (stage1 - stage2));
    const float next2 = stage2 + c * (next1 - stage2);
    return Bits(next1) == Bits(stage1) && Bits(next2) == Bits(stage2);
}

// Whether every sample is +0 (a negative zero could give other signs).
bool AllZero(const float* in, int32_t frames) {
    uint32_t any = 0;
    for (int32_t n = 0; n < frames; ++n) any |= Bits(in[n]);
    return any == 0;
}

}  // namespace

// The host writes the buffer pointers, Open clears the stages and every call
// sets the coefficients, so nothing is given a value here.
LowpassModule::LowpassModule(HostCallback host_callback, void* host_data) : OTModule_base(host_callback, host_data) {}

LowpassModule::~LowpassModule() = default;

void LowpassModule::Open() {
    m_stage1 = 0.0f;
    m_stage2 = 0.0f;
    OTModule_base::Open();
    SetProcessFunction<&LowpassModule::ProcessLowpass>();
}

bool LowpassModule::GetPinProperties(int number, OTPinProperties* p) {
    void* const fields[kPinCount] = {&m_input, &m_pitch, &m_resonance, &m_output};
    return OTDeclarePin(kPins, number, fields, p);
}

void LowpassModule::OnPinUpdate(OTPin*) {
    OTPin* input = GetPin(kInput);
    PinStatus status = input->Status();
    if (status < PS_STREAMING) {
        const float value = input->Value();
        if (value == 0.0f || std::isnan(value)) status = PS_ONE_CHANGE;
    }
    GetPin(kOutput)->TransmitStatus(SampleClock(), status);
    if (status == PS_STREAMING) {
        SetProcessFunction<&LowpassModule::ProcessLowpass>();
    } else {
        m_sleep_countdown = BlockSize();
        SetProcessFunction<&LowpassModule::ProcessLowpassCountdown>();
    }
}

void LowpassModule::ProcessLowpass(int32_t buffer_offset, int32_t sample_frames) {
    // A state that a non-finite input (or a runaway loop) made infinite or
    // not a number would stay so forever: start again from rest.
    if (!std::isfinite(m_stage1) || !std::isfinite(m_stage2)) {
        m_stage1 = 0.0f;
        m_stage2 = 0.0f;
    }
    // Comparisons written so that a value that is not a number takes the
    // lower clamp of the cutoff and the upper clamp of the resonance.
    float c = m_pitch[buffer_offset];
    if (!(c > 0.0f)) c = 0.0f;
    if (!(c < 0.99f)) c = 0.99f;
    float r = m_resonance[buffer_offset];
    if (!(r < 0.99f)) r = 0.99f;
    // Below -0.5 the loop turns unstable at the highest cutoffs, and a huge
    // negative value overflows the feedback at once.
    if (r < kMinResonance) r = kMinResonance;
    m_cutoff = c;
    m_res = r;
    m_feedback = static_cast<float>(r + r / (1.0 - c));

    const float feedback = m_feedback;
    const float* in = m_input + buffer_offset;
    float* out = m_output + buffer_offset;
    float stage1 = m_stage1;
    float stage2 = m_stage2;
    if (sample_frames > 0 && IsRestingPoint(stage1, stage2, c, feedback) && AllZero(in, sample_frames)) {
        // Silence into a state that one step leaves exactly as it is: every
        // step does so, and the output repeats the second stage. This spares
        // the arithmetic on the subnormal values that an impulse's tail
        // settles on.
        for (int32_t n = 0; n < sample_frames; ++n) out[n] = stage2;
        return;
    }
    for (int32_t n = 0; n < sample_frames; ++n) {
        stage1 = stage1 + c * ((in[n] - stage1) + feedback * (stage1 - stage2));
        stage2 = stage2 + c * (stage1 - stage2);
        out[n] = stage2;
    }
    m_stage1 = stage1;
    m_stage2 = stage2;
}

void LowpassModule::ProcessLowpassCountdown(int32_t buffer_offset, int32_t sample_frames) {
    ProcessLowpass(buffer_offset, sample_frames);
    CountDownToSleep(m_sleep_countdown, sample_frames);
}
