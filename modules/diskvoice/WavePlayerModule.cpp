#include "WavePlayerModule.h"

#include <math.h>
#include <string.h>

#include <algorithm>
#include <limits>
#include <new>

#include "OTPinTable.h"

// ---------------------------------------------------------------- pins

namespace {

const OTPinDeclaration kPins[WavePlayerModule::kPinCount] = {
    {"Gate", DR_IN, DT_AUDIO, "0", nullptr, 0},
    {"Rewind", DR_IN, DT_AUDIO, "0", nullptr, 0},
    {"Wave File in", DR_IN, DT_TEXT, nullptr, "wav", IO_FILE_NAME},
    {"File Pos", DR_IN, DT_AUDIO, "0", nullptr, 0},
    {"Start Adj", DR_IN, DT_AUDIO, "0", nullptr, 0},
    {"End Adj", DR_IN, DT_AUDIO, "10", nullptr, 0},
    {"Pitch", DR_IN, DT_AUDIO, "5", nullptr, 0},
    {"Direction", DR_IN, DT_ENUM, "0", "Fwd,Rev", 0},
    {"Repeat", DR_IN, DT_ENUM, "0", "Off,On", 0},
    {"Output L", DR_OUT, DT_AUDIO, nullptr, nullptr, 0},
    {"Output R", DR_OUT, DT_AUDIO, nullptr, nullptr, 0},
    {"File Pos", DR_OUT, DT_AUDIO, nullptr, nullptr, 0},
    {"Rewind Mode", DR_SETTING, DT_ENUM, "0", "Full,File Pos", 0},
    {"Gate Mode", DR_SETTING, DT_ENUM, "0", "Off/On,Trigger", 0},
};

}  // namespace

bool WavePlayerModule::GetPinProperties(int number, OTPinProperties* p) {
    void* const fields[kPinCount] = {&m_in_gate,    &m_in_rewind,    &m_file_name,   &m_in_file_pos, &m_in_start_adj,
                                     &m_in_end_adj, &m_in_pitch,     &m_direction,   &m_repeat,      &m_out_left,
                                     &m_out_right,  &m_out_file_pos, &m_rewind_mode, &m_gate_mode};
    return OTDeclarePin(kPins, number, fields, p);
}

// ---------------------------------------------------------------- life

WavePlayerModule::WavePlayerModule(HostCallback host_callback, void* host_data)
    : OTModule_base(host_callback, host_data) {}

WavePlayerModule::~WavePlayerModule() { delete m_wave; }

void WavePlayerModule::Open() {
    SetProcessFunction<&WavePlayerModule::ProcessTrigger>();  // the first pin update picks the real one
    OTModule_base::Open();
    m_block_size = BlockSize();
    m_sample_rate = SampleRate();
    for (int32_t k = 0; k < kWindowSlots; ++k) {
        m_window_left[k] = 0.0f;
        m_window_right[k] = 0.0f;
    }
    // One octave per volt over -10 V .. +10 V; entry 384 (5 V) is normal speed.
    for (int32_t i = 0; i < kPitchTableSize; ++i)
        m_pitch_table[i] = static_cast<float>(pow(2.0, (i / 256.0 - 1.0) * 10.0 - 5.0));
}

void WavePlayerModule::OnPinUpdate(OTPin* pin) {
    const int32_t index = pin->Index();
    if (index == kWaveFile) {
        delete m_wave;  // closes the old file; the next process call opens the new one
        m_wave = nullptr;
        m_path[0] = '\0';
        ResolveFileName(kWaveFile, m_path, kPathCapacity);
        m_path[kPathCapacity - 1] = '\0';
        m_position = 0.0;
        m_window_start = 0;
        m_window_end = 0;
        m_held = 0;
    } else if (index == kDirection) {
        if ((m_direction != 0 && m_increment > 0.0f) || (m_direction == 0 && m_increment < 0.0f))
            m_increment = -m_increment;
    }

    int32_t highest = PS_ONE_CHANGE;
    for (int32_t i = kGate; i <= kRepeat; ++i) {
        const PinStatus status = GetPin(i)->Status();
        if (status > highest) highest = status;
    }
    m_max_input_status = highest;
    if (m_max_input_status < PS_STREAMING)
        SetProcessFunction<&WavePlayerModule::ProcessSleepCheck>();
    else
        SelectRoutine();

    const int32_t clock = SampleClock();
    GetPin(kOutputLeft)->TransmitStatus(clock, PS_STREAMING);
    GetPin(kOutputRight)->TransmitStatus(clock, PS_STREAMING);
    GetPin(kFilePosOut)->TransmitStatus(clock, PS_STREAMING);
}

void WavePlayerModule::SelectRoutine() {
    if (m_gate_mode != 0) {
        if (m_repeat != 0)
            SetProcessFunction<&WavePlayerModule::ProcessTriggerRepeat>();
        else
            SetProcessFunction<&WavePlayerModule::ProcessTrigger>();
    } else {
        if (m_repeat != 0)
            SetProcessFunction<&WavePlayerModule::ProcessGateRepeat>();
        else
            SetProcessFunction<&WavePlayerModule::ProcessGate>();
    }
}

void WavePlayerModule::RunSelectedRoutine(int32_t buffer_offset, int32_t sample_frames) {
    if (m_gate_mode != 0) {
        if (m_repeat != 0)
            ProcessTriggerRepeat(buffer_offset, sample_frames);
        else
            ProcessTrigger(buffer_offset, sample_frames);
    } else {
        if (m_repeat != 0)
            ProcessGateRepeat(buffer_offset, sample_frames);
        else
            ProcessGate(buffer_offset, sample_frames);
    }
}

void WavePlayerModule::ProcessSleepCheck(int32_t buffer_offset, int32_t sample_frames) {
    RunSelectedRoutine(buffer_offset, sample_frames);
    if (m_silent_count > BlockSize()) {
        m_silent_count = 0;
        const int32_t clock = SampleClock();
        GetPin(kOutputLeft)->TransmitStatus(clock, PS_ONE_CHANGE);
        GetPin(kOutputRight)->TransmitStatus(clock, PS_ONE_CHANGE);
        GetPin(kFilePosOut)->TransmitStatus(clock, PS_ONE_CHANGE);
        RequestSleep();
    }
}

// ---------------------------------------------------------------- file

void WavePlayerModule::openWave(bool trigger_routine) {
    if (m_wave != nullptr) return;
    if (trigger_routine) m_armed = 0;
    m_last_frame = 0.0f;
    m_position_scale = 0.0f;
    m_frame_count = 0;
    // Not a number: the first sample that plays works out the speed for this
    // file whatever the Pitch value, so that its sample rate is applied.
    m_last_pitch = std::numeric_limits<float>::quiet_NaN();

    m_file_frame = -1;
    m_wave = new (std::nothrow) WaveFile;
    if (m_wave == nullptr) return;                      // tried again on the next call
    if (m_wave->open(m_path) != WaveFile::kOk) return;  // kept, so a bad file is not retried every block

    // The window reads need the file's read-ahead buffer; make it now rather
    // than in the middle of playing.
    m_wave->reserveFrames(kWindowFrames);

    m_frame_count = m_wave->frameCount();
    if (m_frame_count > 1) {
        m_last_frame = static_cast<float>(m_frame_count - 1);
        m_position_scale = 1.0f / m_last_frame;
    }
    m_rate_ratio = 1.0f;
    if (m_sample_rate != 0.0f) m_rate_ratio = static_cast<float>(m_wave->sampleRate()) / m_sample_rate;
}

// ---------------------------------------------------------------- window

namespace {
// Linear interpolation between slot k of a window and the next.
inline float Interpolate(const float* window, int32_t k, float t) {
    return window[k] + (window[k + 1] - window[k]) * t;
}

}  // namespace

// Loads the window that holds a position and interpolates there. False when
// the position gives silence.
bool WavePlayerModule::loadWindow(double position, float increment, float& left, float& right) {
    left = 0.0f;
    right = 0.0f;
    // Outside the file, or not a number: silence, and no conversion of it.
    if (!(position >= 0.0 && position < m_frame_count) || m_wave == nullptr) return false;

    const int32_t f = static_cast<int32_t>(position);
    const float t = static_cast<float>(position - f);
    int32_t start;
    int32_t n;
    if (increment > 0.0f) {
        // Forward: slot 0 keeps the frame before f when the previous window ended there.
        m_window_left[0] = m_window_left[kWindowSlots - 1];
        m_window_right[0] = m_window_right[kWindowSlots - 1];
        start = f;
        if (start != m_file_frame) m_wave->seekFrame(start);  // a window that follows the last one needs no seek
        n = m_wave->readFrames(m_window_left + 1, m_window_right + 1, kWindowFrames);
    } else {
        // Backward: the window ends at f, slot 1023 keeps the frame after it.
        m_window_left[kWindowSlots - 1] = m_window_left[0];
        m_window_right[kWindowSlots - 1] = m_window_right[0];
        start = f - (kWindowFrames - 1) > 0 ? f - (kWindowFrames - 1) : 0;
        if (start != m_file_frame) m_wave->seekFrame(start);
        n = m_wave->readFrames(m_window_left, m_window_right, kWindowFrames);
        if (n > 0 && n < kWindowFrames) {
            // The file holds no frame after the last one delivered.
            m_window_left[n] = 0.0f;
            m_window_right[n] = 0.0f;
        }
    }

    // A full read leaves the file pointer just behind the window.
    m_file_frame = n == kWindowFrames ? start + n : -1;
    if (n == 0) {
        // The data ends here, before its declared size.
        m_frame_count = f;
        m_position_scale = m_frame_count > 1 ? 1.0f / static_cast<float>(m_frame_count - 1) : 0.0f;
        m_window_end = m_window_start;
        return false;
    }
    m_window_start = start;
    m_window_end = start + n;
    const int32_t k = f - start;
    if (k >= n) return false;  // backward, past the frames the file really holds
    left = Interpolate(m_window_left, k, t);
    right = Interpolate(m_window_right, k, t);
    return true;
}

// ---------------------------------------------------------------- routines

namespace {

// The frame a File Pos value points at: the value is held between the start
// (0) and the end (10 V) of the file, and one that is not a number counts as
// the start.
inline float FilePosFrame(float file_pos, float last_frame) {
    if (!(file_pos >= 0.0f)) file_pos = 0.0f;
    if (file_pos > 1.0f) file_pos = 1.0f;
    return file_pos * last_frame;
}

// File Pos out, 0 to 1 (0 to 10 V) across the file. A play moves the
// position one step past the frame it ends on (past the last frame going
// forward, before the first going back, up to the whole step at a high
// Pitch); the output shows the end of the file there, never a place outside it.
inline float FilePosOut(double position, double position_scale) {
    const float out = static_cast<float>(position * position_scale);
    return out < 0.0f ? 0.0f : (out > 1.0f ? 1.0f : out);
}

// Start Adj and End Adj as frames: both stay within the file, and one that is
// not a number goes to its own end of the file.
inline void RangeFrames(float start_adj, float end_adj, float last_frame, float& start_frame, float& end_frame) {
    start_frame = start_adj * last_frame;
    if (!(start_frame >= 0.0f)) start_frame = 0.0f;
    end_frame = end_adj * last_frame;
    if (!(end_frame <= last_frame)) end_frame = last_frame;
    if (end_frame < 0.0f) end_frame = 0.0f;
}

// A gate or rewind edge: the value leaves zero.
inline bool Rises(float now, float last) { return now != 0.0f && last == 0.0f; }

// Where Rewind and Repeat send play: the start of the range (its end going
// backward), or File Pos.
template <bool Reverse, bool RewindFull>
inline double ReturnPosition(float start_frame, float end_frame, float file_pos, float last_frame) {
    if constexpr (RewindFull)
        return Reverse ? end_frame : start_frame;
    else
        return FilePosFrame(file_pos, last_frame);
}

// Where the repeat wrap sends play. Kept out of line so that the wrap stays
// a branch that is almost never taken: folded into a select, it would lie on
// the chain from each position to the next.
template <bool Reverse, bool RewindFull>
[[gnu::noinline, gnu::cold]] double WrapPosition(float start_frame, float end_frame, float file_pos, float last_frame) {
    return ReturnPosition<Reverse, RewindFull>(start_frame, end_frame, file_pos, last_frame);
}

// Where a Pitch value falls in the octave table: the entry k below it and the
// fraction t towards the next. False outside the table (at or above +10 V,
// far below -10 V, or not a number), with k and t then 0. Without a branch:
// the value is chosen on its bits, so that the conversion stays out of any
// branch and a loop of these can work on several values side by side.
inline bool PitchTablePosition(float pitch, int32_t& k, float& t) {
    const float x = (pitch + 1.0f) * 256.0f;
    const bool in_table = static_cast<int>(x > -1.0f) & static_cast<int>(x < 512.0f);  // both made: no branch
    uint32_t x_bits;
    memcpy(&x_bits, &x, sizeof x_bits);
    x_bits &= 0u - static_cast<uint32_t>(in_table);  // x, or 0 outside the table
    float x_used;
    memcpy(&x_used, &x_bits, sizeof x_used);
    k = static_cast<int32_t>(x_used);
    t = x_used - static_cast<float>(k);
    return in_table;
}

// The signed position step between two neighbouring table entries.
template <bool Reverse>
inline float StepBetween(float below, float above, float t, float rate_ratio) {
    float v = below + (above - below) * t;
    if constexpr (Reverse) v = -v;
    return v * rate_ratio;
}

// Signed position step for a Pitch value, from the octave table and the rate
// ratio; `current` where Pitch is outside the table. Without a branch, so
// that a Pitch that streams costs no mispredicted jumps.
template <bool Reverse>
inline float PitchStep(const float* table, float rate_ratio, float pitch, float current) {
    int32_t k;
    float t;
    const bool in_table = PitchTablePosition(pitch, k, t);
    const float step = StepBetween<Reverse>(table[k], table[k + 1], t, rate_ratio);
    return in_table ? step : current;
}

// PitchStep for a run of Pitch values at once (at most kPitchRunMax), in passes
// that the compiler works on side by side: the table position of each, the
// two table entries, then the step. `usable` says whether the value lies in
// the table; where it does not, the step is to be kept.
constexpr int32_t kPitchRunMax = 64;
template <bool Reverse>
void PitchSteps(const float* table, float rate_ratio, const float* pitch, int32_t count, float* steps,
                int32_t* usable) {
    int32_t slot[kPitchRunMax];
    float fraction[kPitchRunMax];
    for (int32_t j = 0; j < count; ++j) usable[j] = PitchTablePosition(pitch[j], slot[j], fraction[j]) ? 1 : 0;
    float below[kPitchRunMax];
    float above[kPitchRunMax];
    for (int32_t j = 0; j < count; ++j) {
        below[j] = table[slot[j]];
        above[j] = table[slot[j] + 1];
    }
    for (int32_t j = 0; j < count; ++j) steps[j] = StepBetween<Reverse>(below[j], above[j], fraction[j], rate_ratio);
}

// Whether play has reached the end of the range (its start going backward),
// and whether it has gone past it.
template <bool Reverse>
inline bool AtRangeEnd(double position, float start_frame, float end_frame) {
    return Reverse ? position <= start_frame : position >= end_frame;
}
template <bool Reverse>
inline bool PastRangeEnd(double position, float start_frame, float end_frame) {
    return Reverse ? position < start_frame : position > end_frame;
}

}  // namespace

// What tells the four routines apart.
struct WavePlayerModule::TriggerRoutine {
    static constexpr bool kTrigger = true;            // gate edges arm, play while armed
    static constexpr bool kRepeat = false;            // wrap at the end (start) of the range
    static constexpr bool kClearArmed = true;         // a silent sample ends the play
    static constexpr bool kFilePosLastFrame = false;  // File Pos scales with m_last_frame, not the frame count
};
struct WavePlayerModule::TriggerRepeatRoutine {
    static constexpr bool kTrigger = true;
    static constexpr bool kRepeat = true;
    static constexpr bool kClearArmed = false;
    static constexpr bool kFilePosLastFrame = true;
};
struct WavePlayerModule::GateRoutine {
    static constexpr bool kTrigger = false;
    static constexpr bool kRepeat = false;
    static constexpr bool kClearArmed = false;
    static constexpr bool kFilePosLastFrame = false;
};
struct WavePlayerModule::GateRepeatRoutine {
    static constexpr bool kTrigger = false;
    static constexpr bool kRepeat = true;
    static constexpr bool kClearArmed = false;
    static constexpr bool kFilePosLastFrame = false;
};

void WavePlayerModule::ProcessTrigger(int32_t buffer_offset, int32_t sample_frames) {
    Play<TriggerRoutine>(buffer_offset, sample_frames);
}
void WavePlayerModule::ProcessTriggerRepeat(int32_t buffer_offset, int32_t sample_frames) {
    Play<TriggerRepeatRoutine>(buffer_offset, sample_frames);
}
void WavePlayerModule::ProcessGate(int32_t buffer_offset, int32_t sample_frames) {
    Play<GateRoutine>(buffer_offset, sample_frames);
}
void WavePlayerModule::ProcessGateRepeat(int32_t buffer_offset, int32_t sample_frames) {
    Play<GateRepeatRoutine>(buffer_offset, sample_frames);
}

// Direction and Rewind Mode change only between calls, so each combination
// gets its own loop.
template <typename Routine>
void WavePlayerModule::Play(int32_t buffer_offset, int32_t sample_frames) {
    openWave(Routine::kTrigger);
    const bool reverse = m_direction != 0;
    const bool rewind_full = m_rewind_mode == 0;
    if (reverse) {
        if (rewind_full)
            PlayDirection<Routine, true, true>(buffer_offset, sample_frames);
        else
            PlayDirection<Routine, true, false>(buffer_offset, sample_frames);
    } else {
        if (rewind_full)
            PlayDirection<Routine, false, true>(buffer_offset, sample_frames);
        else
            PlayDirection<Routine, false, false>(buffer_offset, sample_frames);
    }
}

namespace {

inline uint32_t Bits(const float* value) {
    uint32_t bits;
    memcpy(&bits, value, sizeof bits);
    return bits;
}

// Whether every value of each of five controls over the call has the bits
// of its first, so that one read of it serves the whole call. The controls
// are scanned side by side, in one pass.
inline bool AreSteady(int32_t sample_frames, const float* a, const float* b, const float* c, const float* d,
                      const float* e) {
    const uint32_t a0 = Bits(a), b0 = Bits(b), c0 = Bits(c), d0 = Bits(d), e0 = Bits(e);
    uint32_t differ = 0;
    for (int32_t i = 1; i < sample_frames; ++i)
        differ |=
            (Bits(a + i) ^ a0) | (Bits(b + i) ^ b0) | (Bits(c + i) ^ c0) | (Bits(d + i) ^ d0) | (Bits(e + i) ^ e0);
    return differ == 0;
}

// Whether a control that is likely to stream keeps its first value: the
// scan stops at the first stretch in which it changes.
inline bool IsSteady(const float* values, int32_t sample_frames) {
    const int32_t kStretch = 16;
    const uint32_t first = Bits(values);
    for (int32_t from = 1; from < sample_frames; from += kStretch) {
        const int32_t to = sample_frames - from < kStretch ? sample_frames : from + kStretch;
        uint32_t differ = 0;
        for (int32_t i = from; i < to; ++i) differ |= Bits(values + i) ^ first;
        if (differ != 0) return false;
    }
    return true;
}

// A control input as the sample loop reads it: one value for the whole call
// when it is steady, otherwise the value of each sample.
template <bool Steady>
class Control {
public:
    explicit Control(const float* values) : m_values(values), m_value(Steady ? values[0] : 0.0f) {}
    float operator[](int32_t i) const {
        if constexpr (Steady)
            return m_value;
        else
            return m_values[i];
    }

private:
    const float* m_values;
    float m_value;
};

}  // namespace

// Controls held for the whole call (the common case) get a loop that reads
// and converts them once. A Pitch that streams while the others are held (a
// voice under pitch modulation) gets a loop that reads only the Pitch on
// every sample; anything else takes the loop that reads every control.
template <typename Routine, bool Reverse, bool RewindFull>
void WavePlayerModule::PlayDirection(int32_t buffer_offset, int32_t sample_frames) {
    if (sample_frames <= 0) return;
    const bool others_steady =
        AreSteady(sample_frames, m_in_gate + buffer_offset, m_in_rewind + buffer_offset, m_in_file_pos + buffer_offset,
                  m_in_start_adj + buffer_offset, m_in_end_adj + buffer_offset);
    if (!others_steady)
        PlayLoop<Routine, Reverse, RewindFull, Streams::kAll>(buffer_offset, sample_frames);
    else if (IsSteady(m_in_pitch + buffer_offset, sample_frames))
        PlayLoop<Routine, Reverse, RewindFull, Streams::kNone>(buffer_offset, sample_frames);
    else
        PlayLoop<Routine, Reverse, RewindFull, Streams::kPitch>(buffer_offset, sample_frames);
}

template <typename Routine, bool Reverse, bool RewindFull, WavePlayerModule::Streams Streaming>
void WavePlayerModule::PlayLoop(int32_t buffer_offset, int32_t sample_frames) {
    constexpr bool kOthersSteady = Streaming != Streams::kAll;
    constexpr bool kPitchSteady = Streaming == Streams::kNone;
    // The Off/On gate without repeat holds still at the frame it passed,
    // rather than sounding it on every second sample.
    constexpr bool kHold = !Routine::kTrigger && !Routine::kRepeat && RewindFull;

    const Control<kOthersSteady> gate(m_in_gate + buffer_offset);
    const Control<kOthersSteady> rewind(m_in_rewind + buffer_offset);
    const Control<kOthersSteady> file_pos(m_in_file_pos + buffer_offset);
    const Control<kOthersSteady> start_adj(m_in_start_adj + buffer_offset);
    const Control<kOthersSteady> end_adj(m_in_end_adj + buffer_offset);
    const Control<kPitchSteady> pitch(m_in_pitch + buffer_offset);
    float* out_left = m_out_left + buffer_offset;
    float* out_right = m_out_right + buffer_offset;
    float* out_file_pos = m_out_file_pos + buffer_offset;

    // Window bounds and the position scale change only when a window loads.
    const float last_frame = m_last_frame;
    const int32_t block_size = m_block_size;
    const float* const window_left = m_window_left;
    const float* const window_right = m_window_right;
    const float* const pitch_table = m_pitch_table;
    const float rate_ratio = m_rate_ratio;
    double window_start = m_window_start;
    double window_end = m_window_end;
    double position_scale = m_position_scale;
    double position = m_position;
    float increment = m_increment;
    float start_frame = m_start_frame;
    float end_frame = m_end_frame;
    float last_gate = m_last_gate;
    float last_rewind = m_last_rewind;
    float last_file_pos = m_last_file_pos;
    float last_pitch = m_last_pitch;
    bool armed = m_armed != 0;
    bool held = m_held != 0;
    int32_t silent = m_silent_count;
    bool silent_too_long = false;

    // The range, a Rewind edge and a Gate edge come first in a sample. With
    // those controls steady they are the same in every sample, and an edge
    // can only come in the first, so they are taken once before the loop.
    const auto take_controls = [&](int32_t i) {
        RangeFrames(start_adj[i], end_adj[i], last_frame, start_frame, end_frame);

        const float rewind_now = rewind[i];
        if (Rises(rewind_now, last_rewind))
            position = ReturnPosition<Reverse, RewindFull>(start_frame, end_frame, file_pos[i], last_frame);
        last_rewind = rewind_now;

        if constexpr (Routine::kTrigger) {
            const float gate_now = gate[i];
            if (Rises(gate_now, last_gate)) armed = true;
            last_gate = gate_now;
        }
    };
    if constexpr (kOthersSteady) take_controls(0);

    // Whether File Pos and the gate let the player play (the range test comes
    // on top). With those controls steady it changes only on a silent
    // sample, so it is kept and worked out again there.
    const auto opens = [&](int32_t i) {
        return file_pos[i] == last_file_pos && (Routine::kTrigger ? armed : gate[i] > 0.0f);
    };
    bool open = kOthersSteady && opens(0);

    // With the other controls steady and play open, a sample whose position
    // lies inside both the range and the loaded window sounds, and needs
    // only its step, its interpolation and the next position: nearly every
    // sample, run here in a loop of their own. Answers the first sample that
    // is not such a one, for the loop below.
    const auto play_stretch = [&](int32_t i) {
        const double low = std::max(static_cast<double>(start_frame), window_start);
        const double range_end = end_frame;
        const double window_stop = window_end;
        const int32_t first = i;
        // In chunks: the positions one after another first (the only chain
        // from sample to sample), then each sample's interpolation and File
        // Pos from its position, independent of one another.
        constexpr int32_t kChunk = kPitchRunMax;
        double at[kChunk + 1];  // the position of each sample of a chunk, then the one after the last
        for (;;) {
            const int32_t chunk_first = i;
            const int32_t chunk_end = std::min(sample_frames, i + kChunk);
            // A streaming Pitch's steps for the whole chunk, ahead of the chain.
            float steps[kChunk];
            int32_t usable[kChunk];
            if constexpr (!kPitchSteady)
                PitchSteps<Reverse>(pitch_table, rate_ratio, m_in_pitch + buffer_offset + chunk_first,
                                    chunk_end - chunk_first, steps, usable);
            int32_t n = 0;
            at[0] = position;
            for (; i < chunk_end && position >= low && position <= range_end && position < window_stop; ++i) {
                const float pitch_now = pitch[i];
                if constexpr (kPitchSteady) {
                    if (pitch_now != last_pitch)
                        increment = PitchStep<Reverse>(pitch_table, rate_ratio, pitch_now, increment);
                } else {
                    const bool takes = static_cast<int>(pitch_now != last_pitch) & usable[i - chunk_first];
                    increment = takes ? steps[i - chunk_first] : increment;
                }
                last_pitch = pitch_now;
                position += increment;
                if constexpr (Routine::kRepeat) {
                    if (AtRangeEnd<Reverse>(position, start_frame, end_frame)) [[unlikely]]
                        position = WrapPosition<Reverse, RewindFull>(start_frame, end_frame, file_pos[i], last_frame);
                }
                at[++n] = position;
            }
            int32_t slot[kChunk];
            float fraction[kChunk];
            float* const file_pos_out = out_file_pos + chunk_first;
            for (int32_t j = 0; j < n; ++j) {
                const double offset = at[j] - window_start;
                const int32_t k = static_cast<int32_t>(offset);
                slot[j] = k;
                fraction[j] = static_cast<float>(offset - k);
                file_pos_out[j] = FilePosOut(at[j + 1], position_scale);
            }
            float* const left_out = out_left + chunk_first;
            float* const right_out = out_right + chunk_first;
            for (int32_t j = 0; j < n; ++j) {
                left_out[j] = Interpolate(window_left, slot[j], fraction[j]);
                right_out[j] = Interpolate(window_right, slot[j], fraction[j]);
            }
            if (i < chunk_end || i == sample_frames) break;
        }
        if (i != first) silent = 0;
        return i;
    };

    for (int32_t i = 0; i < sample_frames; ++i) {
        if constexpr (kOthersSteady && !kHold) {
            if (open) {
                i = play_stretch(i);
                if (i == sample_frames) break;
            }
        }
        if constexpr (!kOthersSteady) take_controls(i);

        const float gate_now = gate[i];

        const float file_pos_now = file_pos[i];
        bool plays = start_frame <= position && position <= end_frame && (kOthersSteady ? open : opens(i));
        if constexpr (kHold) {
            if (!(gate_now > 0.0f))
                held = false;
            else if (held && AtRangeEnd<Reverse>(position, start_frame, end_frame))
                plays = false;
            else
                held = false;
        }

        if (plays) {
            const float pitch_now = pitch[i];
            // A new Pitch value sets the step; a held one keeps it. Held over
            // the call this is a branch taken once; streaming, a choice.
            if constexpr (kPitchSteady) {
                if (pitch_now != last_pitch)
                    increment = PitchStep<Reverse>(pitch_table, rate_ratio, pitch_now, increment);
            } else {
                const float step = PitchStep<Reverse>(pitch_table, rate_ratio, pitch_now, increment);
                increment = pitch_now != last_pitch ? step : increment;
            }
            last_pitch = pitch_now;
            float left;
            float right;
            bool sounds;
            if (position >= window_start && position < window_end) {
                const double offset = position - window_start;
                const int32_t k = static_cast<int32_t>(offset);
                const float t = static_cast<float>(offset - k);
                left = Interpolate(window_left, k, t);
                right = Interpolate(window_right, k, t);
                sounds = true;
            } else {
                sounds = loadWindow(position, increment, left, right);
                window_start = m_window_start;
                window_end = m_window_end;
                position_scale = m_position_scale;
            }
            if (sounds)
                silent = 0;
            else
                ++silent;
            out_left[i] = left;
            out_right[i] = right;
            position += increment;
            if constexpr (Routine::kRepeat) {
                if (AtRangeEnd<Reverse>(position, start_frame, end_frame)) [[unlikely]]
                    position = WrapPosition<Reverse, RewindFull>(start_frame, end_frame, file_pos_now, last_frame);
            }
            if constexpr (kHold) {
                if (PastRangeEnd<Reverse>(position, start_frame, end_frame)) held = true;
            }
        } else {
            if (file_pos_now != last_file_pos) {
                const float scale = Routine::kFilePosLastFrame ? last_frame : static_cast<float>(m_frame_count - 1);
                position = FilePosFrame(file_pos_now, scale);
                last_file_pos = file_pos_now;
            }
            if constexpr (RewindFull) {
                if (position < start_frame) position = start_frame;
                if (position > end_frame) position = end_frame;
            }
            if constexpr (Routine::kClearArmed) armed = false;
            if constexpr (kOthersSteady) open = opens(0);
            out_left[i] = 0.0f;
            out_right[i] = 0.0f;
            ++silent;
            if (silent > block_size) silent_too_long = true;
        }
        out_file_pos[i] = FilePosOut(position, position_scale);
    }

    m_position = position;
    m_increment = increment;
    m_start_frame = start_frame;
    m_end_frame = end_frame;
    m_last_rewind = last_rewind;
    m_last_file_pos = last_file_pos;
    m_last_pitch = last_pitch;
    if constexpr (Routine::kTrigger) {
        m_last_gate = last_gate;
        m_armed = armed ? 1 : 0;
    }
    if constexpr (kHold) m_held = held ? 1 : 0;
    m_silent_count = silent;
    if (silent_too_long) SetProcessFunction<&WavePlayerModule::ProcessSleepCheck>();
}
