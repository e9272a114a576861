// othost validate: conformance and stress checks run on a module library
// through the host core. Options go in, results come out as data (name,
// outcome, detail, duration), so that the command line, the tests and other
// front ends share one validator. A library passes when no check fails.
#ifndef OTHOST_VALIDATE_VALIDATOR_H
#define OTHOST_VALIDATE_VALIDATOR_H

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace othost::validate {

enum class Outcome { Pass, Fail, Skip };

// How a module tells the host that its outputs have settled.
enum class SleepRule {
    Countdown,  // one block size of samples after the last pin update of a static input
    Silence,    // once its count of silent samples exceeds the block size
    Never,      // never asks to sleep
    Settled,    // nothing said: expected to count down when it announces only settled outputs
};
// "countdown", "silence", "never", "settled"; false for another word.
bool ParseSleepRule(const std::string& word, SleepRule* rule);

struct CheckResult {
    std::string library;  // file stem, e.g. "resonator"
    std::string check;    // one of CheckNames()
    Outcome outcome = Outcome::Pass;
    std::string detail;    // what was seen (always one line)
    double seconds = 0.0;  // how long the check took
    int round = 1;         // 1 to Options::repeat
};

struct Options {
    uint64_t seed = 1;    // every random choice follows from it
    bool quick = false;   // fewer repetitions, rates and block sizes
    bool isolate = true;  // run each check in a child process where possible, so a crash fails only that check
    std::vector<std::string> only;  // run only these checks (empty: all)
    std::vector<std::string> skip;  // and not these
    double timeout_seconds = 0.0;   // per check, in a child process; 0: 120 s quick, 900 s otherwise
    std::vector<float> rates;       // of the stress and determinism checks (empty: their own)
    std::vector<int32_t> blocks;    // block sizes of the same
    int repeat = 1;                 // runs of every check; round k > 1 draws its seed from the seed and k
    // What a library promises about sleeping, by its file stem ("diskvoice");
    // a library not named here is judged by what it announces (Settled).
    std::map<std::string, SleepRule> sleep;
};

struct CheckInfo {
    std::string name;
    std::string description;  // one line: what a pass proves
};

// Every check in the order they run ("loads" first).
const std::vector<CheckInfo>& Checks();
const std::vector<std::string>& CheckNames();
// False with a message naming the first unknown check in only or skip, or a
// value out of range.
bool CheckOptions(const Options& options, std::string* error);

struct Summary {
    int checks = 0, passed = 0, failed = 0, skipped = 0;
    double seconds = 0.0;
    bool Passed() const { return failed == 0; }
};

struct Report {
    uint64_t seed = 0;
    std::vector<CheckResult> results;
    Summary summary;
};

// Runs the chosen checks on one library file; `report` hears each result as
// soon as it is known. Answers the results. "loads" is reported when chosen
// or when the library does not load (then nothing else runs).
std::vector<CheckResult> ValidateLibrary(const std::string& path, const Options& options,
                                         const std::function<void(const CheckResult&)>& report = {});
// Every library, every round, with the summary.
Report Validate(const std::vector<std::string>& paths, const Options& options,
                const std::function<void(const CheckResult&)>& report = {});

// "pass  resonator  exports: ..." / "FAIL  ..." / "skip  ...".
std::string FormatResult(const CheckResult& result);
// The last line of a run: "PASSED: 24 checks, ..." or "FAILED: ...".
std::string FormatSummary(const Summary& summary);
const char* OutcomeName(Outcome outcome);  // "pass", "fail", "skip"

}  // namespace othost::validate

#endif  // OTHOST_VALIDATE_VALIDATOR_H
