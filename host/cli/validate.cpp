// othost validate: conformance and stress checks on module libraries.
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <random>

#include "commands.h"
#include "junit.h"
#include "validator.h"

namespace {

using othost::cli::kExitFailed;
using othost::cli::kExitInput;
using othost::cli::kExitOk;
using othost::cli::kExitUsage;
namespace validate = othost::validate;

const std::string kPrefix = othost::cli::Prefix("validate");

// The options write straight into these fields while the command line is parsed, and Run reads
// them afterwards. The initial values are therefore what Run sees for options that were not given.
struct Settings {
    std::vector<std::string> paths;
    std::vector<std::string> plugins;
    uint64_t seed = 0;
    bool quick = false;
    bool list = false;
    bool json = false;
    std::string junit;
    // The sleep entries stay raw LIBRARY=promise text here; Run splits and parses them, so a bad
    // one is reported there as a usage error.
    std::vector<std::string> only, skip, sleep;
    // Stays 0 when --timeout is absent, just as rates and blocks stay empty; Run hands these on
    // unchanged.
    double timeout = 0.0;
    std::vector<float> rates;
    std::vector<int32_t> blocks;
    int repeat = 1;
};

// An indent of -1 keeps the whole object on one line, so output can be read line by line. The
// replace handler swaps invalid UTF-8 for the replacement character; the default handler would
// throw on such bytes in a path or detail text.
std::string JsonLine(const nlohmann::ordered_json& j) {
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

// The ordered type writes the keys in the order they are assigned here.
nlohmann::ordered_json ResultJson(const validate::CheckResult& r) {
    nlohmann::ordered_json j;
    j["library"] = r.library;
    j["check"] = r.check;
    j["result"] = validate::OutcomeName(r.outcome);
    j["detail"] = r.detail;
    j["seconds"] = r.seconds;
    j["round"] = r.round;
    return j;
}

// Refuses bad settings, unknown libraries and an unwritable report file before any check runs,
// then validates, prints and writes the report. The return value is the exit code of the command.
int Run(const Settings& s, bool seed_given) {
    // Comes before the test for paths, since --list needs no library.
    if (s.list) {
        for (const auto& check : validate::Checks())
            std::printf("%-12s %s\n", check.name.c_str(), check.description.c_str());
        return kExitOk;
    }
    if (s.paths.empty()) {
        std::cerr << kPrefix << "PLUGIN: name at least one module library (or --list for the checks)\n";
        return kExitUsage;
    }
    validate::Options options;
    options.quick = s.quick;
    options.only = s.only;
    options.skip = s.skip;
    options.timeout_seconds = s.timeout;
    options.rates = s.rates;
    options.blocks = s.blocks;
    options.repeat = s.repeat;
    for (const std::string& entry : s.sleep) {
        // The entry is split at its first equals sign: "resonator=silence" gives position 9, the
        // library "resonator" and the rule text "silence". An entry without the sign, or with
        // nothing before it, is refused.
        const size_t eq = entry.find('=');
        validate::SleepRule rule;
        if (eq == std::string::npos || eq == 0 || !validate::ParseSleepRule(entry.substr(eq + 1), &rule)) {
            std::cerr << kPrefix << "--sleep: expected LIBRARY=countdown, silence, never or settled, not \"" << entry
                      << "\"\n";
            return kExitUsage;
        }
        // When a library is named twice, the later promise replaces the earlier one.
        options.sleep[entry.substr(0, eq)] = rule;
    }
    std::string error;
    if (!validate::CheckOptions(options, &error)) {
        std::cerr << kPrefix << error << "\n";
        return kExitUsage;
    }
    // The report's file is checked before the first check runs, not after the last.
    std::string why;
    if (!s.junit.empty() && !othost::cli::CheckWritable(s.junit, &why)) {
        std::cerr << kPrefix << "--junit: \"" << s.junit << "\" " << why << "\n";
        return kExitUsage;
    }
    std::vector<std::string> paths;
    const std::vector<std::string> folders = othost::cli::PluginFolders(s.plugins);
    for (const std::string& argument : s.paths) {
        std::string path;
        std::error_code ec;
        if (!othost::cli::FindLibrary(argument, folders, &path, &error)) {
            std::cerr << kPrefix << error << "\n";
            return kExitInput;
        }
        // The overload with an error code returns false instead of throwing when the path cannot
        // be examined, so that case ends here too, as does a folder.
        if (!std::filesystem::is_regular_file(path, ec)) {
            std::cerr << kPrefix << path << ": not a file\n";
            return kExitInput;
        }
        paths.push_back(path);
    }
    // A promise for a library that is not validated is most likely a misspelt name.
    for (const auto& [library, rule] : options.sleep) {
        std::string stems;
        bool known = false;
        for (const std::string& path : paths) {
            // Promises are matched on the file name without folder and last extension, so
            // "/modules/resonator.so" answers to "resonator". Two files with the same stem share
            // one promise.
            const std::string stem = std::filesystem::path(path).stem().string();
            known = known || stem == library;
            stems += (stems.empty() ? "\"" : ", \"") + stem + "\"";
        }
        if (!known) {
            std::cerr << kPrefix << "--sleep: \"" << library << "\" is none of the libraries given; they are: " << stems
                      << "\n";
            return kExitUsage;
        }
    }
    // The choice rests on whether --seed was given, not on its value, so an explicit 0 is
    // honoured. Otherwise two 32-bit draws fill the upper and lower halves; the cast must come
    // before the shift, as shifting a 32-bit value by 32 is undefined.
    options.seed = seed_given ? s.seed : (static_cast<uint64_t>(std::random_device{}()) << 32) ^ std::random_device{}();
    // Printed and flushed before the checks, so the seed is known even if the run is cut short. In
    // JSON mode this line would break the one-object-per-line output; the seed goes in the last
    // object instead.
    if (!s.json) std::cout << "seed " << options.seed << (options.quick ? " (quick)" : "") << std::endl;
    // Each result is flushed as it arrives, so a reader on a pipe can follow the run.
    const validate::Report report = validate::Validate(paths, options, [&](const validate::CheckResult& r) {
        std::cout << (s.json ? JsonLine(ResultJson(r)) : validate::FormatResult(r) + "\n") << std::flush;
    });
    if (s.json) {
        nlohmann::ordered_json j;
        j["seed"] = report.seed;
        j["summary"] = {{"checks", report.summary.checks},   {"passed", report.summary.passed},
                        {"failed", report.summary.failed},   {"skipped", report.summary.skipped},
                        {"seconds", report.summary.seconds}, {"result", report.summary.Passed() ? "pass" : "fail"}};
        std::cout << JsonLine(j);
    } else {
        std::cout << validate::FormatSummary(report.summary) << "\n";
    }
    if (!s.junit.empty()) {
        std::ofstream out(s.junit, std::ios::binary | std::ios::trunc);
        out << validate::JUnitXml(report);
        // Flushing forces buffered text out, so a full disk shows up here; a failed open has
        // already set the stream's error state and is caught by the same test. The exit code is
        // then a failure even if the checks passed.
        if (!out.flush()) {
            std::cerr << kPrefix << "--junit: cannot write \"" << s.junit << "\"\n";
            return kExitFailed;
        }
    }
    return report.summary.Passed() ? kExitOk : kExitFailed;
}

othost::cli::CommandRegistrar validate_command(
    "validate", "Check module libraries for conformance at the host boundary, under stress", [](CLI::App& command) {
        // Shared ownership is needed because the options refer to these fields after this function
        // has returned; the callable returned at the end keeps them alive.
        auto s = std::make_shared<Settings>();
        command.add_option("PLUGIN", s->paths,
                           "Deliverable names (resonator) or module library files (a path, or a name ending in the "
                           "library suffix: a file in the current folder)");
        command.add_option("--plugins", s->plugins,
                           "A folder of modules, looked in before the stock deliverables (repeatable)");
        // The option itself is kept so that its count can tell a given seed from the default 0.
        auto* seed = command.add_option("--seed", s->seed, "Seed of every random choice (default: a fresh one)");
        command.add_flag("--quick", s->quick, "Fewer repetitions, rates and block sizes");
        command.add_flag("--list", s->list, "Name every check with what it proves, and run none");
        command.add_option("--only", s->only, "Run only these checks (names as in --list; repeatable or a,b)")
            ->delimiter(',');
        command.add_option("--skip", s->skip, "Leave these checks out")->delimiter(',');
        command
            .add_option("--timeout", s->timeout, "Seconds a check may take before it fails (default 900, quick 120)")
            ->check(othost::cli::ExpectNumber("a time in seconds above 0", 0.0, 1e8, true));
        // The delimiter splits "44100,48000" into two values, and the range check applies to each
        // of them.
        command.add_option("--rates", s->rates, "Sample rates of the stress and determinism checks (a,b,...)")
            ->delimiter(',')
            ->check(othost::cli::ExpectNumber("sample rates from 1 to 1000000", 1.0, 1e6));
        command.add_option("--blocks", s->blocks, "Block sizes of the stress and determinism checks (a,b,...)")
            ->delimiter(',')
            ->check(othost::cli::ExpectWhole("block sizes from 1 to 65536", 1, 65536));
        command.add_option("--repeat", s->repeat, "Run every check this many times, each round with its own seed")
            ->check(othost::cli::ExpectWhole("a number of rounds from 1 to 1000", 1, 1000));
        command.add_option("--sleep", s->sleep,
                           "What a library promises about sleeping: LIBRARY=countdown|silence|never (repeatable; "
                           "LIBRARY is the file name without extension)");
        command.add_flag("--json", s->json, "One JSON object per check, then one with the seed and the summary");
        command.add_option("--junit", s->junit, "Also write a JUnit XML report to this file");
        command.footer(R"(
Exit codes: 0 every check passed; 1 a check failed; 2 usage error; 3 a library cannot be found.
The last line says PASSED or FAILED, with the counts.)");
        // The count is read when the command runs; read during this setup, before parsing, it
        // would be 0.
        return std::function<int()>([s, seed] { return Run(*s, seed->count() > 0); });
    });

}  // namespace
