// The signal generators that a patch can feed into audio inputs: constant,
// sine, saw, square, noise, a linear ramp and a channel of a WAV file.
#ifndef OTHOST_RENDER_SOURCES_H
#define OTHOST_RENDER_SOURCES_H

#include <functional>
#include <memory>
#include <string>

#include "othost/host.h"
#include "render/patch.h"
#include "render/wav.h"

namespace othost::render {

// The generator for `entry` at `sample_rate`; `duration` (seconds) is where a
// ramp without an end stops; `wav` holds the file of a wav source. Values are
// computed from the sample clock alone (noise: from the samples drawn so far),
// so a render gives the same samples whatever the block size.
SourceFunction MakeSource(const SourceEntry& entry, double sample_rate, double duration,
                          std::shared_ptr<const WavData> wav);

// What an "input" source reads: `frames` samples of the input device's
// channel `channel` (from 1) into `out`, for the block that starts at `clock`.
using InputFunction = std::function<void(int32_t channel, float* out, int32_t frames, int32_t clock)>;

// The generator of an "input" source: the live input through `input`, times
// the entry's gain. Without `input` (offline, where there is no input
// device) it gives silence.
SourceFunction MakeInputSource(const SourceEntry& entry, InputFunction input);

// The status a source's output announces: a constant changes once, every
// other source streams.
PinStatus SourceStatus(const SourceEntry& entry);

}  // namespace othost::render

#endif  // OTHOST_RENDER_SOURCES_H
