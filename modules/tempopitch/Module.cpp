#include "Module.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include "Log10Estimate.h"
#include "OTPinTable.h"

namespace {

// Constants as single-precision values; the arithmetic is done in double.
constexpr double kLog10Of13_75 = 1.1383027f;     // log10(13.75): 0 V is 13.75 Hz
constexpr double kVoltsPerDecade = 0.33219281f;  // 1 / (10 × log10 2): one volt per octave
constexpr double kSmallestTime = 1e-8f;          // stands in for a time that is not above 0
constexpr double kSecondsScale = 10.0f;          // sample to seconds
constexpr double kMillisecondsScale = 0.01f;     // sample to seconds, from milliseconds
constexpr double kKhzSeconds = 0.00001f;
constexpr double kKhzMilliseconds = 0.01f;
constexpr double kHzSeconds = 0.01f;
constexpr double kHzMilliseconds = 10.0f;

// Octaves: −log10 of the time in seconds is log10 of the frequency.
double PitchFromLog10(double log10_seconds) { return (-log10_seconds - kLog10Of13_75) * kVoltsPerDecade; }

// The pitch falls as the logarithm rises and every step to the float rounds
// monotonically. The pitch of the estimate lies within the estimate's bound
// of the pitch of any value in its interval, the C library's log10 included
// (the factor is below 1, and the bound's margin covers the rounding of the
// pitch). So where both ends of that pitch interval give one float, it is the
// library's float; elsewhere (rarely: next to a rounding boundary) the library
// decides.
float Octaves(float x, double scale) {
    const double t = x > 0.0f ? static_cast<double>(x) : kSmallestTime;  // also for a time that is not a number
    const double seconds = t * scale;                                    // exact: two single-precision factors
    double estimate;
    if (tempopitch::EstimateLog10(seconds, &estimate)) {
        const double pitch = PitchFromLog10(estimate);
        const float low = static_cast<float>(pitch - tempopitch::kLog10EstimateError);
        if (low == static_cast<float>(pitch + tempopitch::kLog10EstimateError)) return low;
    }
    return static_cast<float>(PitchFromLog10(std::log10(seconds)));
}

float OctSeconds(float x) { return Octaves(x, kSecondsScale); }
float OctMilliseconds(float x) { return Octaves(x, kMillisecondsScale); }

inline uint32_t Bits(const float* value) {
    uint32_t bits;
    std::memcpy(&bits, value, sizeof bits);
    return bits;
}

constexpr int32_t kChunk = 64;  // inputs converted in one run
constexpr uint32_t kSmallestTimeBits = std::bit_cast<uint32_t>(static_cast<float>(kSmallestTime));

// Octaves for a run of inputs: the estimate and its check for every sample,
// in loops without a branch (the selects on bits and the `&`s see to that)
// that the compiler works on several samples at a time; then Octaves itself
// for the few left undecided.
void OctavesRun(const float* in, float* out, int32_t count, double scale) {
    static_assert(kChunk <= tempopitch::kLog10RunMax);
    if (count <= 0) return;
    double seconds[kChunk];  // left unzeroed, as zeroing it cost a sixth of a run: only the first `count` are read
    for (int32_t n = 0; n < count; ++n) {
        // A time that is not above 0 (or not a number) counts as the smallest.
        const uint32_t above_zero = 0u - static_cast<uint32_t>(in[n] > 0.0f);  // all ones or none
        const uint32_t time_bits = (Bits(in + n) & above_zero) | (kSmallestTimeBits & ~above_zero);
        float time;
        std::memcpy(&time, &time_bits, sizeof time);
        seconds[n] = static_cast<double>(time) * scale;
    }
    double estimate[kChunk];
    tempopitch::Log10EstimatesOfNormal(seconds, estimate, count);
    const float undecided = std::numeric_limits<float>::quiet_NaN();  // never a pitch
    uint32_t undecided_count = 0;
    for (int32_t n = 0; n < count; ++n) {
        const double pitch = PitchFromLog10(estimate[n]);
        const float low = static_cast<float>(pitch - tempopitch::kLog10EstimateError);
        const float high = static_cast<float>(pitch + tempopitch::kLog10EstimateError);
        const bool decided = static_cast<int>(tempopitch::IsPositiveNormal(seconds[n])) & static_cast<int>(low == high);
        out[n] = decided ? low : undecided;
        undecided_count += decided ? 0 : 1;
    }
    for (int32_t n = 0; n < count && undecided_count > 0; ++n) {
        if (out[n] == out[n]) continue;
        out[n] = Octaves(in[n], scale);
        --undecided_count;
    }
}

void OctSecondsRun(const float* in, float* out, int32_t count) { OctavesRun(in, out, count, kSecondsScale); }
void OctMillisecondsRun(const float* in, float* out, int32_t count) { OctavesRun(in, out, count, kMillisecondsScale); }

float KhzSeconds(float x) { return static_cast<float>(kKhzSeconds / x); }
float KhzMilliseconds(float x) { return static_cast<float>(kKhzMilliseconds / x); }
float HzSeconds(float x) { return static_cast<float>(kHzSeconds / x); }
float HzMilliseconds(float x) { return static_cast<float>(kHzMilliseconds / x); }

const OTPinDeclaration kPins[Module::kPinCount] = {
    {"Time", DR_IN, DT_AUDIO, nullptr, nullptr, 0},
    {"OSC PITCH", DR_OUT, DT_AUDIO, nullptr, nullptr, 0},
    {"Pitch Mode", DR_IN, DT_ENUM, "0", "Oct,Khz,Hz", 0},
    {"Time Mode", DR_IN, DT_ENUM, "0", "(s),(ms)", 0},
};

}  // namespace

Module::Module(HostCallback host_callback, void* host_data) : OTModule_base(host_callback, host_data) {}

Module::~Module() = default;

bool Module::GetPinProperties(int number, OTPinProperties* p) {
    void* const fields[kPinCount] = {&m_time_in, &m_pitch_out, &m_pitch_mode, &m_time_mode};
    return OTDeclarePin(kPins, number, fields, p);
}

// No process function is chosen here: the output stays unwritten until the
// first update of a mode input.
void Module::Open() {
    m_block_size = BlockSize();
    OTModule_base::Open();
    m_output_pin = GetPin(kOscPitch);
}

void Module::OnPinUpdate(OTPin* pin) {
    if (pin->Index() == kPitchMode || pin->Index() == kTimeMode) {
        const bool seconds = m_time_mode == 0;
        switch (m_pitch_mode) {
            case PITCH_OCT:
                if (seconds)
                    SetProcessFunction<&Module::ProcessOctSeconds>();
                else
                    SetProcessFunction<&Module::ProcessOctMilliseconds>();
                break;
            case PITCH_KHZ:
                if (seconds)
                    SetProcessFunction<&Module::ProcessKhzSeconds>();
                else
                    SetProcessFunction<&Module::ProcessKhzMilliseconds>();
                break;
            case PITCH_HZ:
                if (seconds)
                    SetProcessFunction<&Module::ProcessHzSeconds>();
                else
                    SetProcessFunction<&Module::ProcessHzMilliseconds>();
                break;
            default: break;  // an unknown pitch mode keeps the function in force
        }
    }

    m_last_valid = 0;  // the conversion may have changed
    PinStatus status = GetPin(kTime)->Status();
    if (status == PS_STATIC) status = PS_ONE_CHANGE;
    m_input_state = status;
    m_output_pin->TransmitStatus(SampleClock(), status);
    m_sleep_pending = status < PS_STREAMING ? 1 : 0;
    m_sleep_countdown = m_block_size;
}

template <float (*Convert)(float), void (*ConvertRun)(const float*, float*, int32_t)>
void Module::ProcessConversion(int32_t buffer_offset, int32_t sample_frames) {
    if (m_sleep_pending) CountDownToSleep(m_sleep_countdown, sample_frames);

    const float* in = m_time_in + buffer_offset;
    float* out = m_pitch_out + buffer_offset;
    if (m_input_state != PS_STREAMING) {
        const float value = Convert(in[0]);
        for (int32_t n = 0; n < sample_frames; ++n) out[n] = value;
        return;
    }
    // A run of one input value (the same bits) is converted once; the last
    // conversion carries over from call to call.
    uint32_t last_bits = m_last_bits;
    float last_out = m_last_out;
    bool valid = m_last_valid != 0;
    if constexpr (ConvertRun != nullptr) {
        // In chunks: one that holds one value takes one conversion (or none,
        // when it is the last one's); any other is converted sample by sample
        // in one run.
        for (int32_t first = 0; first < sample_frames; first += kChunk) {
            const int32_t count = sample_frames - first < kChunk ? sample_frames - first : kChunk;
            const uint32_t first_bits = Bits(in + first);
            uint32_t differ = 0;
            for (int32_t n = 1; n < count; ++n) differ |= Bits(in + first + n) ^ first_bits;
            if (differ == 0) {
                if (!valid || first_bits != last_bits) last_out = Convert(in[first]);
                for (int32_t n = 0; n < count; ++n) out[first + n] = last_out;
            } else {
                ConvertRun(in + first, out + first, count);
                last_out = out[first + count - 1];
            }
            last_bits = Bits(in + first + count - 1);
            valid = true;
        }
    } else {
        for (int32_t n = 0; n < sample_frames; ++n) {
            const uint32_t bits = Bits(in + n);
            if (bits != last_bits || !valid) {
                last_bits = bits;
                last_out = Convert(in[n]);
                valid = true;
            }
            out[n] = last_out;
        }
    }
    m_last_bits = last_bits;
    m_last_out = last_out;
    m_last_valid = valid ? 1 : 0;
}

void Module::ProcessOctSeconds(int32_t buffer_offset, int32_t sample_frames) {
    ProcessConversion<&OctSeconds, &OctSecondsRun>(buffer_offset, sample_frames);
}
void Module::ProcessOctMilliseconds(int32_t buffer_offset, int32_t sample_frames) {
    ProcessConversion<&OctMilliseconds, &OctMillisecondsRun>(buffer_offset, sample_frames);
}
void Module::ProcessKhzSeconds(int32_t buffer_offset, int32_t sample_frames) {
    ProcessConversion<&KhzSeconds, nullptr>(buffer_offset, sample_frames);
}
void Module::ProcessKhzMilliseconds(int32_t buffer_offset, int32_t sample_frames) {
    ProcessConversion<&KhzMilliseconds, nullptr>(buffer_offset, sample_frames);
}
void Module::ProcessHzSeconds(int32_t buffer_offset, int32_t sample_frames) {
    ProcessConversion<&HzSeconds, nullptr>(buffer_offset, sample_frames);
}
void Module::ProcessHzMilliseconds(int32_t buffer_offset, int32_t sample_frames) {
    ProcessConversion<&HzMilliseconds, nullptr>(buffer_offset, sample_frames);
}
