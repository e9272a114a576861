// The linebank library through the host core: identity and pins, slot
// selection by the Index input, the panel protocol, file reloads, close and
// sleep.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "OTHostInterface.h"
#include "ot_test_support.h"

namespace {

using namespace std::string_literals;

// Declaration numbers (by which the host and the panel side name pins), and
// the DSP indexes of the two Index pins.
enum PanelPin : int32_t { kInput = 0, kWrite = 2, kFileName = 3, kClear = 4, kTextOut = 5, kArraySize = 7 };
// These numbers count the pins that have a DSP index, so they differ from the declaration numbers
// above: the Index output is 2 here but 6 in declaration order, where 2 is Write. SetAudio,
// Buffer, Connect and the recorded statuses go by this enum; SetText, SetFloat and the panel calls
// go by PanelPin.
enum Pin : int32_t { kIndexIn = 0, kIndexOut = 2 };
constexpr int32_t kBlock = 64;

// Builds file bytes in which a text names its own slot, so a wrong selection shows in the text:
// Entries(2, "s") is "s0;\r\ns1;\r\n". With a one-letter prefix the first entry is 5 bytes long,
// which the backup test relies on.
std::string Entries(int count, const std::string& prefix) {
    std::string bytes;
    for (int k = 0; k < count; ++k) bytes += prefix + std::to_string(k) + ";\r\n";
    return bytes;
}

// Gives a test a temporary folder, a freshly loaded library and a host that is not yet open, so
// that the test can write files, add instances and set pins before the first load.
class TextArrayTest : public ::testing::Test {
protected:
    // With the base folder set, a bare name such as "bank.txt" on the File Name pin leads to the
    // same file as Path("bank.txt"). A fatal failure here makes GoogleTest skip the test body.
    void SetUp() override {
        library = ottest::LoadPlugin(ottest::PluginPath("linebank"));
        ASSERT_NE(library, nullptr);
        host.SetBaseFolder(dir.Path().string());
    }

    // Sets the file name before the host opens, so that the pin's default, "rename_me.txt", is not
    // what gets loaded. Returns null, with a failure already recorded, when the instance cannot be
    // added.
    othost::Instance* AddBank(const std::string& file_name = "bank.txt", const othost::InstanceOptions& options = {}) {
        std::string error;
        othost::Instance* bank = host.Add(*library, "bank", options, &error);
        EXPECT_NE(bank, nullptr) << error;
        if (bank != nullptr) bank->SetText(kFileName, file_name);
        return bank;
    }

    // ASSERT returns from the function it stands in, so a failed open ends this helper and marks
    // the test failed, while the caller's next lines still run.
    void Open() {
        std::string error;
        ASSERT_TRUE(host.Open(&error)) << error;
    }

    // Sets the Index input to a level (sample units) and runs one block.
    void SelectAndRun(othost::Instance* bank, float level) {
        // One slot is 0.1 of level, so 0.5 asks for slot 5. Text Out can follow the new selection
        // once the block has run.
        bank->SetAudio(kIndexIn, level);
        host.RunBlock(kBlock);
    }

    // The texts of the "d" messages sent so far.
    static std::vector<std::string> Displays(const othost::Instance* bank) {
        std::vector<std::string> texts;
        for (const othost::Message& m : ottest::Record(bank).to_gui) {
            // The first byte tells the kind of message, and it is looked at after the empty check.
            // The text keeps its closing NUL, which is why expected values are written as "s2\0"s.
            if (!m.bytes.empty() && m.bytes[0] == 'd') texts.push_back(m.bytes.substr(1));
        }
        return texts;
    }

    // The buttons act on the change from 1 to 0. Both steps are needed, since a 0 sent to a button
    // that is already released does nothing.
    static void Press(othost::Instance* bank, int32_t pin) {
        bank->SetPanelInt(pin, 1);
        bank->SetPanelInt(pin, 0);
    }

    std::string Path(const std::string& name) const { return dir.File(name); }

    // Destroyed in reverse: the host closes (and saves) while the library and
    // the folder still exist.
    ottest::TempDir dir;
    std::unique_ptr<othost::Library> library;
    ottest::RecordingHost host{44100.0f, kBlock};
};

// ---------------------------------------------------------------- identity

TEST_F(TextArrayTest, IdentityAndPins) {
    othost::Identity identity;
    ASSERT_TRUE(library->ReadIdentity(&identity));
    EXPECT_EQ(identity.name, "NQ_TextArray");
    EXPECT_EQ(identity.id, "nqmods NQ_TextArray 1.1.1+");
    // Compares the first line with its line feed. Without any line feed, find gives npos, npos + 1
    // wraps to 0 and the empty substring fails the comparison.
    EXPECT_EQ(identity.about.substr(0, identity.about.find('\n') + 1), "NQ_TextArray module v1.1.2\n");
    EXPECT_GT(identity.about.size(), std::strlen("NQ_TextArray module v1.1.2\n"));
    EXPECT_EQ(identity.flags, 0x100);
    EXPECT_EQ(identity.sdk_version, 2180);

    // The identifier stays in one buffer of the library across calls.
    ModuleProperties first{}, second{};
    ASSERT_EQ(library->GetModuleProperties()(0, &first), 1);
    ASSERT_EQ(library->GetModuleProperties()(0, &second), 1);
    // On C strings EXPECT_EQ compares addresses, not characters, so this holds only if both calls
    // hand out the same buffer.
    EXPECT_EQ(first.id, second.id);

    // Another module number writes nothing.
    ModuleProperties untouched{};
    // A non-zero fill makes a stray write of zeros visible too, which a zeroed struct would hide.
    std::memset(&untouched, 0x5A, sizeof untouched);
    ModuleProperties copy = untouched;
    EXPECT_EQ(library->GetModuleProperties()(1, &untouched), 0);
    EXPECT_EQ(std::memcmp(&untouched, &copy, sizeof copy), 0);

    othost::Instance* bank = AddBank();
    ASSERT_NE(bank, nullptr);
    // The constant is above the largest int32 value, so the cast puts both sides in the same
    // unsigned type before they are compared.
    EXPECT_EQ(static_cast<uint32_t>(bank->Record()->magic), 0xFC8F4489u);
    ASSERT_NE(bank->Gui(), nullptr);
    EXPECT_EQ(bank->Gui()->magic, OT_GUI_MAGIC);

    struct Expected {
        const char* name;
        int32_t direction, datatype, flags, dsp_index;
        const char* default_text;  // null: none
        const char* extra;         // null: none
    };
    // Rows stand in declaration order, the order PanelPin counts in, so a pin added in the middle
    // shifts that enum as well. The four pins with IO_UI_COMMUNICATION have no DSP index (-1); the
    // others are numbered 0 to 3 in the same order, which is what Pin relies on.
    const Expected pins[] = {
        {"Input", DR_IN, DT_TEXT, IO_UI_COMMUNICATION, -1, nullptr, nullptr},
        {"Index", DR_IN, DT_AUDIO, IO_LEVEL_INPUT, 0, "0", nullptr},
        {"Write", DR_IN, DT_BOOL, IO_UI_COMMUNICATION, -1, nullptr, nullptr},
        {"File Name", DR_IN, DT_TEXT, IO_FILE_NAME, 1, "rename_me.txt", "txt"},
        {"Clear", DR_IN, DT_BOOL, IO_UI_COMMUNICATION, -1, nullptr, nullptr},
        {"Text Out", DR_OUT, DT_TEXT, IO_UI_COMMUNICATION, -1, nullptr, nullptr},
        {"Index", DR_OUT, DT_AUDIO, 0, 2, nullptr, nullptr},
        {"Array Size", DR_SETTING, DT_FLOAT, 0, 3, "20", nullptr},
    };
    // Must be fatal: the loop below indexes Pins() by the length of the table.
    ASSERT_EQ(bank->Pins().size(), std::size(pins));
    for (size_t i = 0; i < std::size(pins); ++i) {
        const othost::PinInfo& pin = bank->Pins()[i];
        const Expected& want = pins[i];
        EXPECT_EQ(pin.name, want.name) << i;
        EXPECT_EQ(pin.direction, want.direction) << i;
        EXPECT_EQ(pin.datatype, want.datatype) << i;
        EXPECT_EQ(pin.flags, want.flags) << i;
        EXPECT_EQ(pin.dsp_index, want.dsp_index) << i;
        EXPECT_EQ(pin.has_default, want.default_text != nullptr) << i;
        // A null in the table means the pin must have no default. Presence is checked first, and
        // the text is compared only where there is one to compare with.
        if (want.default_text != nullptr) {
            EXPECT_EQ(pin.default_text, want.default_text) << i;
        }
        EXPECT_EQ(pin.has_extra, want.extra != nullptr) << i;
        if (want.extra != nullptr) {
            EXPECT_EQ(pin.extra, want.extra) << i;
        }
        EXPECT_NE(pin.variable_address, nullptr) << i;
    }
}

// ---------------------------------------------------------------- selection

TEST_F(TextArrayTest, IndexLevelSelectsTheRoundedSlot) {
    ottest::WriteFile(Path("bank.txt"), Entries(20, "s"));
    othost::Instance* bank = AddBank();
    Open();
    host.RunBlock(kBlock);

    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    constexpr int kUnchanged = 5;  // the slot selected before each case
    // The expected slots fit ten times the level plus a half, with the fraction cut toward zero.
    // So 0.05 gives 1.0 and slot 1, and 0.04 gives 0.9 and slot 0. On the negative side -0.14
    // gives -0.9 and still slot 0, while -0.2 gives -1.5, thus -1, which is no slot. With 20 slots
    // 1.9 is the last one and 2.0 is already outside.
    struct Case {
        float level;
        int slot;
    } cases[] = {
        {0.05f, 1},          {0.04f, 0},           {0.2f, 2},  {0.3f, 3},         {-0.1f, 0},        {-0.14f, 0},
        {-0.2f, kUnchanged}, {2.0f, kUnchanged},   {1.9f, 19}, {nan, kUnchanged}, {inf, kUnchanged}, {-inf, kUnchanged},
        {1e30f, kUnchanged}, {-1e30f, kUnchanged},
    };
    for (const Case& c : cases) {
        // Starting from slot 5 before each case keeps the cases independent and lets an ignored
        // level be told apart from one that selects slot 0.
        SelectAndRun(bank, 0.5f);
        ASSERT_EQ(bank->PanelText(kTextOut), "s5");
        SelectAndRun(bank, c.level);
        EXPECT_EQ(bank->PanelText(kTextOut), std::string("s").append(std::to_string(c.slot))) << c.level;
        const float* out = bank->Buffer(kIndexOut);
        // The output carries the level of the selected slot, not a copy of the input: 0.04 in
        // gives 0.0 out, and an ignored level such as NaN leaves 0.5 through the whole block.
        const float expected = static_cast<float>(c.slot) * 0.1f;
        for (int i = 0; i < kBlock; ++i) ASSERT_FLOAT_EQ(out[i], expected) << c.level << " sample " << i;
    }
}

TEST_F(TextArrayTest, SelectionIsShownOncePerBlockWhenItChanges) {
    ottest::WriteFile(Path("bank.txt"), Entries(5, "s"));
    // Slot 1 then slot 2 within block 0, slot 2 in block 1, slot 3 from the
    // middle of block 2 on.
    othost::Instance* source = host.AddSource("ramp", [](float* out, int32_t frames, int32_t clock) {
        for (int32_t i = 0; i < frames; ++i) {
            const int32_t t = clock + i;
            // With blocks of 64, slot 2 begins at sample 32 and slot 3 at sample 138, which is
            // sample 10 of block 2. Both changes thus fall inside a block and not on its edge.
            out[i] = t < kBlock / 2 ? 0.1f : t < 2 * kBlock + 10 ? 0.2f : 0.3f;
        }
    });
    othost::Instance* bank = AddBank();
    std::string error;
    ASSERT_TRUE(host.Connect(*source, 0, *bank, kIndexIn, &error)) << error;
    Open();

    host.RunBlock(kBlock);
    // Slot 1 was selected for the first half of the block but is not shown: one message goes out
    // per block, with the selection that stands at its end.
    EXPECT_EQ(Displays(bank), (std::vector<std::string>{"s2\0"s}));
    host.RunBlock(kBlock);
    EXPECT_EQ(Displays(bank).size(), 1u);
    host.RunBlock(kBlock);
    EXPECT_EQ(Displays(bank), (std::vector<std::string>{"s2\0"s, "s3\0"s}));
    EXPECT_EQ(bank->PanelText(kTextOut), "s3");
}

TEST_F(TextArrayTest, FirstBlockShowsTheSelectedText) {
    ottest::WriteFile(Path("bank.txt"), "first;\r\n");
    othost::Instance* bank = AddBank();
    Open();
    host.RunBlock(kBlock);
    // The "O" that opens the panel's way to the DSP side comes first and the text second. The
    // count is asserted before the messages are indexed, and a second block with the same
    // selection must add nothing.
    ASSERT_EQ(ottest::Record(bank).to_gui.size(), 2u);
    EXPECT_EQ(ottest::Record(bank).to_gui[0].bytes, "O\0"s);
    EXPECT_EQ(ottest::Record(bank).to_gui[1].bytes, "dfirst\0"s);
    EXPECT_EQ(bank->PanelText(kTextOut), "first");
    host.RunBlock(kBlock);
    EXPECT_EQ(ottest::Record(bank).to_gui.size(), 2u);
}

// ---------------------------------------------------------------- panel commands

TEST_F(TextArrayTest, WriteActsOnReleaseAndShowsTheText) {
    // There is no bank.txt yet, so the bank starts with empty slots and the file is first made at
    // close.
    othost::Instance* bank = AddBank();
    Open();
    host.RunBlock(kBlock);

    bank->SetPanelText(kInput, "hello");
    bank->SetPanelInt(kWrite, 1);
    bank->SetPanelInt(kWrite, 1);  // held: nothing yet
    EXPECT_TRUE(ottest::Record(bank).to_dsp.empty());
    bank->SetPanelInt(kWrite, 0);
    bank->SetPanelInt(kWrite, 0);  // already released: once only
    ASSERT_EQ(ottest::Record(bank).to_dsp.size(), 1u);
    EXPECT_EQ(ottest::Record(bank).to_dsp[0].bytes, "whello\0"s);
    // No block runs between the release and this check, so the DSP side answers with the new text
    // while it handles the command.
    EXPECT_EQ(ottest::Record(bank).to_gui.back().bytes, "dhello\0"s);
    EXPECT_EQ(bank->PanelText(kTextOut), "hello");

    // Into another slot; an empty Input stores an empty text.
    SelectAndRun(bank, 0.1f);
    EXPECT_EQ(bank->PanelText(kTextOut), "");
    bank->SetPanelText(kInput, "");
    Press(bank, kWrite);
    EXPECT_EQ(ottest::Record(bank).to_dsp.back().bytes, "w\0"s);
    SelectAndRun(bank, 0.2f);
    bank->SetPanelText(kInput, "two");
    Press(bank, kWrite);

    host.Close();
    // The empty slot 1 is saved as a bare terminator. Without it "two" would move from slot 2 to
    // slot 1 at the next load.
    EXPECT_EQ(ottest::ReadFile(Path("bank.txt")), "hello;\r\n;\r\ntwo;\r\n");
}

TEST_F(TextArrayTest, ClearActsOnReleaseDeletesTheFileAndCloseLeavesItEmpty) {
    ottest::WriteFile(Path("bank.txt"), Entries(3, "e"));
    othost::Instance* bank = AddBank();
    Open();
    SelectAndRun(bank, 0.1f);
    EXPECT_EQ(bank->PanelText(kTextOut), "e1");

    bank->SetPanelInt(kClear, 1);
    EXPECT_TRUE(ottest::Record(bank).to_dsp.empty());
    EXPECT_TRUE(std::filesystem::exists(Path("bank.txt")));
    bank->SetPanelInt(kClear, 0);
    ASSERT_EQ(ottest::Record(bank).to_dsp.size(), 1u);
    EXPECT_EQ(ottest::Record(bank).to_dsp[0].bytes, "c\0"s);
    EXPECT_EQ(ottest::Record(bank).to_gui.back().bytes, "d\0"s);
    EXPECT_EQ(bank->PanelText(kTextOut), "");
    // The file goes at the moment of the release, not at the next block or at close.
    EXPECT_FALSE(std::filesystem::exists(Path("bank.txt")));

    host.Close();
    // Clearing counts as a change, so close saves the empty slots and the file exists again with
    // no bytes in it.
    ASSERT_TRUE(std::filesystem::exists(Path("bank.txt")));
    EXPECT_EQ(std::filesystem::file_size(Path("bank.txt")), 0u);
}

TEST_F(TextArrayTest, PanelSendsOnlyWhileTheDspSideIsOpen) {
    othost::Instance* bank = AddBank();
    bank->SetPanelText(kInput, "early");
    Press(bank, kWrite);  // no "O" yet
    Press(bank, kClear);
    EXPECT_TRUE(ottest::Record(bank).to_dsp.empty());

    Open();
    host.RunBlock(kBlock);
    bank->SendDspMessage("s\0"s);  // as the DSP side says when it closes
    Press(bank, kWrite);
    Press(bank, kClear);
    EXPECT_TRUE(ottest::Record(bank).to_dsp.empty());

    // Presses made while the panel was shut off are dropped, not queued: after this "O" the one
    // new press gives exactly one message. The text typed before the host opened is still in Input
    // and goes out with it.
    bank->SendDspMessage("O\0"s);
    Press(bank, kWrite);
    ASSERT_EQ(ottest::Record(bank).to_dsp.size(), 1u);
    EXPECT_EQ(ottest::Record(bank).to_dsp[0].bytes, "wearly\0"s);
}

TEST_F(TextArrayTest, MessagesAreReadWithinTheirByteCount) {
    othost::Instance* bank = AddBank();
    Open();
    host.RunBlock(kBlock);
    const size_t before = ottest::Record(bank).to_gui.size();

    // DSP side: the count ends the text, whether or not a NUL comes first.
    ModuleRecord* dsp = bank->Record();
    // A count of 3 covers 'w', 'a' and 'b', so the stored text is "ab" although the buffer goes
    // on.
    dsp->dispatcher(dsp, MD_GUI_MESSAGE, 3, 0, const_cast<char*>("wabcdef"), 0.0f);
    ASSERT_EQ(ottest::Record(bank).to_gui.size(), before + 1);
    EXPECT_EQ(ottest::Record(bank).to_gui.back().bytes, "dab\0"s);
    const char with_nul[] = {'w', 'x', '\0', 'y', 'z'};
    // Here all five bytes are within the count, but the NUL after 'x' ends the text earlier.
    dsp->dispatcher(dsp, MD_GUI_MESSAGE, sizeof with_nul, 0, const_cast<char*>(with_nul), 0.0f);
    EXPECT_EQ(ottest::Record(bank).to_gui.back().bytes, "dx\0"s);
    // Not commands: nothing happens.
    for (const std::string& other : {"x\0"s, "d\0"s, "O\0"s, ""s}) {
        dsp->dispatcher(dsp, MD_GUI_MESSAGE, static_cast<int32_t>(other.size()), 0, const_cast<char*>(other.data()),
                        0.0f);
    }
    // A null pointer with a positive count must be ignored as well. The total of two new messages
    // below comes from the two writes above.
    dsp->dispatcher(dsp, MD_GUI_MESSAGE, 5, 0, nullptr, 0.0f);
    EXPECT_EQ(ottest::Record(bank).to_gui.size(), before + 2);

    // Panel side.
    GuiRecord* gui = bank->Gui();
    const size_t changes = ottest::Record(bank).panel_changes.size();
    // A count of 4 covers 'd' and "xyz". The next call counts 6 bytes, but its text ends at the
    // NUL after "ab".
    gui->dispatcher(gui, GD_DSP_MESSAGE, 4, 0, const_cast<char*>("dxyzzy"), 0.0f);
    ASSERT_EQ(ottest::Record(bank).panel_changes.size(), changes + 1);
    EXPECT_EQ(ottest::Record(bank).panel_changes.back().pin, kTextOut);
    EXPECT_EQ(ottest::Record(bank).panel_changes.back().text, "xyz");
    gui->dispatcher(gui, GD_DSP_MESSAGE, 6, 0, const_cast<char*>("dab\0zz"), 0.0f);
    EXPECT_EQ(ottest::Record(bank).panel_changes.back().text, "ab");
    gui->dispatcher(gui, GD_DSP_MESSAGE, 2, 0, const_cast<char*>("q\0"), 0.0f);
    // With a count of 0 even the 'd' lies outside the message, so it must not be taken for a
    // display command.
    gui->dispatcher(gui, GD_DSP_MESSAGE, 0, 0, const_cast<char*>("d"), 0.0f);
    EXPECT_EQ(ottest::Record(bank).panel_changes.size(), changes + 2);

    host.Close();
    EXPECT_EQ(ottest::ReadFile(Path("bank.txt")), "x;\r\n");
}

// ---------------------------------------------------------------- reloads

TEST_F(TextArrayTest, FileNameChangeLoadsTheNewFileAndKeepsUnsavedWrites) {
    const std::string a_bytes = "a0;\r\na1;\r\nunterminated tail";
    ottest::WriteFile(Path("a.txt"), a_bytes);
    ottest::WriteFile(Path("b.txt"), "b0;\r\n");
    othost::Instance* bank = AddBank("a.txt");
    Open();
    host.RunBlock(kBlock);
    EXPECT_EQ(bank->PanelText(kTextOut), "a0");

    // Nothing written: the old file is left exactly as it was.
    bank->SetText(kFileName, "b.txt");
    // The new name is acted on when a block runs. The tail of a.txt is not a complete entry and
    // would be lost in a rewrite, so finding the same bytes shows that the file was not saved
    // again.
    host.RunBlock(kBlock);
    EXPECT_EQ(ottest::ReadFile(Path("a.txt")), a_bytes);
    EXPECT_EQ(bank->PanelText(kTextOut), "a0");  // same slot selected: nothing new shown
    SelectAndRun(bank, 0.1f);
    EXPECT_EQ(bank->PanelText(kTextOut), "");  // b.txt has no slot 1
    // A reload alone does not refresh the display. Leaving slot 0 and coming back makes the text
    // from b.txt appear.
    SelectAndRun(bank, 0.0f);
    EXPECT_EQ(bank->PanelText(kTextOut), "b0");

    // A write not yet saved reaches its own file before the next one loads.
    bank->SetPanelText(kInput, "typed");
    Press(bank, kWrite);
    bank->SetText(kFileName, "c.txt");
    host.RunBlock(kBlock);
    // The write replaced "b0" in slot 0 while b.txt was the current file, so it must land there
    // and not in c.txt.
    EXPECT_EQ(ottest::ReadFile(Path("b.txt")), "typed;\r\n");
    EXPECT_FALSE(std::filesystem::exists(Path("c.txt")));

    host.Close();  // nothing changed in c.txt's slots: no file is made
    EXPECT_FALSE(std::filesystem::exists(Path("c.txt")));
    EXPECT_EQ(ottest::ReadFile(Path("a.txt")), a_bytes);
}

TEST_F(TextArrayTest, ArraySizeChangeReloadsAtTheNewSize) {
    const std::string bytes = Entries(10, "e");
    ottest::WriteFile(Path("bank.txt"), bytes);
    othost::Instance* bank = AddBank();
    Open();
    host.RunBlock(kBlock);

    // The size is cut, not rounded. Slot 6 is then the last one, and the level 0.7 below asks for
    // a slot that does not exist, so the selection stays on 6; with 8 slots it would show "e7".
    bank->SetFloat(kArraySize, 7.9f);  // 7 slots
    SelectAndRun(bank, 0.6f);
    EXPECT_EQ(bank->PanelText(kTextOut), "e6");
    SelectAndRun(bank, 0.7f);
    EXPECT_EQ(bank->PanelText(kTextOut), "e6");
    EXPECT_EQ(ottest::ReadFile(Path("bank.txt")), bytes);  // nothing changed: only reloaded

    bank->SetFloat(kArraySize, 20.0f);  // the entries come back from the file
    SelectAndRun(bank, 0.9f);
    EXPECT_EQ(bank->PanelText(kTextOut), "e9");

    // A write is saved before the reload, so growing again keeps it.
    bank->SetPanelText(kInput, "E9");
    Press(bank, kWrite);
    bank->SetFloat(kArraySize, 3.0f);
    host.RunBlock(kBlock);
    // All ten entries are in the file although the bank now has 3 slots. Saving after the resize
    // would have kept just the first three and lost "E9".
    EXPECT_EQ(ottest::ReadFile(Path("bank.txt")), Entries(9, "e") + "E9;\r\n");
    bank->SetFloat(kArraySize, 20.0f);
    SelectAndRun(bank, 0.9f);
    EXPECT_EQ(bank->PanelText(kTextOut), "E9");
}

TEST_F(TextArrayTest, ArraySizeOutOfRangeKeepsAtLeastOneSlot) {
    ottest::WriteFile(Path("bank.txt"), Entries(3, "e"));
    othost::Instance* bank = AddBank();
    Open();
    host.RunBlock(kBlock);

    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // Sizes below 1, NaN and minus infinity end up as one slot, while infinity and 1e30 give a
    // bank large enough to hold slot 1.
    struct Case {
        float size;
        bool one_slot;
    } cases[] = {{0.5f, true}, {0.0f, true}, {-3.0f, true},  {nan, true},
                 {-inf, true}, {inf, false}, {1e30f, false}, {3.0f, false}};
    for (const Case& c : cases) {
        bank->SetFloat(kArraySize, c.size);
        SelectAndRun(bank, 0.0f);
        // Slot 1 tells the two outcomes apart: with a single slot the level 0.1 is out of range,
        // so slot 0 stays selected and the output stays at 0.
        SelectAndRun(bank, 0.1f);
        EXPECT_EQ(bank->PanelText(kTextOut), c.one_slot ? "e0" : "e1") << c.size;
        EXPECT_FLOAT_EQ(bank->Buffer(kIndexOut)[0], c.one_slot ? 0.0f : 0.1f) << c.size;
    }

    // A single slot still takes writes.
    bank->SetFloat(kArraySize, 0.0f);
    SelectAndRun(bank, 0.0f);
    bank->SetPanelText(kInput, "only");
    Press(bank, kWrite);
    EXPECT_EQ(bank->PanelText(kTextOut), "only");
    host.Close();
    // The save writes the one slot the bank has, so "e1" and "e2" are no longer in this file.
    EXPECT_EQ(ottest::ReadFile(Path("bank.txt")), "only;\r\n");
}

// ---------------------------------------------------------------- close

TEST_F(TextArrayTest, CloseRewritesTheFileOnlyWhenTheSlotsChanged) {
    // Unparsed bytes and entries past the array size survive a close that
    // changed nothing.
    const std::string bytes = "a;\r\nb;\r\nc;\r\nnot an entry";
    ottest::WriteFile(Path("bank.txt"), bytes);
    othost::Instance* bank = AddBank();
    // Set before the host opens, so the first load already stops after two of the three entries. A
    // rewrite at close would drop "c" and the tail.
    bank->SetFloat(kArraySize, 2.0f);
    Open();
    host.Run(4 * kBlock);
    host.Close();
    EXPECT_EQ(ottest::ReadFile(Path("bank.txt")), bytes);
}

// A minimal host of its own, to see the file at the moment the panel hears
// that the DSP side closes.
struct CloseWatcher {
    std::string path;
    std::string file_at_closing;
    bool closing_seen = false;
    std::chrono::steady_clock::time_point closing_time;

    static intptr_t Callback(void* record, int32_t opcode, int32_t, int32_t value, void* ptr, float) {
        // The record's host_data leads back to the watcher, whose address the test passes to
        // MakeModule as the last argument.
        auto* self = static_cast<CloseWatcher*>(static_cast<ModuleRecord*>(record)->host_data);
        switch (opcode) {
            case HC_GET_PIN_COUNT: return 4;
            case HC_RESOLVE_FILE_NAME:
                // Here value is the size of the buffer at ptr, so snprintf cuts a longer path and
                // still terminates it. The same path is given whatever name is asked for.
                std::snprintf(static_cast<char*>(ptr), static_cast<size_t>(value), "%s", self->path.c_str());
                return 0;
            case HC_SEND_TO_GUI:
                // The file is read inside the callback, while the closing module waits for it to
                // return, so the bytes are those on disk when the panel is told.
                if (static_cast<const char*>(ptr)[0] == 's') {
                    self->closing_seen = true;
                    self->file_at_closing = ottest::ReadFile(self->path);
                    self->closing_time = std::chrono::steady_clock::now();
                }
                return 0;
            default: return 0;
        }
    }
};

TEST_F(TextArrayTest, CloseTellsThePanelThenWaitsThenSaves) {
    CloseWatcher watcher;
    watcher.path = Path("bank.txt");
    ottest::WriteFile(watcher.path, "old;\r\n");

    auto* record = static_cast<ModuleRecord*>(library->MakeModule()(0, OT_ROLE_DSP, &CloseWatcher::Callback, &watcher));
    ASSERT_NE(record, nullptr);
    record->dispatcher(record, MD_OPEN, 0, 0, nullptr, 0.0f);
    // This small host binds no pins and sends no events by itself, so the test reports the File
    // Name change by hand. That makes the module resolve the path before the write arrives.
    Event file_name{};
    file_name.event_type = EV_PIN_STATUS;
    file_name.int_value = PS_ONE_CHANGE;
    file_name.ptr_value = reinterpret_cast<void*>(static_cast<intptr_t>(1));  // File Name
    record->event(record->instance, &file_name);
    // The five bytes are 'w', "new" and the literal's closing NUL.
    record->dispatcher(record, MD_GUI_MESSAGE, 5, 0, const_cast<char*>("wnew"), 0.0f);

    ASSERT_EQ(record->dispatcher(record, MD_CLOSE, 0, 0, nullptr, 0.0f), 1);
    const auto closed = std::chrono::steady_clock::now();
    ASSERT_TRUE(watcher.closing_seen);
    // The order is what matters: the old bytes are still there when the panel hears of the
    // closing, and the new ones are there once MD_CLOSE has returned.
    EXPECT_EQ(watcher.file_at_closing, "old;\r\n");
    EXPECT_EQ(ottest::ReadFile(watcher.path), "new;\r\n");
    // At least the 5 ms wait; 4 allows for a coarse system timer.
    EXPECT_GE(closed - watcher.closing_time, std::chrono::milliseconds(4));
}

// ---------------------------------------------------------------- status and sleep

// When it sleeps and wakes: tests/sleep.
TEST_F(TextArrayTest, StaticIndexSwitchesToTheStaticVariantAndSendsOneChange) {
    // Limits a stretch to 16 samples, so a block of 64 is handed to the module in several pieces
    // and the single switch below must hold across them.
    host.SetStretchCutter([](int32_t n) { return std::min(n, 16); });
    othost::Instance* bank = AddBank();
    Open();
    host.Run(4 * kBlock);

    ASSERT_EQ(ottest::Record(bank).process_changes.size(), 2u);  // ProcessIndex at open, then the static variant
    EXPECT_NE(ottest::Record(bank).process_changes[0].function, ottest::Record(bank).process_changes[1].function);
    ASSERT_FALSE(ottest::Record(bank).statuses.empty());
    for (const othost::StatusSent& s : ottest::Record(bank).statuses) {
        EXPECT_EQ(s.pin, kIndexOut);
        EXPECT_EQ(s.status, PS_ONE_CHANGE);
    }
}

TEST_F(TextArrayTest, StreamingIndexNeverSleeps) {
    othost::Instance* source = host.AddSource("level", [](float* out, int32_t frames, int32_t) {
        // The value is constant, yet the pin is fed by a connected source. The test shows that a
        // steady level alone does not bring on the static variant or sleep.
        for (int32_t i = 0; i < frames; ++i) out[i] = 0.0f;
    });
    othost::Instance* bank = AddBank();
    std::string error;
    ASSERT_TRUE(host.Connect(*source, 0, *bank, kIndexIn, &error)) << error;
    Open();
    host.Run(10 * kBlock);
    EXPECT_TRUE(ottest::Record(bank).sleeps.empty());
    EXPECT_EQ(ottest::Record(bank).process_changes.size(), 1u);
    ASSERT_FALSE(ottest::Record(bank).statuses.empty());
    for (const othost::StatusSent& s : ottest::Record(bank).statuses) EXPECT_EQ(s.status, PS_STREAMING);
}

// ---------------------------------------------------------------- failed saves

const char kCannotSave[] = "linebank: cannot save ";

TEST_F(TextArrayTest, FailedSaveOnAChangeKeepsTheTextsUntilASaveSucceeds) {
    ottest::WriteFile(Path("a.txt"), "a0;\r\n");
    ottest::WriteFile(Path("b.txt"), "b0;\r\n");
    othost::Instance* bank = AddBank("a.txt");
    Open();
    host.RunBlock(kBlock);
    bank->SetPanelText(kInput, "typed");
    Press(bank, kWrite);
    {
        // Another program holds a.txt: neither a new name nor a new size may drop the text.
        ottest::FileHolder holder(Path("a.txt"));
        // Without a real hold the save would succeed and the checks below would test nothing.
        ASSERT_TRUE(holder.Held());
        bank->SetText(kFileName, "b.txt");
        host.RunBlock(kBlock);
        EXPECT_EQ(bank->PanelText(kTextOut),
                  kCannotSave + Path("a.txt") + "; the texts are kept here and saved at the next change or at close");
        bank->SetFloat(kArraySize, 10.0f);
        // Text Out now shows the error message. Going to slot 1 and back has slot 0 shown again,
        // which proves that its text outlived both refused changes.
        SelectAndRun(bank, 0.1f);
        SelectAndRun(bank, 0.0f);
        EXPECT_EQ(bank->PanelText(kTextOut), "typed");
    }
    EXPECT_EQ(ottest::ReadFile(Path("a.txt")), "a0;\r\n");
    // Released: the next change saves the text to its own file, then loads the new name.
    bank->SetFloat(kArraySize, 20.0f);
    // One block does two things in order: it saves "typed" to a.txt, the file it belongs to, and
    // then loads b.txt, the name left waiting since the failed save.
    host.RunBlock(kBlock);
    EXPECT_EQ(ottest::ReadFile(Path("a.txt")), "typed;\r\n");
    SelectAndRun(bank, 0.1f);
    SelectAndRun(bank, 0.0f);
    EXPECT_EQ(bank->PanelText(kTextOut), "b0");
}

TEST_F(TextArrayTest, CloseAfterAFailedSaveLeavesARecoveryFileAndSaysWhere) {
    ottest::WriteFile(Path("file.txt"), "a file;\r\n");
    ottest::WriteFile(Path("read-only.txt"), "old;\r\n");
    std::filesystem::permissions(Path("read-only.txt"), std::filesystem::perms::owner_read);
    // The temporary folder is shared with other programs and test runs, so the file name is built
    // from this test's own folder name.
    const std::string unique = dir.Path().filename().string() + ".txt";
    const std::string temporary = (std::filesystem::temp_directory_path() / (unique + ".recovered.txt")).string();
    struct Case {
        const char* what;
        std::string file_name;
        std::string recovery;
    };
    // The recovery file goes beside the text file where that folder can take it. In the second
    // case the parent, file.txt, is not a folder, so the temporary folder is used instead.
    std::vector<Case> cases = {
        {"read-only file", "read-only.txt", Path("read-only.txt.recovered.txt")},
        {"path through an ordinary file", (std::filesystem::path("file.txt") / unique).string(), temporary},
    };
#if !defined(_WIN32)
    ASSERT_TRUE(ottest::MakeFifo(Path("fifo.txt")));
    cases.push_back({"FIFO", "fifo.txt", Path("fifo.txt.recovered.txt")});
#endif
    for (const Case& c : cases) {
        // A case ends by closing its host, so each one gets a host of its own in place of the
        // fixture's.
        ottest::RecordingHost own_host{44100.0f, kBlock};
        own_host.SetBaseFolder(dir.Path().string());
        std::string error;
        othost::Instance* bank = own_host.Add(*library, "bank", {}, &error);
        ASSERT_NE(bank, nullptr) << error;
        auto open_and_load = [&] {
            bank->SetText(kFileName, c.file_name);
            ASSERT_TRUE(own_host.Open(&error)) << error;
            own_host.RunBlock(kBlock);
        };
#if defined(_WIN32)
        open_and_load();
#else
        // Opening a FIFO for reading can block until a writer appears. The load therefore runs
        // under a helper that reports whether it finished, so a hang becomes a test failure.
        ASSERT_TRUE(ottest::FinishesWithoutBlocking(Path("fifo.txt"), open_and_load)) << c.what << " blocked";
#endif
        bank->SetPanelText(kInput, "typed");
        Press(bank, kWrite);
        own_host.Close();
        // The message is read after the close, so the panel must still receive it although the DSP
        // side is shutting down.
        EXPECT_EQ(bank->PanelText(kTextOut),
                  kCannotSave + Path(c.file_name) + "; the texts were saved to " + c.recovery)
            << c.what;
        EXPECT_EQ(ottest::ReadFile(c.recovery), "typed;\r\n") << c.what;
        // A recovery file in the temporary folder lies outside the test's own folder and is not
        // removed along with it.
        std::filesystem::remove(c.recovery);
    }
    EXPECT_EQ(ottest::ReadFile(Path("read-only.txt")), "old;\r\n");
    EXPECT_EQ(ottest::ReadFile(Path("file.txt")), "a file;\r\n");
#if !defined(_WIN32)
    EXPECT_TRUE(std::filesystem::is_fifo(Path("fifo.txt")));
#endif
}

TEST_F(TextArrayTest, WriteKeepsABackupOfAFileWithMoreEntriesThanSlots) {
    const std::string bytes = Entries(30, "e");
    ottest::WriteFile(Path("bank.txt"), bytes);
    othost::Instance* bank = AddBank();
    Open();
    host.RunBlock(kBlock);
    bank->SetPanelText(kInput, "E0");
    Press(bank, kWrite);
    host.Close();
    // substr(5) takes off the old first entry, "e0;\r\n", leaving "e1" to "e19" behind the new
    // "E0". Entries 20 to 29 did not fit into the 20 slots and survive only in the backup checked
    // next.
    EXPECT_EQ(ottest::ReadFile(Path("bank.txt")), "E0;\r\n" + Entries(20, "e").substr(5));
    EXPECT_EQ(ottest::ReadFile(Path("bank.txt.bak")), bytes);
}

}  // namespace
