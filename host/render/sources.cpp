#include "render/sources.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace othost::render {

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr int32_t kSineRun = 256;  // samples of a sine source between two libm starts
// Phasors side by side in a run, in pairs: a pair is one vector of two
// doubles, which the compiler turns into one SSE2 operation (elsewhere into
// two of doubles; the same IEEE operations either way).
typedef double Pair __attribute__((vector_size(2 * sizeof(double))));
constexpr int32_t kSinePairs = 4;
constexpr int32_t kSineLanes = 2 * kSinePairs;
static_assert(kSineRun % kSineLanes == 0, "a run is whole steps of every lane");

float Volts(double volts) { return static_cast<float>(volts / 10.0); }

// Position inside the cycle at `clock`, from 0 up to (not including) 1.
double CyclePosition(const SourceEntry& s, double rate, int64_t clock) {
    const double cycles = s.hz * static_cast<double>(clock) / rate + s.phase;
    return cycles - std::floor(cycles);
}

// How many of the clocks `clock` to `clock + frames - 1` lie before `bound`.
int32_t ClocksBefore(double bound, int32_t clock, int32_t frames) {
    return static_cast<int32_t>(std::clamp(std::ceil(bound) - clock, 0.0, static_cast<double>(frames)));
}

// Samples from..to-1 of `out`: each is the float of centre(n) where both ends
// of centre(n) ± width round to one float, and exact(n) elsewhere. The ends
// are taken in a loop without a branch; exact runs only for the few samples
// that loop leaves undecided.
template <typename Centre, typename Exact>
void DecideOrExact(float* out, int32_t from, int32_t to, double width, Centre centre, Exact exact) {
    const auto low = [&](int32_t n) { return static_cast<float>(centre(n) - width); };
    const auto high = [&](int32_t n) { return static_cast<float>(centre(n) + width); };
    int32_t undecided = 0;
    for (int32_t n = from; n < to; ++n) {
        const float l = low(n), h = high(n);
        out[n] = l;
        undecided += l == h ? 0 : 1;
    }
    for (int32_t n = from; n < to && undecided > 0; ++n) {
        if (low(n) == high(n)) continue;
        out[n] = exact(n);
        --undecided;
    }
}

// A generator that gives silence.
SourceFunction Silence() {
    return [](float* out, int32_t frames, int32_t) {
        for (int32_t n = 0; n < frames; ++n) out[n] = 0.0f;
    };
}

// The generators of SourceKinds(), one per kind.
SourceFunction MakeConstant(const SourceEntry& s, const SourceContext&) {
    const float value = Volts(s.volts);
    return [value](float* out, int32_t frames, int32_t) {
        for (int32_t n = 0; n < frames; ++n) out[n] = value;
    };
}

SourceFunction MakeSine(const SourceEntry& s, const SourceContext& context) {
    const double rate = context.sample_rate;
    // The samples are those of the libm sine at every clock. Rotating
    // phasors, started from libm values every kSineRun samples, stand in
    // for the sine wherever they provably give the same float: a phasor
    // lies within `bound` of the libm value, and the float that the sample
    // is rounded to is the same at both ends of that interval (every step
    // from the sine to the sample is monotonic). Elsewhere libm decides.
    const double step = 2.0 * kPi * s.hz / rate;
    const double cos_step = std::cos(step), sin_step = std::sin(step);
    const double cos_lanes = std::cos(kSineLanes * step), sin_lanes = std::sin(kSineLanes * step);
    return [s, rate, step, cos_step, sin_step, cos_lanes, sin_lanes](float* out, int32_t frames, int32_t clock) {
        auto exact = [&](int64_t at) {
            return Volts(s.offset + s.volts * std::sin(2.0 * kPi * CyclePosition(s, rate, at)));
        };
        double sines[kSineRun];  // the phasors' sine at each sample of a run
        for (int32_t first = 0; first < frames; first += kSineRun) {
            const int32_t count = std::min(kSineRun, frames - first);
            const int64_t at = int64_t{clock} + first;
            const double x = 2.0 * kPi * CyclePosition(s, rate, at);
            double c = std::cos(x), sn = std::sin(x);
            out[first] = Volts(s.offset + s.volts * sn);
            // kSineLanes phasors side by side, lane j at the samples j,
            // j + kSineLanes, ...: each turns kSineLanes steps at a time,
            // so that no lane waits for another.
            double start_cos[kSineLanes], start_sin[kSineLanes];
            for (int32_t j = 0; j < kSineLanes; ++j) {
                start_cos[j] = c;
                start_sin[j] = sn;
                const double rotated = c * cos_step - sn * sin_step;
                sn = sn * cos_step + c * sin_step;
                c = rotated;
            }
            Pair lane_cos[kSinePairs], lane_sin[kSinePairs];
            for (int32_t k = 0; k < kSinePairs; ++k) {
                lane_cos[k] = Pair{start_cos[2 * k], start_cos[2 * k + 1]};
                lane_sin[k] = Pair{start_sin[2 * k], start_sin[2 * k + 1]};
            }
            const Pair cos_by = {cos_lanes, cos_lanes}, sin_by = {sin_lanes, sin_lanes};
            for (int32_t n = 0; n < count; n += kSineLanes) {
                for (int32_t k = 0; k < kSinePairs; ++k) {
                    std::memcpy(sines + n + 2 * k, &lane_sin[k], sizeof(Pair));
                    const Pair rotated = lane_cos[k] * cos_by - lane_sin[k] * sin_by;
                    lane_sin[k] = lane_sin[k] * cos_by + lane_cos[k] * sin_by;
                    lane_cos[k] = rotated;
                }
            }
            // Rounding of the cycle count (both ends), of the phasors'
            // steps and of libm, with a wide margin.
            const double cycles = std::fabs(s.hz * static_cast<double>(at + count) / rate) + std::fabs(s.phase);
            const double bound = 2e-12 + 2e-14 * cycles + 1e-12 * std::fabs(step);
            // The sample rounds fl(fl(offset + fl(volts · x)) / 10) to a float, x being the
            // libm sine, within `bound` of the phasor's; every step is monotonic in x. That
            // value lies within `width` of (offset + volts · phasor) · 0.1 as worked out
            // here, and so do the ends of the interval once rounded: volts · bound / 10 for
            // the sine, and for the roundings (each below 2^-53 of at most |offset| + |volts|,
            // eight or so of them in all) a margin of 2^-48 of that, four times what they need.
            const double width =
                (std::fabs(s.volts) * bound + 0x1p-48 * (std::fabs(s.offset) + std::fabs(s.volts))) / 10.0;
            DecideOrExact(
                out + first, 1, count, width, [&](int32_t n) { return (s.offset + s.volts * sines[n]) * 0.1; },
                [&](int32_t n) { return exact(at + n); });
        }
    };
}

SourceFunction MakeSaw(const SourceEntry& s, const SourceContext& context) {
    return [s, rate = context.sample_rate](float* out, int32_t frames, int32_t clock) {
        for (int32_t n = 0; n < frames; ++n)
            out[n] = Volts(s.offset + s.volts * (2.0 * CyclePosition(s, rate, int64_t{clock} + n) - 1.0));
    };
}

SourceFunction MakeSquare(const SourceEntry& s, const SourceContext& context) {
    return [s, rate = context.sample_rate](float* out, int32_t frames, int32_t clock) {
        for (int32_t n = 0; n < frames; ++n)
            out[n] = Volts(s.offset + (CyclePosition(s, rate, int64_t{clock} + n) < s.duty ? s.volts : -s.volts));
    };
}

SourceFunction MakeNoise(const SourceEntry& s, const SourceContext&) {
    // xorshift32: the same sequence on every platform for a given seed.
    auto state = std::make_shared<uint32_t>(s.seed == 0 ? 0x9E3779B9u : s.seed);
    return [s, state](float* out, int32_t frames, int32_t) {
        uint32_t x = *state;
        for (int32_t n = 0; n < frames; ++n) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            const double unit = static_cast<double>(x >> 8) / 16777216.0;  // 0 .. 1
            out[n] = Volts(s.offset + s.volts * (2.0 * unit - 1.0));
        }
        *state = x;
    };
}

SourceFunction MakeRamp(const SourceEntry& s, const SourceContext& context) {
    const double rate = context.sample_rate;
    const double start = s.start * rate;
    const double end = (s.end < 0.0 ? context.duration : s.end) * rate;
    const double rise = s.to - s.from, span = end - start;
    const float from = Volts(s.from), to = Volts(s.to);
    // The line's samples are float(fl(fl(from + fl(fl(rise · fl(t − start)) / span)) / 10)).
    // Worked out with a reciprocal and a product in place of the two divisions, the
    // value before the last rounding is within `width` of that one, the ends of the
    // interval rounded too: some twelve roundings, each below 2^-53 of at most
    // |from| + |rise| (t − start lies between 0 and span), against a margin of 2^-48
    // of it. Where both ends give one float, that is the sample; elsewhere the
    // divisions decide.
    const double inverse_span = 1.0 / span;
    const double width = 0x1p-48 * (std::fabs(s.from) + std::fabs(rise)) / 10.0;
    return [s, start, end, rise, span, from, to, inverse_span, width](float* out, int32_t frames, int32_t clock) {
        // `from` before `start`, `to` from `end` on, the line between:
        // three loops over the stretches, so that the line's loop has no
        // branch. The clock is whole, so a stretch ends at the first whole
        // clock at or after its bound.
        const int32_t rising = ClocksBefore(start, clock, frames);
        const int32_t done = std::max(rising, ClocksBefore(end, clock, frames));
        std::fill(out, out + rising, from);
        // clock + n is a clock: it fits.
        DecideOrExact(
            out, rising, done, width,
            [&](int32_t n) { return (s.from + rise * (static_cast<double>(clock + n) - start) * inverse_span) * 0.1; },
            [&](int32_t n) { return Volts(s.from + rise * (static_cast<double>(clock + n) - start) / span); });
        std::fill(out + done, out + frames, to);
    };
}

SourceFunction MakeWav(const SourceEntry& s, const SourceContext& context) {
    const std::shared_ptr<const WavData>& wav = context.wav;
    if (!wav || s.channel < 1 || static_cast<size_t>(s.channel) > wav->channels.size()) return Silence();
    const size_t channel = static_cast<size_t>(s.channel - 1);
    return [s, wav, channel](float* out, int32_t frames, int32_t clock) {
        const std::vector<float>& data = wav->channels[channel];
        const int64_t length = static_cast<int64_t>(data.size());
        for (int32_t n = 0; n < frames; ++n) {
            int64_t at = int64_t{clock} + n;
            if (s.loop && length > 0) at %= length;
            out[n] = at < length ? static_cast<float>(s.gain * data[static_cast<size_t>(at)]) : 0.0f;
        }
    };
}

SourceFunction MakeInput(const SourceEntry& s, const SourceContext& context) {
    if (!context.input) return Silence();
    const int32_t channel = s.channel;
    const float gain = static_cast<float>(s.gain);
    return [input = context.input, channel, gain](float* out, int32_t frames, int32_t clock) {
        input(channel, out, frames, clock);
        if (gain != 1.0f)
            for (int32_t n = 0; n < frames; ++n) out[n] *= gain;
    };
}

// The keys, several of them shared by more than one kind. Their defaults are
// those of SourceEntry.
constexpr SourceKey kVolts{.name = "volts", .field = &SourceEntry::volts};
constexpr SourceKey kOffset{.name = "offset", .field = &SourceEntry::offset};
constexpr SourceKey kHz{.name = "hz", .field = &SourceEntry::hz};
constexpr SourceKey kPhase{.name = "phase", .field = &SourceEntry::phase};
constexpr SourceKey kDuty{.name = "duty", .field = &SourceEntry::duty};
constexpr SourceKey kSeed{.name = "seed", .field = &SourceEntry::seed, .low = 0, .high = 4294967295LL};
constexpr SourceKey kFrom{.name = "from", .field = &SourceEntry::from};
constexpr SourceKey kTo{.name = "to", .field = &SourceEntry::to};
constexpr SourceKey kStart{.name = "start", .field = &SourceEntry::start, .time = true};
constexpr SourceKey kEnd{.name = "end", .field = &SourceEntry::end, .time = true};
constexpr SourceKey kFile{.name = "file", .field = &SourceEntry::file, .needed = "the WAV file to play"};
constexpr SourceKey kChannel{.name = "channel", .field = &SourceEntry::channel, .low = 1, .high = 1024};
constexpr SourceKey kGain{.name = "gain", .field = &SourceEntry::gain};
constexpr SourceKey kLoop{.name = "loop", .field = &SourceEntry::loop};

}  // namespace

const std::vector<SourceKindInfo>& SourceKinds() {
    static const std::vector<SourceKindInfo> kinds = {
        {SourceKind::kConstant, "constant", {kVolts}, false, MakeConstant},
        {SourceKind::kSine, "sine", {kHz, kVolts, kOffset, kPhase}, true, MakeSine},
        {SourceKind::kSaw, "saw", {kHz, kVolts, kOffset, kPhase}, true, MakeSaw},
        {SourceKind::kSquare, "square", {kHz, kVolts, kOffset, kPhase, kDuty}, true, MakeSquare},
        {SourceKind::kNoise, "noise", {kVolts, kOffset, kSeed}, true, MakeNoise},
        {SourceKind::kRamp, "ramp", {kFrom, kTo, kStart, kEnd}, true, MakeRamp},
        {SourceKind::kWav, "wav", {kFile, kChannel, kGain, kLoop}, true, MakeWav},
        {SourceKind::kInput, "input", {kChannel, kGain}, true, MakeInput},
    };
    return kinds;
}

const SourceKindInfo& SourceKindOf(SourceKind kind) {
    for (const SourceKindInfo& k : SourceKinds())
        if (k.kind == kind) return k;
    return SourceKinds().front();  // every kind has its entry
}

const SourceKindInfo* FindSourceKind(const std::string& name) {
    for (const SourceKindInfo& k : SourceKinds())
        if (name == k.name) return &k;
    return nullptr;
}

SourceFunction MakeSource(const SourceEntry& entry, double sample_rate, double duration,
                          std::shared_ptr<const WavData> wav, InputFunction input) {
    return SourceKindOf(entry.kind).make(entry, {sample_rate, duration, std::move(wav), std::move(input)});
}

PinStatus SourceStatus(const SourceEntry& entry) {
    return SourceKindOf(entry.kind).streams ? PS_STREAMING : PS_ONE_CHANGE;
}

}  // namespace othost::render
