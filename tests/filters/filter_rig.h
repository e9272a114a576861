// Small helpers for driving a filter library through the host core.
#ifndef FILTER_RIG_H
#define FILTER_RIG_H

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "othost/host.h"
#include "othost/library.h"

namespace filtertest {

// Wraps the host core so that a test can build a small graph and read samples back: add the filter
// and its sources, open the host, then collect the output. Building errors are reported without
// ending the test, and a node that could not be added comes back null, so callers check the
// pointer first.
inline othost::Instance* AddFilter(othost::Host& host, othost::Library& library, const std::string& name,
                                   const othost::InstanceOptions& options = {}) {
    std::string error;
    othost::Instance* instance = host.Add(library, name, options, &error);
    EXPECT_NE(instance, nullptr) << error;
    return instance;
}

// A source node wired to `input` of `to`.
inline othost::Instance* Feed(othost::Host& host, othost::Instance& to, int32_t input, const std::string& name,
                              othost::SourceFunction source) {
    othost::Instance* node = host.AddSource(name, std::move(source));
    EXPECT_NE(node, nullptr);
    if (node == nullptr) return nullptr;
    std::string error;
    // A refused connection marks the test as failed, yet the node is still returned.
    EXPECT_TRUE(host.Connect(*node, 0, to, input, &error)) << error;
    return node;
}

inline othost::SourceFunction Impulse() {
    return [](float* out, int32_t frames, int32_t clock) {
        // The one is tied to the host clock, not to the block, so later blocks hold only zeros.
        for (int32_t i = 0; i < frames; ++i) out[i] = clock + i == 0 ? 1.0f : 0.0f;
    };
}

inline othost::SourceFunction Constant(float value) {
    return [value](float* out, int32_t frames, int32_t) { std::fill(out, out + frames, value); };
}

inline void OpenHost(othost::Host& host) {
    std::string error;
    // ASSERT leaves this helper only; the calling test carries on after a failed open.
    ASSERT_TRUE(host.Open(&error)) << error;
}

// Runs `frames` samples in host blocks and returns what `output` of
// `instance` held after each block.
inline std::vector<float> Collect(othost::Host& host, othost::Instance& instance, int32_t output, int64_t frames) {
    std::vector<float> samples;
    while (frames > 0) {
        // The last block is cut to what is left: 200 samples at block size 16 run as twelve blocks
        // of 16 and one of 8.
        const int32_t n = static_cast<int32_t>(std::min<int64_t>(frames, host.BlockSize()));
        host.RunBlock(n);
        const float* buffer = instance.Buffer(output);
        samples.insert(samples.end(), buffer, buffer + n);
        frames -= n;
    }
    return samples;
}

}  // namespace filtertest

#endif  // FILTER_RIG_H
