// othost validate: conformance and stress checks run on a module library
// through the host core. Each check gives one result line; a library passes
// when no check fails.
#ifndef OTHOST_VALIDATE_VALIDATOR_H
#define OTHOST_VALIDATE_VALIDATOR_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace othost::validate {

enum class Outcome { Pass, Fail, Skip };

struct CheckResult {
    std::string library;  // file stem, e.g. "resonator"
    std::string check;    // one of CheckNames()
    Outcome outcome = Outcome::Pass;
    std::string detail;   // what was seen (always one line)
};

struct Options {
    uint64_t seed = 1;     // every random choice follows from it
    bool quick = false;    // fewer repetitions, rates and block sizes
    bool isolate = true;   // run each check in a child process where possible, so a crash fails only that check
};

// The checks in the order they run.
const std::vector<std::string>& CheckNames();

// Runs every check on one library file; `report` hears each result as soon as
// it is known. Answers the results.
std::vector<CheckResult> ValidateLibrary(const std::string& path, const Options& options,
                                         const std::function<void(const CheckResult&)>& report = {});

// "pass  resonator  exports: ..." / "FAIL  ..." / "skip  ...".
std::string FormatResult(const CheckResult& result);

}  // namespace othost::validate

#endif  // OTHOST_VALIDATE_VALIDATOR_H
