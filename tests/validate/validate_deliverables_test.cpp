// Every deliverable of this build passes every check of the validator.
#include <gtest/gtest.h>

#include <filesystem>

#include "ot_test_support.h"
#include "validator.h"

namespace {

class Deliverable : public testing::TestWithParam<const char*> {};

TEST_P(Deliverable, PassesEveryCheck) {
    const std::string path = ottest::PluginPath(GetParam());
    if (!std::filesystem::exists(path)) GTEST_SKIP() << GetParam() << " is not part of this build";
    othost::validate::Options options;
    options.quick = true;
    options.seed = 2024;
    // What each deliverable promises about sleeping, as its documentation says.
    using othost::validate::SleepRule;
    options.sleep = {{"resonator", SleepRule::Countdown}, {"sideband", SleepRule::Countdown},
                     {"diskvoice", SleepRule::Silence},   {"linebank", SleepRule::Countdown},
                     {"levelgrab", SleepRule::Countdown}, {"transport", SleepRule::Never},
                     {"tempopitch", SleepRule::Countdown}};
    for (const auto& r : othost::validate::ValidateLibrary(path, options)) {
#ifdef OT_DIAGNOSTIC_MODULES
        // Without a callback a module has no pins, and the diagnostic build's
        // framework stops any module that asks for one: that check doing its
        // job is the one failure expected here.
        if (r.check == "no-callback" && r.outcome == othost::validate::Outcome::Fail) {
            EXPECT_NE(r.detail.find("signal 6"), std::string::npos) << othost::validate::FormatResult(r);
            continue;
        }
#endif
        EXPECT_NE(r.outcome, othost::validate::Outcome::Fail) << othost::validate::FormatResult(r);
    }
}

INSTANTIATE_TEST_SUITE_P(Validator, Deliverable,
                         testing::Values("resonator", "sideband", "diskvoice", "linebank", "levelgrab", "transport",
                                         "tempopitch"));

}  // namespace
