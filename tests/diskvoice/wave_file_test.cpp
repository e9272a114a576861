// WaveFile on its own: the chunk walk and its result codes, and reading runs
// of frames.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

#include <string>
#include <vector>

#include "WaveFile.h"
#include "ot_test_support.h"
#include "wav_bytes.h"

using namespace wavbytes;

namespace {

// Builds small RIFF files in a temporary folder and checks what WaveFile reports and delivers for
// them. The helpers compose a fmt chunk and a data chunk, and each test wraps them with Riff,
// writes the file, opens it, and then looks at the result code or reads frames. A table of cases
// covers opening, while the later tests cover reading through ReadRun, which depends on the file
// pointer left by the previous read or seek. Frame counts come from the declared data size, so a
// file can open with more frames than a read can deliver.
std::string Mono16() { return FmtChunk(Format{}); }
std::string Stereo16() {
    Format f;
    f.channels = 2;
    return FmtChunk(f);
}
// Starts from the default mono 16-bit format, so a case states only the field that differs. The
// parameter is a plain function pointer, so a lambda passed here cannot capture anything.
std::string WithFormat(void (*change)(Format&)) {
    Format f;
    change(f);
    return FmtChunk(f);
}
// The channel count has to match the fmt chunk beside it: Data(10, 2) is 40 bytes, which is 10
// frames in stereo but would count as 20 in mono.
std::string Data(int32_t frames, int32_t channels = 1) { return Chunk("data", RampData(frames, channels)); }
// The body is even-sized, so no pad byte follows it, and non-zero, so it would show if it were
// taken for samples.
std::string Smpl() { return Chunk("smpl", std::string(60, '\x11')); }

struct OpenCase {
    const char* what;
    std::string bytes;
    // Written as a number in the table: 0 for success, 2 for a bad RIFF/WAVE header, 3 for a
    // format that is refused, and 4 when the walk does not reach a data chunk after a fmt chunk.
    int32_t code;
    int32_t frames;  // frameCount after a successful open
};
// GoogleTest finds this through the argument's namespace, so it has to stay beside OpenCase.
// Without it a failure would print the raw bytes of the struct.
void PrintTo(const OpenCase& c, std::ostream* os) { *os << c.what; }

class WaveFileOpen : public ::testing::TestWithParam<OpenCase> {};

// Each case gets a folder and a WaveFile of its own, so no case sees state from another. The
// reader is declared after the folder and is therefore destroyed before it.
TEST_P(WaveFileOpen, GivesCodeAndFrames) {
    const OpenCase& c = GetParam();
    ottest::TempDir dir;
    const std::string path = dir.File("f.wav");
    ottest::WriteFile(path, c.bytes);
    WaveFile wave;
    EXPECT_EQ(wave.open(path.c_str()), c.code) << c.what;
    // Rows that expect a failure carry 0 as a filler, and their frame count is not compared.
    if (c.code == WaveFile::kOk) {
        EXPECT_EQ(wave.frameCount(), c.frames) << c.what;
    }
}

// Takes 8 + 7 + 1 = 16 bytes in the file. A walk that forgot the pad byte would look for the next
// header one byte early and misread its identifier and size.
const std::string kJunkOdd = Chunk("LIST", std::string(7, 'x'));  // odd size, pad byte follows

// Frames follow from the declared size divided by the block align: 2000 bytes of mono give 1000
// although only 10 frames are present, and 7 bytes give 3 with one byte left over. Order matters
// as well, since data before fmt fails even though both chunks are there. A zero-size chunk stops
// the walk, which is harmless after data but gives code 4 before it.
INSTANTIATE_TEST_SUITE_P(
    Chunks, WaveFileOpen,
    ::testing::Values(
        OpenCase{"mono", Riff(Mono16() + Data(10)), 0, 10}, OpenCase{"stereo", Riff(Stereo16() + Data(10, 2)), 0, 10},
        OpenCase{"fmt of 18 bytes", Riff(WithFormat([](Format& f) { f.size = 18; }) + Data(5)), 0, 5},
        OpenCase{"fmt of 40 bytes", Riff(WithFormat([](Format& f) { f.size = 40; }) + Data(5)), 0, 5},
        OpenCase{"odd LIST chunk with pad byte before data", Riff(Mono16() + kJunkOdd + Data(6)), 0, 6},
        OpenCase{"odd chunk before fmt", Riff(kJunkOdd + Mono16() + Data(6)), 0, 6},
        OpenCase{"smpl before data", Riff(Mono16() + Smpl() + Data(4)), 0, 4},
        OpenCase{"smpl after data", Riff(Mono16() + Data(4) + Smpl()), 0, 4},
        OpenCase{"chunk after data", Riff(Mono16() + Data(4) + kJunkOdd), 0, 4},
        OpenCase{"odd data size: whole frames only", Riff(Mono16() + Chunk("data", std::string(7, '\1'))), 0, 3},
        OpenCase{"second fmt replaces the first", Riff(Stereo16() + Mono16() + Data(6)), 0, 6},
        OpenCase{"data claims more than the file holds", Riff(Mono16() + ChunkDeclaring("data", 2000, RampData(10, 1))),
                 0, 1000},
        OpenCase{"data size just under 2^31", Riff(Mono16() + ChunkDeclaring("data", 0x7FFFFFFE, RampData(10, 1))), 0,
                 0x3FFFFFFF},
        OpenCase{"zero-size chunk after data ends the walk", Riff(Mono16() + Data(3) + U32(0x74736574) + U32(0)), 0, 3},
        // Failures.
        OpenCase{"data before fmt", Riff(Data(4) + Mono16()), 4, 0}, OpenCase{"no data chunk", Riff(Mono16()), 4, 0},
        OpenCase{"no fmt chunk", Riff(kJunkOdd), 4, 0},
        OpenCase{"zero-size chunk before data", Riff(Mono16() + U32(0x74736574) + U32(0) + Data(3)), 4, 0},
        OpenCase{"chunk size with the top bit set", Riff(Mono16() + U32(0x74736574) + U32(0x80000010) + Data(3)), 4, 0},
        OpenCase{"identifier with the top bit set", Riff(Mono16() + "tes\xF4" + U32(4) + "abcd" + Data(3)), 4, 0},
        OpenCase{"chunk running far past the end", Riff(Mono16() + ChunkDeclaring("junk", 0x7FFFFFFF, "ab") + Data(3)),
                 4, 0},
        OpenCase{"8-bit", Riff(WithFormat([](Format& f) { f.bits = 8; }) + Data(4)), 3, 0},
        OpenCase{"24-bit", Riff(WithFormat([](Format& f) { f.bits = 24; }) + Data(4)), 3, 0},
        OpenCase{"float",
                 Riff(WithFormat([](Format& f) {
                          // The derived block align is 1 * 32 / 8 = 4, which is consistent with
                          // the other fields, so the refusal cannot come from a mismatch there.
                          f.tag = 3;
                          f.bits = 32;
                      }) +
                      Data(4)),
                 3, 0},
        OpenCase{"three channels", Riff(WithFormat([](Format& f) { f.channels = 3; }) + Data(4, 3)), 3, 0},
        OpenCase{"block align 0", Riff(WithFormat([](Format& f) { f.block_align = 0; }) + Data(4)), 3, 0},
        OpenCase{"block align 1", Riff(WithFormat([](Format& f) { f.block_align = 1; }) + Data(4)), 3, 0},
        OpenCase{"block align 3", Riff(WithFormat([](Format& f) { f.block_align = 3; }) + Data(4)), 3, 0},
        OpenCase{"stereo with block align 2",
                 Riff(WithFormat([](Format& f) {
                          // 16-bit stereo needs 2 * 16 / 8 = 4 bytes a frame. A block align of 2
                          // is right for mono, so it can only be refused by comparing it with the
                          // channel count.
                          f.channels = 2;
                          f.block_align = 2;
                      }) +
                      Data(4, 2)),
                 3, 0},
        OpenCase{"mono with block align 8", Riff(WithFormat([](Format& f) { f.block_align = 8; }) + Data(4)), 3, 0},
        OpenCase{"not RIFF", "RIFX" + Riff(Mono16() + Data(2)).substr(4), 2, 0},
        OpenCase{"not WAVE", Riff(Mono16() + Data(2), "AVI "), 2, 0},
        OpenCase{"under 12 bytes", std::string("RIFF\x04\0\0\0WAV", 11), 2, 0},
        OpenCase{"empty file", std::string(), 2, 0}),
    [](const ::testing::TestParamInfo<OpenCase>& info) {
        // GoogleTest needs test names that are unique and free of spaces and punctuation, so
        // "8-bit" becomes "8_bit". Two descriptions that differ only in punctuation would collide.
        // The cast to unsigned char keeps isalnum defined for negative char values.
        std::string name;
        for (const char* p = info.param.what; *p != '\0'; ++p)
            name += (isalnum(static_cast<unsigned char>(*p)) != 0) ? *p : '_';
        return name;
    });

TEST(WaveFile, OpenFailsForMissingFileAndEmptyPath) {
    ottest::TempDir dir;
    WaveFile missing;
    EXPECT_EQ(missing.open(dir.File("none.wav").c_str()), WaveFile::kCannotOpen);
    WaveFile empty;
    EXPECT_EQ(empty.open(""), WaveFile::kCannotOpen);
    // On POSIX systems a folder can be opened for reading at the system level, so refusing it
    // takes more than a failed open call.
    WaveFile folder;
    EXPECT_EQ(folder.open(dir.Path().string().c_str()), WaveFile::kCannotOpen);
}

// Reads `count` frames into arrays prefilled with a marker, so that writes
// past the frames delivered show.
struct Read {
    // What readFrames returned, which may be less than the count asked for.
    int32_t frames;
    std::vector<float> left, right;
};
// The room has to exceed the count, so that at least one marker remains behind a full read; the
// default leaves 77 behind a window of 1023. A 16-bit sample scales to a value from -1 to just
// under 1, so 99 cannot be mistaken for one.
Read ReadRun(WaveFile& wave, int32_t count, int32_t room = 1100) {
    Read r;
    r.left.assign(static_cast<size_t>(room), 99.0f);
    r.right.assign(static_cast<size_t>(room), 99.0f);
    r.frames = wave.readFrames(r.left.data(), r.right.data(), count);
    return r;
}

TEST(WaveFile, MonoFillsBothArraysScaledByTwoToTheMinus15) {
    ottest::TempDir dir;
    const std::string path = dir.File("m.wav");
    ottest::WriteFile(path, Riff(Mono16() + Chunk("data", Pcm16({-32768, 32767, 0, 1, -1}))));
    WaveFile wave;
    ASSERT_EQ(wave.open(path.c_str()), WaveFile::kOk);
    const Read r = ReadRun(wave, 5);
    ASSERT_EQ(r.frames, 5);
    // These values are exact in a float: 32767 / 32768 is 1 - 2^-15. That is why the comparison
    // needs no tolerance, and why full scale is reached only on the negative side.
    const float expected[5] = {-1.0f, 1.0f - 0.000030517578125f, 0.0f, 0.000030517578125f, -0.000030517578125f};
    for (int k = 0; k < 5; ++k) {
        EXPECT_EQ(r.left[k], expected[k]) << k;
        EXPECT_EQ(r.right[k], expected[k]) << k;
    }
    EXPECT_EQ(r.left[5], 99.0f);
}

TEST(WaveFile, StereoSplitsChannelsAndSeekFramePlacesTheRead) {
    ottest::TempDir dir;
    const std::string path = dir.File("s.wav");
    // A smpl chunk before the data is passed over.
    ottest::WriteFile(path, Riff(Stereo16() + Smpl() + Data(300, 2)));
    WaveFile wave;
    ASSERT_EQ(wave.open(path.c_str()), WaveFile::kOk);
    EXPECT_EQ(wave.channels(), 2);
    Read r = ReadRun(wave, 3);
    ASSERT_EQ(r.frames, 3);
    for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(r.left[k], RampValue(k, 0));
        EXPECT_EQ(r.right[k], RampValue(k, 1));
    }
    // Frames count from the start of the sample data, not of the file, so the chunk in front must
    // not shift them. The run covers frames 250 to 259.
    wave.seekFrame(250);
    r = ReadRun(wave, 10);
    ASSERT_EQ(r.frames, 10);
    EXPECT_EQ(r.left[0], RampValue(250, 0));
    EXPECT_EQ(r.right[9], RampValue(259, 1));
    // The file pointer follows the read.
    r = ReadRun(wave, 1);
    EXPECT_EQ(r.left[0], RampValue(260, 0));
}

TEST(WaveFile, ChunkAfterDataIsNeverReadAsSamples) {
    ottest::TempDir dir;
    const std::string path = dir.File("t.wav");
    // 3 stereo frames, a one-sample odd tail, then a chunk of non-zero bytes.
    const std::string data = RampData(3, 2) + U16(0x1234);
    ottest::WriteFile(path, Riff(Stereo16() + Chunk("data", data) + Chunk("junk", std::string(200, '\x7F'))));
    WaveFile wave;
    ASSERT_EQ(wave.open(path.c_str()), WaveFile::kOk);
    // Asks for far more than the data holds, so that only the chunk's own size can stop the read
    // before the bytes behind it. The data is 3 * 4 + 2 = 14 bytes, an even size, so the next
    // chunk header follows at once.
    const Read r = ReadRun(wave, 1023);
    ASSERT_EQ(r.frames, 3);
    EXPECT_EQ(r.left[2], RampValue(2, 0));
    EXPECT_EQ(r.right[2], RampValue(2, 1));
    // The half frame gives its left sample only; nothing further is written.
    EXPECT_EQ(r.left[3], static_cast<float>(0x1234) / 32768.0f);
    // The right half of the fourth frame would have to come from the next chunk's header.
    EXPECT_EQ(r.right[3], 99.0f);
    for (size_t k = 4; k < r.left.size(); ++k) {
        ASSERT_EQ(r.left[k], 99.0f) << k;
        ASSERT_EQ(r.right[k], 99.0f) << k;
    }
}

TEST(WaveFile, DataPastTheEndOfTheFileDeliversWhatIsThereThenNothing) {
    ottest::TempDir dir;
    const std::string path = dir.File("short.wav");
    ottest::WriteFile(path, Riff(Mono16() + ChunkDeclaring("data", 4000, RampData(700, 1))));
    WaveFile wave;
    ASSERT_EQ(wave.open(path.c_str()), WaveFile::kOk);
    // 4000 declared bytes / 2 = 2000 frames, though the file holds 700.
    EXPECT_EQ(wave.frameCount(), 2000);
    // Frame 500 is inside both the declared and the real data, leaving 700 - 500 = 200. Frame 1500
    // further down is inside the declared range only, and gives none.
    wave.seekFrame(500);
    Read r = ReadRun(wave, 1023);
    EXPECT_EQ(r.frames, 200);
    EXPECT_EQ(r.left[199], RampValue(699, 0));
    EXPECT_EQ(r.left[200], 99.0f);
    wave.seekFrame(1500);
    r = ReadRun(wave, 1023);
    EXPECT_EQ(r.frames, 0);
    EXPECT_EQ(r.left[0], 99.0f);
}

// 0x7FFFFFFC / 4 gives 0x1FFFFFFF frames. The last one starts at byte 0x7FFFFFF8 of the data, and
// adding the 44 header bytes goes beyond a signed 32-bit offset.
TEST(WaveFile, HugeDeclaredDataSeeksWithoutOverflow) {
    ottest::TempDir dir;
    const std::string path = dir.File("huge.wav");
    Format f;
    f.channels = 2;
    ottest::WriteFile(path, Riff(FmtChunk(f) + ChunkDeclaring("data", 0x7FFFFFFC, RampData(8, 2))));
    WaveFile wave;
    ASSERT_EQ(wave.open(path.c_str()), WaveFile::kOk);
    EXPECT_EQ(wave.frameCount(), 0x1FFFFFFF);
    // The last declared frame lies far past the end of the file: no frames,
    // and no write into the arrays.
    wave.seekFrame(0x1FFFFFFE);
    Read r = ReadRun(wave, 1023);
    EXPECT_EQ(r.frames, 0);
    EXPECT_EQ(r.left[0], 99.0f);
    // A distant seek must leave the reader usable: back at frame 6 of 8, two frames remain.
    wave.seekFrame(6);
    r = ReadRun(wave, 1023);
    EXPECT_EQ(r.frames, 2);
    EXPECT_EQ(r.right[1], RampValue(7, 1));
}

// Reads run through a buffer that holds more than one window: windows that
// follow one another, backward windows that overlap by a frame, and jumps,
// in a file many buffers long whose every frame differs, with a chunk after
// the data.
TEST(WaveFile, WindowsReadInAnyOrderGiveTheFramesOfTheFile) {
    const int32_t kFrames = 60000;
    std::vector<int16_t> samples;
    for (int32_t k = 0; k < kFrames; ++k) {
        // Left runs from -30000 to 29999 and right is its mirror, so both fit 16 bits and no frame
        // repeats. The ramp of the other tests repeats after 4000 frames and could hide a window
        // read from the wrong place.
        samples.push_back(static_cast<int16_t>(k - 30000));
        samples.push_back(static_cast<int16_t>(29999 - k));
    }
    ottest::TempDir dir;
    const std::string path = dir.File("long.wav");
    ottest::WriteFile(path, Riff(Stereo16() + Chunk("data", Pcm16(samples)) + Chunk("junk", std::string(64, '\x55'))));
    WaveFile wave;
    ASSERT_EQ(wave.open(path.c_str()), WaveFile::kOk);

    auto check = [&](int32_t frame, const Read& r) {
        // Near the end the window is cut short: from frame 59990 only 10 frames remain.
        const int32_t expected = std::min(1023, kFrames - frame);
        if (r.frames != expected) return ::testing::AssertionFailure() << r.frames << " frames";
        for (int32_t k = 0; k < expected; ++k) {
            const size_t i = static_cast<size_t>(k);
            if (r.left[i] != static_cast<float>(frame + k - 30000) / 32768.0f ||
                r.right[i] != static_cast<float>(29999 - frame - k) / 32768.0f)
                return ::testing::AssertionFailure() << "frame " << frame + k;
        }
        // The index is at most 1023, within the 1100 elements that ReadRun fills by default.
        if (r.left[static_cast<size_t>(expected)] != 99.0f) return ::testing::AssertionFailure() << "wrote past";
        return ::testing::AssertionSuccess();
    };
    // Forward, the pointer following each read.
    for (int32_t w = 0; w < 40; ++w) EXPECT_TRUE(check(w * 1023, ReadRun(wave, 1023))) << "forward " << w;
    // Backward, each window ending one frame into the one before it.
    for (int32_t f = 50000, w = 0; w < 40; ++w, f -= 1022) {
        // A window at f covers f to f + 1022, and the next one starts 1022 lower, so its last
        // frame is f again. Forty steps go from 50000 down to 10142.
        wave.seekFrame(f);
        EXPECT_TRUE(check(f, ReadRun(wave, 1023))) << "backward " << w;
    }
    // Jumps, to the end of the data among them.
    for (int32_t f : {59990, 0, 33333, 16383, 16384, 59000, 1, 45000, 44999}) {
        wave.seekFrame(f);
        EXPECT_TRUE(check(f, ReadRun(wave, 1023))) << "jump to " << f;
    }
}

// A read larger than the buffer makes a new one: what the old one held,
// the end of the file among it, counts for nothing.
TEST(WaveFile, ALargerReadAfterTheEndWasReachedStillReadsTheFile) {
    ottest::TempDir dir;
    const std::string path = dir.File("mono.wav");
    ottest::WriteFile(path, Riff(Mono16() + Data(40000)));
    WaveFile wave;
    ASSERT_EQ(wave.open(path.c_str()), WaveFile::kOk);
    wave.seekFrame(39990);
    EXPECT_EQ(ReadRun(wave, 1023).frames, 10);  // up to the end of the file
    // The read above moved the pointer to the end, so the same place has to be sought again.
    wave.seekFrame(39990);
    // The room of 35001 keeps one marker behind the largest read.
    Read r = ReadRun(wave, 35000, 35001);
    ASSERT_EQ(r.frames, 10);
    EXPECT_EQ(r.left[9], RampValue(39999, 0));
    wave.seekFrame(0);
    r = ReadRun(wave, 35000, 35001);
    ASSERT_EQ(r.frames, 35000);
    EXPECT_EQ(r.left[34999], RampValue(34999, 0));
}

TEST(WaveFile, ReadsNothingAfterAFailedOpenOrForNoFrames) {
    ottest::TempDir dir;
    const std::string path = dir.File("bad.wav");
    ottest::WriteFile(path, Riff(WithFormat([](Format& f) { f.block_align = 1; }) + Data(50)));
    WaveFile wave;
    // The file itself opens, and it is its format that is refused, so reading has to be blocked by
    // the failed result and not by a missing file.
    ASSERT_EQ(wave.open(path.c_str()), WaveFile::kUnsupportedFormat);
    Read r = ReadRun(wave, 1023);
    EXPECT_EQ(r.frames, 0);
    EXPECT_EQ(r.left[0], 99.0f);

    const std::string good = dir.File("good.wav");
    ottest::WriteFile(good, Riff(Mono16() + Data(50)));
    WaveFile ok;
    ASSERT_EQ(ok.open(good.c_str()), WaveFile::kOk);
    // Reuses the arrays of the earlier read. The reader is open here, so the zero comes from the
    // count alone, and a negative count must not turn into a huge unsigned size.
    EXPECT_EQ(ok.readFrames(r.left.data(), r.right.data(), 0), 0);
    EXPECT_EQ(ok.readFrames(r.left.data(), r.right.data(), -5), 0);
}

}  // namespace
