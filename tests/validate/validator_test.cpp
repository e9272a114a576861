// The validator against fixture modules: a sound one passes every check, and
// each broken one fails exactly the check for its fault.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "alloc/allocation_counter.h"
#include "ot_test_support.h"
#include "validator.h"

namespace {

using othost::validate::CheckResult;
using othost::validate::Outcome;

// Runs the checks on one fixture in quick mode with a fixed seed, so that a failure can be
// reproduced. Everything else keeps its default, which means no check is left out by choice.
std::vector<CheckResult> Validate(const std::string& fixture, uint64_t seed = 11) {
    othost::validate::Options options;
    options.quick = true;
    options.seed = seed;
    return othost::validate::ValidateLibrary(ottest::TestPluginPath(fixture), options);
}

// Reduces a run to the names of its failed checks. Skipped checks do not count as failures, and a
// check that fails in several rounds appears once.
std::set<std::string> Failed(const std::vector<CheckResult>& results) {
    std::set<std::string> failed;
    for (const CheckResult& r : results)
        if (r.outcome == Outcome::Fail) failed.insert(r.check);
    return failed;
}

// One formatted line for each result, used as the failure message and as the text by which two
// runs are compared. That comparison holds only while FormatResult leaves out what varies between
// equal runs, such as the measured seconds.
std::string Lines(const std::vector<CheckResult>& results) {
    std::string out;
    for (const CheckResult& r : results) out += othost::validate::FormatResult(r) + "\n";
    return out;
}

struct FaultCase {
    const char* fixture;
    const char* failing_check;      // "" for the sound fixture
    const char* seen;               // a part of the failure's detail
    const char* also_failing = "";  // a second check that the same fault fails
};

class FixtureFaults : public testing::TestWithParam<FaultCase> {};

TEST_P(FixtureFaults, FailsExactlyTheCheckForItsFault) {
    const FaultCase& c = GetParam();
    std::string why;
    const bool counting = othost::AllocationCounter::Available(&why);
    if (std::string(c.failing_check) == "allocations" && !counting) GTEST_SKIP() << why;
    const auto results = Validate(c.fixture);
    ASSERT_EQ(results.size(), othost::validate::CheckNames().size()) << Lines(results);
    std::set<std::string> expected;
    if (c.failing_check[0] != '\0') expected.insert(c.failing_check);
    if (c.also_failing[0] != '\0') expected.insert(c.also_failing);
    EXPECT_EQ(Failed(results), expected) << Lines(results);
    for (const CheckResult& r : results) {
        if (r.check == c.failing_check) {
            EXPECT_NE(r.detail.find(c.seen), std::string::npos) << r.detail;
        }
        // Nothing is skipped but the allocation count where it cannot be made.
        if (r.outcome == Outcome::Skip) {
            EXPECT_EQ(r.check, "allocations") << r.detail;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Validator, FixtureFaults,
    testing::Values(FaultCase{"validate_good", "", ""},
                    FaultCase{"validate_allocates", "allocations", "allocation(s) in a process call"},
                    FaultCase{"validate_no_sleep", "sleep", "never asked to sleep"},
                    FaultCase{"validate_pins_change", "pins", "name became \"Level\""},
                    FaultCase{"broken/validate_extra_export", "exports", "fixtureExtraEntry"},
                    FaultCase{"validate_nonfinite", "stress", "finite inputs"},
                    // A count shared by the instances shows on one thread already.
                    FaultCase{"validate_shared_state", "determinism", "differ", "threads"},
                    // A shared buffer shows only where instances run at once.
                    FaultCase{"validate_shared_buffer", "threads", "differs from the same on one thread"}),
    [](const testing::TestParamInfo<FaultCase>& info) { return std::string(info.param.fixture).substr(9); });

#if !defined(_WIN32)
// A crash inside one check fails that check and the others still run.
TEST(Validator, ReportsACrashAsAFailureOfThatCheck) {
    const auto results = Validate("validate_crash");
    ASSERT_EQ(results.size(), othost::validate::CheckNames().size()) << Lines(results);
    EXPECT_EQ(Failed(results), std::set<std::string>{"stress"}) << Lines(results);
    for (const CheckResult& r : results) {
        if (r.check != "stress") continue;
        // The sanitizers catch the fault themselves and end the process with an exit code.
        const bool crashed = r.detail.find("crashed with signal") != std::string::npos ||
                             r.detail.find("ended with exit code") != std::string::npos;
        EXPECT_TRUE(crashed) << r.detail;
        EXPECT_NE(r.detail.find("extreme inputs"), std::string::npos) << r.detail;
    }
}
#endif

TEST(Validator, FailsALibraryThatDoesNotLoad) {
    ottest::TempDir dir;
    const std::string path = dir.File("broken.so");
    ottest::WriteFile(path, "not a library");
    othost::validate::Options options;
    options.quick = true;
    const auto results = othost::validate::ValidateLibrary(path, options);
    // A failed load ends the run: there is one result, although the options leave every check
    // chosen.
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].check, "loads");
    EXPECT_EQ(results[0].outcome, Outcome::Fail);
}

// The same seed gives the same run, word for word.
TEST(Validator, SeedMakesRunsRepeatable) {
    EXPECT_EQ(Lines(Validate("validate_good", 5)), Lines(Validate("validate_good", 5)));
}

// The options choose the checks, their rounds, rates and block sizes, and
// what a module is held to.
TEST(Validator, OptionsChooseWhatRuns) {
    othost::validate::Options options;
    options.quick = true;
    options.seed = 3;
    options.only = {"pins", "stress", "determinism", "sleep"};
    options.skip = {"sleep"};
    // Rounds repeat the whole selection rather than each check in turn, so three checks give six
    // results, with all of round 1 before round 2.
    options.repeat = 2;
    options.rates = {32000.0f};
    // One rate with two block sizes makes two settings, the numbers that the details of stress and
    // determinism must show below.
    options.blocks = {7, 300};
    const auto results = othost::validate::ValidateLibrary(ottest::TestPluginPath("validate_good"), options);
    std::vector<std::string> seen;
    for (const CheckResult& r : results) {
        seen.push_back(r.check + "/" + std::to_string(r.round));
        EXPECT_EQ(r.outcome, Outcome::Pass) << othost::validate::FormatResult(r);
        EXPECT_GE(r.seconds, 0.0);
    }
    EXPECT_EQ(seen,
              (std::vector<std::string>{"pins/1", "stress/1", "determinism/1", "pins/2", "stress/2", "determinism/2"}));
    EXPECT_NE(results[1].detail.find("over 1 rates and 2 block sizes"), std::string::npos) << results[1].detail;
    EXPECT_NE(results[2].detail.find("2 rate and block size setting(s)"), std::string::npos) << results[2].detail;

    // A promise given in the options is held against the module.
    othost::validate::Options never;
    never.quick = true;
    never.only = {"sleep"};
    // The rule is looked up by the library's name without folder or extension. The fixture asks to
    // sleep once its countdown of one block runs out, so holding it to Never has to fail.
    never.sleep = {{"validate_good", othost::validate::SleepRule::Never}};
    const auto held = othost::validate::ValidateLibrary(ottest::TestPluginPath("validate_good"), never);
    ASSERT_EQ(held.size(), 1u);
    EXPECT_EQ(held[0].outcome, Outcome::Fail);
    EXPECT_NE(held[0].detail.find("this module never sleeps"), std::string::npos) << held[0].detail;

    std::string error;
    othost::validate::Options unknown;
    unknown.skip = {"stres"};
    // A misspelt name is refused before any library is loaded; otherwise a typing error in skip
    // would go unnoticed.
    EXPECT_FALSE(othost::validate::CheckOptions(unknown, &error));
    EXPECT_NE(error.find("no check named \"stres\""), std::string::npos) << error;
}

TEST(AllocationCounter, CountsOnlyWhileArmedAndNotPaused) {
    using othost::AllocationCounter;
    std::string why;
    if (!AllocationCounter::Available(&why)) GTEST_SKIP() << why;
    int* volatile before = new int(1);
    AllocationCounter::Arm();
    int* volatile a = new int(2);
    AllocationCounter::Pause();
    int* volatile b = new int(3);
    AllocationCounter::Resume();
    std::vector<int>* volatile c = new std::vector<int>(10);
    const int64_t counted = AllocationCounter::Disarm();
    int* volatile after = new int(4);
    EXPECT_EQ(counted, 3);  // a, the vector and its storage; not b
    delete before;
    delete a;
    delete b;
    delete c;
    delete after;
}

// A thread's own count sees that thread alone, whatever others allocate meanwhile.
TEST(AllocationCounter, ThreadCountSeesOnlyTheArmedThread) {
    using othost::AllocationCounter;
    std::string why;
    if (!AllocationCounter::Available(&why)) GTEST_SKIP() << why;
    const int64_t start = AllocationCounter::ThreadCount();
    std::thread other([] {
        AllocationCounter::ArmThread();
        int* volatile mine = new int(1);
        AllocationCounter::DisarmThread();
        delete mine;
    });
    other.join();
    EXPECT_EQ(AllocationCounter::ThreadCount() - start, 1);
    int* volatile unarmed = new int(2);  // this thread was never armed
    EXPECT_EQ(AllocationCounter::ThreadCount() - start, 1);
    delete unarmed;
}

}  // namespace
