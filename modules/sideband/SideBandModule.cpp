#include "SideBandModule.h"

#include <cmath>

#include "OTPinTable.h"

namespace {

const OTPinDeclaration kPins[SideBandModule::kPinCount] = {
    {"Signal", DR_IN, DT_AUDIO, "0", nullptr, 0},
    {"Freq1", DR_IN, DT_AUDIO, "8", nullptr, 0},
    {"Freq2", DR_IN, DT_AUDIO, "5", nullptr, 0},
    {"Resonance", DR_IN, DT_AUDIO, "2", nullptr, 0},
    {"Mode", DR_IN, DT_ENUM, "1",
     "Peak Additive=1,Peak Subtractive=2,Phase Inversion=3,Differential=4,Divergent=5,Pole Shift=6,Pole Swop=7", 0},
    {"Quality", DR_IN, DT_ENUM, "1", "High=1,Low=2", 0},
    {"Output", DR_OUT, DT_AUDIO, nullptr, nullptr, 0},
};

const float kMinFrequencyHz = 40.0f;
const float kMinDamping = 0.01f;
const float kMaxDamping = 0.9f;
// Taken for a sample rate that is 0, negative or not a number, so that the
// coefficients stay finite.
const float kDefaultSampleRate = 44100.0f;

// How a mode combines the dry input x with the section outputs s1 and s2.
template <int ModeValue>
inline double Combine(double x, double s1, double s2) {
    if constexpr (ModeValue == SideBandModule::MODE_PEAK_ADDITIVE) {
        return s1 + s2;
    } else if constexpr (ModeValue == SideBandModule::MODE_PEAK_SUBTRACTIVE) {
        return s1 - s2;
    } else if constexpr (ModeValue == SideBandModule::MODE_PHASE_INVERSION) {
        return 5.0 * s1 * s2;
    } else if constexpr (ModeValue == SideBandModule::MODE_DIFFERENTIAL) {
        return 2.5 * (s1 + s2) * (s1 - s2);
    } else if constexpr (ModeValue == SideBandModule::MODE_DIVERGENT) {
        return -0.5 * (s1 + s2);
    } else if constexpr (ModeValue == SideBandModule::MODE_POLE_SHIFT) {
        return (x - s1) * (x - s2);
    } else {
        static_assert(ModeValue == SideBandModule::MODE_POLE_SWOP, "no such mode");
        return (x + s1) * (x + s2);
    }
}

}  // namespace

SideBandModule::SideBandModule(HostCallback host_callback, void* host_data)
    : OTModule_base(host_callback, host_data),
      m_signal(nullptr),
      m_freq1(nullptr),
      m_freq2(nullptr),
      m_resonance(nullptr),
      m_mode(MODE_PEAK_ADDITIVE),
      m_quality(1),
      m_output(nullptr),
      m_sleep_countdown(0),
      m_freq1_hz(0.0f),
      m_damping(0.0f),
      m_freq2_hz(0.0f),
      m_section1(),
      m_sample_rate(0.0f),
      m_max_freq(0.0f),
      m_section2(),
      m_out1(0.0f),
      m_out2(0.0f) {
    m_section1.Clear();
    m_section2.Clear();
}

SideBandModule::~SideBandModule() = default;

void SideBandModule::Open() {
    m_sample_rate = SampleRate();
    if (!(m_sample_rate > 0.0f) || !std::isfinite(m_sample_rate)) m_sample_rate = kDefaultSampleRate;
    m_max_freq = m_sample_rate * 0.25f;
    m_section1.Clear();
    m_section2.Clear();
    m_freq1_hz = 0.0f;
    m_freq2_hz = 0.0f;
    m_damping = 0.0f;
    OTModule_base::Open();
    SetProcessFunction<&SideBandModule::ProcessFilter>();
}

bool SideBandModule::GetPinProperties(int number, OTPinProperties* p) {
    void* const fields[kPinCount] = {&m_signal, &m_freq1, &m_freq2, &m_resonance, &m_mode, &m_quality, &m_output};
    return OTDeclarePin(kPins, number, fields, p);
}

void SideBandModule::OnPinUpdate(OTPin*) {
    OTPin* signal = GetPin(kSignal);
    PinStatus status = signal->Status();
    if (status < PS_STREAMING && signal->Value() == 0.0f) status = PS_ONE_CHANGE;
    GetPin(kOutput)->TransmitStatus(SampleClock(), status);
    if (status < PS_STREAMING) {
        m_sleep_countdown = BlockSize();
        SetProcessFunction<&SideBandModule::ProcessFilterCountdown>();
    } else {
        SetProcessFunction<&SideBandModule::ProcessFilter>();
    }
}

float SideBandModule::ClampedFrequency(float control) const {
    // Written so that a value that is not a number takes the lower clamp.
    float hz = static_cast<float>(static_cast<double>(control) * m_max_freq);
    if (!(hz > kMinFrequencyHz)) hz = kMinFrequencyHz;
    if (!(hz < m_max_freq)) hz = m_max_freq;
    return hz;
}

void SideBandModule::ProcessFilter(int32_t buffer_offset, int32_t sample_frames) {
    // A history that a non-finite input made infinite or not a number would
    // stay so forever: start again from rest.
    if (!std::isfinite(m_section1.y1) || !std::isfinite(m_section1.y2) || !std::isfinite(m_section2.y1) ||
        !std::isfinite(m_section2.y2)) {
        m_section1.y1 = m_section1.y2 = 0.0f;
        m_section2.y1 = m_section2.y2 = 0.0f;
    }
    const float freq1_hz = ClampedFrequency(m_freq1[buffer_offset]);
    const float freq2_hz = ClampedFrequency(m_freq2[buffer_offset]);
    float d = static_cast<float>(1.0 - m_resonance[buffer_offset]);
    if (!(d > kMinDamping)) d = kMinDamping;
    if (!(d < kMaxDamping)) d = kMaxDamping;
    // A section keeps its coefficients while its frequency and the damping
    // hold (the usual case): a tangent and two divisions a section are a
    // tenth of a block's work. Open sets the held values to 0, which no
    // clamped value equals.
    const bool damping_held = d == m_damping;
    m_damping = d;
    if (!damping_held || freq1_hz != m_freq1_hz) {
        m_freq1_hz = freq1_hz;
        m_section1.Tune(m_freq1_hz, m_sample_rate, m_damping);
    }
    if (!damping_held || freq2_hz != m_freq2_hz) {
        m_freq2_hz = freq2_hz;
        m_section2.Tune(m_freq2_hz, m_sample_rate, m_damping);
    }

    switch (m_mode) {
        case MODE_PEAK_ADDITIVE: FilterSamples<MODE_PEAK_ADDITIVE>(buffer_offset, sample_frames); break;
        case MODE_PEAK_SUBTRACTIVE: FilterSamples<MODE_PEAK_SUBTRACTIVE>(buffer_offset, sample_frames); break;
        case MODE_PHASE_INVERSION: FilterSamples<MODE_PHASE_INVERSION>(buffer_offset, sample_frames); break;
        case MODE_DIFFERENTIAL: FilterSamples<MODE_DIFFERENTIAL>(buffer_offset, sample_frames); break;
        case MODE_DIVERGENT: FilterSamples<MODE_DIVERGENT>(buffer_offset, sample_frames); break;
        case MODE_POLE_SHIFT: FilterSamples<MODE_POLE_SHIFT>(buffer_offset, sample_frames); break;
        case MODE_POLE_SWOP: FilterSamples<MODE_POLE_SWOP>(buffer_offset, sample_frames); break;
        default: break;  // no such mode: the output is left as it is
    }
}

template <int ModeValue>
void SideBandModule::FilterSamples(int32_t buffer_offset, int32_t sample_frames) {
    // The state is kept in double, the precision it is computed in; every
    // value it holds is a section output rounded to single precision, so it
    // is stored back unchanged. Beware: GCC 12's SLP vectorizer, when it packs
    // both sections into one vector, has been seen to feed the unrounded
    // outputs back as state (a different layout of PoleSection was enough to
    // bring it on). The render guard catches that.
    const double b0_1 = m_section1.b0, a1_1 = m_section1.a1, a2_1 = m_section1.a2;
    const double b0_2 = m_section2.b0, a1_2 = m_section2.a1, a2_2 = m_section2.a2;
    double y1_1 = m_section1.y1, y2_1 = m_section1.y2;
    double y1_2 = m_section2.y1, y2_2 = m_section2.y2;
    double s1 = m_out1, s2 = m_out2;
    const float* in = m_signal + buffer_offset;
    float* out = m_output + buffer_offset;
    for (int32_t n = 0; n < sample_frames; ++n) {
        const double x = in[n];
        s1 = static_cast<float>(b0_1 * x - a1_1 * y1_1 - a2_1 * y2_1);
        s2 = static_cast<float>(b0_2 * x - a1_2 * y1_2 - a2_2 * y2_2);
        out[n] = static_cast<float>(Combine<ModeValue>(x, s1, s2));
        y2_1 = y1_1;
        y1_1 = s1;
        y2_2 = y1_2;
        y1_2 = s2;
    }
    m_section1.y1 = static_cast<float>(y1_1);
    m_section1.y2 = static_cast<float>(y2_1);
    m_section2.y1 = static_cast<float>(y1_2);
    m_section2.y2 = static_cast<float>(y2_2);
    m_out1 = static_cast<float>(s1);
    m_out2 = static_cast<float>(s2);
}

void SideBandModule::ProcessFilterCountdown(int32_t buffer_offset, int32_t sample_frames) {
    ProcessFilter(buffer_offset, sample_frames);
    CountDownToSleep(m_sleep_countdown, sample_frames);
}
