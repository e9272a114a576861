/*
 * Computes the transport at a sample by replaying timed changes over a start state. Setters insert
 * into a list sorted by clock; At walks a copy of the start through it, while the Now setters fold
 * the passed changes into the start itself. Both use Advance, then Apply, so they reach the same
 * positions.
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

void TransportModel::State::Advance(int64_t to, double sample_rate) {
    // A change dated before the state's clock still applies, but never moves the positions back.
    if (to <= clock) return;
    if (playing) {
        const double samples = static_cast<double>(to - clock);
        sample_pos += samples;
        // At 48000 Hz and 120 bpm, 24000 samples are 0.5 s, which adds 0.5 * 120 / 60 = 1 quarter
        // note.
        if (sample_rate > 0.0) ppq += samples / sample_rate * tempo / 60.0;
    }
    // Moves while stopped too, so that stopped time is not counted once playing starts.
    clock = to;
}

void TransportModel::State::Apply(const Change& c) {
    switch (c.kind) {
        case 0: tempo = c.tempo; break;
        case 1:
            numerator = c.numerator;
            denominator = c.denominator;
            break;
        default: playing = c.playing; break;
    }
}

void TransportModel::FoldTo(int32_t clock, double sample_rate) {
    size_t folded = 0;
    for (; folded < m_changes.size() && m_changes[folded].clock <= clock; ++folded) {
        // Advancing first makes the span before the change count at the old tempo and play state.
        m_start.Advance(m_changes[folded].clock, sample_rate);
        m_start.Apply(m_changes[folded]);
    }
    m_changes.erase(m_changes.begin(), m_changes.begin() + static_cast<std::ptrdiff_t>(folded));
    m_start.Advance(clock, sample_rate);
}

void TransportModel::SetTempoNow(int32_t clock, double bpm, double sample_rate) {
    // Folds changes at exactly this clock too, so the new tempo overrides one already listed
    // there.
    FoldTo(clock, sample_rate);
    m_start.Apply({clock, 0, bpm, 0, 0, false});
}

void TransportModel::SetPlayingNow(int32_t clock, bool playing, double sample_rate) {
    FoldTo(clock, sample_rate);
    m_start.Apply({clock, 2, 0.0, 0, 0, playing});
}

VstTimeInfo TransportModel::At(int32_t clock, double sample_rate) const {
    State s = m_start;
    for (const Change& c : m_changes) {
        if (c.clock > clock) break;
        s.Advance(c.clock, sample_rate);
        s.Apply(c);
    }
    s.Advance(clock, sample_rate);
    VstTimeInfo info{};
    info.samplePos = s.sample_pos;
    info.ppqPos = s.ppq;
    info.tempo = s.tempo;
    info.timeSigNumerator = s.numerator;
    info.timeSigDenominator = s.denominator;
    info.flags = kVstPpqPosValid | kVstTempoValid | kVstTimeSigValid | (s.playing ? kVstTransportPlaying : 0);
    return info;
}

std::optional<VstTimeInfo> TransportModel::Query(int32_t clock, double sample_rate) const {
    // A provider takes precedence even when the model is disabled.
    if (m_provider) return m_provider(clock);
    if (!m_enabled) return std::nullopt;
    return At(clock, sample_rate);
}

}  // namespace othost
