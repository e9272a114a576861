// What the resonator computes: its step response, the clamps of its controls
// and when it reads them, and non-finite input.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "filter_rig.h"
#include "ot_test_support.h"

namespace {

using filtertest::AddFilter;
using filtertest::Collect;
using filtertest::OpenHost;

// The order mirrors the resonator's pin table in the lifecycle test, since these values are passed
// as pin numbers.
enum Pin : int32_t { kInput = 0, kPitch, kResonance, kOutput, kPinCount };

// The two stages, run the way the filter runs them, for expected samples.
struct Stages {
    float stage1 = 0.0f;
    float stage2 = 0.0f;
    // Order matters: the feedback term uses both stages from the previous sample, while stage2
    // already follows the new stage1. From rest with x 1, c 0.5 and no feedback, stage1 becomes
    // 0.5 and stage2 0.25, then 0.75 and 0.5. Tests that compare for exact equality also depend on
    // this order of float operations.
    float Step(float x, float c, float feedback) {
        stage1 = stage1 + c * ((x - stage1) + feedback * (stage1 - stage2));
        stage2 = stage2 + c * (stage1 - stage2);
        return stage2;
    }
};

// The tolerance is relative above magnitude 1 and absolute below it, so expected samples near zero
// do not demand impossible precision. With relative 1e-4, a wanted 0.2 may be off by 0.0001 and a
// wanted 50 by 0.005.
void ExpectNear(const std::vector<float>& got, const std::vector<float>& want, double relative) {
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) {
        const double tolerance = relative * std::max(1.0, std::fabs(static_cast<double>(want[i])));
        EXPECT_NEAR(got[i], want[i], tolerance) << "sample " << i;
    }
}

class Resonator : public ::testing::Test {
protected:
    void SetUp() override {
        library = ottest::LoadPlugin(ottest::PluginPath("resonator"));
        ASSERT_NE(library, nullptr);
    }
    std::unique_ptr<othost::Library> library;
};

TEST_F(Resonator, StepResponseFromRest) {
    ottest::RecordingHost host(44100.0f, 16);
    othost::Instance* filter = AddFilter(host, *library, "lp");
    ASSERT_NE(filter, nullptr);
    filtertest::Feed(host, *filter, kInput, "step", filtertest::Constant(1.0f));  // streams: never sleeps
    filter->SetAudio(kPitch, 0.5f);
    filter->SetAudio(kResonance, 0.0f);
    OpenHost(host);
    const std::vector<float> out = Collect(host, *filter, kOutput, 200);
    // Exact comparison works because with cutoff 0.5 and no feedback the first samples are sums of
    // powers of two. stage1 runs 0.5, 0.75, 0.875, 0.9375, and stage2 covers half of its remaining
    // distance to it each time, giving 0.25, 0.5, 0.6875, 0.8125.
    EXPECT_EQ(out[0], 0.25f);
    EXPECT_EQ(out[1], 0.5f);
    EXPECT_EQ(out[2], 0.6875f);
    EXPECT_EQ(out[3], 0.8125f);
    for (size_t i = 1; i < out.size(); ++i) EXPECT_GE(out[i], out[i - 1]) << i;
    EXPECT_NEAR(out.back(), 1.0f, 1e-6);
}

// One call at cutoff 0.5 without resonance from rest, then one call with the
// controls under test. The second call's output must be what the stages give
// with the expected cutoff and feedback.
TEST_F(Resonator, ControlClampsAndFeedback) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // The cutoff and feedback columns hold what the controls must turn into. Cutoff is pitch
    // limited to 0 through 0.99, resonance is limited to -0.5 through 0.99, and the feedback
    // values fit resonance + resonance / (1 - cutoff). For pitch 0.3 and resonance 0.2 that is 0.2
    // + 0.2 / 0.7 = 0.4857143; at cutoff 0.99 the divisor is about 0.01, hence 20.2.
    const struct {
        const char* what;
        float pitch, resonance;
        float cutoff, feedback;
    } cases[] = {
        {"in range", 0.3f, 0.2f, 0.3f, 0.4857143f},
        {"no resonance", 0.5f, 0.0f, 0.5f, 0.0f},
        {"negative pitch: cutoff 0, output holds", -0.3f, 0.2f, 0.0f, 0.4f},
        {"pitch not a number: cutoff 0", nan, 0.2f, 0.0f, 0.4f},
        {"pitch -inf: cutoff 0", -inf, 0.2f, 0.0f, 0.4f},
        {"pitch at the upper clamp", 0.99f, 0.2f, 0.99f, 20.2f},
        {"pitch above it", 1.5f, 0.2f, 0.99f, 20.2f},
        {"pitch +inf", inf, 0.2f, 0.99f, 20.2f},
        {"both upper clamps", 1.5f, 2.0f, 0.99f, 99.9901f},
        {"resonance just below its clamp", 0.5f, 0.98f, 0.5f, 2.94f},
        {"resonance above its clamp", 0.5f, 2.0f, 0.5f, 2.97f},
        {"resonance not a number: upper clamp", 0.5f, nan, 0.5f, 2.97f},
        {"resonance +inf", 0.5f, inf, 0.5f, 2.97f},
        {"negative resonance down to its lower clamp", 0.5f, -0.5f, 0.5f, -1.5f},
        {"resonance below the lower clamp", 0.5f, -0.7f, 0.5f, -1.5f},
        {"resonance -1e30", 0.5f, -1e30f, 0.5f, -1.5f},
        {"resonance -inf", 0.5f, -inf, 0.5f, -1.5f},
    };
    const int32_t block = 8;
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        ottest::RecordingHost host(44100.0f, block);
        othost::Instance* filter = AddFilter(host, *library, "lp");
        ASSERT_NE(filter, nullptr);
        filter->SetAudio(kInput, 1.0f);
        filter->SetAudio(kPitch, 0.5f);
        filter->SetAudio(kResonance, 0.0f);
        OpenHost(host);
        // The samples are dropped, but the call is needed: it leaves stage1 at 0.99609375 and
        // stage2 at 0.98046875. Feedback acts on the difference between the stages, so from equal
        // stages a wrong feedback would not show in the first sample. The rows with cutoff 0 must
        // then hold 0.98046875.
        Collect(host, *filter, kOutput, block);
        filter->SetAudio(kPitch, k.pitch);
        filter->SetAudio(kResonance, k.resonance);
        const std::vector<float> out = Collect(host, *filter, kOutput, block);

        Stages stages;
        // Repeats the first call on the model, so that its stages enter the second call in the
        // state the filter should have.
        for (int32_t n = 0; n < block; ++n) stages.Step(1.0f, 0.5f, 0.0f);
        std::vector<float> want;
        for (int32_t n = 0; n < block; ++n) want.push_back(stages.Step(1.0f, k.cutoff, k.feedback));
        ExpectNear(out, want, 1e-4);
    }
}

// The controls count at the first sample of each call and stay for the call.
TEST_F(Resonator, ControlsAreReadAtTheFirstSampleOfEachCall) {
    // Pitch 0.5 for the first half of every block, then 0; Resonance 0, then 0.9.
    auto run = [&](int32_t call_length) {
        ottest::RecordingHost host(44100.0f, 8);
        // A call_length of 0 leaves the block whole. With 4, the block of eight is cut into two
        // process calls of four samples.
        if (call_length > 0) host.SetStretchCutter([call_length](int32_t n) { return std::min(n, call_length); });
        othost::Instance* filter = AddFilter(host, *library, "lp");
        filter->SetAudio(kInput, 1.0f);
        filtertest::Feed(host, *filter, kPitch, "pitch", [](float* out, int32_t frames, int32_t) {
            // The index counts from the start of the feed's own callback, so the change at sample
            // 4 appears only when one callback fills the whole block of eight.
            for (int32_t i = 0; i < frames; ++i) out[i] = i < 4 ? 0.5f : 0.0f;
        });
        filtertest::Feed(host, *filter, kResonance, "res", [](float* out, int32_t frames, int32_t) {
            for (int32_t i = 0; i < frames; ++i) out[i] = i < 4 ? 0.0f : 0.9f;
        });
        OpenHost(host);
        return Collect(host, *filter, kOutput, 8);
    };

    Stages stages;
    std::vector<float> whole;
    for (int n = 0; n < 8; ++n) whole.push_back(stages.Step(1.0f, 0.5f, 0.0f));
    EXPECT_EQ(run(0), whole) << "one call: the first sample's controls for all eight";

    const std::vector<float> halves = run(4);
    ASSERT_EQ(halves.size(), 8u);
    for (int n = 0; n < 4; ++n) EXPECT_EQ(halves[n], whole[n]) << n;
    // The second call starts at sample 4, where Pitch is 0. With cutoff 0 neither stage moves,
    // whatever the feedback from Resonance 0.9, so the output stays at whole[3], 0.8125.
    for (int n = 4; n < 8; ++n) EXPECT_EQ(halves[n], whole[3]) << "second call at cutoff 0 holds, sample " << n;
}

TEST_F(Resonator, StagesSurviveASwitchOfVariant) {
    // Input streams for a block, then turns static: the countdown variant
    // carries on from the same stage states.
    ottest::RecordingHost host(44100.0f, 8);
    othost::Instance* filter = AddFilter(host, *library, "lp");
    ASSERT_NE(filter, nullptr);
    filter->SetAudio(kResonance, 0.0f);
    filtertest::Feed(host, *filter, kInput, "in", filtertest::Constant(1.0f));
    OpenHost(host);
    std::vector<float> out = Collect(host, *filter, kOutput, 8);
    // Pitch was never set here, so it has its default text "5", which must arrive as the sample
    // value 0.5 for the cutoff used in the expected samples below.
    filter->QueueStatus(kInput, PS_STATIC, host.Clock());
    const std::vector<float> more = Collect(host, *filter, kOutput, 8);
    out.insert(out.end(), more.begin(), more.end());
    // One change comes from opening and one from the switch to static. Without this check the
    // comparison below could pass with no switch having taken place.
    ASSERT_EQ(ottest::Record(filter).process_changes.size(), 2u);

    Stages stages;
    // A single model runs over both calls without a reset, so stage states lost or restarted at
    // the switch would show from sample 8 on.
    for (size_t n = 0; n < out.size(); ++n) EXPECT_EQ(out[n], stages.Step(1.0f, 0.5f, 0.0f)) << n;
}

TEST_F(Resonator, NonFiniteInputPropagatesWithoutHarm) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    for (float x : {nan, inf, -inf}) {
        SCOPED_TRACE(x);
        ottest::RecordingHost host(44100.0f, 32);
        othost::Instance* filter = AddFilter(host, *library, "lp");
        ASSERT_NE(filter, nullptr);
        filtertest::Feed(host, *filter, kInput, "in", filtertest::Constant(x));
        OpenHost(host);
        const std::vector<float> out = Collect(host, *filter, kOutput, 64);
        // The 64 samples span two calls of 32, and the input is still bad in the second, so its
        // samples must not be finite either. Sample 0 is left unchecked.
        for (size_t n = 1; n < out.size(); ++n) EXPECT_FALSE(std::isfinite(out[n])) << n;
    }
}

// One block of a value that is not finite on Input, or a Resonance far below
// its range, never leaves the output stuck: from the call after the bad block
// every sample is finite again, at any block size.
TEST_F(Resonator, RecoversFromHostileValues) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const int32_t hostile_block = 2;
    const struct {
        int32_t pin;
        // 3e38 is finite but close to the float limit of about 3.4e38. At pitch 0.99 and resonance
        // 0.3 the feedback is about 30.3, and a second such sample would push stage1 to about
        // 3.9e38, so the state overflows from finite input.
        float value;
    } cases[] = {{kInput, nan},      {kInput, inf},     {kInput, -inf},    {kInput, 3e38f}, {kResonance, -1e30f},
                 {kResonance, -inf}, {kResonance, nan}, {kResonance, inf}, {kPitch, nan}};
    for (const auto& k : cases) {
        for (int32_t block : {1, 5, 64}) {
            for (float pitch : {0.2f, 0.99f}) {
                SCOPED_TRACE(::testing::Message()
                             << "pin " << k.pin << " value " << k.value << ", block " << block << ", pitch " << pitch);
                ottest::RecordingHost host(44100.0f, block);
                othost::Instance* filter = AddFilter(host, *library, "lp");
                ASSERT_NE(filter, nullptr);
                const int32_t pin = k.pin;
                const float value = k.value;
                for (int32_t p : {kInput, kPitch, kResonance}) {
                    const float base = p == kInput ? 0.0f : p == kPitch ? pitch : 0.3f;
                    // The callback is used once the host runs, after this loop has ended, so p and
                    // base have to be captured by copy.
                    filtertest::Feed(
                        host, *filter, p, "in" + std::to_string(p), [=](float* out, int32_t frames, int32_t clock) {
                            for (int32_t i = 0; i < frames; ++i) {
                                const int32_t at = clock + i;
                                out[i] = p == kInput ? 0.5f * std::sin(0.01f * static_cast<float>(at)) : base;
                                // Integer division picks out a single block: with block 64 the bad
                                // value covers samples 128 to 191 of the chosen pin, and the other
                                // two pins keep their normal signals.
                                if (p == pin && at / block == hostile_block) out[i] = value;
                            }
                        });
                }
                OpenHost(host);
                const std::vector<float> out = Collect(host, *filter, kOutput, 8 * block);
                // Checking starts right after the bad block, at sample 192 for block 64, and
                // leaves no time to settle. At block 1 that means sample 3, a single call after
                // the bad one.
                for (size_t n = static_cast<size_t>((hostile_block + 1) * block); n < out.size(); ++n)
                    ASSERT_TRUE(std::isfinite(out[n])) << n;
            }
        }
    }
}

}  // namespace
