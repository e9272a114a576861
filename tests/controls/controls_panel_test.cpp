// The three control libraries at the boundary: identity, instance creation and
// the panel side's answers to the panel opcodes.
#include <gtest/gtest.h>

#include <cstring>

#include "ot_test_support.h"

namespace {

// One row of expected values per library; each test below runs once for every row.
struct IdentityCase {
    const char* library;
    const char* name;
    const char* id;
    const char* about_start;
    int32_t sdk_version;
    // Unsigned because values such as 0xC085078B do not fit a positive int32_t; the record's
    // signed field is cast before comparing.
    uint32_t magic;
    int32_t flags;  // over a record whose flags field starts at 0x55
};

const IdentityCase kCases[] = {
    {"levelgrab", "levelgrab", "nqmods levelgrab ", "levelgrab module v1.0\n", 2080, 0xC085078Bu, 0x100},
    {"transport", "RZ_Host_Position", "HOST_POS_INFO_RZ2003a", "", 2230, 0x909090C3u, 0x55},
    {"tempopitch", "RZ_Time_to_OscPitch", "Time_OscPitch_MATH_RZ2003", "", 2230, 0x0190E8D3u, 0x55},
};

class ControlsBoundaryTest : public ::testing::TestWithParam<IdentityCase> {};

TEST_P(ControlsBoundaryTest, IdentityAndInstances) {
    const IdentityCase& c = GetParam();
    auto library = ottest::LoadPlugin(ottest::PluginPath(c.library));
    ASSERT_NE(library, nullptr);

    ModuleProperties props{};
    // A marker the library may or may not overwrite: levelgrab stores 0x100 over it, while the
    // other two must leave 0x55 standing.
    props.flags = 0x55;
    ASSERT_EQ(library->GetModuleProperties()(0, &props), 1);
    EXPECT_STREQ(props.name, c.name);
    EXPECT_STREQ(props.id, c.id);
    ASSERT_NE(props.about, nullptr);
    // Only the prefix is compared, so an empty about_start matches any text; the length check that
    // follows still demands more than 20 characters.
    EXPECT_EQ(std::strncmp(props.about, c.about_start, std::strlen(c.about_start)), 0) << props.about;
    EXPECT_GT(std::strlen(props.about), 20u);
    EXPECT_EQ(props.sdk_version, c.sdk_version);
    EXPECT_EQ(props.flags, c.flags);
    EXPECT_EQ(props.reserved, 0);

    // A second request answers the same texts from the same storage.
    ModuleProperties again{};
    ASSERT_EQ(library->GetModuleProperties()(0, &again), 1);
    // Compares the pointers, not the characters, which proves the same storage; the next line
    // checks the text.
    EXPECT_EQ(again.id, props.id);
    EXPECT_STREQ(again.id, c.id);

    // Another module number writes nothing.
    ModuleProperties untouched{};
    // Fills every byte, padding included, so that the memcmp against the copy shows a write
    // anywhere in the record.
    std::memset(&untouched, 0x7A, sizeof untouched);
    ModuleProperties reference;
    std::memcpy(&reference, &untouched, sizeof reference);
    EXPECT_EQ(library->GetModuleProperties()(1, &untouched), 0);
    EXPECT_EQ(std::memcmp(&untouched, &reference, sizeof reference), 0);

    MakeModuleFunction make = library->MakeModule();
    EXPECT_EQ(make(1, OT_ROLE_DSP, nullptr, nullptr), nullptr);
    // Roles 3 and 0 lie on either side of the two defined ones, 1 and 2, and must yield no
    // instance.
    EXPECT_EQ(make(0, 3, nullptr, nullptr), nullptr);
    EXPECT_EQ(make(0, 0, nullptr, nullptr), nullptr);

    int host_data = 0;
    auto* record = static_cast<ModuleRecord*>(make(0, OT_ROLE_DSP, nullptr, &host_data));
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(static_cast<uint32_t>(record->magic), c.magic);
    EXPECT_EQ(record->host_data, &host_data);
    // MD_CLOSE is answered with 1 even though MD_OPEN was never sent; the record is not used after
    // it.
    EXPECT_EQ(record->dispatcher(record, MD_CLOSE, 0, 0, nullptr, 0.0f), 1);
}

TEST_P(ControlsBoundaryTest, PanelSideAnswersThePanelOpcodes) {
    const IdentityCase& c = GetParam();
    auto library = ottest::LoadPlugin(ottest::PluginPath(c.library));
    ASSERT_NE(library, nullptr);
    int host_data = 0;
    auto* gui = static_cast<GuiRecord*>(library->MakeModule()(0, OT_ROLE_GUI, nullptr, &host_data));
    ASSERT_NE(gui, nullptr);
    EXPECT_EQ(gui->magic, OT_GUI_MAGIC);
    EXPECT_EQ(gui->version, 1);
    EXPECT_EQ(gui->host_data, &host_data);
    EXPECT_EQ(gui->dispatcher(gui, GD_OPEN, 1, 0, nullptr, 0.0f), 0);
    EXPECT_EQ(gui->dispatcher(gui, GD_OPEN, 0, 0, nullptr, 0.0f), 0);
    EXPECT_EQ(gui->dispatcher(gui, 10, 0, 0, nullptr, 0.0f), 0);
    EXPECT_EQ(gui->dispatcher(gui, GD_PIN_UPDATE, 1, 0, nullptr, 0.0f), 0);
    // Without a host callback a level message changes nothing and does no harm.
    char message[] = "d5.000000";
    // The index argument carries the byte count, here 10: nine characters and the terminating
    // zero.
    EXPECT_EQ(gui->dispatcher(gui, GD_DSP_MESSAGE, sizeof message, 0, message, 0.0f), 0);
    EXPECT_EQ(gui->dispatcher(gui, 99, 0, 0, nullptr, 0.0f), 0);
    // Close answers 1 where the calls above answer 0, and has to stay the last call on this
    // record.
    EXPECT_EQ(gui->dispatcher(gui, GD_CLOSE, 0, 0, nullptr, 0.0f), 1);
}

INSTANTIATE_TEST_SUITE_P(Controls, ControlsBoundaryTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<IdentityCase>& info) {
                             // Becomes the test name's suffix, so library names must be unique and
                             // hold only letters, digits or underscores.
                             return std::string(info.param.library);
                         });

}  // namespace
