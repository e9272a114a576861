// Identity, pin table, output status and sleep of the two filter libraries,
// seen through the binary interface as a host sees them.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <limits>
#include <set>
#include <sstream>

#include "filter_rig.h"
#include "ot_test_support.h"

namespace {

using filtertest::AddFilter;
using filtertest::OpenHost;

// A null pointer requires the pin to report that it has no such text at all, which differs from an
// empty string: PinTable checks has_default and has_extra apart from the text itself.
struct ExpectedPin {
    const char* name;
    int32_t direction;
    int32_t datatype;
    const char* default_value;  // null: none
    const char* extra;          // null: none
};

// One row drives the whole parameterized suite. signal_pin, control_pin and output_pin are
// positions in pins, and that list has to stay in dsp_index order because PinTable compares entry
// i with pin i.
struct FilterCase {
    const char* library;
    const char* name;
    const char* id;
    uint32_t magic;
    int about_lines;
    const char* about_first_line;  // text the first line starts with
    const char* about_mentions;    // text somewhere in the about text
    int32_t signal_pin;
    int32_t control_pin;
    int32_t output_pin;
    bool nan_reads_as_zero;  // a static NaN input counts as a zero input
    std::vector<ExpectedPin> pins;
};

// Names the case in failure reports instead of dumping its bytes.
void PrintTo(const FilterCase& c, std::ostream* os) { *os << c.library; }

// Compared with the pin's extra text character for character, so spelling and order count.
// ModeAndQualityValues checks the same list in parsed form, where the values must run from 1 to 7.
const char* kModes =
    "Peak Additive=1,Peak Subtractive=2,Phase Inversion=3,Differential=4,Divergent=5,Pole Shift=6,Pole Swop=7";

// clang-format off
const FilterCase kFilters[] = {
    {"resonator", "resonator", "resonator", 0x006A0476u, 4, "JTX resonator v1.0", "JTX", 0, 1, 3, true,
     {{"Input", DR_IN, DT_AUDIO, "0", nullptr},
      {"Pitch", DR_IN, DT_AUDIO, "5", nullptr},
      {"Resonance", DR_IN, DT_AUDIO, "5", nullptr},
      {"Output", DR_OUT, DT_AUDIO, nullptr, nullptr}}},
    {"sideband", "JTX SB Filter v1.0", "JTX SB Filter", 0xB5803D39u, 2, "JTX SB Filter v1.0",
     "side band filter", 0, 1, 6, false,
     {{"Signal", DR_IN, DT_AUDIO, "0", nullptr},
      {"Freq1", DR_IN, DT_AUDIO, "8", nullptr},
      {"Freq2", DR_IN, DT_AUDIO, "5", nullptr},
      {"Resonance", DR_IN, DT_AUDIO, "2", nullptr},
      {"Mode", DR_IN, DT_ENUM, "1", kModes},
      {"Quality", DR_IN, DT_ENUM, "1", "High=1,Low=2"},
      {"Output", DR_OUT, DT_AUDIO, nullptr, nullptr}}},
};
// clang-format on

class FilterLibrary : public ::testing::TestWithParam<FilterCase> {
protected:
    void SetUp() override {
        // A fatal assertion in SetUp keeps the test body from running, so the bodies use library
        // without checking it again.
        library = ottest::LoadPlugin(ottest::PluginPath(GetParam().library));
        ASSERT_NE(library, nullptr);
    }
    // Held by the fixture so that it outlives the hosts, which are locals of the test bodies and
    // run code from this library.
    std::unique_ptr<othost::Library> library;
};

// A final newline adds no extra entry: "a\nb\n" and "a\nb" both give two lines, and empty text
// gives none. The about_lines counts depend on this.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

TEST_P(FilterLibrary, IdentityOfModuleZero) {
    const FilterCase& c = GetParam();
    ModuleProperties props{};
    // Recognisable values are placed in reserved and flags before the call, so the checks below
    // can tell a field left alone from one that was written, even with zero.
    props.reserved = 0x66;
    props.flags = 0x55;
    ASSERT_EQ(library->GetModuleProperties()(0, &props), 1);
    // These have to be fatal: the about text is later turned into a std::string, which must not be
    // built from a null pointer.
    ASSERT_NE(props.name, nullptr);
    ASSERT_NE(props.id, nullptr);
    ASSERT_NE(props.about, nullptr);
    EXPECT_STREQ(props.name, c.name);
    EXPECT_STREQ(props.id, c.id);
    EXPECT_EQ(props.sdk_version, 2120);
    EXPECT_EQ(props.flags, 0x55) << "flags belong to the host here";
    EXPECT_EQ(props.reserved, 0x66);

    const std::vector<std::string> lines = Lines(props.about);
    ASSERT_EQ(static_cast<int>(lines.size()), c.about_lines) << props.about;
    // The first line must match in full, not only as a prefix; about_mentions may stand anywhere
    // in the text.
    EXPECT_EQ(lines[0], c.about_first_line);
    EXPECT_NE(std::string(props.about).find(c.about_mentions), std::string::npos) << props.about;
}

TEST_P(FilterLibrary, RefusedModuleNumberStillGetsTheVersion) {
    for (int32_t number : {1, -1, 7}) {
        ModuleProperties props{};
        // A value that cannot pass for the real version proves that the refused call wrote 2120.
        // The other fields start zeroed and must still be zero or null afterwards.
        props.sdk_version = -5;
        EXPECT_EQ(library->GetModuleProperties()(number, &props), 0) << number;
        EXPECT_EQ(props.sdk_version, 2120) << number;
        EXPECT_EQ(props.name, nullptr);
        EXPECT_EQ(props.id, nullptr);
        EXPECT_EQ(props.about, nullptr);
        EXPECT_EQ(props.flags, 0);
    }
}

TEST_P(FilterLibrary, MakeModuleCreatesOnlyTheDspSide) {
    // Index 0 with role 1 is the one pair accepted below. The first three rows vary only the role,
    // the last two only the index, so each check is tested on its own.
    const struct { int32_t index, role; } refused[] = {{0, 2}, {0, 3}, {0, 0}, {1, 1}, {-1, 1}};
    for (const auto& r : refused)
        EXPECT_EQ(library->MakeModule()(r.index, r.role, nullptr, nullptr), nullptr) << r.index << "/" << r.role;

    int host_data = 0;
    auto* record = static_cast<ModuleRecord*>(library->MakeModule()(0, 1, nullptr, &host_data));
    ASSERT_NE(record, nullptr);
    // The unsigned cast lets a magic with its top bit set, such as 0xB5803D39, compare equal even
    // if the field is signed.
    EXPECT_EQ(static_cast<uint32_t>(record->magic), GetParam().magic);
    EXPECT_EQ(record->host_data, &host_data);
    // No host owns a record made directly through MakeModule, so the test closes it itself and
    // does not touch it afterwards.
    EXPECT_EQ(record->dispatcher(record, MD_CLOSE, 0, 0, nullptr, 0.0f), 1);
}

TEST_P(FilterLibrary, PinTable) {
    const FilterCase& c = GetParam();
    auto* record = static_cast<ModuleRecord*>(library->MakeModule()(0, 1, nullptr, nullptr));
    ASSERT_NE(record, nullptr);
    const std::vector<othost::PinInfo> pins = othost::EnumeratePins(record);
    // Fatal, because the loop indexes c.pins with positions taken from pins and would run past its
    // end if the filter reported more pins than expected.
    ASSERT_EQ(pins.size(), c.pins.size());
    std::set<void*> fields;
    for (size_t i = 0; i < pins.size(); ++i) {
        const othost::PinInfo& got = pins[i];
        const ExpectedPin& want = c.pins[i];
        SCOPED_TRACE(want.name);
        EXPECT_EQ(got.name, want.name);
        EXPECT_EQ(got.direction, want.direction);
        EXPECT_EQ(got.datatype, want.datatype);
        EXPECT_EQ(got.flags, 0);
        EXPECT_EQ(got.dsp_index, static_cast<int32_t>(i));
        EXPECT_EQ(got.has_default, want.default_value != nullptr);
        if (want.default_value != nullptr) {
            EXPECT_EQ(got.default_text, want.default_value);
        }
        EXPECT_EQ(got.has_extra, want.extra != nullptr);
        if (want.extra != nullptr) {
            EXPECT_EQ(got.extra, want.extra);
        }
        EXPECT_NE(got.variable_address, nullptr) << "every pin lives in a module field";
        // A set drops duplicates, so two pins sharing one variable would leave fewer addresses
        // than pins.
        fields.insert(got.variable_address);
    }
    EXPECT_EQ(fields.size(), pins.size()) << "each pin has its own field";

    // Past the last pin: refused, and the record is left as it was.
    OTPinProperties untouched;
    // Filling the record with a pattern makes any write visible in the byte comparison. The index
    // asked for is the pin count, the first one out of range: 4 for the resonator, 7 for the
    // sideband filter.
    std::memset(&untouched, 0xAB, sizeof untouched);
    OTPinProperties probe = untouched;
    EXPECT_EQ(record->dispatcher(record, MD_GET_PIN_PROPERTIES, static_cast<int32_t>(c.pins.size()), 0, &probe, 0.0f),
              0);
    EXPECT_EQ(std::memcmp(&probe, &untouched, sizeof probe), 0);
    record->dispatcher(record, MD_CLOSE, 0, 0, nullptr, 0.0f);
}

// The status the driving input reports, with its current sample, decides the
// status sent on the output and whether the filter goes on to sleep.
TEST_P(FilterLibrary, OutputStatusFollowsTheSignal) {
    const FilterCase& c = GetParam();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const struct {
        PinStatus reported;
        float value;
        PinStatus sent;
    } cases[] = {
        {PS_STREAMING, 0.0f, PS_STREAMING},   {PS_STREAMING, 0.3f, PS_STREAMING},
        {PS_STATIC, 0.0f, PS_ONE_CHANGE},     {PS_STATIC, -0.0f, PS_ONE_CHANGE},
        {PS_STATIC, 0.3f, PS_STATIC},         {PS_STATIC, inf, PS_STATIC},
        {PS_ONE_CHANGE, 0.3f, PS_ONE_CHANGE}, {PS_ONE_CHANGE, 0.0f, PS_ONE_CHANGE},
        {PS_STATIC, nan, PS_STATIC},  // a filter where NaN counts as zero sends PS_ONE_CHANGE
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(::testing::Message() << "reported " << k.reported << ", value " << k.value);
        // The table holds the result for a filter that treats NaN as a nonzero value. Where NaN
        // counts as zero, a static NaN must give the same status as the static 0.0 row,
        // PS_ONE_CHANGE.
        const PinStatus expected = std::isnan(k.value) && c.nan_reads_as_zero ? PS_ONE_CHANGE : k.sent;
        ottest::RecordingHost host(44100.0f, 64);
        othost::Instance* filter = AddFilter(host, *library, "filter");
        ASSERT_NE(filter, nullptr);
        filter->SetAudio(c.signal_pin, k.value);
        OpenHost(host);
        host.RunBlock(64);  // the opening statuses
        // The signal is already static at opening, so the filter may have asked to sleep during
        // the first block. Comparing with this count isolates the effect of the queued status.
        const size_t sleeps_before = ottest::Record(filter).sleeps.size();

        filter->QueueStatus(c.signal_pin, k.reported, host.Clock());
        host.Run(3 * 64);
        ASSERT_FALSE(ottest::Record(filter).statuses.empty());
        const othost::StatusSent& last = ottest::Record(filter).statuses.back();
        // The status was queued at clock 64, after the opening block. Three more blocks run, so a
        // last entry stamped 64 shows that it was passed on at once and that nothing was sent
        // later.
        EXPECT_EQ(last.clock, 64);
        EXPECT_EQ(last.pin, c.output_pin);
        EXPECT_EQ(last.status, expected);
        // The first recorded change is the process function chosen at opening. A streaming signal
        // must leave it in force, while the other statuses must have switched to a different one.
        const ProcessFunction opened_with = ottest::Record(filter).process_changes.front().function;
        if (expected == PS_STREAMING) {
            EXPECT_EQ(ottest::Record(filter).sleeps.size(), sleeps_before);
            EXPECT_EQ(filter->Record()->process, opened_with);
        } else {
            EXPECT_GT(ottest::Record(filter).sleeps.size(), sleeps_before);
            EXPECT_NE(filter->Record()->process, opened_with);
        }
    }
}

TEST_P(FilterLibrary, StreamingSignalNeverSleeps) {
    const FilterCase& c = GetParam();
    ottest::RecordingHost host(44100.0f, 128);
    othost::Instance* filter = AddFilter(host, *library, "filter");
    ASSERT_NE(filter, nullptr);
    filtertest::Feed(host, *filter, c.signal_pin, "sine", [](float* out, int32_t frames, int32_t clock) {
        // Adding clock keeps the sine continuous from one block to the next.
        for (int32_t i = 0; i < frames; ++i) out[i] = 0.5f * static_cast<float>(std::sin(0.05 * (clock + i)));
    });
    OpenHost(host);
    host.Run(20 * 128);
    EXPECT_TRUE(ottest::Record(filter).sleeps.empty());
    ASSERT_FALSE(ottest::Record(filter).statuses.empty());
    for (const othost::StatusSent& s : ottest::Record(filter).statuses) {
        EXPECT_EQ(s.pin, c.output_pin);
        EXPECT_EQ(s.status, PS_STREAMING);
    }
    EXPECT_EQ(ottest::Record(filter).process_changes.size(), 1u) << "only the choice made at open";
    EXPECT_EQ(filter->blocks_slept, 0);
}

TEST_P(FilterLibrary, StreamingControlWithQuietSignalStillSleeps) {
    const FilterCase& c = GetParam();
    ottest::RecordingHost host(44100.0f, 64);
    othost::Instance* filter = AddFilter(host, *library, "filter");
    ASSERT_NE(filter, nullptr);
    // Only the control pin is fed. The signal pin stays at its default of "0", and a moving
    // control alone must not keep the filter awake.
    filtertest::Feed(host, *filter, c.control_pin, "lfo", [](float* out, int32_t frames, int32_t clock) {
        for (int32_t i = 0; i < frames; ++i) out[i] = 0.4f + 0.1f * static_cast<float>(std::sin(0.01 * (clock + i)));
    });
    OpenHost(host);
    host.Run(4 * 64);
    ASSERT_FALSE(ottest::Record(filter).sleeps.empty());
    // The countdown lasts one block size, here 64 samples. The first call covers all of them, so
    // the request carries that call's starting clock, 0.
    EXPECT_EQ(ottest::Record(filter).sleeps.front(), 0);
    EXPECT_GT(filter->blocks_slept, 0);
}

TEST_P(FilterLibrary, PinUpdateWhileSettlingRestartsTheCountdown) {
    const FilterCase& c = GetParam();
    ottest::RecordingHost host(44100.0f, 1024);
    othost::Instance* filter = AddFilter(host, *library, "filter");
    ASSERT_NE(filter, nullptr);
    OpenHost(host);
    host.RunBlock(256);
    host.RunBlock(256);
    // Half of the 1024-sample countdown has been used by now, in two calls of 256, so a restart
    // can be told from a countdown that merely goes on.
    filter->SetAudio(c.control_pin, 0.4f);  // an update at clock 512
    const size_t changes = ottest::Record(filter).process_changes.size();
    // Eight calls cover 2048 samples, twice the countdown, so a filter that never asks to sleep
    // fails the next assertion instead of looping forever.
    for (int i = 0; i < 8 && ottest::Record(filter).sleeps.empty(); ++i) host.RunBlock(256);
    ASSERT_FALSE(ottest::Record(filter).sleeps.empty());
    // Restarted at 512, the 1024 samples are used up by the calls starting at 512, 768, 1024 and
    // 1280, and the request is stamped 1280. Without the restart it would have come in the call at
    // 768.
    EXPECT_EQ(ottest::Record(filter).sleeps.front(), 512 + 1024 - 256);
    EXPECT_EQ(ottest::Record(filter).process_changes.size(), changes) << "the variant in force was chosen again";
}

// A block size that is not positive runs the countdown out at once; the
// count must not wrap around into a long wait.
TEST_P(FilterLibrary, NonPositiveBlockSizeAsksToSleepAtOnce) {
    const FilterCase& c = GetParam();
    // INT32_MIN is the case that can wrap: taking 64 from it in 32 bits would give 2147483584, a
    // wait of more than 13 hours at 44100 Hz.
    for (int32_t block_size : {0, -5, INT32_MIN}) {
        SCOPED_TRACE(block_size);
        ottest::RecordingHost host(44100.0f, 64);
        othost::Instance* filter = AddFilter(host, *library, "filter");
        ASSERT_NE(filter, nullptr);
        filter->SetAudio(c.signal_pin, 0.3f);
        OpenHost(host);
        host.RunBlock(64);
        ModuleRecord* record = filter->Record();
        // The size is sent straight to the module's dispatcher, while the host goes on running
        // blocks of 64. The status queued next makes the filter start a countdown from the new
        // size.
        record->dispatcher(record, MD_SET_BLOCK_SIZE, 0, block_size, nullptr, 0.0f);
        filter->QueueStatus(c.signal_pin, PS_STATIC, host.Clock());
        const size_t before = ottest::Record(filter).sleeps.size();
        host.RunBlock(64);
        ASSERT_EQ(ottest::Record(filter).sleeps.size(), before + 1);
        EXPECT_EQ(ottest::Record(filter).sleeps.back(), 64);
        // Calling process directly bypasses the host, which stops running a filter that sleeps.
        // With the countdown spent, each call must ask again: one request from the host's block
        // plus three here gives before + 4.
        for (int i = 0; i < 3; ++i) record->process(record->instance, 0, 64);
        EXPECT_EQ(ottest::Record(filter).sleeps.size(), before + 4);
    }
}

TEST(SideBandLists, ModeAndQualityValues) {
    auto library = ottest::LoadPlugin(ottest::PluginPath("sideband"));
    ASSERT_NE(library, nullptr);
    auto* record = static_cast<ModuleRecord*>(library->MakeModule()(0, 1, nullptr, nullptr));
    ASSERT_NE(record, nullptr);
    const std::vector<othost::PinInfo> pins = othost::EnumeratePins(record);
    ASSERT_EQ(pins.size(), 7u);
    // Positions 4 and 5 are Mode and Quality in the sideband row of kFilters; moving a pin there
    // means changing these indices too.
    ASSERT_EQ(pins[4].items.size(), 7u);
    for (int32_t i = 0; i < 7; ++i) EXPECT_EQ(pins[4].items[static_cast<size_t>(i)].value, i + 1);
    ASSERT_EQ(pins[5].items.size(), 2u);
    EXPECT_EQ(pins[5].items[0].value, 1);
    EXPECT_EQ(pins[5].items[1].value, 2);
    record->dispatcher(record, MD_CLOSE, 0, 0, nullptr, 0.0f);
}

INSTANTIATE_TEST_SUITE_P(Filters, FilterLibrary, ::testing::ValuesIn(kFilters),
                         [](const ::testing::TestParamInfo<FilterCase>& info) {
                             // GoogleTest accepts only letters, digits and underscores in these
                             // names and needs them to be unique, so a new library name in
                             // kFilters has to meet both conditions.
                             return std::string(info.param.library);
                         });

}  // namespace
