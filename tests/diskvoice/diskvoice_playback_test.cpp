// diskvoice playback through the built library: speed, window, start and
// end, trigger, gate, repeat, rewind, File Pos, direction and file changes,
// and files that are not what they claim.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "player_harness.h"

using namespace diskvoice_test;
using wavbytes::RampValue;

namespace {

// Position in frames that the File Pos output stands for.
double Frames(float file_pos_out, int32_t frame_count) { return file_pos_out * static_cast<double>(frame_count - 1); }

void ExpectSilent(const Player& p, size_t from, size_t to) {
    for (size_t i = from; i < to; ++i) {
        ASSERT_EQ(p.left[i], 0.0f) << "sample " << i;
        ASSERT_EQ(p.right[i], 0.0f) << "sample " << i;
    }
}

// ---------------------------------------------------------------- files

struct Layout {
    const char* what;
    std::string bytes;
    int32_t channels;
};
void PrintTo(const Layout& c, std::ostream* os) { *os << c.what; }

class DiskvoiceLayouts : public ::testing::TestWithParam<Layout> {};

// At 5 V and equal rates the position steps one frame a sample, and a forward
// window gives frame p - 1 at position p (the carried slot at the first one).
TEST_P(DiskvoiceLayouts, PlaysEveryFrameWithOneFrameDelay) {
    const Layout& layout = GetParam();
    const int32_t n = 3000;
    Player p;
    p.Load("a.wav", layout.bytes);
    p.dv->SetAudio(kGate, 1.0f);
    p.Open();
    p.Run(n + 300);
    EXPECT_EQ(p.left[0], 0.0f);
    for (int32_t i = 1; i < n; ++i) {
        ASSERT_EQ(p.left[i], RampValue(i - 1, 0)) << "sample " << i;
        ASSERT_EQ(p.right[i], RampValue(i - 1, layout.channels == 2 ? 1 : 0)) << "sample " << i;
        // The position after the sample; the last one's, one step past the
        // last frame, shows as the end of the file.
        ASSERT_NEAR(Frames(p.pos[i], n), std::min(i + 1, n - 1), 1e-3) << "sample " << i;
    }
    // Past the last frame the player holds silent at the end frame.
    ExpectSilent(p, n, p.left.size());
    EXPECT_EQ(p.pos.back(), 1.0f);
}

using namespace wavbytes;

Format Fmt(uint16_t channels, uint32_t size = 16) {
    Format f;
    f.channels = channels;
    f.size = size;
    return f;
}

INSTANTIATE_TEST_SUITE_P(
    Files, DiskvoiceLayouts,
    ::testing::Values(Layout{"mono", RampWave(3000, 1), 1}, Layout{"stereo", RampWave(3000, 2), 2},
                      Layout{"stereo_fmt18_odd_LIST_smpl_before_data",
                             Riff(FmtChunk(Fmt(2, 18)) + Chunk("LIST", "abcde") +
                                  Chunk("smpl", std::string(60, '\x40')) + Chunk("data", RampData(3000, 2))),
                             2},
                      Layout{"mono_fmt40_data_first_then_smpl_and_junk",
                             Riff(Chunk("junk", "xyz") + FmtChunk(Fmt(1, 40)) + Chunk("data", RampData(3000, 1)) +
                                  Chunk("smpl", std::string(60, '\x40')) + Chunk("tail", std::string(4000, '\x7F'))),
                             1}),
    [](const ::testing::TestParamInfo<Layout>& info) { return std::string(info.param.what); });

struct Unplayable {
    const char* what;
    std::string bytes;
};
void PrintTo(const Unplayable& c, std::ostream* os) { *os << c.what; }

class DiskvoiceUnplayable : public ::testing::TestWithParam<Unplayable> {};

TEST_P(DiskvoiceUnplayable, StaysSilent) {
    Player p;
    if (GetParam().bytes != "-") p.WriteWave("a.wav", GetParam().bytes);
    p.dv->SetText(kWaveFile, "a.wav");
    p.dv->SetAudio(kGate, 1.0f);
    p.Open();
    p.Run(256);
    ExpectSilent(p, 0, p.left.size());
    for (float v : p.pos) ASSERT_EQ(v, 0.0f);
}

Format With(uint16_t tag, uint16_t channels, uint16_t bits, int32_t align = -1) {
    Format f;
    f.tag = tag;
    f.channels = channels;
    f.bits = bits;
    f.block_align = align;
    return f;
}

INSTANTIATE_TEST_SUITE_P(
    Files, DiskvoiceUnplayable,
    ::testing::Values(Unplayable{"missing", "-"}, Unplayable{"under_12_bytes", std::string("RIFF\0\0\0", 7)},
                      Unplayable{"data_before_fmt", Riff(Chunk("data", RampData(500, 1)) + FmtChunk(Format{}))},
                      Unplayable{"eight_bit", Riff(FmtChunk(With(1, 1, 8)) + Chunk("data", RampData(500, 1)))},
                      Unplayable{"24_bit", Riff(FmtChunk(With(1, 1, 24)) + Chunk("data", RampData(500, 1)))},
                      Unplayable{"float", Riff(FmtChunk(With(3, 1, 32)) + Chunk("data", RampData(500, 1)))},
                      Unplayable{"three_channels", Riff(FmtChunk(With(1, 3, 16)) + Chunk("data", RampData(500, 3)))},
                      Unplayable{"block_align_1", Riff(FmtChunk(With(1, 1, 16, 1)) + Chunk("data", RampData(500, 1)))},
                      Unplayable{"block_align_3", Riff(FmtChunk(With(1, 2, 16, 3)) + Chunk("data", RampData(500, 2)))},
                      Unplayable{"one_frame", RampWave(1, 1)}),
    [](const ::testing::TestParamInfo<Unplayable>& info) { return std::string(info.param.what); });

// ---------------------------------------------------------------- speed

struct SpeedCase {
    const char* what;
    uint32_t file_rate;
    double volts;
    double speed;      // frames per output sample
    double tolerance;  // relative
};
void PrintTo(const SpeedCase& c, std::ostream* os) { *os << c.what; }

class DiskvoiceSpeed : public ::testing::TestWithParam<SpeedCase> {};

TEST_P(DiskvoiceSpeed, PitchAndRateSetTheStep) {
    const SpeedCase& c = GetParam();
    const int32_t n = 20000;
    Player p(44100.0f, 64);
    p.Load("a.wav", RampWave(n, 1, c.file_rate));
    p.dv->SetAudio(kGate, 1.0f);
    p.dv->SetAudio(kPitch, V(c.volts));
    p.Open();
    p.Run(2100);
    const double step = (Frames(p.pos[2099], n) - Frames(p.pos[99], n)) / 2000.0;
    EXPECT_NEAR(step, c.speed, c.speed * c.tolerance);
}

INSTANTIATE_TEST_SUITE_P(Pitch, DiskvoiceSpeed,
                         ::testing::Values(SpeedCase{"five_volts", 44100, 5.0, 1.0, 1e-5},
                                           SpeedCase{"six_volts_doubles", 44100, 6.0, 2.0, 1e-3},
                                           SpeedCase{"four_volts_halves", 44100, 4.0, 0.5, 1e-3},
                                           SpeedCase{"zero_volts", 44100, 0.0, 1.0 / 32.0, 1e-5},
                                           SpeedCase{"half_rate_file", 22050, 5.0, 0.5, 1e-5},
                                           SpeedCase{"double_rate_file_at_four_volts", 88200, 4.0, 1.0, 1e-3}),
                         [](const ::testing::TestParamInfo<SpeedCase>& info) { return std::string(info.param.what); });

// Pitch values outside the table (and not-a-number) keep the speed in force.
TEST(DiskvoicePitch, OutOfRangeKeepsTheLastSpeed) {
    const float values[] = {1.0f, 1.5f, -1.1f, std::numeric_limits<float>::quiet_NaN(),
                            std::numeric_limits<float>::infinity()};
    for (float value : values) {
        SCOPED_TRACE(value);
        const int32_t n = 5000;
        Player p;
        p.Load("a.wav", RampWave(n));
        p.dv->SetAudio(kGate, 1.0f);
        p.dv->SetAudio(kPitch, V(6.0));
        p.AudioAt(500, kPitch, value);
        p.Open();
        p.Run(1000);
        const double before = Frames(p.pos[499], n) - Frames(p.pos[399], n);
        const double after = Frames(p.pos[899], n) - Frames(p.pos[799], n);
        EXPECT_NEAR(after, before, 1e-2);
        EXPECT_GT(after, 190.0);
    }
}

TEST(DiskvoicePitch, HalfRateFileInterpolatesBetweenFrames) {
    Player p;
    p.Load("a.wav", RampWave(1000, 1, 22050));
    p.dv->SetAudio(kGate, 1.0f);
    p.Open();
    p.Run(400);
    for (int32_t j = 1; j < 190; ++j) {
        ASSERT_EQ(p.left[2 * j], RampValue(j - 1, 0)) << j;
        ASSERT_NEAR(p.left[2 * j + 1], (RampValue(j - 1, 0) + RampValue(j, 0)) / 2, 1e-7) << j;
    }
}

// ---------------------------------------------------------------- range

TEST(DiskvoiceRange, StartAndEndAdjBoundThePlay) {
    const int32_t n = 1001;  // last frame 1000
    Player p;
    p.Load("a.wav", RampWave(n));
    p.dv->SetAudio(kGate, 1.0f);
    p.dv->SetAudio(kStartAdj, V(2.5));
    p.dv->SetAudio(kEndAdj, V(5.0));
    p.Open();
    p.Run(600);
    // Sample 0 brings the position up to the start frame, sample 1 starts
    // there with the carried slot, then frames 250 to 499.
    EXPECT_EQ(p.left[0], 0.0f);
    EXPECT_FLOAT_EQ(p.pos[0], 0.25f);
    for (int32_t i = 2; i <= 251; ++i) ASSERT_EQ(p.left[i], RampValue(248 + i, 0)) << i;
    ExpectSilent(p, 252, 600);
    EXPECT_FLOAT_EQ(p.pos[599], 0.5f);
}

TEST(DiskvoiceRange, HeldAtTheEndUntilTheEndMovesOrTheGateFalls) {
    Player p;
    p.Load("a.wav", RampWave(1001));
    p.dv->SetAudio(kGate, 1.0f);
    p.dv->SetAudio(kEndAdj, V(5.0));
    p.AudioAt(600, kEndAdj, V(10.0));  // the end moves away: play goes on from frame 500
    p.AudioAt(700, kEndAdj, V(6.0));   // the position reaches the new end: held at 600
    p.AudioAt(800, kGate, 0.0f);
    p.AudioAt(810, kGate, 1.0f);  // a new gate at the end frame sounds it once
    p.Open();
    p.Run(900);
    EXPECT_EQ(p.left[500], RampValue(499, 0));
    ExpectSilent(p, 501, 600);
    for (int32_t i = 600; i < 700; ++i) ASSERT_EQ(p.left[i], RampValue(i - 101, 0)) << i;
    EXPECT_EQ(p.left[700], RampValue(599, 0));
    ExpectSilent(p, 701, 810);
    EXPECT_FLOAT_EQ(p.pos[799], 0.6f);
    EXPECT_EQ(p.left[810], RampValue(599, 0));
    ExpectSilent(p, 811, 900);
}

TEST(DiskvoiceRange, StartAboveEndNeverPlaysAndRestsOnTheEndFrame) {
    Player p;
    p.Load("a.wav", RampWave(1001));
    p.dv->SetAudio(kGate, 1.0f);
    p.dv->SetAudio(kStartAdj, V(6.0));
    p.dv->SetAudio(kEndAdj, V(4.0));
    p.Open();
    p.Run(300);
    ExpectSilent(p, 0, 300);
    EXPECT_FLOAT_EQ(p.pos[299], 0.4f);
}

// A start raised past the playing position: Rewind Full pulls play up to the
// new start, Rewind Mode File Pos leaves the position below the range, silent.
TEST(DiskvoiceRange, StartRaisedPastThePlayingPosition) {
    for (const int16_t rewind_mode : {0, 1}) {
        SCOPED_TRACE(rewind_mode);
        Player p;
        p.Load("a.wav", RampWave(1001));
        p.dv->SetEnumValue(kRewindMode, rewind_mode);
        p.dv->SetAudio(kGate, 1.0f);
        p.AudioAt(320, kStartAdj, V(5.0));  // frame 500, at the start of a block
        p.Open();
        p.Run(640);
        EXPECT_EQ(p.left[319], RampValue(318, 0));
        EXPECT_EQ(p.left[320], 0.0f);
        if (rewind_mode == 0) {
            EXPECT_FLOAT_EQ(p.pos[320], 0.5f);
            for (int32_t i = 321; i < 640; ++i) ASSERT_EQ(p.left[i], RampValue(i + 178, 0)) << i;
        } else {
            ExpectSilent(p, 320, 640);
            EXPECT_FLOAT_EQ(p.pos[639], 0.32f);
        }
    }
}

// ---------------------------------------------------------------- gate

TEST(DiskvoiceGate, OffOnPlaysWhilePositiveAndPausesInPlace) {
    Player p;
    p.Load("a.wav", RampWave(3000));
    p.dv->SetAudio(kGate, 1.0f);
    p.AudioAt(100, kGate, 0.0f);   // exactly 0: silent
    p.AudioAt(150, kGate, 1e-6f);  // any positive value plays on from where it stopped
    p.AudioAt(200, kGate, -0.5f);  // negative: silent
    p.AudioAt(250, kGate, 0.3f);
    p.Open();
    p.Run(300);
    for (int32_t i = 1; i < 100; ++i) ASSERT_EQ(p.left[i], RampValue(i - 1, 0)) << i;
    ExpectSilent(p, 100, 150);
    EXPECT_NEAR(Frames(p.pos[149], 3000), 100.0, 1e-3);
    for (int32_t i = 150; i < 200; ++i) ASSERT_EQ(p.left[i], RampValue(i - 51, 0)) << i;
    ExpectSilent(p, 200, 250);
    for (int32_t i = 250; i < 300; ++i) ASSERT_EQ(p.left[i], RampValue(i - 101, 0)) << i;
}

TEST(DiskvoiceGate, TriggerPlaysToTheEndAndWaitsForANewEdge) {
    const int32_t n = 200;
    Player p;
    p.Load("a.wav", RampWave(n));
    p.dv->SetEnumValue(kGateMode, 1);
    p.AudioAt(50, kGate, 1.0f);   // edge: play from frame 0
    p.AudioAt(100, kGate, 0.0f);  // a falling gate does not stop the play
    p.AudioAt(101, kGate, 1.0f);  // nor does an edge while playing restart it
    p.AudioAt(300, kGate, 0.5f);  // 1 to 0.5 is no edge
    p.AudioAt(350, kGate, 0.0f);
    p.AudioAt(360, kGate, 1.0f);    // at the end frame: one frame, then stop
    p.AudioAt(400, kRewind, 1.0f);  // back to the start
    p.AudioAt(450, kGate, 0.0f);
    p.AudioAt(460, kGate, -0.5f);  // 0 to a negative value is an edge too
    p.Open();
    p.Run(520);
    ExpectSilent(p, 0, 50);
    EXPECT_EQ(p.left[50], 0.0f);  // carried slot at the first position
    for (int32_t i = 51; i < 250; ++i) ASSERT_EQ(p.left[i], RampValue(i - 51, 0)) << i;
    ExpectSilent(p, 250, 360);
    EXPECT_FLOAT_EQ(p.pos[349], 1.0f);
    EXPECT_EQ(p.left[360], RampValue(n - 2, 0));
    ExpectSilent(p, 361, 460);
    EXPECT_EQ(p.pos[420], 0.0f);
    for (int32_t i = 461; i < 520; ++i) ASSERT_EQ(p.left[i], RampValue(i - 461, 0)) << i;
}

// ---------------------------------------------------------------- repeat

struct RepeatCase {
    const char* what;
    int16_t gate_mode;
    int16_t rewind_mode;
    float file_pos;
    int32_t loop_start;  // frame the loop returns to
};
void PrintTo(const RepeatCase& c, std::ostream* os) { *os << c.what; }

class DiskvoiceRepeat : public ::testing::TestWithParam<RepeatCase> {};

TEST_P(DiskvoiceRepeat, WrapsBeforeLeavingTheRange) {
    const RepeatCase& c = GetParam();
    const int32_t n = 101;  // last frame 100
    Player p;
    p.Load("a.wav", RampWave(n));
    p.dv->SetEnumValue(kRepeat, 1);
    p.dv->SetEnumValue(kGateMode, c.gate_mode);
    p.dv->SetEnumValue(kRewindMode, c.rewind_mode);
    p.dv->SetAudio(kFilePos, c.file_pos);
    p.AudioAt(10, kGate, 1.0f);
    if (c.gate_mode == 1) p.AudioAt(20, kGate, 0.0f);  // a trigger loop goes on without the gate
    p.Open();
    p.Run(1000);
    // Sample 10 plays the start position; the loop is (100 - start) samples.
    const int32_t start = c.file_pos == 0.0f ? 0 : c.loop_start;
    const int32_t period = 100 - c.loop_start;
    for (int32_t i = 10 + 100 - start; i < 1000; ++i) {
        const int32_t at = c.loop_start + (i - (10 + 100 - start)) % period;  // position of sample i
        if (at == c.loop_start) continue;  // first sample of a pass: carried slot or window edge
        ASSERT_EQ(p.left[i], RampValue(at - 1, 0)) << "sample " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, DiskvoiceRepeat,
                         ::testing::Values(RepeatCase{"gate_full", 0, 0, 0.0f, 0},
                                           RepeatCase{"trigger_full", 1, 0, 0.0f, 0},
                                           RepeatCase{"gate_to_file_pos", 0, 1, 0.4f, 40},
                                           RepeatCase{"trigger_to_file_pos", 1, 1, 0.4f, 40}),
                         [](const ::testing::TestParamInfo<RepeatCase>& info) { return std::string(info.param.what); });

// ---------------------------------------------------------------- rewind and File Pos

TEST(DiskvoiceRewind, EdgeReturnsToStartOnceWhileHeldHigh) {
    Player p;
    p.Load("a.wav", RampWave(3000));
    p.dv->SetAudio(kGate, 1.0f);
    p.dv->SetAudio(kStartAdj, V(1.0));  // start frame 299.9
    p.AudioAt(500, kRewind, 0.7f);
    p.AudioAt(600, kRewind, 1.0f);  // still non-zero: no second rewind
    p.Open();
    p.Run(700);
    EXPECT_NEAR(Frames(p.pos[499], 3000), 299.9 + 499, 1e-2);
    for (int32_t i = 501; i < 700; ++i) ASSERT_NEAR(Frames(p.pos[i], 3000), 299.9 + 1 + (i - 500), 1e-2) << i;
}

TEST(DiskvoiceRewind, FilePosModeReturnsToFilePos) {
    const int32_t n = 1001;
    Player p;
    p.Load("a.wav", RampWave(n));
    p.dv->SetEnumValue(kRewindMode, 1);
    p.dv->SetAudio(kGate, 1.0f);
    p.dv->SetAudio(kFilePos, V(3.0));  // taken at the first sample: position 300
    p.AudioAt(200, kRewind, 1.0f);
    p.Open();
    p.Run(300);
    EXPECT_EQ(p.left[0], 0.0f);
    EXPECT_FLOAT_EQ(p.pos[0], 0.3f);  // the File Pos change moved the position, silently
    for (int32_t i = 2; i < 200; ++i) ASSERT_EQ(p.left[i], RampValue(300 + i - 2, 0)) << i;
    // The rewind puts the position back to 300, the first slot of the window.
    EXPECT_NEAR(Frames(p.pos[200], n), 301.0, 1e-3);
    EXPECT_EQ(p.left[200], 0.0f);
    EXPECT_EQ(p.left[201], RampValue(300, 0));
}

TEST(DiskvoiceFilePos, ChangeIsOneSilentSampleAndAJump) {
    const int32_t n = 3001;
    Player p;
    p.Load("a.wav", RampWave(n));
    p.dv->SetAudio(kGate, 1.0f);
    p.AudioAt(100, kFilePos, V(5.0));   // frame 1500, outside the first window
    p.AudioAt(300, kFilePos, V(1.0));   // frame 300, outside the window at 1500
    p.AudioAt(400, kFilePos, V(10.0));  // the last frame
    p.Open();
    p.Run(420);
    EXPECT_EQ(p.left[100], 0.0f);
    EXPECT_FLOAT_EQ(p.pos[100], 0.5f);
    EXPECT_EQ(p.left[101], RampValue(1022, 0));  // carried from slot 1023 of the first window
    for (int32_t i = 102; i < 300; ++i) ASSERT_EQ(p.left[i], RampValue(1500 + i - 102, 0)) << i;
    EXPECT_EQ(p.left[300], 0.0f);
    EXPECT_EQ(p.left[301], RampValue(1500 + 1022, 0));  // carried from the window at 1500
    EXPECT_EQ(p.left[302], RampValue(300, 0));
    EXPECT_FLOAT_EQ(p.pos[400], 1.0f);  // 10 V at the last frame
    EXPECT_EQ(p.left[400], 0.0f);
    EXPECT_EQ(p.left[401], RampValue(300 + 1022, 0));
    ExpectSilent(p, 402, 420);
}

TEST(DiskvoiceFilePos, ChangeEndsATriggeredPlay) {
    Player p;
    p.Load("a.wav", RampWave(3000));
    p.dv->SetEnumValue(kGateMode, 1);
    p.AudioAt(10, kGate, 1.0f);
    p.AudioAt(100, kFilePos, V(2.0));
    p.Open();
    p.Run(300);
    EXPECT_NE(p.left[99], 0.0f);
    ExpectSilent(p, 100, 300);
    EXPECT_NEAR(Frames(p.pos[299], 3000), 0.2 * 2999, 1e-2);
}

TEST(DiskvoiceFilePos, NotANumberIsSilenceWithoutHarm) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float bad[][3] = {
        {nan, 0.0f, 1.0f}, {0.0f, nan, 1.0f}, {0.0f, 0.0f, nan}, {1e30f, 0.0f, 1.0f}, {0.0f, -1e30f, 1e30f}};
    for (const auto& v : bad) {
        SCOPED_TRACE(testing::Message() << v[0] << " " << v[1] << " " << v[2]);
        Player p;
        p.Load("a.wav", RampWave(3000));
        p.dv->SetAudio(kGate, 1.0f);
        p.dv->SetEnumValue(kRewindMode, 1);
        p.AudioAt(50, kFilePos, v[0]);
        p.AudioAt(50, kStartAdj, v[1]);
        p.AudioAt(50, kEndAdj, v[2]);
        p.AudioAt(60, kRewind, 1.0f);
        p.Open();
        p.Run(200);
        for (size_t i = 50; i < 200; ++i) ASSERT_TRUE(p.left[i] == 0.0f || std::isfinite(p.left[i])) << i;
    }
}

// Whatever File Pos, Start Adj and End Adj hold, the File Pos output stays
// finite and within the file, 0 to 10 V, in every routine, direction and
// rewind mode.
TEST(DiskvoiceFilePos, OutputStaysWithinTheFileForAnyControlValue) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const int32_t frames = 3000;
    for (int32_t pin : {kFilePos, kStartAdj, kEndAdj}) {
        for (float bad : {nan, inf, -inf, 1e30f, -1e30f}) {
            for (int combination = 0; combination < 16; ++combination) {
                SCOPED_TRACE(testing::Message() << "pin " << pin << " value " << bad << ", settings " << combination);
                Player p;
                p.Load("a.wav", RampWave(frames));
                p.dv->SetEnumValue(kGateMode, static_cast<int16_t>(combination & 1));
                p.dv->SetEnumValue(kRepeat, static_cast<int16_t>((combination >> 1) & 1));
                p.dv->SetEnumValue(kRewindMode, static_cast<int16_t>((combination >> 2) & 1));
                p.dv->SetEnumValue(kDirection, static_cast<int16_t>((combination >> 3) & 1));
                p.dv->SetAudio(kFilePos, V(5.0));
                p.AudioAt(5, kGate, 1.0f);
                p.AudioAt(50, pin, bad);
                p.AudioAt(60, kRewind, 1.0f);
                p.AudioAt(120, kRewind, 0.0f);
                p.AudioAt(130, kGate, 0.0f);
                p.AudioAt(140, kGate, 1.0f);
                p.AudioAt(150, kRewind, 1.0f);
                p.Open();
                p.Run(260);
                for (size_t i = 50; i < p.pos.size(); ++i) {
                    ASSERT_TRUE(std::isfinite(p.pos[i])) << i;
                    ASSERT_GE(p.pos[i], 0.0f) << i;
                    ASSERT_LE(p.pos[i], 1.0f) << i;
                }
            }
        }
    }
}

// A play that runs off the end of the file moves the position one step past
// its last frame (before its first going back): a whole step at a high Pitch,
// which on a short file is much of the file. File Pos out shows the end it
// reached, exactly 10 V (0 V going back), and was never beyond it.
TEST(DiskvoiceFilePos, EndsOfPlayShowTheEndsOfTheFile) {
    const struct Case {
        int32_t frames;
        double pitch_volts;
        int16_t direction;  // 0 Fwd, 1 Rev
        float end;
    } cases[] = {{1000, 9.0, 0, 1.0f}, {8, 9.0, 0, 1.0f}, {1000, 7.3, 1, 0.0f}, {8, 9.0, 1, 0.0f}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.frames << " frames, Pitch " << c.pitch_volts << " V, direction "
                                        << c.direction);
        Player p;
        p.Load("a.wav", RampWave(c.frames));
        p.dv->SetEnumValue(kGateMode, 1);  // Trigger: plays to the end once
        p.dv->SetEnumValue(kDirection, c.direction);
        p.dv->SetAudio(kPitch, V(c.pitch_volts));
        p.dv->SetAudio(kRewind, 1.0f);  // to the start (the end going back)
        p.AudioAt(10, kGate, 1.0f);
        p.Open();
        p.Run(c.frames + 2000);
        for (size_t i = 0; i < p.pos.size(); ++i) {
            ASSERT_GE(p.pos[i], 0.0f) << i;
            ASSERT_LE(p.pos[i], 1.0f) << i;
        }
        EXPECT_EQ(p.pos.back(), c.end);
    }
}

// ---------------------------------------------------------------- direction

TEST(DiskvoiceReverse, PlaysBackwardAcrossWindowsFromTheEnd) {
    const int32_t n = 3000;
    Player p;
    p.Load("a.wav", RampWave(n, 2));
    p.dv->SetEnumValue(kDirection, 1);
    p.dv->SetAudio(kGate, 1.0f);
    p.dv->SetAudio(kRewind, 1.0f);  // a rewind at the first sample: to the end frame
    p.Open();
    p.Run(n + 200);
    for (int32_t i = 0; i < n; ++i) {
        ASSERT_EQ(p.left[i], RampValue(n - 1 - i, 0)) << i;
        ASSERT_EQ(p.right[i], RampValue(n - 1 - i, 1)) << i;
    }
    ExpectSilent(p, n, p.left.size());  // held at the start frame
    EXPECT_EQ(p.pos.back(), 0.0f);
}

TEST(DiskvoiceReverse, DirectionChangeReversesAtOnce) {
    Player p;
    p.Load("a.wav", RampWave(5000));
    p.dv->SetAudio(kGate, 1.0f);
    p.EnumAt(2000, kDirection, 1);
    p.EnumAt(2400, kDirection, 0);
    p.Open();
    p.Run(2800);
    EXPECT_EQ(p.left[1999], RampValue(1998, 0));
    // From position 2000 downward; the forward window still serves 2000 and below.
    for (int32_t i = 2000; i < 2400; ++i) ASSERT_NEAR(Frames(p.pos[i], 5000), 1999 - (i - 2000), 1e-2) << i;
    for (int32_t i = 2001; i < 2400; ++i) ASSERT_LT(p.left[i], p.left[i - 1]) << i;
    for (int32_t i = 2401; i < 2800; ++i) ASSERT_GT(p.left[i], p.left[i - 1]) << i;
}

// ---------------------------------------------------------------- file changes

TEST(DiskvoiceFiles, NewFileWhilePlayingStartsAtItsFirstFrame) {
    Player p;
    p.Load("a.wav", RampWave(500, 1));
    p.WriteWave("b.wav", RampWave(500, 2));
    p.dv->SetAudio(kGate, 1.0f);
    p.FileAt(300, "b.wav");
    p.Open();
    p.Run(400);
    EXPECT_EQ(p.right[299], RampValue(298, 0));
    EXPECT_EQ(p.pos[300], static_cast<float>(1.0 / 499.0));
    for (int32_t i = 301; i < 400; ++i) ASSERT_EQ(p.right[i], RampValue(i - 301, 1)) << i;
}

TEST(DiskvoiceFiles, NewFileInTriggerModeWaitsForAnEdge) {
    Player p;
    p.Load("a.wav", RampWave(1000));
    p.WriteWave("b.wav", RampWave(1000, 2));
    p.dv->SetEnumValue(kGateMode, 1);
    p.AudioAt(10, kGate, 1.0f);
    p.FileAt(300, "b.wav");
    p.AudioAt(400, kGate, 0.0f);
    p.AudioAt(410, kGate, 1.0f);
    p.Open();
    p.Run(500);
    EXPECT_NE(p.left[299], 0.0f);
    ExpectSilent(p, 300, 410);
    for (int32_t i = 411; i < 500; ++i) ASSERT_EQ(p.right[i], RampValue(i - 411, 1)) << i;
}

// Data that ends before its declared size: forward play stops where it ends,
// and from then on that is the end of the file.
TEST(DiskvoiceFiles, DataShorterThanDeclaredEndsWhereItEnds) {
    const int32_t real = 1500;
    Player p;
    p.Load("a.wav", Riff(FmtChunk(Format{}) + ChunkDeclaring("data", 6000, RampData(real, 1))));
    p.dv->SetAudio(kGate, 1.0f);
    p.Open();
    p.Run(1700);
    for (int32_t i = 1; i < real; ++i) ASSERT_EQ(p.left[i], RampValue(i - 1, 0)) << i;
    ExpectSilent(p, real, 1700);
    // The frame count became 1500: File Pos out scales with 1 / 1499, so the
    // position past the data is the end of the file (with the declared 6000
    // frames it would read a quarter of the way).
    EXPECT_EQ(p.pos[real + 10], 1.0f);
}

TEST(DiskvoiceFiles, BackwardFromBeyondTheRealDataIsSilentUntilTheData) {
    const int32_t real = 1500;
    const int32_t declared = 3000;
    Player p;
    p.Load("a.wav", Riff(FmtChunk(Format{}) + ChunkDeclaring("data", declared * 2, RampData(real, 1))));
    p.dv->SetEnumValue(kDirection, 1);
    p.dv->SetAudio(kGate, 1.0f);
    p.dv->SetAudio(kRewind, 1.0f);  // to the declared last frame
    p.Stream(kPitch, V(5.0));       // awake through the silence it plays
    p.Open();
    p.Run(declared + 100);
    const int32_t first = declared - real;  // sample at position 1499
    ExpectSilent(p, 0, first);
    for (int32_t i = first; i < declared; ++i) ASSERT_EQ(p.left[i], RampValue(declared - 1 - i, 0)) << i;
}

TEST(DiskvoiceFiles, HugeDeclaredDataPlaysWhatIsThere) {
    Player p;
    p.Load("a.wav", Riff(FmtChunk(Format{}) + ChunkDeclaring("data", 0x7FFFFFF0, RampData(100, 1))));
    p.dv->SetAudio(kGate, 1.0f);
    p.Open();
    p.Run(300);
    for (int32_t i = 1; i < 100; ++i) ASSERT_EQ(p.left[i], RampValue(i - 1, 0)) << i;
    ExpectSilent(p, 100, 300);
    // Backward from the far end: silence, and no read outside the buffers.
    Player q;
    q.Load("a.wav", Riff(FmtChunk(Format{}) + ChunkDeclaring("data", 0x7FFFFFF0, RampData(100, 1))));
    q.dv->SetEnumValue(kDirection, 1);
    q.dv->SetAudio(kGate, 1.0f);
    q.dv->SetAudio(kRewind, 1.0f);
    q.Open();
    q.Run(300);
    ExpectSilent(q, 0, 300);
}

}  // namespace
