// What the side-band filter computes: the coefficients of its two sections
// (read back from impulse responses), the clamps of its controls, the settle
// value of every mode, and when it reads its controls.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "filter_rig.h"
#include "ot_test_support.h"

namespace {

using filtertest::AddFilter;
using filtertest::Collect;
using filtertest::OpenHost;

enum Pin : int32_t { kSignal = 0, kFreq1, kFreq2, kResonance, kMode, kQuality, kOutput, kPinCount };

const double kTuningPi = 3.14159;  // the constant the filter tunes with

// A section read back from the first three samples of its impulse response
// h[n] = b0 x[n] - a1 h[n-1] - a2 h[n-2], and the cotangent, damping and
// frequency that those coefficients stand for.
struct Section {
    double b0, a1, a2, cot, damping, hz;
};

Section FromImpulse(double h0, double h1, double h2, double sample_rate) {
    Section s;
    s.b0 = h0;
    s.a1 = -h1 / h0;
    s.a2 = -(h2 + s.a1 * h1) / h0;
    s.cot = std::sqrt(1.0 - s.a1 / (2.0 * s.b0));
    s.damping = (1.0 + s.cot * s.cot - s.a2 / s.b0) / s.cot;
    s.hz = std::atan(1.0 / s.cot) * sample_rate / kTuningPi;
    return s;
}

class SideBand : public ::testing::Test {
protected:
    void SetUp() override {
        library = ottest::LoadPlugin(ottest::PluginPath("sideband"));
        ASSERT_NE(library, nullptr);
    }
    std::unique_ptr<othost::Library> library;
};

// Mode 1 gives s1 + s2 and mode 2 gives s1 - s2, so two instances on one
// impulse give each section's response.
TEST_F(SideBand, WorkedCoefficientsAtTheDefaults) {
    othost::Host host(44100.0f, 16);
    othost::Instance* sum = AddFilter(host, *library, "sum");
    othost::Instance* difference = AddFilter(host, *library, "difference");
    ASSERT_NE(sum, nullptr);
    ASSERT_NE(difference, nullptr);
    difference->SetEnumValue(kMode, 2);
    othost::Instance* impulse = host.AddSource("impulse", filtertest::Impulse());
    std::string error;
    ASSERT_TRUE(host.Connect(*impulse, 0, *sum, kSignal, &error)) << error;
    ASSERT_TRUE(host.Connect(*impulse, 0, *difference, kSignal, &error)) << error;
    OpenHost(host);
    host.RunBlock(16);
    double h1[3], h2[3];
    for (int n = 0; n < 3; ++n) {
        const double a = sum->Buffer(kOutput)[n], b = difference->Buffer(kOutput)[n];
        h1[n] = (a + b) / 2.0;
        h2[n] = (a - b) / 2.0;
    }
    EXPECT_NEAR(h1[0], 0.25027919, 1e-7);
    EXPECT_NEAR(h1[1], 0.11205377, 1e-7);
    EXPECT_NEAR(h1[2], -0.06216510, 1e-7);

    const Section s1 = FromImpulse(h1[0], h1[1], h1[2], 44100.0);
    const Section s2 = FromImpulse(h2[0], h2[1], h2[2], 44100.0);
    const struct {
        const char* what;
        const Section& got;
        double hz, cot, b0, a1, a2;
    } rows[] = {{"section 1", s1, 8820.0, 1.3763834, 0.25027919, -0.44771510, 0.44883183},
                {"section 2", s2, 5512.5, 2.4142158, 0.11415771, -1.1024069, 0.55903780}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_NEAR(r.got.hz, r.hz, 0.01);
        EXPECT_NEAR(r.got.damping, 0.8, 1e-5);
        EXPECT_NEAR(r.got.cot, r.cot, 2e-6);
        EXPECT_NEAR(r.got.b0, r.b0, 2e-7);
        EXPECT_NEAR(r.got.a1, r.a1, 2e-6);
        EXPECT_NEAR(r.got.a2, r.a2, 2e-6);
    }
}

// Both sections on the same controls, mode 1: the output is exactly twice a
// section's response, from which frequency and damping are read back.
Section TunedSection(othost::Library& library, float sample_rate, float freq, float resonance) {
    othost::Host host(sample_rate, 16);
    othost::Instance* filter = AddFilter(host, library, "sb");
    if (filter == nullptr) return {};
    filter->SetAudio(kFreq1, freq);
    filter->SetAudio(kFreq2, freq);
    filter->SetAudio(kResonance, resonance);
    filtertest::Feed(host, *filter, kSignal, "impulse", filtertest::Impulse());
    OpenHost(host);
    const std::vector<float> out = Collect(host, *filter, kOutput, 16);
    return FromImpulse(out[0] / 2.0, out[1] / 2.0, out[2] / 2.0, sample_rate);
}

TEST_F(SideBand, FrequencyAndDampingClamps) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const struct {
        const char* what;
        float sample_rate, freq, resonance;
        double hz, damping;
    } cases[] = {
        {"defaults of Freq1", 44100.0f, 0.8f, 0.2f, 8820.0, 0.8},
        {"just above 40 Hz", 44100.0f, 0.004f, 0.2f, 44.1, 0.8},
        {"below 40 Hz", 44100.0f, 0.0036f, 0.2f, 40.0, 0.8},
        {"0 V", 44100.0f, 0.0f, 0.2f, 40.0, 0.8},
        {"negative", 44100.0f, -0.5f, 0.2f, 40.0, 0.8},
        {"not a number", 44100.0f, nan, 0.2f, 40.0, 0.8},
        {"-inf", 44100.0f, -inf, 0.2f, 40.0, 0.8},
        {"10 V: a quarter of the rate", 44100.0f, 1.0f, 0.2f, 11025.0, 0.8},
        {"above 10 V", 44100.0f, 1.5f, 0.2f, 11025.0, 0.8},
        {"+inf", 44100.0f, inf, 0.2f, 11025.0, 0.8},
        {"another rate", 48000.0f, 0.5f, 0.2f, 6000.0, 0.8},
        {"another rate, clamped", 48000.0f, 2.0f, 0.2f, 12000.0, 0.8},
        {"resonance 0 V: d clamped from 1.0", 44100.0f, 0.5f, 0.0f, 5512.5, 0.9},
        {"resonance negative", 44100.0f, 0.5f, -1.0f, 5512.5, 0.9},
        {"resonance -inf", 44100.0f, 0.5f, -inf, 5512.5, 0.9},
        {"resonance in range", 44100.0f, 0.5f, 0.5f, 5512.5, 0.5},
        {"resonance 9.9 V", 44100.0f, 0.5f, 0.99f, 5512.5, 0.01},
        {"resonance above 9.9 V", 44100.0f, 0.5f, 1.5f, 5512.5, 0.01},
        {"resonance +inf", 44100.0f, 0.5f, inf, 5512.5, 0.01},
        {"resonance not a number", 44100.0f, 0.5f, nan, 5512.5, 0.01},
        {"both extremes", 44100.0f, 0.0f, 1.0f, 40.0, 0.01},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        const Section s = TunedSection(*library, k.sample_rate, k.freq, k.resonance);
        EXPECT_NEAR(s.hz, k.hz, k.hz * 1e-5);
        EXPECT_NEAR(s.damping, k.damping, 1e-4);
    }
}

// At a quarter of the rate the tuning constant, a little below pi, leaves the
// cotangent just above 1 and a1 just below 0.
TEST_F(SideBand, QuarterRateCoefficients) {
    const Section s = TunedSection(*library, 44100.0f, 1.0f, 0.2f);
    EXPECT_NEAR(s.cot, 1.0000013, 2e-7);
    EXPECT_LT(s.a1, 0.0);
    EXPECT_NEAR(s.a1, -1.8732876e-06, 1e-9);
    EXPECT_NEAR(s.b0, 0.35714239, 1e-7);
}

// A constant 1.0 settles each section at one quarter.
TEST_F(SideBand, SettleValueOfEveryMode) {
    const struct {
        int16_t mode;
        float freq1, freq2, resonance;
        int64_t frames;
        double settled, tolerance;
    } cases[] = {
        {1, 0.8f, 0.5f, 0.2f, 4096, 0.5, 1e-6},
        {2, 0.8f, 0.5f, 0.2f, 4096, 0.0, 1e-6},
        {3, 0.8f, 0.5f, 0.2f, 4096, 0.3125, 1e-6},
        {4, 0.8f, 0.5f, 0.2f, 4096, 0.0, 1e-6},
        {5, 0.8f, 0.5f, 0.2f, 4096, -0.25, 1e-6},
        {6, 0.8f, 0.5f, 0.2f, 4096, 0.5625, 1e-6},
        {7, 0.8f, 0.5f, 0.2f, 4096, 1.5625, 1e-6},
        {1, 1.0f, 1.0f, 0.0f, 4096, 0.5, 1e-6},    // a quarter of the rate, least resonance
        {1, 0.0f, 0.0f, 1.0f, 480000, 0.5, 5e-3},  // 40 Hz, most resonance: slow, coarse coefficients
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(::testing::Message()
                     << "mode " << k.mode << ", freq " << k.freq1 << "/" << k.freq2 << ", resonance " << k.resonance);
        othost::Host host(44100.0f, 1024);
        othost::Instance* filter = AddFilter(host, *library, "sb");
        ASSERT_NE(filter, nullptr);
        filter->SetEnumValue(kMode, k.mode);
        filter->SetAudio(kFreq1, k.freq1);
        filter->SetAudio(kFreq2, k.freq2);
        filter->SetAudio(kResonance, k.resonance);
        filtertest::Feed(host, *filter, kSignal, "one", filtertest::Constant(1.0f));
        OpenHost(host);
        const std::vector<float> out = Collect(host, *filter, kOutput, k.frames);
        EXPECT_NEAR(out.back(), k.settled, k.tolerance);
        EXPECT_NEAR(out[out.size() - 100], k.settled, k.tolerance) << "settled, not passing through";
    }
}

// A Mode outside 1 to 7 leaves the output alone and the sections where they
// were: the run picks up afterwards as if the call had not happened.
TEST_F(SideBand, ModeOutsideTheListLeavesOutputAndStateAlone) {
    for (int16_t bad : {0, 8, -1, 32767}) {
        SCOPED_TRACE(bad);
        othost::Host host(44100.0f, 16);
        othost::Instance* steady = AddFilter(host, *library, "steady");
        othost::Instance* paused = AddFilter(host, *library, "paused");
        ASSERT_NE(steady, nullptr);
        ASSERT_NE(paused, nullptr);
        othost::Instance* impulse = host.AddSource("impulse", filtertest::Impulse());
        std::string error;
        ASSERT_TRUE(host.Connect(*impulse, 0, *steady, kSignal, &error)) << error;
        ASSERT_TRUE(host.Connect(*impulse, 0, *paused, kSignal, &error)) << error;
        OpenHost(host);
        host.RunBlock(16);

        paused->SetEnumValue(kMode, bad);
        float* out = paused->Buffer(kOutput);
        std::fill(out, out + 16, 7.0f);
        host.RunBlock(16);
        const std::vector<float> steady_second(steady->Buffer(kOutput), steady->Buffer(kOutput) + 16);
        for (int n = 0; n < 16; ++n) EXPECT_EQ(out[n], 7.0f) << n;

        paused->SetEnumValue(kMode, 1);
        host.RunBlock(16);
        for (int n = 0; n < 16; ++n) EXPECT_EQ(out[n], steady_second[static_cast<size_t>(n)]) << n;
    }
}

// Freq1 and Resonance count at the first sample of a call only.
TEST_F(SideBand, ControlsAreReadAtTheFirstSampleOfEachCall) {
    auto run = [&](int32_t call_length, bool varying) {
        othost::Host host(44100.0f, 8);
        if (call_length > 0) host.SetStretchCutter([call_length](int32_t n) { return std::min(n, call_length); });
        othost::Instance* filter = AddFilter(host, *library, "sb");
        filtertest::Feed(host, *filter, kSignal, "impulse", filtertest::Impulse());
        if (varying) {
            filtertest::Feed(host, *filter, kFreq1, "freq", [](float* out, int32_t frames, int32_t) {
                for (int32_t i = 0; i < frames; ++i) out[i] = i < 4 ? 0.8f : 0.1f;
            });
            filtertest::Feed(host, *filter, kResonance, "res", [](float* out, int32_t frames, int32_t) {
                for (int32_t i = 0; i < frames; ++i) out[i] = i < 4 ? 0.2f : 0.9f;
            });
        }
        OpenHost(host);
        return Collect(host, *filter, kOutput, 8);
    };
    const std::vector<float> fixed = run(0, false);
    EXPECT_EQ(run(0, true), fixed) << "one call: the first sample's controls for all eight";
    const std::vector<float> halves = run(4, true);
    for (int n = 0; n < 4; ++n) EXPECT_EQ(halves[n], fixed[n]) << n;
    for (int n = 4; n < 8; ++n) EXPECT_NE(halves[n], fixed[n]) << "the second call reads its own first sample, " << n;
}

// A section is tuned again whenever its frequency or the damping changes,
// each on its own: with silence before an impulse at the change, the response
// is the one of a filter that had the new controls from the start.
TEST_F(SideBand, EachControlChangeRetunesWhatItTunes) {
    const struct {
        const char* what;
        int32_t pin;
        float before, after;
    } cases[] = {
        {"Freq1", kFreq1, 0.8f, 0.3f},
        {"Freq2", kFreq2, 0.5f, 0.2f},
        {"Resonance", kResonance, 0.2f, 0.7f},
    };
    auto run = [&](int32_t pin, float before, float after) {
        othost::Host host(44100.0f, 8);
        othost::Instance* filter = AddFilter(host, *library, "sb");
        filtertest::Feed(host, *filter, kSignal, "impulse at 8", [](float* out, int32_t frames, int32_t clock) {
            for (int32_t i = 0; i < frames; ++i) out[i] = clock + i == 8 ? 1.0f : 0.0f;
        });
        filtertest::Feed(host, *filter, pin, "control", [before, after](float* out, int32_t frames, int32_t clock) {
            for (int32_t i = 0; i < frames; ++i) out[i] = clock + i < 8 ? before : after;
        });
        OpenHost(host);
        return Collect(host, *filter, kOutput, 40);
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        const std::vector<float> changed = run(k.pin, k.before, k.after);
        EXPECT_EQ(changed, run(k.pin, k.after, k.after));
        EXPECT_NE(changed, run(k.pin, k.before, k.before));
    }
}

// Quality is held but, as chosen for this filter, changes nothing.
TEST_F(SideBand, QualityLeavesTheOutputAsItIs) {
    auto run = [&](int16_t quality) {
        othost::Host host(44100.0f, 64);
        othost::Instance* filter = AddFilter(host, *library, "sb");
        filter->SetEnumValue(kQuality, quality);
        filtertest::Feed(host, *filter, kSignal, "noise", [](float* out, int32_t frames, int32_t clock) {
            for (int32_t i = 0; i < frames; ++i) out[i] = static_cast<float>(std::sin((clock + i) * 1.7) * 0.5);
        });
        OpenHost(host);
        return Collect(host, *filter, kOutput, 256);
    };
    EXPECT_EQ(run(1), run(2));
}

TEST_F(SideBand, NonFiniteSignalPropagatesWithoutHarm) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    for (int16_t mode = 1; mode <= 7; ++mode) {
        for (float x : {nan, inf, -inf}) {
            SCOPED_TRACE(::testing::Message() << "mode " << mode << ", input " << x);
            othost::Host host(44100.0f, 32);
            othost::Instance* filter = AddFilter(host, *library, "sb");
            ASSERT_NE(filter, nullptr);
            filter->SetEnumValue(kMode, mode);
            filtertest::Feed(host, *filter, kSignal, "in", filtertest::Constant(x));
            OpenHost(host);
            const std::vector<float> out = Collect(host, *filter, kOutput, 64);
            for (size_t n = 2; n < out.size(); ++n) EXPECT_FALSE(std::isfinite(out[n])) << n;
        }
    }
}

// One block of a value that is not finite leaves the sections at rest again
// from the next call on; a sample rate that is 0, negative or not a number
// counts as 44100 Hz.
TEST_F(SideBand, RecoversFromHostileValues) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const int32_t hostile_block = 2;
    auto run = [&](float rate, int32_t block, int16_t mode, float bad) {
        othost::Host host(rate, block);
        othost::Instance* filter = AddFilter(host, *library, "sb");
        if (filter == nullptr) return std::vector<float>();
        filter->SetEnumValue(kMode, mode);
        filtertest::Feed(host, *filter, kSignal, "in", [block, bad](float* out, int32_t frames, int32_t clock) {
            for (int32_t i = 0; i < frames; ++i) {
                const int32_t at = clock + i;
                out[i] = at / block == hostile_block ? bad : 0.3f * std::sin(0.05f * static_cast<float>(at));
            }
        });
        OpenHost(host);
        return Collect(host, *filter, kOutput, 8 * block);
    };
    for (int32_t block : {1, 7, 64}) {
        for (int16_t mode : {1, 4, 7}) {
            for (float bad : {nan, inf, -inf}) {
                SCOPED_TRACE(::testing::Message() << "block " << block << ", mode " << mode << ", input " << bad);
                const std::vector<float> out = run(44100.0f, block, mode, bad);
                ASSERT_EQ(out.size(), static_cast<size_t>(8 * block));
                for (size_t n = static_cast<size_t>((hostile_block + 1) * block); n < out.size(); ++n)
                    ASSERT_TRUE(std::isfinite(out[n])) << n;
            }
        }
    }
    const std::vector<float> usable = run(44100.0f, 32, 1, 0.0f);
    for (float rate : {0.0f, -1.0f, nan, inf}) {
        SCOPED_TRACE(::testing::Message() << "sample rate " << rate);
        EXPECT_EQ(run(rate, 32, 1, 0.0f), usable);
    }
}

}  // namespace
