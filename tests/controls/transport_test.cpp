// transport through its built library: the outputs it derives from the host's
// time record, what it announces, and what it leaves alone.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include "ot_test_support.h"

namespace {

// Pin indices as the host calls use them. The first and last are list inputs set with
// SetEnumValue, and the six between them are outputs; the order has to match the module's pin
// list.
enum Pin : int32_t {
    kBarStartOffset = 0,
    kPlayStatus,
    kTempo,
    kBar,
    kBeat,
    kBeatFraction,
    kTime,
    kBeatOutputMode,
    kPinCount
};
// The default set of connections. Tests that need a subset pass their own list to Rig.
const int32_t kOutputs[] = {kPlayStatus, kTempo, kBar, kBeat, kBeatFraction, kTime};

constexpr float kRate = 44100.0f;
constexpr int32_t kBlock = 256;

// Builds a host record in which position, tempo and time signature are flagged valid whatever
// their values. Nonsense such as a NaN position or a 0/0 signature thus reaches the module as if
// it were good, and the module's own checks are what is tested.
VstTimeInfo Record(double ppq, bool playing = true, double tempo = 120.0, int32_t numerator = 4,
                   int32_t denominator = 4, double sample_pos = 0.0) {
    VstTimeInfo info{};
    info.samplePos = sample_pos;
    info.ppqPos = ppq;
    info.tempo = tempo;
    info.timeSigNumerator = numerator;
    info.timeSigDenominator = denominator;
    info.flags = kVstPpqPosValid | kVstTempoValid | kVstTimeSigValid | (playing ? kVstTransportPlaying : 0);
    return info;
}

// A transport instance whose chosen outputs feed a sink, with the host's time
// record under the test's control (`info`, or no record when empty).
struct Rig {
    // A constructor cannot use ASSERT, so a failed load or Add leaves t null and the later steps
    // undone. Tests that touch t before Open check it first, and Open reports it for the others.
    explicit Rig(std::vector<int32_t> connected = std::vector<int32_t>(std::begin(kOutputs), std::end(kOutputs)),
                 bool trace = false, float rate = kRate)
        : library(ottest::LoadPlugin(ottest::PluginPath("transport"))),
          sink_library(ottest::LoadPlugin(ottest::TestPluginPath("control_sink"))),
          host(rate, kBlock) {
        if (library == nullptr || sink_library == nullptr) return;
        std::string error;
        othost::InstanceOptions options;
        options.trace_calls = trace;
        t = host.Add(*library, "t", options, &error);
        EXPECT_NE(t, nullptr) << error;
        othost::InstanceOptions sink_options;
        // All six outputs need six sink inputs: the one the sink declares plus five repeats of it.
        sink_options.repeat_pins = 5;
        sink = host.Add(*sink_library, "sink", sink_options, &error);
        EXPECT_NE(sink, nullptr) << error;
        if (t == nullptr || sink == nullptr) return;
        int32_t input = 0;
        // Sink inputs are handed out in the order of the list, so which input an output reaches
        // has no meaning. It matters just that the output counts as connected.
        for (int32_t output : connected) EXPECT_TRUE(host.Connect(*t, output, *sink, input++, &error)) << error;
        // The callback captures this and reads info at the time of each request, so a Rig must
        // stay where it was built: a copy or move would leave the host reading the old object.
        host.Transport().SetProvider([this](int32_t) { return info; });
    }

    // Returns the outcome so that a test can stop with ASSERT_TRUE, which this function could not
    // do on its behalf. The null check comes first and keeps the host from opening without the
    // module.
    bool Open() {
        std::string error;
        const bool ok = t != nullptr && host.Open(&error);
        EXPECT_TRUE(ok) << error;
        return ok;
    }

    // Runs one block with `record` (or none) and answers nothing.
    void Block(std::optional<VstTimeInfo> record) {
        // The record is set before the block runs because the provider hands it out during
        // processing. It then stays in force until the next call.
        info = record;
        host.RunBlock(kBlock);
    }

    // Reads the buffer as the last block left it, so a value may date from an earlier block if the
    // module did not write this time.
    float Out(int32_t pin, int32_t n = 0) { return t->Buffer(pin)[n]; }

    // Fills an output with a marker before a block, so that a test can tell a buffer left alone
    // from one rewritten with an unchanged value.
    void Mark(int32_t pin, float value) {
        float* b = t->Buffer(pin);
        for (int32_t n = 0; n < kBlock; ++n) b[n] = value;
    }

    // Keeps the order of sending and returns copies, so a result stays as it was while later
    // blocks add statuses.
    std::vector<othost::StatusSent> StatusesOf(int32_t pin) const {
        std::vector<othost::StatusSent> out;
        for (const othost::StatusSent& s : ottest::Record(t).statuses)
            if (s.pin == pin) out.push_back(s);
        return out;
    }

    // Members are destroyed in reverse order. With the libraries declared before the host, the
    // host and its instances go while the plugins' code is still loaded.
    std::unique_ptr<othost::Library> library, sink_library;
    ottest::RecordingHost host;
    othost::Instance* t = nullptr;
    othost::Instance* sink = nullptr;
    std::optional<VstTimeInfo> info;
};

// One record with the two list inputs and the first sample expected on each output. Positions,
// times and tempo come out in tenths, and beats and bars are shown counted from 1.
struct WorkedCase {
    const char* name;
    int16_t offset, mode;
    VstTimeInfo record;
    float beat, bar, fraction, time, tempo, play;
};

TEST(TransportTest, WorkedExamples) {
    // Position 5.5 in 4/4 is whole beat 5 of bar 1, giving 0.6, 0.2 and a fraction of 0.05; Bar
    // mode gives 5 mod 4 + 1 = 2, so 0.2. In 6/8 position 3.0 is six eighths, the first beat of
    // bar 1. The offset moves by whole bars: -4 makes beat -16, shown as -1.5. Before zero the
    // beat rounds down, so -0.5 is beat -1 and shows 0. Tempo 0 counts as 120.
    const WorkedCase cases[] = {
        {"4/4 Track", 0, 0, Record(5.5, true, 120.0, 4, 4, 3 * 44100.0), 0.6f, 0.2f, 0.05f, 0.3f, 12.0f, 1.0f},
        {"4/4 Bar", 0, 1, Record(5.5, true, 120.0, 4, 4, 3 * 44100.0), 0.2f, 0.2f, 0.05f, 0.3f, 12.0f, 1.0f},
        {"6/8 Bar", 0, 1, Record(3.0, false, 120.0, 6, 8), 0.1f, 0.2f, 0.0f, 0.0f, 12.0f, 0.0f},
        {"offset 1", 1, 0, Record(0.0, false), 0.5f, 0.2f, 0.0f, 0.0f, 12.0f, 0.0f},
        {"pre-roll", 0, 0, Record(-0.5, false), 0.0f, 0.0f, 0.05f, 0.0f, 12.0f, 0.0f},
        {"offset -4", -4, 0, Record(0.0, false), -1.5f, -0.3f, 0.0f, 0.0f, 12.0f, 0.0f},
        {"0/0 and tempo 0", 0, 0, Record(5.5, false, 0.0, 0, 0), 0.6f, 0.2f, 0.05f, 0.0f, 12.0f, 0.0f},
        {"-3/-8 counts as 4/4", 0, 1, Record(5.5, false, 120.0, -3, -8), 0.2f, 0.2f, 0.05f, 0.0f, 12.0f, 0.0f},
    };
    for (const WorkedCase& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        ASSERT_NE(rig.t, nullptr);
        // Both list inputs are set before Open because a later change would not show until the
        // next whole beat.
        rig.t->SetEnumValue(kBarStartOffset, c.offset);
        rig.t->SetEnumValue(kBeatOutputMode, c.mode);
        ASSERT_TRUE(rig.Open());
        rig.Block(c.record);
        EXPECT_FLOAT_EQ(rig.Out(kBeat), c.beat);
        EXPECT_FLOAT_EQ(rig.Out(kBar), c.bar);
        EXPECT_FLOAT_EQ(rig.Out(kBeatFraction), c.fraction);
        EXPECT_FLOAT_EQ(rig.Out(kTime), c.time);
        EXPECT_FLOAT_EQ(rig.Out(kTempo), c.tempo);
        EXPECT_EQ(rig.Out(kPlayStatus), c.play);
        // Values fill the whole block.
        EXPECT_EQ(rig.Out(kBeat, kBlock - 1), rig.Out(kBeat));
        EXPECT_EQ(rig.Out(kBar, kBlock - 1), rig.Out(kBar));
        // The first record is a change for every value output, stamped at the call's clock.
        for (int32_t pin : {kTempo, kPlayStatus, kBar, kBeat}) {
            const auto sent = rig.StatusesOf(pin);
            ASSERT_EQ(sent.size(), 1u) << "pin " << pin;
            EXPECT_EQ(sent[0].status, PS_ONE_CHANGE);
            EXPECT_EQ(sent[0].clock, 0);
        }
    }
}

TEST(TransportTest, OpenReadsConnectionsOnceAndAnnouncesTheRampsAsStreaming) {
    Rig rig(std::vector<int32_t>(std::begin(kOutputs), std::end(kOutputs)), true);
    ASSERT_NE(rig.t, nullptr);
    ASSERT_TRUE(rig.Open());
    // Five blocks are run although the expected calls fit into the start. A module that asked for
    // connections or announced its ramps again in later blocks would produce extra entries and
    // fail.
    for (int i = 0; i < 5; ++i) rig.Block(Record(0.5 * i));
    struct Call {
        int32_t opcode, index;
        bool operator==(const Call&) const = default;
    };
    std::vector<Call> calls;
    for (const othost::CallRecord& c : ottest::Record(rig.t).calls) {
        // Requests for the clock and the time record are dropped because their number depends on
        // the blocks run. Statuses of the four value outputs are dropped too, since they follow
        // the beat and are covered by other tests.
        if (c.gui || c.opcode == HC_GET_SAMPLE_CLOCK || c.opcode == HC_GET_TIME_INFO) continue;
        if (c.opcode == HC_SET_PIN_STATUS && (c.index != kTime && c.index != kBeatFraction)) continue;
        calls.push_back({c.opcode, c.index});
    }
    // The order is part of the check: the value outputs are queried first, then the process
    // function is chosen, then each ramp is queried and at once announced.
    const std::vector<Call> expected = {
        {HC_GET_PIN_COUNT, 0},
        {HC_IS_PIN_CONNECTED, kTempo},
        {HC_IS_PIN_CONNECTED, kPlayStatus},
        {HC_IS_PIN_CONNECTED, kBar},
        {HC_IS_PIN_CONNECTED, kBeat},
        {HC_PROCESS_FUNCTION_CHANGED, 0},
        {HC_IS_PIN_CONNECTED, kTime},
        {HC_SET_PIN_STATUS, kTime},
        {HC_IS_PIN_CONNECTED, kBeatFraction},
        {HC_SET_PIN_STATUS, kBeatFraction},
    };
    EXPECT_EQ(calls, expected);
    EXPECT_EQ(rig.StatusesOf(kTime)[0].status, PS_STREAMING);
    EXPECT_EQ(rig.StatusesOf(kBeatFraction)[0].status, PS_STREAMING);
}

TEST(TransportTest, TempoChangesThatRoundToTheSameFloatAreAnnounced) {
    Rig rig;
    ASSERT_TRUE(rig.Open());
    rig.Block(Record(0.0, true, 120.0));
    // Near 120 doubles are about 1.4e-14 apart but floats about 7.6e-6, so this tempo is a
    // different double and the same float. A second status shows that the module compares doubles;
    // the third record repeats the value and must send none.
    rig.Block(Record(0.0, true, 120.0 + 1e-12));
    rig.Block(Record(0.0, true, 120.0 + 1e-12));
    const auto sent = rig.StatusesOf(kTempo);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1].clock, kBlock);
    EXPECT_EQ(sent[1].status, PS_ONE_CHANGE);
    EXPECT_FLOAT_EQ(rig.Out(kTempo), 12.0f);
}

TEST(TransportTest, BeatIsSentAtEveryWholeBeatChangeAndBarOnlyWhenTheBarChanges) {
    Rig rig;
    ASSERT_TRUE(rig.Open());
    // The whole beats are 0, 0, 0, 1, 1, 3, 4, 4. The jump from 1 to 3 counts as one change, and
    // beats 0 to 3 share bar 0, so four beat and two bar statuses remain.
    for (double ppq : {0.1, 0.2, 0.9, 1.1, 1.5, 3.0, 4.0, 4.2}) rig.Block(Record(ppq));
    EXPECT_EQ(rig.StatusesOf(kBeat).size(), 4u);  // beats 0, 1, 3, 4
    EXPECT_EQ(rig.StatusesOf(kBar).size(), 2u);   // bars 0, 1
    EXPECT_FLOAT_EQ(rig.Out(kBeat), 0.5f);
    EXPECT_FLOAT_EQ(rig.Out(kBar), 0.2f);
}

TEST(TransportTest, ListInputsShowAtTheNextWholeBeatChange) {
    Rig rig;
    ASSERT_TRUE(rig.Open());
    rig.Block(Record(5.5));
    EXPECT_FLOAT_EQ(rig.Out(kBeat), 0.6f);
    rig.t->SetEnumValue(kBeatOutputMode, 1);
    rig.Block(Record(5.7));  // same whole beat: nothing new
    EXPECT_FLOAT_EQ(rig.Out(kBeat), 0.6f);
    // Beat 6 is 6 mod 4 = 2 within its bar, shown as 0.3. Track mode would give 0.7, so the value
    // proves that the new mode was picked up here.
    rig.Block(Record(6.1));  // beat 6, third beat of bar 1 in Bar mode
    EXPECT_FLOAT_EQ(rig.Out(kBeat), 0.3f);
}

TEST(TransportTest, StoppedTransportGivesFlatRampsAndPlayStatusFollowsTheHost) {
    Rig rig;
    ASSERT_TRUE(rig.Open());
    // Stopped at 2.25, the fraction is a constant 0.025 and the time stays at that of sample 1000,
    // even though the block moves on by 256 samples.
    rig.Block(Record(2.25, false, 120.0, 4, 4, 1000.0));
    for (int32_t n : {0, 100, kBlock - 1}) {
        EXPECT_FLOAT_EQ(rig.Out(kBeatFraction, n), 0.025f);
        EXPECT_FLOAT_EQ(rig.Out(kTime, n), static_cast<float>(1000.0 * (0.1f / 44100.0)));
    }
    EXPECT_EQ(rig.Out(kPlayStatus), 0.0f);
    rig.Block(Record(2.25, true, 120.0, 4, 4, 1000.0));
    EXPECT_EQ(rig.Out(kPlayStatus), 1.0f);
    // At 120 the ramp rises by about 0.012 beat over the block, from 0.25, so it crosses no beat
    // boundary and its end must lie above its start.
    EXPECT_GT(rig.Out(kBeatFraction, kBlock - 1), rig.Out(kBeatFraction, 0));
    EXPECT_FLOAT_EQ(rig.Out(kTime, kBlock - 1), static_cast<float>((1000.0 + kBlock - 1) * (0.1f / 44100.0)));
    rig.Block(Record(2.5, false, 120.0, 4, 4, 1256.0));
    EXPECT_EQ(rig.Out(kPlayStatus), 0.0f);
    EXPECT_EQ(rig.Out(kBeatFraction, 0), rig.Out(kBeatFraction, kBlock - 1));
    const auto sent = rig.StatusesOf(kPlayStatus);
    // The first record counts as a change even though it says stopped, so the three blocks give
    // three statuses, the last at clock 512.
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[2].clock, 2 * kBlock);
}

// With the host's own transport playing at a tempo whose beats fall between
// samples, the fraction follows the beat at every sample, across blocks and
// through each beat boundary, and Time(s) follows the sample position.
TEST(TransportTest, RampsFollowThePlayingTransportSampleBySample) {
    Rig rig;
    ASSERT_NE(rig.t, nullptr);
    const double tempo = 123.0;
    // Removing the provider that Rig installed lets the host's own transport supply a record that
    // advances with the clock.
    rig.host.Transport().SetProvider(nullptr);
    rig.host.Transport().SetTempo(0, tempo);
    rig.host.Transport().SetTimeSignature(0, 6, 8);
    rig.host.Transport().SetPlaying(0, true);
    ASSERT_TRUE(rig.Open());
    int wraps = 0;
    for (int block = 0; block < 100; ++block) {
        rig.host.RunBlock(kBlock);
        for (int32_t n = 0; n < kBlock; ++n) {
            const double clock = block * kBlock + n;
            // Seconds times tempo / 60 gives quarter notes, and 8 / 4 turns them into eighths.
            // That is 4.1 beats per second, or about 10756.1 samples per beat, so no boundary near
            // the range tested falls on a sample, where rounding could flip the fraction between 0
            // and 1.
            const double beats = clock / kRate * tempo / 60.0 * 8.0 / 4.0;  // eighth notes
            const double fraction = beats - std::floor(beats);
            ASSERT_NEAR(rig.Out(kBeatFraction, n), 0.1 * fraction, 1e-6) << "clock " << clock;
            ASSERT_NEAR(rig.Out(kTime, n), clock * (0.1f / 44100.0), 1e-6) << "clock " << clock;
            // Counts falls within a block, not between blocks. The 25600 samples span about 2.38
            // beats, with boundaries just before clocks 10757 and 21513, both inside a block.
            if (n > 0 && rig.Out(kBeatFraction, n) < rig.Out(kBeatFraction, n - 1)) ++wraps;
        }
    }
    EXPECT_GE(wraps, 2);  // beat boundaries inside blocks were crossed
}

TEST(TransportTest, BlockWithoutRecordHoldsValuesAndContinuesTheRamps) {
    Rig rig;
    ASSERT_TRUE(rig.Open());
    rig.Block(Record(5.5, true, 120.0, 4, 4, 3 * 44100.0));
    const size_t statuses = ottest::Record(rig.t).statuses.size();
    const float fraction_end = rig.Out(kBeatFraction, kBlock - 1);
    // Beats per sample: tempo / 60 quarters per second, times denominator / 4, divided by the
    // rate. Here that is about 4.535e-5.
    const double step = 120.0 * 4 / (240.0 * 44100.0);
    rig.Block(std::nullopt);
    EXPECT_EQ(ottest::Record(rig.t).statuses.size(), statuses);
    EXPECT_FLOAT_EQ(rig.Out(kBeat), 0.6f);
    EXPECT_FLOAT_EQ(rig.Out(kBar), 0.2f);
    EXPECT_FLOAT_EQ(rig.Out(kTempo), 12.0f);
    EXPECT_EQ(rig.Out(kPlayStatus), 1.0f);
    EXPECT_FLOAT_EQ(rig.Out(kTime), static_cast<float>((3 * 44100.0 + kBlock) * (0.1f / 44100.0)));
    // The first sample without a record must lie exactly one step after the last sample with one;
    // a repeated or skipped step would miss by far more than the tolerance.
    EXPECT_NEAR(rig.Out(kBeatFraction), fraction_end + 0.1 * step, 1e-7);
    // Sample 511 counted from the record's position: 0.5 + 511 * 4.535e-5 is about 0.5232 beat, so
    // the output is near 0.0523.
    EXPECT_NEAR(rig.Out(kBeatFraction, kBlock - 1), 0.1 * (0.5 + (2 * kBlock - 1) * step), 1e-7);
}

TEST(TransportTest, NoRecordFromTheStartShowsStoppedAndFlatRamps) {
    Rig rig;
    ASSERT_TRUE(rig.Open());
    rig.Block(std::nullopt);
    EXPECT_EQ(rig.Out(kPlayStatus), 0.0f);  // not the start marker
    EXPECT_EQ(rig.Out(kBeatFraction, 0), 0.0f);
    EXPECT_EQ(rig.Out(kBeatFraction, kBlock - 1), 0.0f);
    EXPECT_EQ(rig.Out(kTime, kBlock - 1), 0.0f);
    // The value outputs have nothing to report without a record, so none of them is announced,
    // although play status is still written as 0.
    for (int32_t pin : {kTempo, kPlayStatus, kBar, kBeat}) EXPECT_TRUE(rig.StatusesOf(pin).empty());
}

TEST(TransportTest, UnconnectedOutputsAreNeitherWrittenNorAnnounced) {
    // Bar and time are chosen so that one value output and one ramp stay connected while others of
    // both kinds do not.
    Rig rig({kBar, kTime});
    ASSERT_NE(rig.t, nullptr);
    ASSERT_TRUE(rig.Open());
    for (int32_t pin : kOutputs) rig.Mark(pin, 7.0f);
    rig.Block(Record(5.5, true, 120.0, 4, 4, 3 * 44100.0));
    // The second record changes beat, bar, tempo and time together, so the unconnected outputs
    // would have reason to be written. Beat 9 lies in bar 2, shown as 0.3.
    rig.Block(Record(9.5, true, 130.0, 4, 4, 4 * 44100.0));
    for (int32_t pin : {kPlayStatus, kTempo, kBeat, kBeatFraction}) {
        EXPECT_EQ(rig.Out(pin, 0), 7.0f) << "pin " << pin;
        EXPECT_EQ(rig.Out(pin, kBlock - 1), 7.0f) << "pin " << pin;
        EXPECT_TRUE(rig.StatusesOf(pin).empty()) << "pin " << pin;
    }
    EXPECT_FLOAT_EQ(rig.Out(kBar), 0.3f);
    EXPECT_FLOAT_EQ(rig.Out(kTime), 0.4f);
    EXPECT_EQ(rig.StatusesOf(kBar).size(), 2u);
}

TEST(TransportTest, ValueOutputsAreLeftAloneOnceTheirFillRunsOut) {
    Rig rig;
    ASSERT_TRUE(rig.Open());
    // The counter starts at one block and each call writes while it is 0 or
    // more: after a change two whole-block calls write, the third leaves the buffer.
    const bool written[] = {true, true, false, false};
    // With blocks of 256 the counter reads 256, 0, -256 and -512 at the four calls, so the first
    // two write. The position moves by 0.01 per block and stays in beat 5, so nothing restarts the
    // counter.
    for (int block = 0; block < 4; ++block) {
        for (int32_t pin : {kTempo, kPlayStatus, kBar, kBeat}) rig.Mark(pin, 7.0f);
        rig.Block(Record(5.5 + 0.01 * block, false));
        for (int32_t pin : {kTempo, kPlayStatus, kBar, kBeat}) {
            EXPECT_EQ(rig.Out(pin, 0) != 7.0f, written[block]) << "block " << block << " pin " << pin;
            EXPECT_EQ(rig.Out(pin, kBlock - 1) != 7.0f, written[block]) << "block " << block << " pin " << pin;
        }
    }
    // A new beat fills BEAT again, and only BEAT.
    for (int32_t pin : {kTempo, kPlayStatus, kBar, kBeat}) rig.Mark(pin, 7.0f);
    rig.Block(Record(6.5, false));
    EXPECT_FLOAT_EQ(rig.Out(kBeat), 0.7f);
    for (int32_t pin : {kTempo, kPlayStatus, kBar}) EXPECT_EQ(rig.Out(pin), 7.0f) << "pin " << pin;
}

// A record that must be skipped, with the bar offset in force during both the good first record
// and the bad second one.
struct BadRecordCase {
    const char* name;
    VstTimeInfo record;
    int16_t offset;
};

// Values no sane host sends: they are skipped, and nothing they touch goes wrong.
TEST(TransportTest, PositionsThatDoNotFitAreSkipped) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // The limit is that of a signed 32-bit integer. An offset of 4 bars with numerator 0x7FFFFFFF
    // would add about 8.6e9 beats, and denominator 0x7FFFFFFF turns 5.5 quarters into about 2.95e9
    // beats, both above 2147483647.
    const BadRecordCase cases[] = {
        {"ppq NaN", Record(nan), 0},
        {"ppq infinite", Record(inf), 0},
        {"ppq -infinite", Record(-inf), 0},
        {"whole beat beyond 32 bits", Record(1e12), 0},
        {"whole beat below 32 bits", Record(-1e12), 0},
        {"offset pushes the beat beyond 32 bits", Record(5.5, true, 120.0, 0x7FFFFFFF, 4), 4},
        {"huge denominator", Record(5.5, true, 120.0, 4, 0x7FFFFFFF), 0},
    };
    const double step = 120.0 * 4 / (240.0 * 44100.0);
    for (const BadRecordCase& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        ASSERT_NE(rig.t, nullptr);
        rig.t->SetEnumValue(kBarStartOffset, c.offset);
        ASSERT_TRUE(rig.Open());
        // The first record has a numerator that keeps the offset in range.
        rig.Block(Record(5.5, true));
        // The good record sets the baseline. After the bad one the counts and the values must be
        // the same, so a skipped record neither announces nor alters beat and bar.
        const size_t beats = rig.StatusesOf(kBeat).size(), bars = rig.StatusesOf(kBar).size();
        const float beat = rig.Out(kBeat), bar = rig.Out(kBar);
        rig.Block(c.record);
        EXPECT_EQ(rig.StatusesOf(kBeat).size(), beats);
        EXPECT_EQ(rig.StatusesOf(kBar).size(), bars);
        EXPECT_EQ(rig.Out(kBeat), beat);
        EXPECT_EQ(rig.Out(kBar), bar);
        // The fraction ramp goes on from where it ended, still in [0, 0.1).
        for (int32_t n = 0; n < kBlock; ++n) {
            ASSERT_GE(rig.Out(kBeatFraction, n), 0.0f) << n;
            ASSERT_LT(rig.Out(kBeatFraction, n), 0.1f) << n;
        }
        const float f = rig.Out(kBeatFraction);
        // The expected continuation uses the step for denominator 4: 0.5 + 256 * 4.535e-5 gives
        // about 0.0512. The huge denominator is left to the range check above, since this step
        // does not apply to it.
        if (c.record.timeSigDenominator == 4) {
            EXPECT_NEAR(f, 0.1 * (0.5 + kBlock * step), 1e-7);
        }
    }
}

TEST(TransportTest, TempoThatIsNotAFiniteNumberIsNotTakenOver) {
    for (double tempo : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
        SCOPED_TRACE(tempo);
        Rig rig;
        ASSERT_TRUE(rig.Open());
        rig.Block(Record(5.5, true, 120.0));
        // Position 5.6 is valid and in the same beat; just the tempo is unusable. The tempo output
        // keeps 12 without a second status, and the fraction stays flat for the block.
        rig.Block(Record(5.6, true, tempo));
        EXPECT_EQ(rig.StatusesOf(kTempo).size(), 1u);
        EXPECT_FLOAT_EQ(rig.Out(kTempo), 12.0f);
        EXPECT_EQ(rig.Out(kBeatFraction, 0), rig.Out(kBeatFraction, kBlock - 1));  // no step at that tempo
        EXPECT_FALSE(std::isnan(rig.Out(kBeatFraction, kBlock - 1)));
    }
}

// A sample rate that is 0, negative or not a number counts as 44100 Hz: both
// ramps stay finite and run as they do at that rate.
TEST(TransportTest, UnusableSampleRateCountsAs44100) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    auto ramps = [](float rate) {
        Rig rig({kBeatFraction, kTime}, false, rate);
        std::vector<float> out;
        if (!rig.Open()) return out;
        for (int block = 0; block < 3; ++block) {
            // Position and sample count advance from block to block but stay within beat 1, so the
            // two runs compare plain rising ramps without a wrap.
            rig.Block(Record(1.3 + 0.1 * block, true, 120.0, 4, 4, 1000.0 + 256.0 * block));
            for (int32_t pin : {kBeatFraction, kTime})
                for (int32_t n = 0; n < kBlock; ++n) out.push_back(rig.Out(pin, n));
        }
        return out;
    };
    const std::vector<float> usable = ramps(44100.0f);
    // Ensures that there is something to compare: if Open failed for every rate, the empty lists
    // would otherwise be equal and the test would pass.
    ASSERT_FALSE(usable.empty());
    for (float rate : {0.0f, -44100.0f, nan, inf, -inf}) {
        SCOPED_TRACE(rate);
        const std::vector<float> out = ramps(rate);
        for (float v : out) ASSERT_TRUE(std::isfinite(v));
        // Each list holds 3 blocks of 2 outputs with 256 samples, 1536 floats, compared exactly.
        // The replacement rate must therefore be 44100 itself, not a value near it.
        EXPECT_EQ(out, usable);
    }
}

}  // namespace
