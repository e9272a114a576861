// The patch runner through its library: patches read from JSON, built into a
// host with the real deliverables, run and recorded in memory.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ot_test_support.h"
#include "render/patch.h"
#include "render/renderer.h"
#include "render/sources.h"
#include "render/wav.h"
#include "render/writer_thread.h"

namespace {

using othost::render::Patch;
using othost::render::PatchError;
using othost::render::Renderer;
using othost::render::RenderOptions;

// Finds the folder from the path of one plugin and hands it to the renderer as plugin_dir for
// every patch, so the other plugins the patches name have to lie beside the resonator.
std::string PluginDir() { return std::filesystem::path(ottest::PluginPath("resonator")).parent_path().string(); }

// A patch built (and, with `run`, rendered) in memory.
struct Rendered {
    std::unique_ptr<othost::Recorder> recorder = std::make_unique<othost::Recorder>();  // outlives the renderer
    // Members are destroyed in reverse order, so this one goes before the recorder it reports to.
    // Both sit on the heap: the listener pointer set in Render stays valid when a Rendered is
    // moved.
    std::unique_ptr<Renderer> renderer = std::make_unique<Renderer>();
    // Filled by whichever step failed first: reading the patch, building it or running it.
    PatchError error;
    bool ok = false;
    // `c` counts the patch's record.channels from 0 in the order written. Values are samples,
    // where 10 V is 1.0, and at() throws for a channel that was not recorded.
    const std::vector<float>& Channel(size_t c) const { return renderer->Recording().at(c); }
    othost::Instance& Module(const std::string& name) const {
        othost::Instance* instance = renderer->Find(name);
        EXPECT_NE(instance, nullptr) << name;
        return *instance;
    }
    // The recorder keeps its notes by instance, so the name goes through the renderer first.
    // Sleeps, statuses and the messages both ways are read from here.
    othost::InstanceRecord& Record(const std::string& name) const { return recorder->Of(Module(name)); }
};

// `input`: what "input" sources read.
Rendered Render(const std::string& json, const std::string& folder = "", bool run = true,
                othost::render::InputFunction input = {}) {
    // Steps run in a fixed order: parse, set options, build, run. `folder` is where relative files
    // of the patch, such as loop.wav or texts.txt, are looked for.
    Rendered r;
    Patch patch;
    // On a parse error the result goes back with ok still false and nothing built, so a test has
    // to check ok before it reads a channel or a module.
    if (!othost::render::ParsePatch(json, "patch.json", folder, &patch, &r.error)) return r;
    RenderOptions options;
    options.plugin_dir = PluginDir();
    options.input = std::move(input);
    // Nothing is written to disk for the recording; the two keep flags below are what make
    // Channel() and Watched() return data after the run.
    options.write_file = false;
    options.keep_recording = true;
    options.keep_watched = true;
    options.listener = r.recorder.get();
    // The && and || stop at the first failure, so Run is not tried on a patch that did not build,
    // and r.error keeps the message of the step that failed. With run false, a successful Build
    // alone gives ok: enough for tests that query the host.
    r.ok = r.renderer->Build(patch, options, &r.error) && (!run || r.renderer->Run(&r.error));
    return r;
}

// 17 significant digits are enough for a double to come back unchanged when the text is read
// again, so a value such as 10.0 / 4400.0 reaches the patch exactly. The longest such text has 24
// characters and fits the buffer.
std::string Num(double v) {
    char text[40];
    std::snprintf(text, sizeof text, "%.17g", v);
    return text;
}

// The resonator's recurrence from rest, for a constant input and controls.
std::vector<float> Lowpass(float input, float c, float r, size_t count) {
    // With r = 0 this is 0 and the loop is two plain one-pole stages in a row. c has to stay below
    // 1, or the division has no finite result.
    const float feedback = r + r / (1.0f - c);
    float s1 = 0.0f, s2 = 0.0f;
    std::vector<float> out;
    for (size_t n = 0; n < count; ++n) {
        // s1 is updated from the old s2, then s2 from the new s1. For input 1, c 0.5, r 0, s1 goes
        // 0.5, 0.75, 0.875, 0.9375 and s2 goes 0.25, 0.5, 0.6875, 0.8125. Swapping the two lines
        // would delay the output by a sample.
        s1 = s1 + c * ((input - s1) + feedback * (s1 - s2));
        s2 = s2 + c * (s1 - s2);
        out.push_back(s2);
    }
    return out;
}

// ------------------------------------------------------------ golden renders

TEST(RenderGolden, ResonatorStepResponseFromRest) {
    // No sample_rate is given, so the render runs at 44100 Hz and 0.01 s makes 441 samples: six
    // whole blocks of 64 and one of 57.
    Rendered r = Render(R"({ "duration": 0.01, "block_size": 64,
        "modules": { "one": { "source": "constant", "volts": 10 },
                     "filter": { "plugin": "resonator", "set": { "Pitch": 5, "Resonance": 0 } } },
        "connect": [["one", "filter.Input"]],
        "record": { "channels": ["filter.Output"] } })");
    ASSERT_TRUE(r.ok) << r.error.Text();
    const std::vector<float>& out = r.Channel(0);
    ASSERT_EQ(out.size(), 441u);
    // These four values are sums of powers of two, exact in a float, so they can be compared with
    // == and checked by hand against the recurrence in Lowpass.
    EXPECT_EQ(out[0], 0.25f);
    EXPECT_EQ(out[1], 0.5f);
    EXPECT_EQ(out[2], 0.6875f);
    EXPECT_EQ(out[3], 0.8125f);
    // The arguments are the patch's volts divided by 10: 10 V in is 1.0, Pitch 5 is 0.5, Resonance
    // 0 is 0. The comparison is exact, so Lowpass has to keep its order of float operations;
    // regrouping a sum could change the last bit.
    const std::vector<float> expected = Lowpass(1.0f, 0.5f, 0.0f, 64);
    for (size_t n = 0; n < 64; ++n) ASSERT_EQ(out[n], expected[n]) << n;
    // A constant input changes once: the filter runs one block (64) and
    // sleeps. Its buffer is left as it was written, and the recording shows
    // what a module downstream would read: that block again.
    ASSERT_EQ(r.Record("filter").sleeps.size(), 1u);
    EXPECT_EQ(r.Record("filter").sleeps[0], 0);  // in the call that starts at 0
    // n % 64 finds the matching sample of the first block because no timed change splits a block
    // here, so blocks start at multiples of 64.
    for (size_t n = 64; n < out.size(); ++n) ASSERT_EQ(out[n], out[n % 64]) << n;
}

TEST(RenderGolden, SidebandSettlesInEveryMode) {
    struct Case {
        const char* mode;
        // The expected last sample for a steady input of 10 V, in samples: 0.5 means 5 V.
        float settled;
    };
    const Case cases[] = {{"Peak Additive", 0.5f}, {"Peak Subtractive", 0.0f}, {"Phase Inversion", 0.3125f},
                          {"Differential", 0.0f},  {"Divergent", -0.25f},      {"Pole Shift", 0.5625f},
                          {"Pole Swop", 1.5625f}};
    for (const Case& c : cases) {
        // The raw string is cut in the middle of the Mode value so that the item's name can be put
        // between the quotes; the mode is chosen by name, as a patch would do it.
        Rendered r = Render(std::string(R"({ "duration": 0.05, "block_size": 1024,
            "modules": { "one": { "source": "constant", "volts": 10 },
                         "band": { "plugin": "sideband", "set": { "Mode": ")") +
                            c.mode + R"(" } } },
            "connect": [["one", "band.Signal"]],
            "record": { "channels": ["band.Output"] } })");
        ASSERT_TRUE(r.ok) << r.error.Text();
        // Compared at the last of 2205 samples (0.05 s at 44100 Hz), with a small tolerance
        // because the output approaches its resting value instead of landing on it.
        EXPECT_NEAR(r.Channel(0).back(), c.settled, 1e-5) << c.mode;
    }
}

TEST(RenderGolden, DiskvoicePlaysTheFileOneFrameLate) {
    ottest::TempDir dir;
    // A 16-bit file of 3000 frames made here: a stepped pattern.
    std::vector<float> frames;
    // Values run from -1000/2048 to 999/2048, inside the 16-bit range. One frame differs from the
    // next by 37 or 1963 steps of 1/2048, so playback shifted by a frame cannot pass.
    for (int n = 0; n < 3000; ++n) frames.push_back(static_cast<float>((n * 37) % 2000 - 1000) / 2048.0f);
    {
        othost::render::WavWriter writer;
        std::string why;
        ASSERT_TRUE(writer.Open(dir.File("loop.wav"), 1, 44100.0, othost::render::SampleFormat::kPcm16, &why)) << why;
        ASSERT_TRUE(writer.Write(frames.data(), 3000, &why)) << why;
        // Finish completes the file; it has to succeed before ReadWav and the module open it.
        ASSERT_TRUE(writer.Finish(&why)) << why;
    }
    othost::render::WavData file;
    std::string why;
    // The file is read back and serves as the expected signal, so the rounding to 16 bits is
    // already in the numbers and the comparison below can be exact.
    ASSERT_TRUE(othost::render::ReadWav(dir.File("loop.wav"), &file, &why)) << why;
    // A gate held at 5 V in Off/On mode plays from the first sample. 0.1 s is 4410 samples, longer
    // than the 3000 frames, so the silence after the end is rendered too.
    Rendered r = Render(R"({ "duration": 0.1, "block_size": 256,
        "modules": { "voice": { "plugin": "diskvoice",
                     "set": { "Wave File in": "loop.wav", "Gate Mode": "Off/On", "Gate": 5 } } },
        "record": { "channels": ["voice.Output L", "voice.Output R"] } })",
                        dir.Path().string());
    ASSERT_TRUE(r.ok) << r.error.Text();
    // At normal speed a forward window gives frame p - 1 at position p; the
    // first sample gives the empty carried slot. A mono file plays on both sides.
    const std::vector<float>& left = r.Channel(0);
    EXPECT_EQ(left[0], 0.0f);
    // Samples 1 to 2999 give frames 0 to 2998 of the file.
    for (size_t n = 1; n < 3000; ++n) ASSERT_EQ(left[n], file.channels[0][n - 1]) << n;
    // Playback is one frame late, so silence is expected from sample 3001, not from 3000.
    for (size_t n = 3001; n < left.size(); ++n) ASSERT_EQ(left[n], 0.0f) << n;
    EXPECT_EQ(r.Channel(1), left);
}

TEST(RenderGolden, TempopitchWorkedValues) {
    struct Case {
        const char* pitch_mode;
        const char* time_mode;
        // In these cases 1 V stands for one unit of the Time Mode: a second or a millisecond.
        double volts;  // the Time input
        float expected;
    };
    // The time is a period and the output its frequency. In Oct, 440 Hz is 5 V and an octave 1 V:
    // 1 s is 1 Hz, 5 + log2(1/440) = -3.7814 V, sample -0.37814; 1 ms is 1000 Hz, 5 +
    // log2(1000/440) = 6.1844 V, sample 0.61844. In Khz, 1000 Hz gives 1 V, sample 0.1; in Hz,
    // 1000 V, sample 100.
    const Case cases[] = {
        {"Oct", "(s)", 10.0 / 4400.0, 0.5f},  // 1/440 s: 5 V
        {"Oct", "(s)", 1.0, -0.37813598f},   {"Oct", "(ms)", 1.0, 0.61844248f},
        {"Khz", "(ms)", 1.0, 0.1f},          {"Hz", "(ms)", 1.0, 100.0f},
    };
    for (const Case& c : cases) {
        // Num writes the time with full precision; a shortened 10.0 / 4400.0 would move the pitch
        // away from 5 V before the module saw it.
        Rendered r =
            Render(std::string(R"({ "duration": 0.01,
            "modules": { "tp": { "plugin": "tempopitch", "set": { "Pitch Mode": ")") +
                   c.pitch_mode + R"(", "Time Mode": ")" + c.time_mode + R"(", "Time": )" + Num(c.volts) + R"( } } },
            "record": { "channels": ["tp.OSC PITCH"] } })");
        ASSERT_TRUE(r.ok) << r.error.Text();
        // The tolerance is a share of the expected value, since the cases span from 0.1 to 100 and
        // a fixed one would be too loose for some or too tight for others.
        EXPECT_NEAR(r.Channel(0)[0], c.expected, std::fabs(c.expected) * 2e-6) << c.pitch_mode << " " << c.time_mode;
    }
}

TEST(RenderGolden, TransportAt120Bpm) {
    Rendered r = Render(R"P({ "duration": 2.0, "block_size": 256,
        "transport": { "tempo": 120, "time_signature": [4, 4], "play": true },
        "modules": { "clock": { "plugin": "transport" } },
        "record": { "channels": ["clock.Tempo/BPM", "clock.Play Status", "clock.BEAT", "clock.BAR", "clock.Time(s)"] } })P");
    ASSERT_TRUE(r.ok) << r.error.Text();
    const auto& tempo = r.Channel(0);
    const auto& play = r.Channel(1);
    const auto& beat = r.Channel(2);
    const auto& bar = r.Channel(3);
    const auto& time = r.Channel(4);
    // A step of 97 has no common factor with the block size of 256, so the checks fall at changing
    // places within the blocks, not just on their edges.
    for (size_t k = 0; k < tempo.size(); k += 97) {
        // Tempo in BPM is put out as volts: 120 V is a sample of 12.0. A playing transport reads
        // 10 V, sample 1.0.
        ASSERT_EQ(tempo[k], 12.0f) << k;
        ASSERT_EQ(play[k], 1.0f) << k;
        // The module reads the position at the start of each block: at 120 BPM
        // a quarter note lasts 22050 samples.
        const int64_t block_start = static_cast<int64_t>(k) / 256 * 256;
        const int64_t whole_beat = block_start / 22050;
        // Beats and bars count from 1 V, so the first is 0.1. The render has 88200 samples and its
        // last block starts at 88064, so whole_beat goes from 0 to 3 and the bar stays at 0.1.
        ASSERT_FLOAT_EQ(beat[k], static_cast<float>(0.1f * static_cast<double>(whole_beat) + 0.1f)) << k;
        ASSERT_FLOAT_EQ(bar[k], static_cast<float>(0.1f * static_cast<double>(whole_beat / 4) + 0.1f)) << k;
        // Unlike beat and bar, the time moves on within a block, so k is used here and not
        // block_start. One second is 1 V, hence the 0.1.
        ASSERT_NEAR(time[k], static_cast<double>(k) * 0.1 / 44100.0, 1e-6) << k;
    }
}

TEST(RenderGolden, LevelgrabWatchedValues) {
    Rendered r = Render(R"({ "duration": 1.0, "block_size": 256,
        "modules": { "level": { "plugin": "levelgrab", "set": { "Signal In": 2.5 } } },
        "at": [ { "time": 0.5, "set": { "level.Signal In": -2.5 } } ],
        "watch": ["level.Value"] })");
    ASSERT_TRUE(r.ok) << r.error.Text();
    const auto& w = r.renderer->Watched();
    // Three events: the panel's starting value, the patch's first setting and the timed change.
    ASSERT_EQ(w.size(), 3u);
    EXPECT_EQ(w[0].clock, 0);  // the value the panel starts with
    EXPECT_EQ(w[0].value, "0");
    EXPECT_EQ(w[1].clock, 0);
    EXPECT_EQ(w[1].value, "2.5");
    // 0.5 s is sample 22050, while the block around it starts at 22016.
    EXPECT_EQ(w[2].clock, 22050);  // inside a block: the change splits it
    EXPECT_EQ(w[2].value, "-2.5");
    EXPECT_EQ(w[2].name, "level.Value");
    // Two messages for three watched values: the first value was on the panel before the module
    // sent anything.
    ASSERT_EQ(r.Record("level").to_gui.size(), 2u);
    // The message is the letter d, the number with six decimals and the closing zero byte, which
    // counts as part of the message. The watched value above shows the same number in its short
    // form.
    EXPECT_EQ(r.Record("level").to_gui[1].bytes, std::string("d-2.500000") + '\0');
}

// Watched values stream out as they change: without keep_watched the
// renderer keeps none of them, and the stream and on_watch hear the same
// values, once each, in the order a kept list has them.
TEST(RenderWatch, ValuesStreamOutWithoutBeingKept) {
    // One pin of each sort is watched: a number on a panel, the samples of an audio pin and a
    // text, so the order is checked with events of different sorts mixed.
    const std::string json = R"({ "duration": 0.1, "block_size": 64,
        "modules": { "sig": { "source": "sine", "hz": 50, "volts": 3 }, "level": { "plugin": "levelgrab" },
                     "bank": { "plugin": "linebank", "set": { "File Name": "texts.txt" } } },
        "connect": [["sig", "level.Signal In"]],
        "at": [ { "time": 0.05, "panel": { "bank.Input": "hi", "bank.Write": "press" } } ],
        "watch": ["level.Value", "sig.Output", "bank.Text Out"] })";
    ottest::TempDir first, second;  // the bank saves its texts there: each run starts from none
    Rendered kept = Render(json, first.Path().string());
    ASSERT_TRUE(kept.ok) << kept.error.Text();
    // The sine changes at nearly every one of the 4410 samples. This makes sure that the
    // comparison below has a long list to work on and does not pass on an empty one.
    ASSERT_GT(kept.renderer->Watched().size(), 100u);

    Patch patch;
    PatchError error;
    ASSERT_TRUE(othost::render::ParsePatch(json, "patch.json", second.Path().string(), &patch, &error)) << error.Text();
    RenderOptions options;
    options.plugin_dir = PluginDir();
    options.write_file = false;
    // Both collectors are declared before the renderer and used by reference, so they outlive it.
    std::vector<othost::render::WatchEvent> heard;
    options.on_watch = [&](const othost::render::WatchEvent& e) { heard.push_back(e); };
    std::ostringstream lines;
    options.watch_stream = &lines;
    Renderer streaming;
    ASSERT_TRUE(streaming.Build(patch, options, &error) && streaming.Run(&error)) << error.Text();
    // keep_watched was left unset, so the list stays empty although values went out through both
    // other ways.
    EXPECT_TRUE(streaming.Watched().empty());
    ASSERT_EQ(heard.size(), kept.renderer->Watched().size());
    std::string expected_lines;
    for (size_t k = 0; k < heard.size(); ++k) {
        const othost::render::WatchEvent& want = kept.renderer->Watched()[k];
        EXPECT_EQ(heard[k].clock, want.clock) << k;
        EXPECT_EQ(heard[k].name, want.name) << k;
        EXPECT_EQ(heard[k].value, want.value) << k;
        // The patch names no sample rate, so the lines are made with the 44100 Hz it runs at. The
        // clocks are turned into text by the same function the stream is checked against.
        expected_lines += othost::render::WatchLine(want, 44100.0);
    }
    // Equal as a whole: the stream adds nothing before, between or after the lines WatchLine
    // makes.
    EXPECT_EQ(lines.str(), expected_lines);
    EXPECT_NE(lines.str().find("bank.Text Out = \"hi\""), std::string::npos);
}

// A watched audio pin reports a sample whose float differs from the last one
// it took in (float ==: NaN always differs, the two zeros do not), unless it
// prints as the value reported last; wherever the block edges fall.
TEST(RenderWatch, AudioPinReportsEachChangeOfItsSamples) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // nextafter gives the very next float, so the two differ by == and yet print alike: the case
    // where a change has to stay silent.
    const float tenth = 0.1f, next = std::nextafter(0.1f, 1.0f);  // both print as 1 V
    // Index is clock. At 6 and 7 NaN differs from NaN but prints the same; at 10 to 12 the zeros
    // are equal by ==; at 14 and 15 the floats differ but both print 1. None of these is reported.
    const std::vector<float> samples = {0.25f, 0.25f, 0.25f, 0.5f,  0.5f, nan,   nan, nan, 0.5f, 0.0f,
                                        -0.0f, 0.0f,  -0.0f, tenth, next, tenth, inf, inf, -inf, nan};
    struct Expected {
        int32_t clock;
        const char* value;  // nullptr: not a number
    };
    // Ten events, in volts: 0.25 prints as 2.5. The last, at clock 20, is the 0.25 that the input
    // gives once the list has run out.
    const Expected expected[] = {{0, "2.5"}, {3, "5"},    {5, nullptr}, {8, "5"},      {9, "0"},
                                 {13, "1"},  {16, "inf"}, {18, "-inf"}, {19, nullptr}, {20, "2.5"}};
    // `clock` is the first sample of the call. The value is looked up by clock + n, so the signal
    // is the same however the render is cut into blocks.
    auto input = [&](int32_t, float* out, int32_t frames, int32_t clock) {
        for (int32_t n = 0; n < frames; ++n) {
            const size_t at = static_cast<size_t>(clock + n);
            out[n] = at < samples.size() ? samples[at] : 0.25f;
        }
    };
    // 32 samples are rendered. Size 1 puts an edge between any two neighbours, 7 puts one between
    // the NaNs at 6 and 7 and between the near-equal pair at 13 and 14, and 64 holds the whole
    // render in one block.
    for (int block : {1, 4, 7, 64}) {
        Rendered r = Render(R"({ "sample_rate": 1000, "duration": 0.032, "block_size": )" + std::to_string(block) +
                                R"(, "modules": { "in": { "source": "input" } }, "watch": ["in.Output"] })",
                            "", true, input);
        ASSERT_TRUE(r.ok) << r.error.Text();
        const auto& w = r.renderer->Watched();
        ASSERT_EQ(w.size(), std::size(expected)) << "block " << block;
        for (size_t k = 0; k < w.size(); ++k) {
            EXPECT_EQ(w[k].clock, expected[k].clock) << "block " << block << ", event " << k;
            // How a NaN is spelled differs between C libraries, so its number is tested and not
            // its text.
            if (expected[k].value != nullptr)
                EXPECT_EQ(w[k].value, expected[k].value) << "block " << block << ", event " << k;
            else
                EXPECT_TRUE(std::isnan(w[k].number)) << "block " << block << ", event " << k << ": " << w[k].value;
        }
    }
}

// ------------------------------------------------------------ panel pins and messages

class RenderLinebank : public ::testing::Test {
protected:
    // Three texts fill slots 0 to 2. The module rewrites this file, and gtest makes a new fixture,
    // with a new folder, for each test, so no test sees the texts another one left.
    void SetUp() override { ottest::WriteFile(dir.File("texts.txt"), "zero;\r\none;\r\ntwo;\r\n"); }
    // `at` is the JSON text of the whole list of timed changes. The rest is the same for both
    // tests: four slots, slot 1 selected, "hello" waiting at the input to be written.
    Rendered RenderWith(const std::string& at) {
        return Render(R"({ "duration": 0.5, "block_size": 256,
            "modules": { "bank": { "plugin": "linebank",
                         "set": { "File Name": "texts.txt", "Array Size": 4, "Index": 1, "Input": "hello" } } },
            "at": )" + at +
                          R"(, "watch": ["bank.Text Out"] })",
                      dir.Path().string());
    }
    ottest::TempDir dir;
};

TEST_F(RenderLinebank, PressWritesAtItsSample) {
    Rendered r = RenderWith(R"([ { "time": 0.1, "panel": { "bank.Write": "press" } } ])");
    ASSERT_TRUE(r.ok) << r.error.Text();
    const auto& w = r.renderer->Watched();
    // The panel's empty text, the stored text of slot 1 and the text written by the press at 0.1 s
    // (sample 4410).
    ASSERT_EQ(w.size(), 3u);
    EXPECT_EQ(w[0].value, "\"\"");
    EXPECT_EQ(w[1].value, "\"one\"");  // slot 1, shown after the first block
    EXPECT_EQ(w[1].clock, 0);
    EXPECT_EQ(w[2].value, "\"hello\"");
    EXPECT_EQ(w[2].clock, 4410);
    ASSERT_EQ(r.Record("bank").to_dsp.size(), 1u);
    // The letter w, then the text of the Input pin, then the closing zero byte.
    EXPECT_EQ(r.Record("bank").to_dsp[0].bytes, std::string("whello") + '\0');
    // The host closed at the end, so the module saved its file.
    EXPECT_EQ(ottest::ReadFile(dir.File("texts.txt")), "zero;\r\nhello;\r\ntwo;\r\n");
}

TEST_F(RenderLinebank, SwitchActsOnItsReleaseOnly) {
    Rendered r = RenderWith(R"([ { "time": 0.1, "panel": { "bank.Write": 1 } },
                                 { "time": 0.3, "panel": { "bank.Write": false } } ])");
    ASSERT_TRUE(r.ok) << r.error.Text();
    // Two panel changes, one message: setting Write to 1 at 0.1 s sends nothing, setting it to
    // false at 0.3 s (sample 13230) does. A "press", as in the test above, gives its message at
    // its own time.
    ASSERT_EQ(r.Record("bank").to_dsp.size(), 1u);
    EXPECT_EQ(r.Record("bank").to_dsp[0].clock, 13230);
    EXPECT_EQ(r.renderer->Watched().back().clock, 13230);
}

// ------------------------------------------------------------ wiring

TEST(RenderWiring, StatusTravelsDownTheChain) {
    struct Case {
        const char* source;
        PinStatus status;
        // Whether b has slept by the end of the render; a module with a static input can stop
        // running, one with a streaming input cannot.
        bool sleeps;
    };
    // A constant changes once; after its first update the Input reads static,
    // so the updates of Pitch and Resonance that follow send PS_STATIC.
    const Case cases[] = {{R"("source": "constant", "volts": 3)", PS_STATIC, true},
                          {R"("source": "sine", "hz": 100)", PS_STREAMING, false}};
    for (const Case& c : cases) {
        Rendered r = Render(std::string(R"({ "duration": 0.05,
            "modules": { "src": { )") +
                            c.source + R"( },
                         "a": { "plugin": "resonator" }, "b": { "plugin": "resonator" } },
            "connect": [["src", "a.Input"], ["a.Output", "b.Input"]] })");
        ASSERT_TRUE(r.ok) << r.error.Text();
        // a passes its input's status on; the host hands it to b, which
        // sends it on in turn.
        ASSERT_FALSE(r.Record("b").statuses.empty()) << c.source;
        // b heard a's status at open, before a had sent any, then the one a sent.
        EXPECT_EQ(r.Record("a").statuses.back().status, c.status) << c.source;
        EXPECT_EQ(r.Record("b").statuses.back().status, c.status) << c.source;
        // Clock 0 shows that the status passes through both filters within the first block: b runs
        // after a and does not wait a block for it.
        EXPECT_EQ(r.Record("b").statuses.back().clock, 0) << c.source;
        // Two flags compared: a list of sleeps that is empty is right exactly when the case
        // expects no sleep.
        EXPECT_EQ(r.Record("b").sleeps.empty(), !c.sleeps) << c.source;
    }
}

// The report's process times are seconds: the modules' calls happen within
// the timed block loop, so together they cannot take longer than it, and a
// module that runs every block took some time.
TEST(RenderReport, ProcessTimesFitWithinTheRenderTime) {
    Rendered r = Render(R"({ "duration": 2.0,
        "modules": { "src": { "source": "sine", "hz": 100 },
                     "a": { "plugin": "resonator" }, "b": { "plugin": "resonator" },
                     "c": { "plugin": "resonator" }, "d": { "plugin": "resonator" } },
        "connect": [["src", "a.Input"], ["a.Output", "b.Input"], ["b.Output", "c.Input"],
                    ["c.Output", "d.Input"]] })");
    ASSERT_TRUE(r.ok) << r.error.Text();
    const othost::render::RenderReport& report = r.renderer->Report();
    double total = 0.0;
    for (const auto& m : report.modules) {
        // The report lists the patch's sources along with its plugins; just the plugins are timed
        // here.
        if (m.is_source) continue;
        SCOPED_TRACE(m.name);
        EXPECT_GT(m.process_seconds, 0.0);
        total += m.process_seconds;
    }
    // The sum and the whole are measured separately, so 5 percent is allowed for the difference
    // between the measurements.
    EXPECT_LE(total, report.wall_seconds * 1.05);
}

TEST(RenderWiring, UpstreamRunsFirstWhateverTheOrderWritten) {
    // Takes the modules in the order to be written; the connections and the recorded channel are
    // the same in both patches, so the order is the one thing that differs.
    auto patch = [](const char* modules) {
        return std::string(R"({ "duration": 0.02, "block_size": 64, "modules": {)") + modules + R"(},
            "connect": [["src", "a.Input"], ["a.Output", "b.Input"]],
            "record": { "channels": ["b.Output"] } })";
    };
    const char* src = R"("src": { "source": "saw", "hz": 200, "volts": 5 })";
    const char* a = R"("a": { "plugin": "resonator", "set": { "Resonance": 2 } })";
    const char* b = R"("b": { "plugin": "resonator", "set": { "Pitch": 3 } })";
    Rendered forward = Render(patch((std::string(src) + "," + a + "," + b).c_str()));
    Rendered backward = Render(patch((std::string(b) + "," + a + "," + src).c_str()));
    ASSERT_TRUE(forward.ok) << forward.error.Text();
    ASSERT_TRUE(backward.ok) << backward.error.Text();
    // Written as b, a, src, yet the host holds them as src, a, b: sorted along the connections.
    // The source is an instance of the host like the plugins.
    const auto& order = backward.renderer->GetHost().Instances();
    ASSERT_EQ(order.size(), 3u);
    EXPECT_EQ(order[0]->Name(), "src");
    EXPECT_EQ(order[1]->Name(), "a");
    EXPECT_EQ(order[2]->Name(), "b");
    EXPECT_EQ(forward.Channel(0), backward.Channel(0));
    // b hears a's output in the same block: no block of delay.
    EXPECT_NE(backward.Channel(0)[3], 0.0f);
}

TEST(RenderWiring, CycleIsRefusedWithItsModules) {
    Rendered r = Render(R"({ "modules": { "a": { "plugin": "resonator" }, "b": { "plugin": "resonator" },
                                          "c": { "plugin": "resonator" } },
        "connect": [["a.Output", "b.Input"], ["b.Output", "a.Input"], ["b.Output", "c.Input"]] })");
    ASSERT_FALSE(r.ok);
    // The place is the whole list, without an index, because no single connection is to blame for
    // a cycle.
    EXPECT_EQ(r.error.place, "connect");
    // c is fed by the cycle but not part of it.
    EXPECT_EQ(r.error.message, "the connections form a cycle through: a, b");
}

// ------------------------------------------------------------ timing

TEST(RenderTiming, ChangeTakesEffectAtItsExactSample) {
    // The time is 100/44100 s in full precision, and sample 100 lies inside the first block of
    // 256, so the block has to be split for the change to land there.
    Rendered r = Render(R"({ "duration": 0.01, "block_size": 256,
        "modules": { "filter": { "plugin": "resonator", "set": { "Pitch": 5, "Resonance": 0 } } },
        "at": [ { "time": 0.0022675736961451248, "set": { "filter.Input": 10 } } ],
        "record": { "channels": ["filter.Output"] } })");
    ASSERT_TRUE(r.ok) << r.error.Text();
    // Confirms the conversion from seconds to samples first, so that a failure below points at the
    // split and not at the rounding of the time.
    ASSERT_EQ(r.renderer->ClockOf(0.0022675736961451248), 100);
    const auto& out = r.Channel(0);
    for (size_t n = 0; n < 100; ++n) ASSERT_EQ(out[n], 0.0f) << n;
    // The first two values of the step response from rest, as in the golden test with the same
    // Pitch and Resonance: the filter meets the 10 V first at sample 100.
    EXPECT_EQ(out[100], 0.25f);
    EXPECT_EQ(out[101], 0.5f);
}

TEST(RenderTiming, SourcesDoNotDependOnTheBlockSize) {
    const char* sources[] = {R"("source": "sine", "hz": 441, "volts": 3, "offset": 1, "phase": 0.25)",
                             R"("source": "saw", "hz": 100)", R"("source": "square", "hz": 50, "duty": 0.25)",
                             R"("source": "noise", "seed": 7)",
                             R"("source": "ramp", "from": -2, "to": 4, "start": 0.01)"};
    for (const char* s : sources) {
        auto patch = [s](int block) {
            return std::string(R"({ "duration": 0.05, "block_size": )") + std::to_string(block) +
                   R"(, "modules": { "src": { )" + s + R"( } }, "record": { "channels": ["src"] } })";
        };
        // 37 and 512 have no common factor, and their first shared edge after 0 would be at 18944,
        // far past the 2205 samples rendered. An error at a block edge of one render therefore
        // shows against the other.
        Rendered small = Render(patch(37));
        Rendered large = Render(patch(512));
        ASSERT_TRUE(small.ok) << small.error.Text();
        ASSERT_TRUE(large.ok) << large.error.Text();
        EXPECT_EQ(small.Channel(0), large.Channel(0)) << s;
    }
    // At 100 samples a second the line runs from sample 50 to 75, so its points can be worked out
    // by hand.
    Rendered ramp = Render(R"({ "duration": 1.0, "sample_rate": 100,
        "modules": { "src": { "source": "ramp", "from": -2, "to": 4, "start": 0.5, "end": 0.75 } },
        "record": { "channels": ["src"] } })");
    ASSERT_TRUE(ramp.ok) << ramp.error.Text();
    // Before the start the ramp holds `from` (-2 V); at sample 90, past the end, it holds `to` (4
    // V).
    EXPECT_FLOAT_EQ(ramp.Channel(0)[10], -0.2f);
    EXPECT_FLOAT_EQ(ramp.Channel(0)[60], 0.04f);  // 10 of 25 samples: -2 + 6 * 0.4 = 0.4 V
    EXPECT_FLOAT_EQ(ramp.Channel(0)[90], 0.4f);
}

// 4096 samples of a source at 44100 Hz, from clock `first`.
constexpr double kSourceRate = 44100.0;
// The source is called directly, without a host, for one long stretch. `first` plus 4096 has to
// stay within int32_t; the largest used, 2000000000, does.
std::vector<float> SourceSamples(const othost::render::SourceEntry& entry, int32_t first) {
    const othost::SourceFunction source = othost::render::MakeSource(entry, kSourceRate, 1.0, nullptr);
    std::vector<float> out(4096);
    source(out.data(), static_cast<int32_t>(out.size()), first);
    return out;
}

// Every sample of a sine source is the float of the library sine at its
// clock, for slow and fast, faint and loud, offset and phased sines, from
// clocks near 0 and far out.
TEST(RenderSources, SineSamplesAreThoseOfTheLibrarySine) {
    struct Sine {
        double hz, volts, offset, phase;
    };
    // Chosen for the extremes: 22049 Hz is just below half the rate, 11025 Hz is a quarter of it,
    // 3e38 V is near the largest float, and 1e-6 V on 4 V moves the sample by 1e-7 around 0.4,
    // about three float steps.
    const Sine sines[] = {{0.5, 1.5, 2.5, 0.0},    {441.0, 3.0, 1.0, 0.25},   {15013.7, 2.0, 1.0, 0.3},
                          {0.37, 5.0, -1.0, 0.9},  {22049.0, 10.0, 0.0, 0.1}, {3.0, 1e-6, 4.0, 0.0},
                          {1.0, 3e38, -1e38, 0.5}, {7.5, -2.0, 0.0, 0.0},     {11025.0, 1.0, 0.0, 0.0}};
    for (const Sine& sine : sines) {
        othost::render::SourceEntry entry;
        entry.kind = othost::render::SourceKind::kSine;
        entry.hz = sine.hz;
        entry.volts = sine.volts;
        entry.offset = sine.offset;
        entry.phase = sine.phase;
        for (const int32_t start : {0, 1 << 20, 2000000000}) {
            const std::vector<float> out = SourceSamples(entry, start);
            for (size_t n = 0; n < out.size(); ++n) {
                // Comparison is exact, so the order of these operations counts: multiply by the
                // clock, divide by the rate, then add the phase. The sum of clock and n is made in
                // 64 bits.
                const double cycles =
                    sine.hz * static_cast<double>(start + static_cast<int64_t>(n)) / kSourceRate + sine.phase;
                // Whole cycles are dropped before the multiplication, which keeps the argument
                // between 0 and one turn even at clocks where a billion cycles have gone by.
                const double x = 2.0 * 3.14159265358979323846 * (cycles - std::floor(cycles));
                // Worked in double and rounded to float once, at the end. For 441 Hz, 3 V, offset
                // 1 and phase 0.25 at clock 0: a quarter turn, sine 1, (1 + 3) / 10 = 0.4.
                const float want = static_cast<float>((sine.offset + sine.volts * std::sin(x)) / 10.0);
                ASSERT_EQ(out[n], want) << sine.hz << " Hz, " << sine.volts << " V, clock "
                                        << start + static_cast<int64_t>(n);
            }
        }
    }
}

// Every sample of a ramp's line is the float of its formula: slopes up and
// down, large and small values, lines a few samples long and very long ones.
TEST(RenderSources, RampSamplesAreThoseOfTheLineFormula) {
    struct Ramp {
        double from, to, start, end;
    };
    // From 3e38 to -3e38 is a difference of 6e38, beyond the float range, so the formula needs
    // doubles. From 5 to 5.0000001 the sample moves by 1e-8, less than one float step at 0.5.
    const Ramp ramps[] = {{2.2727, 1.1364, 0.5, 3.5}, {-2.0, 4.0, 0.01, 1.0},     {0.0, 1e-6, 0.0, 0.1},
                          {3e38, -3e38, 0.2, 0.3},    {5.0, 5.0000001, 0.0, 2.0}, {-1.0, 1.0, 0.25, 0.2501},
                          {1.0, -7.0, 1e-7, 40000.0}};
    for (const Ramp& ramp : ramps) {
        othost::render::SourceEntry entry;
        entry.kind = othost::render::SourceKind::kRamp;
        entry.from = ramp.from;
        entry.to = ramp.to;
        entry.start = ramp.start;
        entry.end = ramp.end;
        const double start = ramp.start * kSourceRate, span = ramp.end * kSourceRate - start;
        for (const int32_t first : {0, 4410, 22000, 130000, 2000000000}) {
            const std::vector<float> out = SourceSamples(entry, first);
            for (size_t n = 0; n < out.size(); ++n) {
                const double t = static_cast<double>(first) + static_cast<double>(n);
                // Just the sloping part is compared, with the start included and the end not.
                // Edges can fall between samples: a start of 1e-7 s is 0.0044 samples, so clock 0
                // is before the line and skipped.
                if (t < start || t >= ramp.end * kSourceRate) continue;
                const float want = static_cast<float>((ramp.from + (ramp.to - ramp.from) * (t - start) / span) / 10.0);
                ASSERT_EQ(out[n], want) << ramp.from << " to " << ramp.to << ", clock " << t;
            }
        }
    }
}

TEST(RenderTiming, WavSourcePlaysTheNamedChannel) {
    ottest::TempDir dir;
    // Three frames of two channels, interleaved: the second channel holds -0.5, 0.25, -0.125.
    const float frames[] = {0.1f, -0.5f, 0.2f, 0.25f, 0.3f, -0.125f};
    othost::render::WavWriter writer;
    std::string why;
    ASSERT_TRUE(writer.Open(dir.File("two.wav"), 2, 44100.0, othost::render::SampleFormat::kFloat32, &why)) << why;
    ASSERT_TRUE(writer.Write(frames, 3, &why));
    ASSERT_TRUE(writer.Finish(&why)) << why;
    Rendered r = Render(R"({ "duration": 0.001, "modules": { "w": { "source": "wav", "file": "two.wav", "channel": 2,
                              "gain": 2, "loop": true } }, "record": { "channels": ["w"] } })",
                        dir.Path().string());
    ASSERT_TRUE(r.ok) << r.error.Text();
    // Channels count from 1 in a patch, so 2 is the second one. With gain 2 it gives -1, 0.5,
    // -0.25, and the two further values show the loop starting again at the first frame.
    const std::vector<float> expected = {-1.0f, 0.5f, -0.25f, -1.0f, 0.5f};
    EXPECT_EQ(std::vector<float>(r.Channel(0).begin(), r.Channel(0).begin() + 5), expected);
}

// The writer gathers frames into batches that end on fixed boundaries of the
// file, splitting a write that crosses one. Writes of many sizes (one larger
// than a batch), a flush between boundaries, frames that do not divide the
// boundary: every frame comes back in its place.
TEST(RenderWavFile, BatchesGiveBackEveryFrameInItsPlace) {
    struct Case {
        othost::render::SampleFormat format;
        int32_t channels;
        float tolerance;  // 16-bit samples come back quantized
    };
    const Case cases[] = {{othost::render::SampleFormat::kFloat32, 2, 0.0f},
                          {othost::render::SampleFormat::kFloat32, 5, 0.0f},
                          {othost::render::SampleFormat::kPcm16, 3, 1.0f / 16384.0f}};
    // Counts are in frames and add up to 114381; none is a power of two but the first, so the
    // writes that follow start at uneven places.
    const int64_t writes[] = {256, 1, 70000, 4093, 31, 40000};
    ottest::TempDir dir;
    for (const Case& c : cases) {
        // Neighbouring samples differ by far more than the tolerance, so a
        // frame out of place shows.
        std::vector<float> samples;
        int64_t frames = 0;
        for (int64_t count : writes) frames += count;
        // The values stay within 0.62 of zero, inside the 16-bit range, and neighbours differ by
        // at least 7919/16384, about 0.48. The index is 64-bit because with five channels i * 7919
        // passes four billion.
        for (int64_t i = 0; i < frames * c.channels; ++i)
            samples.push_back(static_cast<float>((i * 7919) % 20000 - 10000) / 16384.0f);
        // The cases share one path, so each writes over the file of the case before, which has
        // been finished and read by then.
        const std::string path = dir.File("batches.wav");
        othost::render::WavWriter writer;
        std::string why;
        ASSERT_TRUE(writer.Open(path, c.channels, 44100.0, c.format, &why)) << why;
        int64_t done = 0;
        for (int64_t count : writes) {
            // The position is in frames and the samples are interleaved, so the offset into them
            // is multiplied by the channel count; the length passed on is in frames.
            ASSERT_TRUE(writer.Write(samples.data() + done * c.channels, count, &why)) << why;
            done += count;
            // By now 74381 frames are written. The 40000 that follow have to continue behind the
            // flushed ones, with no gap and no overlap.
            if (count == 31) {
                ASSERT_TRUE(writer.Flush(&why)) << why;
            }
        }
        ASSERT_TRUE(writer.Finish(&why)) << why;
        othost::render::WavData file;
        ASSERT_TRUE(othost::render::ReadWav(path, &file, &why)) << why;
        ASSERT_EQ(file.frames, frames) << c.channels;
        ASSERT_EQ(file.channels.size(), static_cast<size_t>(c.channels));
        // The reader returns one list per channel while the test holds the samples interleaved,
        // hence the two ways of indexing.
        for (int64_t f = 0; f < frames; ++f)
            for (int32_t ch = 0; ch < c.channels; ++ch)
                ASSERT_NEAR(file.channels[static_cast<size_t>(ch)][static_cast<size_t>(f)],
                            samples[static_cast<size_t>(f * c.channels + ch)], c.tolerance)
                    << c.channels << " channels, frame " << f << ", channel " << ch;
    }
}

// The writer thread takes blocks in batches: counts of blocks below, at and
// above its slots and its batch, a short last block, and the bytes are those
// the render's own thread writes.
TEST(RenderWavFile, WriterThreadWritesTheBytesOfTheRendersThread) {
    ottest::TempDir dir;
    constexpr int32_t kBlock = 64, kChannels = 2;
    for (const int32_t blocks : {1, 15, 16, 17, 64, 65, 300}) {
        SCOPED_TRACE(blocks);
        // Sized for whole blocks; of the last one, only the first 35 frames are written.
        std::vector<float> samples(static_cast<size_t>(blocks * kBlock * kChannels));
        for (size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<float>(i % 1013) / 1013.0f;
        const int32_t last = kBlock / 2 + 3;  // the last block is a short one
        // Writes the same blocks by either route and returns the bytes of the file. The checks
        // inside are EXPECT because a lambda that returns a value cannot use ASSERT.
        auto write = [&](const std::string& name, bool on_thread) {
            othost::render::WavWriter writer;
            std::string why;
            EXPECT_TRUE(writer.Open(dir.File(name), kChannels, 44100.0, othost::render::SampleFormat::kFloat32, &why))
                << why;
            // Declared after the writer and so destroyed before it, since the thread works on that
            // writer. Left empty, it selects the route without a thread.
            std::unique_ptr<othost::render::WriterThread> thread;
            if (on_thread) thread = std::make_unique<othost::render::WriterThread>(writer, kBlock, kChannels);
            for (int32_t b = 0; b < blocks; ++b) {
                const float* block = samples.data() + static_cast<size_t>(b * kBlock * kChannels);
                // With one block, that block is both the first and the short last one, so the file
                // has 35 frames.
                const int32_t frames = b + 1 == blocks ? last : kBlock;
                EXPECT_TRUE(thread ? thread->Push(block, frames) : writer.Write(block, frames, &why)) << why;
            }
            // The thread is finished before the writer: the blocks still waiting have to reach the
            // writer before its Finish completes the file.
            EXPECT_TRUE(thread ? thread->Finish(&why) : writer.Flush(&why)) << why;
            EXPECT_TRUE(writer.Finish(&why)) << why;
            std::ifstream in(dir.File(name), std::ios::binary);
            return std::string(std::istreambuf_iterator<char>(in), {});
        };
        const std::string serial = write("serial.wav", false), threaded = write("thread.wav", true);
        // A plain comparison inside EXPECT_TRUE, because EXPECT_EQ would print both files in full
        // when they differ.
        EXPECT_TRUE(serial == threaded);
        othost::render::WavData file;
        std::string why;
        ASSERT_TRUE(othost::render::ReadWav(dir.File("thread.wav"), &file, &why)) << why;
        // For 300 blocks: 299 * 64 + 35 = 19171 frames. Comparing the two files alone would not
        // notice frames missing from both.
        EXPECT_EQ(file.frames, (blocks - 1) * kBlock + last);
    }
}

// Writers of one process into one folder each clear the temporaries nobody
// holds as they open; none may take another's file for a stale one.
TEST(RenderWavFile, WritersSideBySideInOneFolderAllFinish) {
    ottest::TempDir dir;
    constexpr int kThreads = 8;
    // 8 threads with 150 files each keep many files being opened, written and finished at the same
    // moment in the one folder.
    constexpr int kFilesEach = 150;
    std::atomic<int> failed{0};
    std::string first_error;
    std::mutex error_lock;
    std::vector<std::thread> threads;
    // The number t is captured by value since the loop goes on changing it while the threads run;
    // the rest is shared by reference and outlives them because of the join below.
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            const float frame[2] = {0.25f, -0.25f};
            for (int i = 0; i < kFilesEach; ++i) {
                // A new writer for each file, so each round goes through Open, where stale
                // temporaries are cleared, while other threads hold theirs.
                othost::render::WavWriter writer;
                std::string why;
                std::ostringstream name;
                name << "w" << t << "-" << i << ".wav";
                const std::string path = dir.File(name.str());
                // The chain stops at the first step that fails, so `why` holds that step's
                // message.
                if (writer.Open(path, 2, 44100.0, othost::render::SampleFormat::kFloat32, &why) &&
                    writer.Write(frame, 1, &why) && writer.Finish(&why))
                    continue;
                failed.fetch_add(1);
                // The counter is atomic and needs no lock, but the string does. The first message
                // is kept and later ones are just counted. After the joins it is read without the
                // lock, as no thread is left.
                std::lock_guard<std::mutex> hold(error_lock);
                if (first_error.empty()) first_error = why;
            }
        });
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(failed.load(), 0) << first_error;
    int files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir.Path())) {
        // A temporary left behind would show here by its extension or in the count of 1200 below.
        EXPECT_EQ(entry.path().extension(), ".wav") << entry.path();
        ++files;
    }
    EXPECT_EQ(files, kThreads * kFilesEach);
}

TEST(RenderTiming, TransportRecordFollowsThePatch) {
    // At 1000 Hz a clock is a millisecond, so at(700) asks for 0.7 s: after play starts at 0.5 s
    // and the change to 3/8 at 0.6 s, before the tempo change at 0.75 s. The patch is built but
    // not run; the queries need no audio.
    Rendered r = Render(R"({ "sample_rate": 1000,
        "transport": { "tempo": [[0, 120], [0.75, 60]], "time_signature": [[0, 4, 4], [0.6, 3, 8]],
                       "play": [[0.5, true], [1.0, false]] } })",
                        "", false);
    ASSERT_TRUE(r.ok) << r.error.Text();
    othost::TransportModel& t = r.renderer->GetHost().Transport();
    // Copies the answer out of the optional, which holds a value as long as the transport is
    // enabled; the disabled one is queried separately at the end.
    auto at = [&](int32_t clock) { return *t.Query(clock, 1000.0); };
    EXPECT_EQ(at(400).flags & kVstTransportPlaying, 0);
    // The position counts time played, not the clock: it is still 0 at 0.4 s, and at 1.2 s it
    // stands at the 500 samples played between 0.5 s and 1.0 s.
    EXPECT_EQ(at(400).samplePos, 0.0);
    EXPECT_EQ(at(700).flags & kVstTransportPlaying, kVstTransportPlaying);
    EXPECT_DOUBLE_EQ(at(700).ppqPos, 0.4);  // 0.2 s at 120 BPM
    EXPECT_EQ(at(700).timeSigNumerator, 3);
    EXPECT_EQ(at(700).timeSigDenominator, 8);
    EXPECT_DOUBLE_EQ(at(900).ppqPos, 0.5 + 0.15);  // then 0.15 s at 60 BPM
    EXPECT_EQ(at(900).tempo, 60.0);
    EXPECT_EQ(at(1200).samplePos, 500.0);  // stopped at 1.0 s
    EXPECT_EQ(at(1200).flags & kVstTransportPlaying, 0);

    Rendered off = Render(R"({ "transport": { "enabled": false } })", "", false);
    ASSERT_TRUE(off.ok) << off.error.Text();
    // A disabled transport gives no answer at all, which is different from one that is stopped.
    EXPECT_FALSE(off.renderer->GetHost().Transport().Query(0, 44100.0).has_value());
}

// A live session's file adds its transport changes after the patch's own, and
// names itself and the place in its messages; whether the transport is on
// stays the patch's to say.
TEST(RenderTiming, ChangesFileAddsTransportChanges) {
    ottest::TempDir dir;
    const std::string patch_json = R"({ "sample_rate": 1000, "transport": { "tempo": [[0, 120], [0.5, 100]] } })";
    auto add = [&](const std::string& changes, Patch* patch, PatchError* error) {
        const std::string path = (dir.Path() / "session.json").string();
        // The stream is a temporary, closed at the end of this statement, so the text is on disk
        // before AddChanges opens the file. Opening it again replaces what the previous call
        // wrote.
        std::ofstream(path) << changes;
        // The patch is read first and the changes are added to it; the order is needed because the
        // new entries go behind the patch's own.
        return othost::render::ParsePatch(patch_json, "patch.json", "", patch, error) &&
               othost::render::AddChanges(path, patch, error);
    };
    Patch patch;
    PatchError error;
    ASSERT_TRUE(add(R"({"duration": 2, "transport": {"tempo": [[0.5, 90]], "play": [[0.25, true], [1.5, false]]}})",
                    &patch, &error))
        << error.Text();
    ASSERT_EQ(patch.transport.tempo.size(), 3u);
    EXPECT_EQ(patch.transport.tempo.back().bpm, 90.0);  // after the patch's change at the same time: it wins
    ASSERT_EQ(patch.transport.play.size(), 2u);
    // The patch gives no duration, so this one comes from the changes file.
    EXPECT_EQ(patch.duration, 2.0);

    // Places are written as paths with indices from 0: tempo[0][1] is the second item, the BPM, of
    // the first pair.
    const struct {
        const char* changes;
        const char* place;
        const char* expected;
    } bad[] = {
        {R"({"transport": {"tempo": [[0.5, 0]]}})", "transport.tempo[0][1]", "expected a tempo"},
        {R"({"transport": {"enabled": false}})", "transport.enabled", "unknown key"},
        {R"({"transport": {"play": [[1, "yes"]]}})", "transport.play[0][1]", "true or false"},
    };
    for (const auto& c : bad) {
        SCOPED_TRACE(c.changes);
        Patch p;
        PatchError e;
        EXPECT_FALSE(add(c.changes, &p, &e));
        // The error names the changes file and not patch.json, though both go through the same
        // error object.
        EXPECT_EQ(e.file, (dir.Path() / "session.json").string());
        EXPECT_EQ(e.place, c.place);
        EXPECT_NE(e.message.find(c.expected), std::string::npos) << e.message;
    }
}

// ------------------------------------------------------------ errors

TEST(RenderErrors, NameTheFileThePlaceAndWhatWasExpected) {
    ottest::TempDir dir;
    struct Case {
        const char* patch;
        const char* place;
        // Parts that must each appear in the message; the wording around them is free to change.
        std::vector<const char*> says;
    };
    // A place follows the keys to the value at fault: connect[0][1] is the receiving end of the
    // first connection. Text that is not JSON has no such path, so its place is empty and the
    // message gives the line. For wrong names the message also lists the names that would have
    // been right.
    const Case cases[] = {
        {R"({ "modules": { "f": { "plugin": "resonatr" } } })",
         "modules.f.plugin",
         {"unknown deliverable \"resonatr\"", "\"resonator\"", "\"linebank\""}},
        {R"({ "modules": { "f": { "plugin": "resonator" } }, "connect": [["f.Output", "g.Input"]] })",
         "connect[0][1]",
         {"no module named \"g\"", "\"f\""}},
        {R"({ "modules": { "filter": { "plugin": "resonator", "set": { "Pich": 3 } } } })",
         "modules.filter.set.Pich",
         {"no input named \"Pich\"", "\"Input\", \"Pitch\", \"Resonance\""}},
        {R"({ "modules": { "v": { "plugin": "diskvoice", "set": { "Gate Mode": "Trig" } } } })",
         "modules.v.set.Gate Mode",
         {"no item \"Trig\"", "\"Off/On\", \"Trigger\""}},
        {R"({ "modules": { "f": { "plugin": "resonator", "set": { "Pitch": "high" } } } })",
         "modules.f.set.Pitch",
         {"audio pin", "expected a number of volts", "\"high\""}},
        {R"({ "modules": { "b": { "plugin": "linebank", "set": { "Array Size": "big" } } } })",
         "modules.b.set.Array Size",
         {"expected a number"}},
        {R"({ "modules": { "f": { "plugin": "resonator" }, "g": { "plugin": "resonator" } },
             "connect": [["f.Input", "g.Input"]] })",
         "connect[0][0]",
         {"\"f.Input\" is an input", "from an output to an input"}},
        {R"({ "modules": { "f": { "plugin": "resonator" }, "g": { "plugin": "resonator" } },
             "connect": [["f.Output", "g.Output"]] })",
         "connect[0][1]",
         {"\"g.Output\" is an output"}},
        {R"({ "modules": { "w": { "source": "wav", "file": "missing.wav" } } })",
         "modules.w.file",
         {"no WAV file", "missing.wav"}},
        {R"({ "modules": { "f": { "plugin": "resonator", } } })", "", {"malformed JSON", "line 1"}},
        {R"({ "modules": { "f": { "plugin": "resonator", "panel": { "Pitch": 1 } } } })",
         "modules.f.panel.Pitch",
         {"no panel side"}},
        {R"({ "modules": { "s": { "source": "sine" }, "f": { "plugin": "resonator", "set": { "Pitch": 1 } } },
             "connect": [["s", "f.Pitch"]] })",
         "modules.f.set.Pitch",
         {"fed by a connection"}},
        {R"({ "modules": { "s": { "source": "sine", "hzz": 3 } } })", "modules.s.hzz", {"unknown key", "\"hz\""}},
        {R"({ "modules": { "l": { "plugin": "levelgrab" } }, "watch": ["l.Val"] })",
         "watch[0]",
         {"no pin named \"Val\"", "\"Value\""}},
        {R"({ "modules": { "l": { "plugin": "levelgrab" } }, "at": [ { "time": -1 } ] })", "at[0].time", {"0 or more"}},
    };
    for (const Case& c : cases) {
        // The folder is empty, which is what makes missing.wav missing.
        Rendered r = Render(c.patch, dir.Path().string());
        ASSERT_FALSE(r.ok) << c.patch;
        // The name Render passes to ParsePatch. It is the patch that is named even when the
        // trouble is a WAV file or a pin of a plugin, since that is where the user can mend it.
        EXPECT_EQ(r.error.file, "patch.json");
        EXPECT_EQ(r.error.place, c.place) << r.error.Text();
        for (const char* text : c.says) EXPECT_NE(r.error.message.find(text), std::string::npos) << r.error.Text();
    }
}

TEST(RenderErrors, ErrorTextIsOneLine) {
    // The fields are set in the order file, place, message, the order in which Text joins them.
    PatchError e{"p.json", "modules.f.set.Pich", "no input named \"Pich\""};
    EXPECT_EQ(e.Text(), "p.json: modules.f.set.Pich: no input named \"Pich\"");
    // With an empty place its separator is left out too, so no doubled colon appears.
    PatchError json{"p.json", "", "malformed JSON"};
    EXPECT_EQ(json.Text(), "p.json: malformed JSON");
}

}  // namespace
