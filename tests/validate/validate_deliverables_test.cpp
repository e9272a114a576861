// Every deliverable of this build passes every check of the validator.
#include <gtest/gtest.h>

#include <filesystem>

#include "ot_deliverables.h"
#include "ot_test_support.h"
#include "validator.h"

namespace ot {
void PrintTo(const Deliverable& d, std::ostream* os) { *os << d.name; }
}  // namespace ot

namespace {

class Deliverable : public testing::TestWithParam<ot::Deliverable> {};

TEST_P(Deliverable, PassesEveryCheck) {
    const std::string path = ottest::PluginPath(GetParam().name);
    if (!std::filesystem::exists(path)) GTEST_SKIP() << GetParam().name << " is not part of this build";
    othost::validate::Options options;
    options.quick = true;
    options.seed = 2024;
    // What each deliverable promises about sleeping.
    for (const ot::Deliverable& d : ot::kDeliverables)
        ASSERT_TRUE(othost::validate::ParseSleepRule(d.sleep, &options.sleep[d.name])) << d.name << ": " << d.sleep;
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

INSTANTIATE_TEST_SUITE_P(Validator, Deliverable, testing::ValuesIn(ot::kDeliverables),
                         [](const testing::TestParamInfo<ot::Deliverable>& info) { return info.param.name; });

}  // namespace
