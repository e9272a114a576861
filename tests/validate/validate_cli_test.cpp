// `othost validate` as a CI job runs it: the list of checks, the choice of
// checks, the exit codes, the last line and the JSON output.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "ot_test_support.h"
#include "validator.h"

namespace {

// How one run of the program ended, with both output streams kept apart so that a test can tell a
// report from an error message.
struct Result {
    int exit_code;
    std::string out, err;
};

// Runs the real binary through the shell. The arguments are pasted in as they are, so the shell
// splits them at spaces and a path has to come quoted from Fixture. Both streams go to files in a
// folder of this call's own, which are read into the result before the folder's destructor runs.
Result Validate(const std::string& args) {
    ottest::TempDir dir;
    std::string command = "'";
    command.append(OTHOST_BINARY).append("' validate ").append(args);
    command.append(" >'").append(dir.File("out")).append("' 2>'").append(dir.File("err")).append("'");
    const int status = std::system(command.c_str());
    // system() returns a wait status, not the exit code itself. A run ended by a signal gives -1,
    // which no test expects, so a crash cannot pass for a failed check.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, ottest::ReadFile(dir.File("out")),
            ottest::ReadFile(dir.File("err"))};
}

std::string Fixture(const std::string& name) {
    std::string quoted = "'";
    return quoted.append(ottest::TestPluginPath(name)).append("'");
}

// Steps back over trailing newlines, then takes what follows the newline before. For "a\nb\n", end
// is 2 and start is 1, which gives "b". Without an earlier newline start is npos, and the unsigned
// end - start wraps to end + 1, the whole text.
std::string LastLine(const std::string& text) {
    const size_t end = text.find_last_not_of('\n');
    const size_t start = text.rfind('\n', end);
    return text.substr(start == std::string::npos ? 0 : start + 1, end == std::string::npos ? 0 : end - start);
}

TEST(ValidateCli, ListsEveryCheck) {
    const Result r = Validate("--list");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    std::istringstream lines(r.out);
    std::vector<std::string> names;
    for (std::string line; std::getline(lines, line);) {
        names.push_back(line.substr(0, line.find(' ')));
        // The line must be more than ten characters longer than the name, so a name followed only
        // by a little padding fails.
        EXPECT_GT(line.size(), names.back().size() + 10) << "no description: " << line;
    }
    EXPECT_EQ(names, othost::validate::CheckNames());
}

TEST(ValidateCli, RunsTheChosenChecksAndSaysHowItWent) {
    // --skip wins over --only: three checks are chosen, one is taken away, and the summary counts
    // two.
    const Result pass = Validate(Fixture("validate_good") + " --quick --seed 4 --only exports,pins,sleep --skip sleep");
    EXPECT_EQ(pass.exit_code, 0) << pass.out << pass.err;
    EXPECT_EQ(pass.out.rfind("seed 4 (quick)\n", 0), 0u) << pass.out;
    EXPECT_NE(pass.out.find("pass  validate_good  exports: "), std::string::npos) << pass.out;
    EXPECT_NE(pass.out.find("pass  validate_good  pins: "), std::string::npos) << pass.out;
    EXPECT_EQ(pass.out.find("sleep:"), std::string::npos) << pass.out;
    // Compared as a prefix, because the elapsed time that follows differs from run to run.
    EXPECT_EQ(LastLine(pass.out).rfind("PASSED: 2 checks, 2 passed, 0 failed, 0 skipped in ", 0), 0u) << pass.out;

    const Result fail = Validate(Fixture("validate_no_sleep") + " --quick --only sleep");
    EXPECT_EQ(fail.exit_code, 1) << fail.out << fail.err;
    EXPECT_EQ(LastLine(fail.out).rfind("FAILED: 1 checks, 0 passed, 1 failed", 0), 0u) << fail.out;
}

TEST(ValidateCli, BadCommandLinesAndMissingFiles) {
    const struct {
        std::string args;
        int exit_code;
        std::string message;
    } cases[] = {
        {Fixture("validate_good") + " --only stres", 2,
         "othost validate: --only/--skip: no check named \"stres\"; the checks are: loads, exports"},
        {Fixture("validate_good") + " --sleep validate_good=sometimes", 2,
         "othost validate: --sleep: expected LIBRARY=countdown, silence, never or settled, not "
         "\"validate_good=sometimes\"\n"},
        {Fixture("validate_good") + " --timeout 0", 2,
         "othost validate: --timeout: expected a time in seconds above 0, not 0\n"},
        {Fixture("validate_good") + " --repeat 0", 2,
         "othost validate: --repeat: expected a number of rounds from 1 to 1000, not 0\n"},
        {Fixture("validate_good") + " --blocks 0", 2,
         "othost validate: --blocks: expected block sizes from 1 to 65536, not 0\n"},
        {Fixture("validate_good") + " --rates 0 --only stress", 2,
         "othost validate: --rates: expected sample rates from 1 to 1000000, not 0\n"},
        {Fixture("validate_good") + " --only sleep --skip sleep", 2,
         "othost validate: --only/--skip: the choice runs no check"},
        {Fixture("validate_good") + " --sleep validate_god=never", 2,
         "othost validate: --sleep: \"validate_god\" is none of the libraries given; they are: \"validate_good\"\n"},
        {Fixture("validate_good") + " --junit /no/such/folder/report.xml", 2,
         "othost validate: --junit: \"/no/such/folder/report.xml\" cannot be written: there is no folder"},
        {Fixture("validate_good") + " --junit .", 2, "othost validate: --junit: \".\" is a folder"},
        {"", 2, "othost validate: PLUGIN: name at least one module library"},
        {"/no/such/library.so", 3, "othost validate: /no/such/library.so: no such file\n"},
        {"resonatr", 3, "othost validate: resonatr: no such file, and no deliverable of that name in"},
    };
    for (const auto& c : cases) {
        const Result r = Validate(c.args);
        EXPECT_EQ(r.exit_code, c.exit_code) << c.args << "\n" << r.err;
        EXPECT_EQ(r.err.rfind(c.message, 0), 0u) << c.args << "\n" << r.err;
        // One line, and for a flag the command line parser refuses, where to read about the flags.
        const std::string rest = r.err.substr(r.err.find('\n') + 1);
        EXPECT_TRUE(rest.empty() || rest == "Run 'othost validate --help' for the options.\n") << r.err;
        EXPECT_TRUE(r.out.empty()) << r.out;  // refused before the first check
    }
}

// Deliverables by name, as render takes them, and folders of one's own in
// front of the stock ones; a fraction of a second is a timeout.
TEST(ValidateCli, TakesDeliverableNamesAndFoldersOfOwnModules) {
    const Result stock = Validate("resonator --quick --seed 2 --only loads --timeout 0.5 --json");
    EXPECT_EQ(stock.exit_code, 0) << stock.err;
    EXPECT_NE(stock.out.find("\"library\":\"resonator\""), std::string::npos) << stock.out;

    const std::string own = std::filesystem::path(ottest::TestPluginPath("validate_good")).parent_path().string();
    const Result mine = Validate("validate_good resonator --plugins '" + own + "' --quick --seed 2 --only loads");
    EXPECT_EQ(mine.exit_code, 0) << mine.err;
    EXPECT_NE(mine.out.find("pass  validate_good  loads"), std::string::npos) << mine.out;
    EXPECT_NE(mine.out.find("pass  resonator  loads"), std::string::npos) << mine.out;
}

TEST(ValidateCli, JsonParsesBack) {
    const Result r = Validate(Fixture("validate_no_sleep") + " --quick --seed 9 --only loads,pins,sleep --json");
    EXPECT_EQ(r.exit_code, 1) << r.err;
    std::istringstream lines(r.out);
    std::vector<nlohmann::json> objects;
    // Each line must be a complete JSON object by itself; parse throws on anything else, which
    // fails the test.
    for (std::string line; std::getline(lines, line);) objects.push_back(nlohmann::json::parse(line));
    // Three checks and the closing summary; the indexing below relies on this count.
    ASSERT_EQ(objects.size(), 4u) << r.out;
    std::set<std::string> checks;
    for (size_t i = 0; i < 3; ++i) {
        const auto& o = objects[i];
        EXPECT_EQ(o.at("library"), "validate_no_sleep");
        // Collected in a set, so the order of the checks is left open, while a repeated check
        // would leave the set short of three names.
        checks.insert(o.at("check").get<std::string>());
        EXPECT_EQ(o.at("result"), o.at("check") == "sleep" ? "fail" : "pass") << o.dump();
        EXPECT_FALSE(o.at("detail").get<std::string>().empty());
        EXPECT_GE(o.at("seconds").get<double>(), 0.0);
        EXPECT_EQ(o.at("round"), 1);
    }
    EXPECT_EQ(checks, (std::set<std::string>{"loads", "pins", "sleep"}));
    const auto& last = objects.back();
    EXPECT_EQ(last.at("seed"), 9);
    EXPECT_EQ(last.at("summary").at("checks"), 3);
    EXPECT_EQ(last.at("summary").at("passed"), 2);
    EXPECT_EQ(last.at("summary").at("failed"), 1);
    EXPECT_EQ(last.at("summary").at("result"), "fail");
}

}  // namespace
