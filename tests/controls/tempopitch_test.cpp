// tempopitch through its built library: the six conversions, the mode switch,
// how it follows its input's status and when it asks to sleep.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <vector>

#include "Log10Estimate.h"
#include "ot_test_support.h"

namespace {

// The values are the pin indices handed to SetAudio, SetEnumValue, Connect and Buffer, so their
// order has to match the module's own pin list. A pin inserted in the middle would shift those
// after it.
enum Pin : int32_t { kTime = 0, kOscPitch, kPitchMode, kTimeMode, kPinCount };
enum { kOct = 0, kKhz = 1, kHz = 2 };
// These values also index the scales array in the log10 comparison below, so seconds must stay 0
// and milliseconds 1.
enum { kSeconds = 0, kMilliseconds = 1 };

// Loads the plugin afresh for each test and leaves the host to the test body, because the tests
// need different inputs, modes and scheduled changes. The usual order is Add or AddFed, then any
// static input or At call, then Open, then Run or RunBlock.
class TempopitchTest : public ::testing::Test {
protected:
    // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests can dereference
    // library without checking it.
    void SetUp() override {
        library = ottest::LoadPlugin(ottest::PluginPath("tempopitch"));
        ASSERT_NE(library, nullptr);
    }

    // Returns null after a recorded failure instead of asserting, since ASSERT macros need a
    // function returning void. Callers therefore assert on the result. Both modes are set here,
    // before Open, so the first processed block already sees them.
    othost::Instance* Add(othost::Host& host, int16_t pitch_mode, int16_t time_mode) {
        std::string error;
        othost::Instance* tp = host.Add(*library, "tp", &error);
        EXPECT_NE(tp, nullptr) << error;
        if (tp == nullptr) return nullptr;
        tp->SetEnumValue(kPitchMode, pitch_mode);
        tp->SetEnumValue(kTimeMode, time_mode);
        return tp;
    }

    // Feeds the Time input from a source with the given status and samples.
    othost::Instance* AddFed(othost::Host& host, int16_t pitch_mode, int16_t time_mode,
                             std::function<float(int32_t)> signal, PinStatus status) {
        // The source passes the absolute sample clock to signal, not the position in the block. A
        // test can thus work out the expected input of sample n in block b as signal(b * 256 + n).
        othost::Instance* source = host.AddSource(
            "src",
            [signal](float* out, int32_t frames, int32_t clock) {
                for (int32_t n = 0; n < frames; ++n) out[n] = signal(clock + n);
            },
            status);
        othost::Instance* tp = Add(host, pitch_mode, time_mode);
        std::string error;
        if (tp != nullptr) {
            // A failed connection is recorded as a test failure, but the instance is still
            // returned, so a null result means just that the module could not be added.
            EXPECT_TRUE(host.Connect(*source, 0, *tp, kTime, &error)) << error;
        }
        return tp;
    }

    // The ASSERT leaves this helper alone, not the calling test: after a failed Open the test is
    // marked as failed but its body goes on.
    static void Open(othost::Host& host) {
        std::string error;
        ASSERT_TRUE(host.Open(&error)) << error;
    }

    // As a fixture member the library outlives the hosts, which are locals of the test bodies.
    // Instances are therefore destroyed while the plugin's code is still loaded.
    std::unique_ptr<othost::Library> library;
};

// One row of the conversion table: the two list values, the raw sample on Time and the raw sample
// expected on the pitch output. Times are in tenths, so 0.1 stands for 1 s or 1 ms.
struct ConversionCase {
    int16_t pitch_mode, time_mode;
    float input;
    float output;
};

TEST_F(TempopitchTest, ConversionsOfAStaticInput) {
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Oct is (-log10(x * scale) - 1.1383027) * 0.33219281, with scale 10 for seconds and 0.01 for
    // milliseconds. For 0.1 s the logarithm is 0, giving -0.378136. The guard replaces inputs that
    // are not above zero by 1e-8: 7 - 1.1383027 = 5.8617, times 0.33219281, is 1.94721. The tiny
    // but positive 1e-9 is not replaced and gives a higher pitch, about 2.279.
    const ConversionCase cases[] = {
        {kOct, kSeconds, 0.1f, -0.37813598f},      // 1 s, 1 Hz
        {kOct, kSeconds, 1.0f / 4400.0f, 0.5f},    // 440 Hz
        {kOct, kMilliseconds, 0.1f, 0.61844248f},  // 1 ms, 1000 Hz
        {kOct, kSeconds, 0.0f, 1.9472136f},        // guarded
        {kOct, kMilliseconds, 0.0f, 2.9437921f},
        {kOct, kSeconds, -0.5f, 1.9472136f},
        {kOct, kMilliseconds, -1.0f, 2.9437921f},
        {kOct, kSeconds, nan, 1.9472136f},
        {kOct, kSeconds, 1e-9f, static_cast<float>((-std::log10(1e-9f * 10.0) - 1.1383027f) * 0.33219281f)},
        {kKhz, kMilliseconds, 0.1f, 0.1f},  // 1 kHz
        {kKhz, kSeconds, 0.1f, 0.0001f},
        {kHz, kSeconds, 0.1f, 0.1f},         // 1 Hz
        {kHz, kMilliseconds, 0.1f, 100.0f},  // not clipped
        {kKhz, kSeconds, 0.0f, inf},         // no guard outside Oct
        {kHz, kMilliseconds, -0.1f, -100.0f},
        {kHz, kSeconds, -0.0f, -inf},
        {kOct, 5, 0.1f, 0.61844248f},  // any Time Mode but 0 is (ms)
    };
    for (const ConversionCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "pitch " << c.pitch_mode << " time " << c.time_mode << " in " << c.input);
        // A new host and instance per row keep a mode or output of the previous row from hiding a
        // wrong result in this one.
        ottest::RecordingHost host(44100.0f, 256);
        othost::Instance* tp = Add(host, c.pitch_mode, c.time_mode);
        ASSERT_NE(tp, nullptr);
        tp->SetAudio(kTime, c.input);
        Open(host);
        host.Run(256);
        const float* out = tp->Buffer(kOscPitch);
        // Infinities are compared exactly, because EXPECT_FLOAT_EQ accepts neighbours within 4
        // units in the last place and would take the largest finite float for infinity.
        if (std::isinf(c.output)) {
            EXPECT_EQ(out[0], c.output);
        } else {
            EXPECT_FLOAT_EQ(out[0], c.output);
        }
        // The static input has to fill the whole block with one value, so the last sample must
        // equal the first bit for bit in value, without tolerance.
        EXPECT_EQ(out[255], out[0]);
    }
    // The 1e-8 guard belongs to the Oct modes only: Hz of a time that is not a
    // number is not a number.
    ottest::RecordingHost host(44100.0f, 256);
    othost::Instance* tp = Add(host, kHz, kSeconds);
    ASSERT_NE(tp, nullptr);
    tp->SetAudio(kTime, nan);
    Open(host);
    host.Run(256);
    EXPECT_TRUE(std::isnan(tp->Buffer(kOscPitch)[0]));
}

// Mode 3 is one past the last known pitch mode. The module must then select no process function,
// which shows in two ways: no recorded change, and an output buffer that keeps what it held.
TEST_F(TempopitchTest, UnknownPitchModeChoosesNothing) {
    ottest::RecordingHost host(44100.0f, 256);
    othost::Instance* tp = Add(host, 3, kSeconds);
    ASSERT_NE(tp, nullptr);
    tp->SetAudio(kTime, 0.1f);
    Open(host);
    float* out = tp->Buffer(kOscPitch);
    // 7 is a marker that the conversion of 0.1 would not produce, so finding it afterwards proves
    // that nothing was written. It is filled in after Open and before the first block.
    for (int n = 0; n < 256; ++n) out[n] = 7.0f;
    host.Run(256);
    EXPECT_TRUE(ottest::Record(tp).process_changes.empty());
    EXPECT_EQ(out[0], 7.0f);
    EXPECT_EQ(out[255], 7.0f);
    // A valid mode later takes effect.
    tp->SetEnumValue(kPitchMode, kHz);
    host.Run(256);
    EXPECT_EQ(ottest::Record(tp).process_changes.size(), 1u);
    EXPECT_FLOAT_EQ(out[0], 0.1f);
}

TEST_F(TempopitchTest, StreamingInputIsConvertedSampleBySampleAndNeverSleeps) {
    ottest::RecordingHost host(44100.0f, 256);
    // The four inputs repeat with a period that divides the block length, and Hz of milliseconds
    // is 10 / x in these units: 0.1 gives 100, 0.2 gives 50, 0.5 gives 20 and 1.0 gives 10.
    // Neighbouring samples differ, so a value held over several samples would show.
    const float inputs[] = {0.1f, 0.2f, 0.5f, 1.0f};
    othost::Instance* tp = AddFed(
        host, kHz, kMilliseconds, [&](int32_t clock) { return inputs[clock % 4]; }, PS_STREAMING);
    ASSERT_NE(tp, nullptr);
    Open(host);
    for (int block = 0; block < 8; ++block) {
        host.RunBlock(256);
        const float* out = tp->Buffer(kOscPitch);
        for (int32_t n = 0; n < 256; ++n) ASSERT_FLOAT_EQ(out[n], 10.0f / inputs[(block * 256 + n) % 4]);
    }
    EXPECT_TRUE(ottest::Record(tp).sleeps.empty());
    ASSERT_FALSE(ottest::Record(tp).statuses.empty());
    EXPECT_EQ(ottest::Record(tp).statuses.back().status, PS_STREAMING);
}

TEST_F(TempopitchTest, NonStreamingInputGivesTheFirstSamplesConversionForTheWholeCall) {
    ottest::RecordingHost host(44100.0f, 256);
    // The source announces one change yet keeps rising from 0.1 to 0.355 through the block. Sample
    // 100 would convert to 0.01 / 0.2 = 0.05, so a flat 0.1 shows that the module trusts the
    // status and converts just the first sample.
    othost::Instance* tp = AddFed(
        host, kHz, kSeconds, [](int32_t clock) { return 0.1f + 0.001f * (clock % 256); }, PS_ONE_CHANGE);
    ASSERT_NE(tp, nullptr);
    Open(host);
    host.Run(256);
    const float* out = tp->Buffer(kOscPitch);
    for (int32_t n = 0; n < 256; ++n) ASSERT_FLOAT_EQ(out[n], 0.1f);
    ASSERT_FALSE(ottest::Record(tp).statuses.empty());
    EXPECT_EQ(ottest::Record(tp).statuses.back().status, PS_ONE_CHANGE);
}

TEST_F(TempopitchTest, ModeSwitchOnAStaticInputGivesANewSingleValue) {
    ottest::RecordingHost host(44100.0f, 256);
    othost::Instance* tp = Add(host, kOct, kSeconds);
    ASSERT_NE(tp, nullptr);
    tp->SetAudio(kTime, 0.1f);
    // The change is scheduled for the clock at which the third block starts. Run(512) covers
    // clocks 0 to 511 and so ends before it, and the next Run(256) begins with it.
    tp->At(512, [tp] { tp->SetEnumValue(kTimeMode, kMilliseconds); });
    Open(host);
    host.Run(512);
    // Open chose nothing; the first mode update chose once.
    ASSERT_EQ(ottest::Record(tp).process_changes.size(), 1u);
    EXPECT_EQ(ottest::Record(tp).process_changes[0].clock, 0);
    EXPECT_FLOAT_EQ(tp->Buffer(kOscPitch)[0], -0.37813598f);
    // The count is taken just before the switch, so the check below proves that the new mode sends
    // exactly one status, whatever was sent earlier.
    const size_t statuses = ottest::Record(tp).statuses.size();
    host.Run(256);
    EXPECT_FLOAT_EQ(tp->Buffer(kOscPitch)[0], 0.61844248f);
    EXPECT_FLOAT_EQ(tp->Buffer(kOscPitch)[255], 0.61844248f);
    ASSERT_EQ(ottest::Record(tp).process_changes.size(), 2u);
    EXPECT_EQ(ottest::Record(tp).process_changes[1].clock, 512);
    ASSERT_EQ(ottest::Record(tp).statuses.size(), statuses + 1);
    EXPECT_EQ(ottest::Record(tp).statuses.back().pin, kOscPitch);
    EXPECT_EQ(ottest::Record(tp).statuses.back().status, PS_ONE_CHANGE);
    EXPECT_EQ(ottest::Record(tp).statuses.back().clock, 512);
}

// The Oct modes with the C library's log10, as the module computes them.
float ReferenceOctaves(float x, double scale) {
    // Written as x > 0 so that a NaN, for which each comparison is false, takes the guard value
    // along with zeros and negatives. The constants are floats widened to double, and the result
    // is rounded to float once, at the end; other widths would change the last bit.
    const double t = x > 0.0f ? static_cast<double>(x) : static_cast<double>(1e-8f);
    return static_cast<float>((-std::log10(t * scale) - static_cast<double>(1.1383027f)) *
                              static_cast<double>(0.33219281f));
}

// Copying the bytes reinterprets the bits without breaking the aliasing rules.
float FromBits(uint32_t bits) {
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

// Streamed inputs over every binade of float, both signs, zeros, infinities
// and not-a-numbers: the Oct modes give the very float of the library's log10,
// also next to the rounding boundaries where the estimate hands over to it.
TEST_F(TempopitchTest, StreamingOctavesAreThoseOfTheLibraryLog10) {
    std::vector<float> inputs;
    // The bound is the bit pattern of infinity, so the walk covers zero, the subnormals and the
    // finite values in rising order. A step of 997 leaves about 8400 samples per binade, and
    // setting the top bit adds the negative of each.
    for (uint32_t bits = 0; bits < 0x7F800000u; bits += 997) {
        inputs.push_back(FromBits(bits));
        inputs.push_back(FromBits(bits | 0x80000000u));
    }
    const float inf = std::numeric_limits<float>::infinity();
    for (float x : {0.0f, -0.0f, inf, -inf, std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::max(),
                    std::numeric_limits<float>::denorm_min(), 1.0f, 0.1f})
        inputs.push_back(x);
    // The float 0.01f widened to double is not the double 0.01, and the comparison is bit for bit,
    // so the scales must be widened the same way.
    const double scales[] = {static_cast<double>(10.0f), static_cast<double>(0.01f)};
    for (int16_t time_mode : {kSeconds, kMilliseconds}) {
        SCOPED_TRACE(testing::Message() << "time mode " << time_mode);
        ottest::RecordingHost host(44100.0f, 256);
        othost::Instance* tp = AddFed(
            host, kOct, time_mode, [&](int32_t clock) { return inputs[static_cast<size_t>(clock) % inputs.size()]; },
            PS_STREAMING);
        ASSERT_NE(tp, nullptr);
        Open(host);
        size_t mismatches = 0;
        // The list holds 4291073 values, one more than 16762 full blocks. The source wraps around
        // for the rest of the last block, and the inner bound leaves those samples unchecked.
        for (size_t done = 0; done < inputs.size(); done += 256) {
            host.RunBlock(256);
            const float* out = tp->Buffer(kOscPitch);
            for (size_t n = 0; n < 256 && done + n < inputs.size(); ++n) {
                const float x = inputs[done + n];
                const float want = ReferenceOctaves(x, scales[time_mode]);
                // Comparing bytes also tells 0 from -0. Reports stop after five, since a
                // systematic error would otherwise print millions of lines, while the count goes
                // on.
                if (std::memcmp(&out[n], &want, sizeof want) != 0 && ++mismatches <= 5)
                    ADD_FAILURE() << "input " << x << " gives " << out[n] << ", the library " << want;
            }
        }
        EXPECT_EQ(mismatches, 0u);
    }
}

// Runs of one value, long and short, starting on and off the module's
// chunks of inputs: each sample is the conversion of its own value.
TEST_F(TempopitchTest, StreamingRunsOfOneValueGiveThatValuesOctaves) {
    // The runs start at 0, 64, 192, 256, 257, 320, 385, 585, 588, 888, 952 and 954, so some cross
    // a block boundary and some are a few samples long. They add up to 1210 samples, hence five
    // blocks.
    const int32_t lengths[] = {64, 128, 64, 1, 63, 65, 200, 3, 300, 64, 2, 256};
    std::vector<float> inputs;
    float value = 0.02f;
    for (int32_t length : lengths) {
        inputs.insert(inputs.end(), static_cast<size_t>(length), value);
        value *= 1.37f;
    }
    ottest::RecordingHost host(44100.0f, 256);
    othost::Instance* tp = AddFed(
        host, kOct, kSeconds,
        [&](int32_t clock) { return inputs[std::min(static_cast<size_t>(clock), inputs.size() - 1)]; }, PS_STREAMING);
    ASSERT_NE(tp, nullptr);
    Open(host);
    for (size_t done = 0; done < inputs.size(); done += 256) {
        host.RunBlock(256);
        const float* out = tp->Buffer(kOscPitch);
        for (size_t n = 0; n < 256 && done + n < inputs.size(); ++n)
            ASSERT_EQ(out[n], ReferenceOctaves(inputs[done + n], static_cast<double>(10.0f))) << done + n;
    }
}

// The estimate keeps well inside its bound across the whole normal range, at
// both edges of every table stretch, and refuses what it cannot estimate.
TEST(Log10Estimate, StaysWithinItsBoundAndRefusesWhatIsNotNormal) {
    double worst = 0.0;
    // The ASSERT returns from the lambda alone, so a refused value is reported, leaves worst as it
    // was, and the loops carry on.
    auto check = [&](double y) {
        double estimate = 0.0;
        ASSERT_TRUE(tempopitch::EstimateLog10(y, &estimate)) << y;
        worst = std::max(worst, std::fabs(estimate - std::log10(y)));
    };
    for (int e = -1022; e <= 1023; ++e) {
        // Four points fall inside each of the 128 stretches of a binade, and the 0.37 keeps them
        // off the edges, which the next loop covers.
        for (int k = 0; k < 512; ++k) check(std::ldexp(1.0 + (k + 0.37) / 512.0, e));
    }
    for (int e : {-1022, -30, -1, 0, 1, 30, 1023}) {
        for (int stretch = 0; stretch <= 128; ++stretch) {
            // An edge belongs to the stretch above it, and the double just below to the stretch
            // before. At stretch 0 the lower neighbour is skipped, as for exponent -1022 it is
            // subnormal; at 128 the edge itself is skipped, as for 1023 it overflows to infinity.
            const double edge = std::ldexp(1.0 + stretch / 128.0, e);
            if (stretch > 0) check(std::nextafter(edge, 0.0));
            if (stretch < 128) check(edge);
        }
    }
    // Demands a tenfold margin. The module relies on the bound to decide when to hand over to the
    // library, so a change to the table should not eat into it unnoticed.
    EXPECT_LT(worst, tempopitch::kLog10EstimateError / 10.0);
    for (double y : {0.0, -0.0, -1.0, std::numeric_limits<double>::denorm_min(), std::numeric_limits<double>::min() / 2,
                     std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                     std::numeric_limits<double>::quiet_NaN(), -std::numeric_limits<double>::max()}) {
        double estimate = 0.0;
        EXPECT_FALSE(tempopitch::EstimateLog10(y, &estimate)) << y;
    }
}

// The run form is the same arithmetic in passes: the same bits, for values in
// every binade and at both edges of table stretches, in runs of every length.
TEST(Log10Estimate, ARunGivesTheEstimatesOneByOne) {
    std::vector<double> values;
    // 293 exponents, 26 stretches and three points each make 22854 values. Each is a finite normal
    // number, as the functions called here have no result by which to refuse one.
    for (int e = -1022; e <= 1023; e += 7) {
        for (int stretch = 0; stretch < 128; stretch += 5) {
            const double edge = std::ldexp(1.0 + stretch / 128.0, e);
            values.push_back(edge);
            values.push_back(std::nextafter(std::ldexp(1.0 + (stretch + 1) / 128.0, e), 0.0));
            values.push_back(std::ldexp(1.0 + (stretch + 0.61) / 128.0, e));
        }
    }
    size_t at = 0;
    // The length goes 1, 2, up to kLog10RunMax and then back to 1, because the maximum modulo
    // itself is 0. The last run is cut to the values that remain.
    for (int32_t length = 1; at < values.size(); length = length % tempopitch::kLog10RunMax + 1) {
        const int32_t count = static_cast<int32_t>(std::min<size_t>(static_cast<size_t>(length), values.size() - at));
        double estimates[tempopitch::kLog10RunMax];
        tempopitch::Log10EstimatesOfNormal(values.data() + at, estimates, count);
        for (int32_t n = 0; n < count; ++n) {
            const double one = tempopitch::Log10EstimateOfNormal(values[at + static_cast<size_t>(n)]);
            // Equality of bits, not closeness, is required: a sample's result must not depend on
            // whether it was estimated alone or in a run.
            ASSERT_EQ(std::memcmp(&one, estimates + n, sizeof one), 0) << values[at + static_cast<size_t>(n)];
        }
        at += static_cast<size_t>(count);
    }
}

}  // namespace
