// levelgrab through its built library: the level messages its DSP side sends,
// the threshold, sleeping, and how its panel side reads the messages.
#include <gtest/gtest.h>

#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <locale>
#include <string>

#include "LevelText.h"
#include "ot_test_support.h"

namespace {

enum PanelPin : int32_t { kValue = 1 };  // declaration numbers

std::string Msg(const std::string& text) { return text + std::string(1, '\0'); }

class LevelgrabTest : public ::testing::Test {
protected:
    void SetUp() override {
        library = ottest::LoadPlugin(ottest::PluginPath("levelgrab"));
        ASSERT_NE(library, nullptr);
    }

    // An instance whose Signal In is left unconnected and held at `level`.
    othost::Instance* AddHeld(float level) {
        std::string error;
        othost::Instance* lg = host.Add(*library, "lg", &error);
        EXPECT_NE(lg, nullptr) << error;
        if (lg != nullptr) lg->SetAudio(0, level);
        return lg;
    }

    // An instance fed by a streaming source whose sample at each clock is `signal`.
    othost::Instance* AddStreaming(std::function<float(int32_t)> signal) {
        std::string error;
        othost::Instance* source = host.AddSource("src", [signal](float* out, int32_t frames, int32_t clock) {
            for (int32_t n = 0; n < frames; ++n) out[n] = signal(clock + n);
        });
        othost::Instance* lg = host.Add(*library, "lg", &error);
        EXPECT_NE(lg, nullptr) << error;
        if (lg != nullptr) {
            EXPECT_TRUE(host.Connect(*source, 0, *lg, 0, &error)) << error;
        }
        return lg;
    }

    void Open() {
        std::string error;
        ASSERT_TRUE(host.Open(&error)) << error;
    }

    std::unique_ptr<othost::Library> library;
    ottest::RecordingHost host{44100.0f, 256};
};

// The module's own formatter against the library's, over a sweep of every
// sign and exponent of a float (with ties, the least and the largest values
// it takes on, and the first ones it leaves to the library).
TEST(LevelText, WritesWhatTheLibraryWritesOrLeavesItToTheLibrary) {
    auto library_text = [](float x) {
        char text[64];
        const std::to_chars_result r =
            std::to_chars(text, text + sizeof text, static_cast<double>(x) * 10.0, std::chars_format::fixed, 6);
        return std::string(text, r.ptr);
    };
    auto check = [&](uint32_t bits) {
        float x;
        std::memcpy(&x, &bits, sizeof x);
        char text[levelgrab::kLevelTextMax];
        char* end = levelgrab::LevelText(x, text);
        // Finite and below 2^39 in size: the module's own; the rest: nothing.
        const bool own = std::isfinite(x) && std::fabs(x) < 549755813888.0f;
        if (!own) return end == nullptr ? ::testing::AssertionSuccess() : ::testing::AssertionFailure() << "wrote";
        if (end == nullptr) return ::testing::AssertionFailure() << "left to the library";
        const std::string got(text, end), want = library_text(x);
        if (got == want) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "wrote " << got << ", the library " << want;
    };
    const uint32_t edges[] = {
        0x00000000, 0x80000000, 0x00000001, 0x807FFFFF,  // zeros and subnormals
        0x32000000, 0x32800000, 0xB2FFFFFF,              // 2^-27 and 2^-26, where the two roundings meet
        0x3B800000, 0x3C400000, 0x3F000001,              // ties: 2^-8, 0.01171875; just above 0.5
        0x3F7FFFFF, 0x3F800000, 0x49742400,              // near 1; 1e6
        0x52FFFFFF, 0xD2FFFFFF, 0x53000000, 0xD3000000,  // the largest taken on, the first left
        0x7F7FFFFF, 0x7F800000, 0xFF800000, 0x7FC00000,  // largest float, infinities, NaN
    };
    for (uint32_t bits : edges) EXPECT_TRUE(check(bits)) << std::hex << bits;
    int failures = 0;
    for (uint64_t bits = 0; bits <= 0xFFFFFFFFu && failures < 5; bits += 8191)
        if (!check(static_cast<uint32_t>(bits))) {
            ADD_FAILURE() << std::hex << bits << ": " << check(static_cast<uint32_t>(bits)).message();
            ++failures;
        }
}

TEST_F(LevelgrabTest, StepIsSentAtTheFirstBlockThatStartsAfterIt) {
    othost::Instance* lg = AddStreaming([](int32_t clock) { return clock < 300 ? 0.0f : 0.5f; });
    ASSERT_NE(lg, nullptr);
    Open();
    host.Run(256 * 4);
    // An input of 0.0 from the start sends nothing; the step is seen at clock 512.
    ASSERT_EQ(ottest::Record(lg).to_gui.size(), 1u);
    EXPECT_EQ(ottest::Record(lg).to_gui[0].clock, 512);
    EXPECT_EQ(ottest::Record(lg).to_gui[0].bytes, Msg("d5.000000"));
    ASSERT_EQ(ottest::Record(lg).panel_changes.size(), 1u);
    EXPECT_EQ(ottest::Record(lg).panel_changes[0].pin, kValue);
    EXPECT_EQ(lg->PanelFloat(kValue), 5.0f);
    EXPECT_TRUE(ottest::Record(lg).sleeps.empty());  // a streaming input keeps it awake
}

TEST_F(LevelgrabTest, ShortSpikeInsideOneBlockIsNeverSeen) {
    othost::Instance* lg = AddStreaming([](int32_t clock) { return clock >= 10 && clock < 100 ? 0.5f : 0.0f; });
    ASSERT_NE(lg, nullptr);
    Open();
    host.Run(256 * 3);
    EXPECT_TRUE(ottest::Record(lg).to_gui.empty());
}

struct LevelCase {
    float level;
    const char* text;  // null: nothing is sent
    float value;       // Value afterwards
};

TEST_F(LevelgrabTest, LevelsFromZeroAreSentInFullOrNotAtAll) {
    const float inf = std::numeric_limits<float>::infinity();
    const LevelCase cases[] = {
        {0.5f, "d5.000000", 5.0f},
        {-0.25f, "d-2.500000", -2.5f},
        {1e10f, "d100000000000.000000", 1e11f},
        {1e-6f, nullptr, 0.0f},  // exactly the threshold
        {std::nextafter(1e-6f, 1.0f), "d0.000010", 1e-5f},
        {-1e-6f, nullptr, 0.0f},
        {std::nextafter(-1e-6f, -1.0f), "d-0.000010", -1e-5f},
        {5e-7f, nullptr, 0.0f},
        {std::numeric_limits<float>::quiet_NaN(), nullptr, 0.0f},
        {inf, "dinf", inf},
        {-inf, "d-inf", -inf},
        // Halfway cases round to an even last digit, as fixed notation does.
        {0.00390625f, "d0.039062", 0.039062f},
        {0.01171875f, "d0.117188", 0.117188f},
        {std::numeric_limits<float>::max(), "d3402823466385288598117041834845169254400.000000", inf},
    };
    for (const LevelCase& c : cases) {
        SCOPED_TRACE(c.text != nullptr ? c.text : "(nothing)");
        ottest::RecordingHost fresh(44100.0f, 256);
        std::string error;
        othost::Instance* lg = fresh.Add(*library, "lg", &error);
        ASSERT_NE(lg, nullptr) << error;
        lg->SetAudio(0, c.level);
        ASSERT_TRUE(fresh.Open(&error)) << error;
        fresh.Run(256 * 2);
        if (c.text == nullptr) {
            EXPECT_TRUE(ottest::Record(lg).to_gui.empty());
            EXPECT_TRUE(ottest::Record(lg).panel_changes.empty());
        } else {
            ASSERT_EQ(ottest::Record(lg).to_gui.size(), 1u);
            EXPECT_EQ(ottest::Record(lg).to_gui[0].bytes, Msg(c.text));
            EXPECT_EQ(lg->PanelFloat(kValue), c.value);
        }
    }
}

TEST_F(LevelgrabTest, ChangesBelowTheThresholdAreHeldAndLaterStepsWakeIt) {
    othost::Instance* lg = AddHeld(0.25f);
    ASSERT_NE(lg, nullptr);
    lg->At(512, [lg] { lg->SetAudio(0, 0.25f + 5e-7f); });
    lg->At(1024, [lg] { lg->SetAudio(0, 0.75f); });
    host.SetStretchCutter([](int32_t) { return 100; });
    Open();
    host.Run(256 * 6);
    ASSERT_EQ(ottest::Record(lg).to_gui.size(), 2u);
    EXPECT_EQ(ottest::Record(lg).to_gui[0].bytes, Msg("d2.500000"));
    EXPECT_EQ(ottest::Record(lg).to_gui[0].clock, 0);
    EXPECT_EQ(ottest::Record(lg).to_gui[1].bytes, Msg("d7.500000"));
    EXPECT_EQ(ottest::Record(lg).to_gui[1].clock, 1024);
    EXPECT_EQ(lg->PanelFloat(kValue), 7.5f);
    // Each static update runs one block (calls of 100, 100, 56 samples) and then
    // asks to sleep; the host stops calling until the next update.
    ASSERT_EQ(ottest::Record(lg).sleeps.size(), 3u);
    EXPECT_EQ(ottest::Record(lg).sleeps[0], 200);
    EXPECT_EQ(ottest::Record(lg).sleeps[1], 512 + 200);
    EXPECT_EQ(ottest::Record(lg).sleeps[2], 1024 + 200);
}

struct ParseCase {
    const char* bytes;
    float value;
};

TEST_F(LevelgrabTest, PanelReadsTheNumberTheCLocaleWay) {
    othost::Instance* lg = AddHeld(0.0f);
    ASSERT_NE(lg, nullptr);
    Open();
    const float inf = std::numeric_limits<float>::infinity();
    const ParseCase cases[] = {
        {"d5.000000", 5.0f},
        {"d  \t-1.5e1", -15.0f},
        {"d+3.25", 3.25f},
        {"d.5", 0.5f},
        {"d7.5volts", 7.5f},
        {"d2e", 2.0f},
        {"dabc", 0.0f},
        {"d", 0.0f},
        {"d+-2", 0.0f},
        {"d1e400", inf},
        {"d-1e400", -inf},
        {"d1e-400", 0.0f},
        {"d0.000000000000000000000000000000000000000000001e400", inf},
        {"dinf", inf},
        {"d1e99999999999999999999999", inf},
        {"d100000000000.000000", 1e11f},
    };
    for (const ParseCase& c : cases) {
        SCOPED_TRACE(c.bytes);
        lg->SetPanelFloat(kValue, 9.0f);
        const size_t before = ottest::Record(lg).panel_changes.size();
        lg->SendDspMessage(Msg(c.bytes));
        ASSERT_EQ(ottest::Record(lg).panel_changes.size(), before + 1);
        EXPECT_EQ(ottest::Record(lg).panel_changes.back().pin, kValue);
        EXPECT_EQ(lg->PanelFloat(kValue), c.value);
    }
}

TEST_F(LevelgrabTest, PanelIgnoresOtherLettersAndReadsOnlyWithinTheByteCount) {
    othost::Instance* lg = AddHeld(0.0f);
    ASSERT_NE(lg, nullptr);
    Open();
    for (const char* text : {"x5.0", "D5.0", "5.0", " d5.0", ""}) {
        lg->SendDspMessage(Msg(text));
    }
    EXPECT_TRUE(ottest::Record(lg).panel_changes.empty());

    // Three bytes of "d1.75": only "d1." is read.
    GuiRecord* gui = lg->Gui();
    ASSERT_NE(gui, nullptr);
    char bytes[] = "d1.75";
    gui->dispatcher(gui, GD_DSP_MESSAGE, 3, 0, bytes, 0.0f);
    EXPECT_EQ(lg->PanelFloat(kValue), 1.0f);
    gui->dispatcher(gui, GD_DSP_MESSAGE, 0, 0, bytes, 0.0f);
    gui->dispatcher(gui, GD_DSP_MESSAGE, 5, 0, nullptr, 0.0f);
    EXPECT_EQ(ottest::Record(lg).panel_changes.size(), 1u);
}

// ------------------------------------------------------------------ locales

bool DecimalComma() { return std::localeconv()->decimal_point[0] == ','; }

// Switches the C library to a locale whose decimal point is a comma: an
// installed one, or else de_DE built into `dir` with localedef. False when
// none can be had.
bool UseCommaLocale(const ottest::TempDir& dir) {
    for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "de_DE", "German_Germany.1252", "de-DE"}) {
        if (std::setlocale(LC_ALL, name) != nullptr && DecimalComma()) return true;
    }
#ifndef _WIN32
    const std::string command = "localedef -i de_DE -f UTF-8 '" + dir.File("de_DE.UTF-8") + "' >/dev/null 2>&1";
    if (std::system(command.c_str()) == -1) return false;
    setenv("LOCPATH", dir.Path().string().c_str(), 1);
    if (std::setlocale(LC_ALL, "de_DE.UTF-8") != nullptr && DecimalComma()) return true;
    unsetenv("LOCPATH");
#else
    (void)dir;
#endif
    std::setlocale(LC_ALL, "C");
    return false;
}

TEST_F(LevelgrabTest, TextUsesAPointWhateverTheProcessLocale) {
    ottest::TempDir dir;
    if (!UseCommaLocale(dir)) GTEST_SKIP() << "no locale with a decimal comma could be set";
    char probe[32];
    std::snprintf(probe, sizeof probe, "%f", 0.5);
    EXPECT_STREQ(probe, "0,500000");  // the locale is in force for the C library

    othost::Instance* lg = AddHeld(0.5f);
    ASSERT_NE(lg, nullptr);
    Open();
    host.Run(256);
    lg->SendDspMessage(Msg("d2.5"));
    const std::vector<othost::Message> sent = ottest::Record(lg).to_gui;
    const float value = lg->PanelFloat(kValue);
    std::setlocale(LC_ALL, "C");
#ifndef _WIN32
    unsetenv("LOCPATH");
#endif
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].bytes, Msg("d5.000000"));
    EXPECT_EQ(value, 2.5f);
}

struct CommaPunct : std::numpunct<char> {
    char do_decimal_point() const override { return ','; }
    char do_thousands_sep() const override { return '.'; }
    std::string do_grouping() const override { return "\3"; }
};

TEST_F(LevelgrabTest, TextUsesAPointWhateverTheGlobalStreamLocale) {
    const std::locale previous = std::locale::global(std::locale(std::locale::classic(), new CommaPunct));
    othost::Instance* lg = AddHeld(123456.5f);
    ASSERT_NE(lg, nullptr);
    Open();
    host.Run(256);
    lg->SendDspMessage(Msg("d2.5"));
    const std::vector<othost::Message> sent = ottest::Record(lg).to_gui;
    const float value = lg->PanelFloat(kValue);
    std::locale::global(previous);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].bytes, Msg("d1234565.000000"));
    EXPECT_EQ(value, 2.5f);
}

}  // namespace
