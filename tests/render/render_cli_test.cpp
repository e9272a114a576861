// `othost render` as a user runs it: exit codes, messages, the report, the
// command-line overrides and the output file.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "ot_test_support.h"
#include "render/wav.h"

namespace {

struct Result {
    int exit_code;
    std::string out, err;
};

class RenderCli : public ::testing::Test {
protected:
    // Runs othost with `args` (already quoted) in the temporary folder.
    Result Run(const std::string& args) {
        const std::string plugins = std::filesystem::path(ottest::PluginPath("resonator")).parent_path().string();
        const std::string command = "cd '" + dir.Path().string() + "' && '" + OTHOST_BINARY + "' " + args +
                                    " --plugins '" + plugins + "' >stdout.txt 2>stderr.txt";
        const int status = std::system(command.c_str());
        Result r{WIFEXITED(status) ? WEXITSTATUS(status) : -1, ottest::ReadFile(dir.File("stdout.txt")),
                 ottest::ReadFile(dir.File("stderr.txt"))};
        std::filesystem::remove(dir.File("stdout.txt"));
        std::filesystem::remove(dir.File("stderr.txt"));
        return r;
    }
    // The names in the folder, apart from the patch files.
    std::vector<std::string> OtherFiles() const {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(dir.Path()))
            if (entry.path().extension() != ".json") names.push_back(entry.path().filename().string());
        return names;
    }
    ottest::TempDir dir;
};

const char* const kGoodPatch = R"({ "duration": 0.5, "sample_rate": 8000,
  "modules": { "one": { "source": "constant", "volts": 10 },
               "filter": { "plugin": "resonator", "set": { "Pitch": 5, "Resonance": 0 } },
               "level": { "plugin": "levelgrab" } },
  "connect": [["one", "filter.Input"], ["filter.Output", "level.Signal In"]],
  "record": { "file": "out.wav", "channels": ["filter.Output"], "format": "pcm16" },
  "watch": ["level.Value"] })";

TEST_F(RenderCli, RendersAndReports) {
    ottest::WriteFile(dir.File("patch.json"), kGoodPatch);
    const Result r = Run("render patch.json");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("rendered 4000 frames"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("realtime"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("filter  resonator"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("level.Value = 2.5"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("wrote"), std::string::npos) << r.out;
    othost::render::WavData wav;
    std::string why;
    ASSERT_TRUE(othost::render::ReadWav(dir.File("out.wav"), &wav, &why)) << why;
    EXPECT_EQ(wav.frames, 4000);
    EXPECT_EQ(wav.sample_rate, 8000.0);
    EXPECT_NEAR(wav.channels[0][0], 0.25, 1.0 / 32768);
    EXPECT_EQ(OtherFiles(), std::vector<std::string>{"out.wav"});  // no temporary file left
}

TEST_F(RenderCli, CommandLineReplacesThePatchSettings) {
    ottest::WriteFile(dir.File("patch.json"), kGoodPatch);
    const Result r = Run("render patch.json -o other.wav --seconds 0.25 --rate 16000 --block 100 --quiet");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out.find("rendered"), std::string::npos);  // --quiet: no report
    othost::render::WavData wav;
    std::string why;
    ASSERT_TRUE(othost::render::ReadWav(dir.File("other.wav"), &wav, &why)) << why;
    EXPECT_EQ(wav.frames, 4000);
    EXPECT_EQ(wav.sample_rate, 16000.0);
    EXPECT_FALSE(std::filesystem::exists(dir.File("out.wav")));
}

TEST_F(RenderCli, ErrorsExitNonZeroWithOneMessageAndNoFile) {
    struct Case {
        const char* patch;
        const char* message;
    };
    const Case cases[] = {
        {R"({ "modules": { "filter": { "plugin": "resonator", "set": { "Pich": 3 } } },
              "record": { "file": "out.wav", "channels": ["filter.Output"] } })",
         "patch.json: modules.filter.set.Pich: \"filter\" has no input named \"Pich\"; its inputs are: \"Input\", "
         "\"Pitch\", \"Resonance\"\n"},
        {R"({ "modules": { "filter": { "plugin": "resonator" } }, "record": { "file": "out.wav" )",
         "patch.json: malformed JSON: "},
        {R"({ "modules": { "filter": { "plugin": "resonator" } },
              "record": { "file": "no/such/folder/out.wav", "channels": ["filter.Output"] } })",
         "cannot write"},
    };
    for (const Case& c : cases) {
        ottest::WriteFile(dir.File("patch.json"), c.patch);
        const Result r = Run("render patch.json");
        EXPECT_EQ(r.exit_code, 1) << c.patch;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;  // one line
        EXPECT_TRUE(r.out.empty()) << r.out;
        EXPECT_TRUE(OtherFiles().empty());
    }
    const Result missing = Run("render nothere.json");
    EXPECT_EQ(missing.exit_code, 1);
    EXPECT_EQ(missing.err, "nothere.json: cannot read the patch file\n");
}

TEST_F(RenderCli, HelpDescribesThePatchFormat) {
    const Result r = Run("render --help");
    EXPECT_EQ(r.exit_code, 0);
    for (const char* text : {"--seconds", "--rate", "--block", "--plugins", "-o", "\"modules\"", "\"connect\"",
                             "\"at\"", "\"record\"", "\"watch\"", "\"transport\"", "press"})
        EXPECT_NE(r.out.find(text), std::string::npos) << text;
    const Result top = Run("--help");
    EXPECT_NE(top.out.find("render"), std::string::npos) << top.out;
}

}  // namespace
