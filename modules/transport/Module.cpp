#include "Module.h"

#include <cmath>

#include "OTPinTable.h"

namespace {

// One volt in sample units, as a single-precision value.
constexpr float kVolt = 0.1f;

// Start values that no real tempo, play state, beat or bar equals, so that the
// first time record always counts as a change.
constexpr float kNoValue = -100.0f;
constexpr int32_t kNoCount = -100;

// Taken for a sample rate that is 0, negative or not a number, so that the
// ramps stay finite.
constexpr double kDefaultSampleRate = 44100.0;

constexpr int32_t kTimeInfoRequest = kVstPpqPosValid | kVstTempoValid | kVstTimeSigValid;

const OTPinDeclaration kPins[Module::kPinCount] = {
    {"Bar Start Offset", DR_IN, DT_ENUM, "0", "-4=-4,-3,-2,-1,0,1,2,3,4", 0},
    {"Play Status", DR_OUT, DT_AUDIO, nullptr, nullptr, 0},
    {"Tempo/BPM", DR_OUT, DT_AUDIO, nullptr, nullptr, 0},
    {"BAR", DR_OUT, DT_AUDIO, nullptr, nullptr, 0},
    {"BEAT", DR_OUT, DT_AUDIO, nullptr, nullptr, 0},
    {"Beat: Fraction", DR_OUT, DT_AUDIO, nullptr, nullptr, 0},
    {"Time(s)", DR_OUT, DT_AUDIO, nullptr, nullptr, 0},
    {"Beat Output Mode", DR_IN, DT_ENUM, "0", "Track,Bar", 0},
};

bool FitsInt32(int64_t v) { return v >= INT32_MIN && v <= INT32_MAX; }

// Writes one value into a stretch of an output buffer.
void Fill(float* out, int32_t sample_frames, float value) {
    for (int32_t n = 0; n < sample_frames; ++n) out[n] = value;
}

}  // namespace

Module::Module(HostCallback host_callback, void* host_data) : OTModule_base(host_callback, host_data) {}

Module::~Module() = default;

bool Module::GetPinProperties(int number, OTPinProperties* p) {
    void* const fields[kPinCount] = {&m_bar_start_offset, &m_play_out,     &m_tempo_out, &m_bar_out,
                                     &m_beat_out,         &m_fraction_out, &m_time_out,  &m_beat_output_mode};
    return OTDeclarePin(kPins, number, fields, p);
}

void Module::Open() {
    OTModule_base::Open();
    m_block_size = BlockSize();
    double rate = SampleRate();
    if (!(rate > 0.0) || !std::isfinite(rate)) rate = kDefaultSampleRate;
    m_time_rate = kVolt / rate;
    m_fraction_rate = 1.0 / (240.0 * rate);

    m_tempo_fill = m_play_fill = m_bar_fill = m_beat_fill = m_block_size;
    m_tempo_value = 0.0f;
    m_play_value = kNoValue;
    m_bar_value = 0.0f;
    m_beat_value = 0.0f;
    m_time_step = 0.0f;
    m_last_tempo = kNoValue;
    m_beat_position = 0.0;
    m_fraction_step = 0.0;
    m_offset_beat = kNoValue;
    m_sample_position = 0.0;
    m_last_bar = kNoCount;
    m_last_whole_beat = kNoCount;
    m_fraction_ramp = 0.0;

    // Connections are read here only: an output connected later is not computed.
    m_tempo_pin = GetPin(kTempo);
    m_tempo_connected = m_tempo_pin->IsConnected() ? 1 : 0;
    m_play_pin = GetPin(kPlayStatus);
    m_play_connected = m_play_pin->IsConnected() ? 1 : 0;
    m_bar_pin = GetPin(kBar);
    m_bar_connected = m_bar_pin->IsConnected() ? 1 : 0;
    m_beat_pin = GetPin(kBeat);
    m_beat_connected = m_beat_pin->IsConnected() ? 1 : 0;

    SetProcessFunction<&Module::ProcessPosition>();

    m_time_pin = GetPin(kTime);
    m_time_connected = m_time_pin->IsConnected() ? 1 : 0;
    if (m_time_connected) m_time_pin->TransmitStatus(SampleClock(), PS_STREAMING);
    m_fraction_pin = GetPin(kBeatFraction);
    m_fraction_connected = m_fraction_pin->IsConnected() ? 1 : 0;
    if (m_fraction_connected) m_fraction_pin->TransmitStatus(SampleClock(), PS_STREAMING);
}

void Module::TakeTimeInfo(VstTimeInfo* info) {
    // Substitutes for what the host leaves empty, written into its record. A
    // negative time signature counts as empty too, so every count below works
    // with a positive numerator and denominator.
    if (info->tempo == 0.0) info->tempo = 120.0;
    if (info->timeSigNumerator <= 0) info->timeSigNumerator = 4;
    if (info->timeSigDenominator <= 0) info->timeSigDenominator = 4;
    const double tempo = info->tempo;
    const int32_t numerator = info->timeSigNumerator;
    const int32_t denominator = info->timeSigDenominator;
    // A tempo that is not a finite number is not taken over.
    const bool tempo_usable = std::isfinite(tempo);

    m_sample_position = info->samplePos;

    if (m_tempo_connected && tempo_usable && tempo != m_last_tempo) {
        m_last_tempo = tempo;
        m_tempo_value = static_cast<float>(tempo * kVolt);
        m_tempo_fill = m_block_size;
        m_tempo_pin->TransmitStatus(SampleClock(), PS_ONE_CHANGE);
    }

    const float playing = (info->flags & kVstTransportPlaying) != 0 ? 1.0f : 0.0f;
    if (playing != m_play_value) {
        m_play_value = playing;
        if (m_play_connected) {
            m_play_fill = m_block_size;
            m_play_pin->TransmitStatus(SampleClock(), PS_ONE_CHANGE);
        }
    }

    if (m_play_value == 1.0f) {
        m_fraction_step = tempo_usable ? tempo * denominator * m_fraction_rate : 0.0;
        m_time_step = 1.0f;
    } else {
        m_fraction_step = 0.0;
        m_time_step = 0.0f;
    }

    // The whole beat and the whole beat plus the offset must fit in 32 bits; a
    // position that is not a number, infinite or beyond that is not taken over,
    // and the beat, the bar and the fraction ramp go on as without a record.
    const double h = denominator * info->ppqPos * 0.25;
    const double whole = std::floor(h);
    if (!(whole >= INT32_MIN && whole <= INT32_MAX)) return;
    const int32_t l = static_cast<int32_t>(whole);
    const int64_t offset_beat = static_cast<int64_t>(l) + static_cast<int64_t>(m_bar_start_offset) * numerator;
    if (!FitsInt32(offset_beat)) return;

    m_beat_position = h;
    if (l != m_last_whole_beat) {
        m_last_whole_beat = l;
        const int32_t beat = static_cast<int32_t>(offset_beat);
        m_offset_beat = beat;
        // With a positive numerator the bar lies between the beat and zero.
        const int32_t bar = static_cast<int32_t>(std::floor(static_cast<double>(beat) / numerator));
        if (m_beat_connected) {
            const int64_t b = m_beat_output_mode != 0 ? beat - static_cast<int64_t>(bar) * numerator : beat;
            m_beat_value = static_cast<float>(kVolt * static_cast<double>(b) + kVolt);
            m_beat_fill = m_block_size;
            m_beat_pin->TransmitStatus(SampleClock(), PS_ONE_CHANGE);
        }
        if (m_bar_connected && bar != m_last_bar) {
            m_last_bar = bar;
            m_bar_value = static_cast<float>(kVolt * static_cast<double>(bar) + kVolt);
            m_bar_fill = m_block_size;
            m_bar_pin->TransmitStatus(SampleClock(), PS_ONE_CHANGE);
        }
    }
    m_fraction_ramp = m_beat_position - m_last_whole_beat;
}

void Module::ProcessPosition(int32_t buffer_offset, int32_t sample_frames) {
    // Without a record the values hold and both ramps go on from where they ended.
    VstTimeInfo* info = HostTimeInfo(kTimeInfoRequest);
    if (info != nullptr) TakeTimeInfo(info);

    if (m_fraction_connected) {
        // Rises by one beat per beat length and starts again at each beat.
        const double step = m_fraction_step;
        float* out = m_fraction_out + buffer_offset;
        double a = m_fraction_ramp;
        for (int32_t n = 0; n < sample_frames; ++n) {
            out[n] = static_cast<float>(kVolt * a);
            a += step;
            if (a >= 1.0 || a < 0.0) a -= std::floor(a);
        }
        m_fraction_ramp = a;
    }

    if (m_time_connected) {
        const double rate = m_time_rate;
        const double step = m_time_step;
        float* out = m_time_out + buffer_offset;
        double a = m_sample_position;
        for (int32_t n = 0; n < sample_frames; ++n) {
            out[n] = static_cast<float>(a * rate);
            a += step;
        }
        m_sample_position = a;
    }

    // A value output is written for at least one block after each change and
    // then left alone.
    if (m_tempo_connected && m_tempo_fill >= 0) {
        m_tempo_fill -= sample_frames;
        Fill(m_tempo_out + buffer_offset, sample_frames, m_tempo_value);
    }
    if (m_play_connected && m_play_fill >= 0) {
        m_play_fill -= sample_frames;
        // Until the host has given a record there is no play state: show stopped.
        Fill(m_play_out + buffer_offset, sample_frames, m_play_value == kNoValue ? 0.0f : m_play_value);
    }
    if (m_bar_connected && m_bar_fill >= 0) {
        m_bar_fill -= sample_frames;
        Fill(m_bar_out + buffer_offset, sample_frames, m_bar_value);
    }
    if (m_beat_connected && m_beat_fill >= 0) {
        m_beat_fill -= sample_frames;
        Fill(m_beat_out + buffer_offset, sample_frames, m_beat_value);
    }
}
