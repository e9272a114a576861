// The framework's diagnostic checks (diagnostic builds only): each broken
// rule reports its condition, the framework's source name and a line number
// on standard error, then stops the program.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "framework_rig.h"

#ifndef OT_DIAGNOSTICS
#error "the diagnostic checks exist only in builds with OT_DIAGNOSTICS"
#endif

namespace {

using fwtest::Dispatch;
using fwtest::RawHost;
using fwtest::Tell;

// A text matched literally, in the regular-expression syntax GoogleTest uses
// here (POSIX extended) and on Windows (its own simple one).
std::string Literal(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (std::strchr("\\.*+?()[]{}|^$", c) != nullptr) out += '\\';
        out += c;
    }
    return out;
}

std::string Report(const std::string& condition) {
#if GTEST_USES_SIMPLE_RE
    const char* digits = "\\d+";
#else
    const char* digits = "[0-9]+";
#endif
    return Literal(condition) + ".*" + Literal("..\\ot_sdk2\\OTModule_base") + ".*line " + digits;
}

class FrameworkDiagnosticsDeathTest : public ::testing::Test {
protected:
    void SetUp() override {
        bare = fwtest::LoadBare();
        ASSERT_NE(bare, nullptr);
        rec = static_cast<ModuleRecord*>(bare->MakeModule()(0, OT_ROLE_DSP, &RawHost::Callback, nullptr));
        ASSERT_NE(rec, nullptr);
    }
    void TearDown() override {
        if (rec != nullptr) Dispatch(rec, MD_CLOSE);
    }
    void OpenWithPins(int32_t count) {
        raw.pin_count = count;
        Dispatch(rec, MD_OPEN);
    }
    RawHost raw;
    std::unique_ptr<othost::Library> bare;
    ModuleRecord* rec = nullptr;
};

TEST_F(FrameworkDiagnosticsDeathTest, ReservedOpcodes) {
    EXPECT_DEATH(Dispatch(rec, 7), Report("false"));
    EXPECT_DEATH(Dispatch(rec, 10), Report("false"));
}

TEST_F(FrameworkDiagnosticsDeathTest, PinAccessWithoutPins) {
    EXPECT_DEATH(Tell(rec, "getpin 0"), Report("m_pins != 0"));  // before open
    OpenWithPins(0);
    EXPECT_DEATH(Tell(rec, "getpin 0"), Report("m_pins != 0"));
    Event e{};
    e.event_type = EV_PIN_STATUS;
    e.int_value = PS_ONE_CHANGE;
    EXPECT_DEATH(rec->event(rec->instance, &e), Report("m_pins != 0"));
}

TEST_F(FrameworkDiagnosticsDeathTest, EventOffItsSample) {
    OpenWithPins(kBareDspPins);
    raw.clock = 40;
    Event e{};
    e.event_type = EV_TIMED_DATA;
    e.time_stamp = 40;
    rec->event(rec->instance, &e);  // on time: fine
    for (int32_t stamp : {39, 41}) {
        e.time_stamp = stamp;
        EXPECT_DEATH(rec->event(rec->instance, &e), Report("e->time_stamp == SampleClock()")) << stamp;
    }
}

TEST_F(FrameworkDiagnosticsDeathTest, EventInThePast) {
    OpenWithPins(kBareDspPins);
    raw.clock = 100;
    Tell(rec, "run 0");  // at the current clock: fine
    EXPECT_DEATH(Tell(rec, "run -1"), Report("p_time_stamp >= SampleClock()"));
}

TEST_F(FrameworkDiagnosticsDeathTest, PatchStoreOnAPlainInput) {
    // Patch-stored pins that are private, panel pins or outputs pass.
    for (int32_t number = 0; number <= kBareDeclarations; ++number) {
        OTPinProperties p{};
        EXPECT_EQ(Dispatch(rec, MD_GET_PIN_PROPERTIES, number, 0, &p), number < kBareDeclarations ? 1 : 0);
    }
    Tell(rec, "bad");
    OTPinProperties p{};
    EXPECT_DEATH(Dispatch(rec, MD_GET_PIN_PROPERTIES, 0, 0, &p),
                 Report("(((OTPinProperties*)ptr)->flags & IO_PATCH_STORE) == 0 || "
                        "(((OTPinProperties*)ptr)->flags & IO_PRIVATE) != 0 || "
                        "((OTPinProperties*)ptr)->direction == DR_OUT || "
                        "( ( (OTPinProperties*)ptr)->flags & IO_UI_COMMUNICATION) != 0"));
}

}  // namespace
