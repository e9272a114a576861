// diskvoice at the host boundary: identity, records, pins, and the statuses
// and sleep requests it sends.
#include <gtest/gtest.h>

#include <cstring>

#include "player_harness.h"

using namespace diskvoice_test;

namespace {

// Goes through the library's own entry points instead of the Player, so the record is seen as
// MakeModule leaves it, before a host has configured it.
TEST(DiskvoiceIdentity, PropertiesAndRecords) {
    auto library = ottest::LoadPlugin(ottest::PluginPath("diskvoice"));
    ASSERT_NE(library, nullptr);
    othost::Identity identity;
    ASSERT_TRUE(library->ReadIdentity(&identity));
    EXPECT_EQ(identity.name, "diskvoice2");
    EXPECT_EQ(identity.id, "nqmods WavePlayer2 module ");
    EXPECT_EQ(identity.sdk_version, 2080);
    EXPECT_EQ(identity.flags, 0);
    EXPECT_NE(identity.about.find("2.0"), std::string::npos);
    EXPECT_NE(identity.about.find("1 volt per octave"), std::string::npos);
    EXPECT_FALSE(library->HasGui());

    // Another module number: refused, but sdk_version is written all the same.
    ModuleProperties props;
    // A zeroed name and a marked flags field let the checks below show that the refused call
    // writes nothing to either.
    std::memset(&props, 0, sizeof props);
    props.flags = 0x55;
    EXPECT_EQ(library->GetModuleProperties()(1, &props), 0);
    EXPECT_EQ(props.sdk_version, 2080);
    EXPECT_EQ(props.name, nullptr);
    EXPECT_EQ(props.flags, 0x55);

    // Changing either number of the pair 0, 1 must give null; the call further down, with exactly
    // that pair, gets a record.
    EXPECT_EQ(library->MakeModule()(0, 2, nullptr, nullptr), nullptr);
    EXPECT_EQ(library->MakeModule()(1, 1, nullptr, nullptr), nullptr);
    EXPECT_EQ(library->MakeModule()(0, 3, nullptr, nullptr), nullptr);
    // Only the address matters: the record has to carry this same pointer, so the variable must
    // stay in scope until the close.
    int host_data = 0;
    auto* record = static_cast<ModuleRecord*>(library->MakeModule()(0, 1, nullptr, &host_data));
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(static_cast<uint32_t>(record->magic), 0x022241C7u);
    EXPECT_EQ(record->version, 1);
    EXPECT_EQ(record->host_data, &host_data);
    // No rate or block size has been sent yet, so these are the values a new record starts with.
    EXPECT_EQ(record->sample_rate, 44100.0f);
    EXPECT_EQ(record->block_size, 1024);
    // The record was made by hand, so the test has to close it itself, and this must stay the last
    // use of it.
    EXPECT_EQ(record->dispatcher(record, MD_CLOSE, 0, 0, nullptr, 0.0f), 1);
}

// Pin order is a contract: a row's index is both the dsp_index and the value in the Pin enum, so a
// pin inserted or moved in the module shifts every constant after it. Names cannot stand in for
// the index, since "File Pos" is both an input and an output.
TEST(DiskvoicePins, DeclarationsInOrder) {
    Player player;
    ASSERT_NE(player.dv, nullptr);
    struct Expected {
        const char* name;
        int32_t direction, datatype;
        bool has_default;
        const char* default_text;
        const char* extra;
        int32_t flags;
    };
    // Default texts of audio pins are in volts, ten times the sample value: the "10" of End Adj is
    // 1.0 in a buffer, and the "5" of Pitch is 0.5.
    const Expected expected[] = {
        {"Gate", DR_IN, DT_AUDIO, true, "0", "", 0},
        {"Rewind", DR_IN, DT_AUDIO, true, "0", "", 0},
        {"Wave File in", DR_IN, DT_TEXT, false, "", "wav", IO_FILE_NAME},
        {"File Pos", DR_IN, DT_AUDIO, true, "0", "", 0},
        {"Start Adj", DR_IN, DT_AUDIO, true, "0", "", 0},
        {"End Adj", DR_IN, DT_AUDIO, true, "10", "", 0},
        {"Pitch", DR_IN, DT_AUDIO, true, "5", "", 0},
        {"Direction", DR_IN, DT_ENUM, true, "0", "Fwd,Rev", 0},
        {"Repeat", DR_IN, DT_ENUM, true, "0", "Off,On", 0},
        {"Output L", DR_OUT, DT_AUDIO, false, "", "", 0},
        {"Output R", DR_OUT, DT_AUDIO, false, "", "", 0},
        {"File Pos", DR_OUT, DT_AUDIO, false, "", "", 0},
        {"Rewind Mode", DR_SETTING, DT_ENUM, true, "0", "Full,File Pos", 0},
        {"Gate Mode", DR_SETTING, DT_ENUM, true, "0", "Off/On,Trigger", 0},
    };
    const auto& pins = player.dv->Pins();
    // Must be an ASSERT, because the loop indexes expected by the size of pins.
    ASSERT_EQ(pins.size(), std::size(expected));
    for (size_t i = 0; i < pins.size(); ++i) {
        SCOPED_TRACE(expected[i].name);
        EXPECT_EQ(pins[i].name, expected[i].name);
        EXPECT_EQ(pins[i].dsp_index, static_cast<int32_t>(i));
        EXPECT_EQ(pins[i].direction, expected[i].direction);
        EXPECT_EQ(pins[i].datatype, expected[i].datatype);
        EXPECT_EQ(pins[i].has_default, expected[i].has_default);
        EXPECT_EQ(pins[i].default_text, expected[i].default_text);
        EXPECT_EQ(pins[i].extra, expected[i].extra);
        EXPECT_EQ(pins[i].flags, expected[i].flags);
        EXPECT_NE(pins[i].variable_address, nullptr);
    }
    // "Off/On" is one item.
    ASSERT_EQ(pins[kGateMode].items.size(), 2u);
    EXPECT_EQ(pins[kGateMode].items[1].label, "Trigger");
    // Item values count from 0, so Trigger is the 1 that tests pass to SetEnumValue for kGateMode.
    EXPECT_EQ(pins[kGateMode].items[1].value, 1);

    OTPinProperties record{};
    ModuleRecord* r = player.dv->Record();
    // Index 14 is one past the last pin (kGateMode is 13): the dispatcher answers 0 and leaves the
    // zeroed record's name null.
    EXPECT_EQ(r->dispatcher(r, MD_GET_PIN_PROPERTIES, 14, 0, &record, 0.0f), 0);
    EXPECT_EQ(record.name, nullptr);
}

// The outputs' statuses as the host heard them, after the first `skip`.
std::vector<othost::StatusSent> StatusesFrom(const othost::Instance& dv, size_t skip) {
    // Returns a copy, so the result stays valid while later runs add statuses. skip must not
    // exceed the number recorded; callers take it from an earlier size.
    return std::vector<othost::StatusSent>(ottest::Record(dv).statuses.begin() + static_cast<long>(skip),
                                           ottest::Record(dv).statuses.end());
}

TEST(DiskvoiceSleep, StaticAndSilentSleepsAfterMoreThanOneBlock) {
    Player player(44100.0f, 64);
    player.Load("a.wav", wavbytes::RampWave(500));
    player.dv->SetAudio(kGate, 0.0f);
    player.Open();
    player.Run(64);
    // Every pin update reports streaming on the three outputs.
    ASSERT_FALSE(ottest::Record(player.dv).statuses.empty());
    // Statuses come in whole groups of three, and the outputs have consecutive pin numbers, so i %
    // 3 picks left, right or File Pos.
    EXPECT_EQ(ottest::Record(player.dv).statuses.size() % 3, 0u);
    for (size_t i = 0; i < ottest::Record(player.dv).statuses.size(); ++i) {
        EXPECT_EQ(ottest::Record(player.dv).statuses[i].pin, kOutputLeft + static_cast<int32_t>(i % 3));
        EXPECT_EQ(ottest::Record(player.dv).statuses[i].status, PS_STREAMING);
        EXPECT_EQ(ottest::Record(player.dv).statuses[i].clock, 0);
    }
    EXPECT_TRUE(ottest::Record(player.dv).sleeps.empty());  // 64 silent samples: not more than a block
    const size_t before = ottest::Record(player.dv).statuses.size();

    player.Run(64);
    ASSERT_EQ(ottest::Record(player.dv).sleeps.size(), 1u);
    // The silent count is 64 after the first block and passes 64 during the second, and the
    // request carries the clock at which that second block starts.
    EXPECT_EQ(ottest::Record(player.dv).sleeps[0], 64);
    const auto sent = StatusesFrom(*player.dv, before);
    ASSERT_EQ(sent.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(sent[i].pin, kOutputLeft + i);
        // Going to sleep also sends one last status for each output, with the same clock as the
        // request.
        EXPECT_EQ(sent[i].status, PS_ONE_CHANGE);
        EXPECT_EQ(sent[i].clock, 64);
    }
    player.Run(640);
    // 640 samples are ten blocks of 64, all of them slept through. The clock is now 64 + 64 + 640
    // = 768, the base for the event times below.
    EXPECT_GE(player.dv->blocks_slept, 10);

    // A gate wakes it and it plays; once silent again for over a block it
    // asks to sleep again.
    player.AudioAt(768 + 10, kGate, 1.0f);
    player.AudioAt(768 + 200, kGate, 0.0f);
    player.Run(64 * 8);
    // The gate rises at 778, where the first sample is still silent; 780 plays frame 1.
    EXPECT_NE(player.left[768 + 12], 0.0f);
    ASSERT_EQ(ottest::Record(player.dv).sleeps.size(), 2u);
    // Silence from 968: the count passes 64 within the block that starts at 1024.
    EXPECT_EQ(ottest::Record(player.dv).sleeps[1], 1024);
}

// Silence that ends before a block has gone by is forgotten once play
// sounds again: only the silence after the last sounding sample counts.
TEST(DiskvoiceSleep, ASilenceThatPlayEndsCountsNoMore) {
    // Event times are absolute sample positions and may be queued before Open.
    Player player(44100.0f, 64);
    player.Load("a.wav", wavbytes::RampWave(2000));
    player.dv->SetEnumValue(kRepeat, 1);
    player.dv->SetAudio(kGate, 1.0f);
    player.AudioAt(70, kGate, 0.0f);   // 58 silent samples,
    player.AudioAt(128, kGate, 1.0f);  // then a whole block that plays
    player.AudioAt(300, kGate, 0.0f);
    player.Open();
    player.Run(64 * 8);
    // Proves that play really resumed at 128; otherwise the silence would have been unbroken.
    EXPECT_NE(player.left[130], 0.0f);
    // Silence from 300: the count passes 64 within the block that starts at 320.
    ASSERT_EQ(ottest::Record(player.dv).sleeps.size(), 1u);
    // The block at 256 adds 20 silent samples (300 to 319) and the next brings the count to 84.
    // Had the earlier 58 been kept, 58 + 20 would already have passed 64 in the block at 256.
    EXPECT_EQ(ottest::Record(player.dv).sleeps[0], 320);
}

TEST(DiskvoiceSleep, NoFileStillSleeps) {
    Player player(44100.0f, 32);
    player.dv->SetText(kWaveFile, "missing.wav");
    player.dv->SetAudio(kGate, 1.0f);
    player.Open();
    player.Run(32 * 4);
    // Exactly one request, although two more blocks follow it: a sleeping player does not ask
    // again.
    ASSERT_EQ(ottest::Record(player.dv).sleeps.size(), 1u);
    EXPECT_EQ(ottest::Record(player.dv).sleeps[0], 32);
    for (float v : player.left) EXPECT_EQ(v, 0.0f);
    for (float v : player.pos) EXPECT_EQ(v, 0.0f);
}

TEST(DiskvoiceSleep, StreamingInputKeepsAPlayingPlayerAwake) {
    Player player(44100.0f, 64);
    // 5000 frames outlast the 4000 samples run at one frame per sample, so play never goes silent
    // by reaching the end.
    player.Load("a.wav", wavbytes::RampWave(5000));
    othost::Instance* pitch = player.Host().AddSource(
        "pitch", [](float* out, int32_t frames, int32_t) { std::fill(out, out + frames, 0.5f); });
    std::string error;
    ASSERT_TRUE(player.Host().Connect(*pitch, 0, *player.dv, kPitch, &error)) << error;
    player.dv->SetAudio(kGate, 1.0f);
    player.Open();
    player.Run(4000);
    EXPECT_TRUE(ottest::Record(player.dv).sleeps.empty());
    // The source's 0.5 is 5 V, one frame per sample, and forward play lags by one frame, so sample
    // 3000 holds frame 2999.
    EXPECT_EQ(player.left[3000], wavbytes::RampValue(2999, 0));
}

#if !defined(_WIN32)
// Opening a FIFO for reading normally waits for a writer, which would stall the audio thread; the
// player has to treat it as a file it cannot play.
TEST(DiskvoiceFile, FifoAsTheWaveFilePlaysSilenceWithoutBlocking) {
    Player p;
    ASSERT_TRUE(ottest::MakeFifo(p.File("voice.wav")));
    p.dv->SetText(kWaveFile, "voice.wav");
    // The gate is streamed, not set once, so that the player stays awake through the silence it
    // plays.
    p.Stream(kGate, 1.0f);
    p.Open();
    // The file is opened inside the process call, on the audio thread.
    EXPECT_TRUE(ottest::FinishesWithoutBlocking(p.File("voice.wav"), [&] { p.Run(256); }));
    // Without this check an empty buffer would pass the loop below.
    ASSERT_EQ(p.left.size(), 256u);
    for (size_t i = 0; i < p.left.size(); ++i) {
        ASSERT_EQ(p.left[i], 0.0f) << i;
        ASSERT_EQ(p.right[i], 0.0f) << i;
    }
}
#endif

}  // namespace
