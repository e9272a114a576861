// The signal generators that a patch can feed into audio inputs: constant,
// sine, saw, square, noise, a linear ramp, a channel of a WAV file and a
// channel of the live input. SourceKinds() is the one table of them.
#ifndef OTHOST_RENDER_SOURCES_H
#define OTHOST_RENDER_SOURCES_H

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "othost/host.h"
#include "render/patch.h"
#include "render/wav.h"

namespace othost::render {

// What an "input" source reads: `frames` samples of the input device's
// channel `channel` (from 1) into `out`, for the block that starts at `clock`.
using InputFunction = std::function<void(int32_t channel, float* out, int32_t frames, int32_t clock)>;

// What a generator is made from besides its entry.
struct SourceContext {
    double sample_rate = 44100.0;
    double duration = 0.0;               // seconds: where a ramp without an end stops
    std::shared_ptr<const WavData> wav;  // the file of a wav source
    InputFunction input;                 // the live input; empty offline, where an input source is silent
};

// A key of a source in a patch and the field of SourceEntry it sets. A key
// left out keeps the field's value in a fresh SourceEntry: its default.
struct SourceKey {
    using Field = std::variant<double SourceEntry::*, int32_t SourceEntry::*, uint32_t SourceEntry::*,
                               bool SourceEntry::*, std::string SourceEntry::*>;
    const char* name;
    Field field;
    bool time = false;             // a number of seconds, 0 or more
    int64_t low = 0, high = 0;     // a whole number's range
    const char* needed = nullptr;  // a key that must be given: what it names
};

// One kind of source: its name in a patch, its keys in the order the README
// lists them, whether its output streams (otherwise it changes once) and its
// generator. Values are computed from the sample clock alone (noise: from
// the samples drawn so far), so a render gives the same samples whatever the
// block size.
struct SourceKindInfo {
    SourceKind kind;
    const char* name;
    std::vector<SourceKey> keys;
    bool streams;
    SourceFunction (*make)(const SourceEntry& entry, const SourceContext& context);
};

// Every kind, in the order the README lists them.
const std::vector<SourceKindInfo>& SourceKinds();
const SourceKindInfo& SourceKindOf(SourceKind kind);
// The kind a patch names `name`; null when there is none.
const SourceKindInfo* FindSourceKind(const std::string& name);

// The generator for `entry` at `sample_rate`; `duration` (seconds) is where a
// ramp without an end stops; `wav` holds the file of a wav source; `input`
// is what an input source reads (without it, it gives silence).
SourceFunction MakeSource(const SourceEntry& entry, double sample_rate, double duration,
                          std::shared_ptr<const WavData> wav, InputFunction input = {});

// The status a source's output announces: PS_STREAMING, or PS_ONE_CHANGE for
// a kind that does not stream.
PinStatus SourceStatus(const SourceEntry& entry);

}  // namespace othost::render

#endif  // OTHOST_RENDER_SOURCES_H
