// How the deliverables that sleep count down, ask to sleep and wake: with
// their inputs held, each runs a block's worth of samples after its last
// change and then asks to sleep; a host that goes on calling hears the
// request on every call; a change wakes it and the count starts again.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ot_deliverables.h"
#include "ot_test_support.h"

namespace {

// A pin value set before open (clock 0) or at `clock`.
struct Change {
    int32_t clock;
    int32_t pin;  // DSP index (audio) or declaration number (list)
    float value;  // audio: sample units; list: the item value
    bool list = false;
};

struct Output {
    int32_t pin;  // DSP index
    float value;  // the first sample of its buffer at the end
};

struct SleepCase {
    const char* label;
    const char* plugin;
    int32_t block;  // host block size
    int32_t call;   // longest process call
    std::vector<Change> held;
    std::vector<Change> changes;
    std::vector<int32_t> sleeps;  // the clock of every request, in order
    std::optional<Output> output;
};

void PrintTo(const SleepCase& c, std::ostream* os) { *os << c.label; }

void Apply(othost::Instance& instance, const Change& change) {
    if (change.list)
        instance.SetEnumValue(change.pin, static_cast<int16_t>(change.value));
    else
        instance.SetAudio(change.pin, change.value);
}

// Pins by DSP index (for tempopitch's Pitch Mode also its declaration number).
enum LevelgrabPin : int32_t { kSignalIn = 0 };
enum TempopitchPin : int32_t { kTime = 0, kOscPitch = 1, kPitchMode = 2 };
enum LinebankPin : int32_t { kIndexIn = 0, kIndexOut = 2 };
constexpr int16_t kKhz = 1;  // tempopitch's Pitch Mode

// A filter counts down from the block size it was given: calls of `call`
// samples ask on the call that reaches it.
std::vector<SleepCase> FilterCases() {
    struct {
        int32_t block, call, first_sleeping_call;
    } const runs[] = {{1024, 256, 4}, {1024, 100, 11}, {64, 64, 1}, {64, 10, 7}, {1000, 1000, 1}};
    std::vector<SleepCase> cases;
    for (const char* plugin : {"resonator", "sideband"}) {
        for (const auto& r : runs) {
            cases.push_back({plugin, plugin, r.block, r.call, {}, {}, {(r.first_sleeping_call - 1) * r.call}, {}});
        }
    }
    return cases;
}

std::vector<SleepCase> AllCases() {
    std::vector<SleepCase> cases = FilterCases();
    // levelgrab: one block after a held level; a step wakes it.
    cases.push_back(
        {"levelgrab", "levelgrab", 256, 256, {{0, kSignalIn, 0.0f}}, {{512, kSignalIn, 0.75f}}, {0, 512}, {}});
    // tempopitch: calls of 100 samples, the eleventh (1000 to 1099) reaches
    // 1024; a mode change wakes it and restarts the count.
    cases.push_back({"tempopitch",
                     "tempopitch",
                     1024,
                     100,
                     {{0, kTime, 0.1f}},
                     {{5120, kPitchMode, kKhz, true}},
                     {1000, 5120 + 1000},
                     Output{kOscPitch, 0.0001f}});
    // linebank: four calls of 16 samples make a block, the fourth asks; a new
    // index wakes it.
    cases.push_back(
        {"linebank", "linebank", 64, 16, {}, {{4 * 64, kIndexIn, 0.1f}}, {48, 4 * 64 + 48}, Output{kIndexOut, 0.1f}});
    return cases;
}

// The table covers every deliverable that promises to count down, and only those.
TEST(SleepTable, HoldsTheDeliverablesThatCountDown) {
    std::set<std::string> promised, covered;
    for (const ot::Deliverable& d : ot::kDeliverables)
        if (std::strcmp(d.sleep, "countdown") == 0) promised.insert(d.name);
    for (const SleepCase& c : AllCases()) covered.insert(c.plugin);
    EXPECT_EQ(covered, promised);
}

class Sleep : public ::testing::TestWithParam<SleepCase> {};

TEST_P(Sleep, CountsDownSleepsAndWakesOnAChange) {
    const SleepCase& c = GetParam();
    auto library = ottest::LoadPlugin(ottest::PluginPath(c.plugin));
    ASSERT_NE(library, nullptr);
    ottest::TempDir dir;  // where linebank looks for its file
    ottest::RecordingHost host(44100.0f, c.block);
    host.SetBaseFolder(dir.Path().string());
    const int32_t call = c.call;
    host.SetStretchCutter([call](int32_t n) { return std::min(n, call); });
    std::string error;
    othost::Instance* instance = host.Add(*library, "module", &error);
    ASSERT_NE(instance, nullptr) << error;
    for (const Change& change : c.held) Apply(*instance, change);
    int32_t last = 0;
    for (const Change& change : c.changes) {
        instance->At(change.clock, [instance, change] { Apply(*instance, change); });
        last = std::max(last, change.clock);
    }
    for (int32_t clock : c.sleeps) last = std::max(last, clock);
    ASSERT_TRUE(host.Open(&error)) << error;
    host.Run((last / c.block + 2) * static_cast<int64_t>(c.block));

    EXPECT_EQ(ottest::Record(instance).sleeps, c.sleeps);
    if (c.output) {
        EXPECT_FLOAT_EQ(instance->Buffer(c.output->pin)[0], c.output->value);
    }
    // A host that goes on calling hears the request on every call.
    ModuleRecord* record = instance->Record();
    record->process(record->instance, 0, 16);
    record->process(record->instance, 16, 16);
    EXPECT_EQ(ottest::Record(instance).sleeps.size(), c.sleeps.size() + 2);
}

INSTANTIATE_TEST_SUITE_P(Deliverables, Sleep, ::testing::ValuesIn(AllCases()),
                         [](const ::testing::TestParamInfo<SleepCase>& info) {
                             return std::string(info.param.label) + "_" + std::to_string(info.index);
                         });

}  // namespace
