// The host's transport: tempo, time signature, play state and the positions
// that HC_GET_TIME_INFO reports, advancing with the sample clock.
#ifndef OTHOST_TRANSPORT_H
#define OTHOST_TRANSPORT_H

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "OTHostInterface.h"

namespace othost {

class TransportModel {
public:
    TransportModel();

    // Changes from sample `clock` on. Changes may be added in any order before
    // the clock reaches them.
    void SetTempo(int32_t clock, double bpm);
    void SetTimeSignature(int32_t clock, int32_t numerator, int32_t denominator);
    void SetPlaying(int32_t clock, bool playing);
    // The same changes made while the clock runs (a person at the controls):
    // what happened up to `clock` is folded into the model's start, so the
    // list stays as short as the changes still ahead and nothing allocates.
    // Gives the same records from `clock` on as the change added beforehand
    // would; records before `clock` are not kept.
    void SetTempoNow(int32_t clock, double bpm, double sample_rate);
    void SetPlayingNow(int32_t clock, bool playing, double sample_rate);
    // When disabled, HC_GET_TIME_INFO answers null.
    void SetEnabled(bool enabled) { m_enabled = enabled; }
    bool Enabled() const { return m_enabled; }
    // Replaces the model: the host asks `provider` for the record at each
    // HC_GET_TIME_INFO; an empty answer means no record (null). For tests that
    // need exact positions.
    using Provider = std::function<std::optional<VstTimeInfo>(int32_t clock)>;
    void SetProvider(Provider provider) { m_provider = std::move(provider); }

    // What HC_GET_TIME_INFO answers at `clock`: the provider's record, the
    // model's, or nothing when disabled.
    std::optional<VstTimeInfo> Query(int32_t clock, double sample_rate) const;

    // The record for sample `clock`: samplePos and ppqPos advance only while
    // playing; flags carry kVstTransportPlaying and the valid bits.
    VstTimeInfo At(int32_t clock, double sample_rate) const;

private:
    struct Change {
        int32_t clock;
        int kind;  // 0 tempo, 1 signature, 2 play
        double tempo;
        int32_t numerator, denominator;
        bool playing;
    };
    // The transport at one sample.
    struct State {
        int64_t clock = 0;
        double tempo = 120.0;
        int32_t numerator = 4, denominator = 4;
        bool playing = false;
        double sample_pos = 0.0, ppq = 0.0;
        void Advance(int64_t to, double sample_rate);
        void Apply(const Change& change);
    };
    void Add(const Change& change);
    void FoldTo(int32_t clock, double sample_rate);
    bool m_enabled = true;
    Provider m_provider;
    State m_start;                  // where the changes start from
    std::vector<Change> m_changes;  // after m_start, sorted by clock, stable
};

}  // namespace othost

#endif  // OTHOST_TRANSPORT_H
