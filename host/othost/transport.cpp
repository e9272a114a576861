/*
 * Keeps a list of tempo, signature and play changes sorted by clock, and works out a time record
 * by replaying that list from sample 0 up to the sample asked for. No position is kept between
 * queries, so they may come in any order. A provider, when set, takes the place of the replay.
 */
#include "othost/transport.h"

#include <algorithm>

namespace othost {

TransportModel::TransportModel() = default;

void TransportModel::Add(const Change& change) {
    // Keep the order of changes at the same clock as they were added.
    auto at = std::upper_bound(m_changes.begin(), m_changes.end(), change.clock,
                               [](int32_t clock, const Change& c) { return clock < c.clock; });
    m_changes.insert(at, change);
}

void TransportModel::SetTempo(int32_t clock, double bpm) { Add({clock, 0, bpm, 0, 0, false}); }

void TransportModel::SetTimeSignature(int32_t clock, int32_t numerator, int32_t denominator) {
    Add({clock, 1, 0.0, numerator, denominator, false});
}

void TransportModel::SetPlaying(int32_t clock, bool playing) { Add({clock, 2, 0.0, 0, 0, playing}); }

VstTimeInfo TransportModel::At(int32_t clock, double sample_rate) const {
    double tempo = 120.0;
    int32_t numerator = 4, denominator = 4;
    bool playing = false;
    double sample_pos = 0.0, ppq = 0.0;
    int64_t last = 0;
    // Accounts for the stretch since `last` under the state in force there, so it runs before a
    // change is applied. At 120 bpm and 48000 Hz, 24000 played samples add 0.5 s, or 1 to ppq.
    auto advance = [&](int64_t to) {
        if (to <= last) return;
        if (playing) {
            const double samples = static_cast<double>(to - last);
            sample_pos += samples;
            if (sample_rate > 0.0) ppq += samples / sample_rate * tempo / 60.0;
        }
        last = to;
    };
    for (const Change& c : m_changes) {
        // A change at exactly `clock` still counts.
        if (c.clock > clock) break;
        advance(c.clock);
        switch (c.kind) {
            case 0: tempo = c.tempo; break;
            case 1:
                numerator = c.numerator;
                denominator = c.denominator;
                break;
            default: playing = c.playing; break;
        }
    }
    advance(clock);
    VstTimeInfo info{};
    info.samplePos = sample_pos;
    info.ppqPos = ppq;
    info.tempo = tempo;
    info.timeSigNumerator = numerator;
    info.timeSigDenominator = denominator;
    info.flags = kVstPpqPosValid | kVstTempoValid | kVstTimeSigValid | (playing ? kVstTransportPlaying : 0);
    return info;
}

std::optional<VstTimeInfo> TransportModel::Query(int32_t clock, double sample_rate) const {
    // The provider is asked first, so it answers even when the model is disabled.
    if (m_provider) return m_provider(clock);
    if (!m_enabled) return std::nullopt;
    return At(clock, sample_rate);
}

}  // namespace othost
