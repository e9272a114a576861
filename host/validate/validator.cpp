/*
 * Runs the table of checks on module libraries and gathers the results. Validate calls
 * ValidateLibrary for each path and adds up the summary; ValidateLibrary loads the library, fills
 * one Context with its identity, pins and test files, then hands that Context to RunCheck for
 * every chosen check in every round. On systems other than Windows, RunCheck can fork a child that
 * sends its result back as a line of text over a pipe. CheckOptions stands apart: Validate does
 * not call it, so a caller that wants bad options refused must do so first.
 */
#include "validator.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <sstream>

#include "checks/common.h"

#if !defined(_WIN32)
#include <sys/time.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>
#include <csignal>
#endif

namespace othost::validate {

using namespace checks;

namespace {

// RunCheck's pipe ends a result at the first line feed, so a detail with a break in it would lose
// its rest.
std::string OneLine(std::string text) {
    for (char& c : text)
        if (c == '\n' || c == '\r') c = ' ';
    return text;
}

// Only where checks run in a child process, which can be stopped.
[[maybe_unused]] double TimeoutSeconds(const Options& options) {
    if (options.timeout_seconds > 0.0) return options.timeout_seconds;
    return options.quick ? 120.0 : 900.0;
}

std::string FormatNumber(double v) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", v);
    return text;
}

// skip wins over only: a name in both lists does not run, and an empty only stands for all names.
bool Chosen(const Options& options, const std::string& name) {
    auto listed = [&](const std::vector<std::string>& names) {
        return std::find(names.begin(), names.end(), name) != names.end();
    };
    return (options.only.empty() || listed(options.only)) && !listed(options.skip);
}

// Runs a check, in a child process where there is one, so that a crash or a
// hang fails that check alone.
CheckResult RunCheck(const CheckEntry& entry, Context& ctx) {
#if !defined(_WIN32)
    if (ctx.options.isolate) {
        // Output still buffered at the fork would exist in both processes and could be printed
        // twice.
        std::cout.flush();
        std::cerr.flush();
        std::fflush(nullptr);
        int fds[2];
        // When pipe or fork fails, control falls through to the plain call at the end.
        if (::pipe(fds) == 0) {
            const pid_t pid = ::fork();
            if (pid == 0) {
                ::close(fds[0]);
                SetProgressChannel(fds[1]);
                // A fraction of a second counts: the timer has microseconds.
                const double timeout = std::min(TimeoutSeconds(ctx.options), 1e8);
                // The zero interval makes the timer fire once; SIGALRM then ends the child unless
                // something in it handles the signal.
                itimerval timer{};
                timer.it_value.tv_sec = static_cast<time_t>(timeout);
                timer.it_value.tv_usec = static_cast<suseconds_t>((timeout - std::floor(timeout)) * 1e6);
                // A timer of zero would be switched off, so a timeout below one microsecond is
                // raised to one.
                if (timer.it_value.tv_sec == 0 && timer.it_value.tv_usec == 0) timer.it_value.tv_usec = 1;
                ::setitimer(ITIMER_REAL, &timer, nullptr);
                CheckResult r = entry.function(ctx);
                const char mark = r.outcome == Outcome::Pass ? 'p' : r.outcome == Outcome::Fail ? 'f' : 's';
                // A pass with the detail "ok" travels as "Rpok" and a line feed.
                const std::string line = std::string("R") + mark + OneLine(r.detail) + "\n";
                size_t at = 0;
                // write may take only part of the line, so the rest is sent from where it stopped.
                while (at < line.size()) {
                    const ssize_t n = ::write(fds[1], line.data() + at, line.size() - at);
                    if (n <= 0) break;
                    at += static_cast<size_t>(n);
                }
                ::_exit(0);
            }
            ::close(fds[1]);
            if (pid > 0) {
                std::string received;
                char buf[4096];
                // Reads until every write end is closed, which is why the parent has closed its
                // own. Waiting for the child first could block both, since a child that fills the
                // pipe cannot go on until someone reads.
                for (;;) {
                    const ssize_t n = ::read(fds[0], buf, sizeof buf);
                    if (n > 0) {
                        received.append(buf, static_cast<size_t>(n));
                        continue;
                    }
                    if (n < 0 && errno == EINTR) continue;
                    break;
                }
                ::close(fds[0]);
                int status = 0;
                while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
                }
                std::string progress;
                std::stringstream lines(received);
                for (std::string line; std::getline(lines, line);) {
                    // A result line counts however the child ended afterwards, so the exit status
                    // matters only without one.
                    if (line.size() >= 2 && line[0] == 'R') {
                        const Outcome o = line[1] == 'p'   ? Outcome::Pass
                                          : line[1] == 'f' ? Outcome::Fail
                                                           : Outcome::Skip;
                        return Result(o, line.substr(2));
                    }
                    if (!line.empty() && line[0] == 'P') progress = line.substr(1);
                }
                std::string how;
                if (WIFSIGNALED(status)) {
                    const int sig = WTERMSIG(status);
                    how = sig == SIGALRM ? "did not finish in time (hangs?)"
                                         : "crashed with signal " + std::to_string(sig);
                    if (const char* name = ::strsignal(sig); name != nullptr && sig != SIGALRM)
                        how += " (" + std::string(name) + ")";
                } else {
                    how = "ended with exit code " + std::to_string(WEXITSTATUS(status)) + " before it finished";
                }
                return Fail(how + (progress.empty() ? "" : " during: " + progress));
            }
            ::close(fds[0]);
        }
    }
#endif
    // Reached on Windows, with isolate off, or when no child could be started. Here a crash ends
    // the whole run and no timeout applies.
    return entry.function(ctx);
}

// The seed of round `round` (the first round uses the seed itself).
uint64_t RoundSeed(uint64_t seed, int round) { return round <= 1 ? seed : Mix(seed, "round " + std::to_string(round)); }

// ParseSleepRule compares against these words too, so a new rule needs its word here and a place
// in the list there.
const char* SleepRuleName(SleepRule rule) {
    switch (rule) {
        case SleepRule::Countdown: return "countdown";
        case SleepRule::Silence: return "silence";
        case SleepRule::Never: return "never";
        case SleepRule::Settled: break;
    }
    return "settled";
}

}  // namespace

// *rule stays untouched when no word matches, so a caller's default survives.
bool ParseSleepRule(const std::string& word, SleepRule* rule) {
    for (SleepRule r : {SleepRule::Countdown, SleepRule::Silence, SleepRule::Never, SleepRule::Settled}) {
        if (word == SleepRuleName(r)) {
            *rule = r;
            return true;
        }
    }
    return false;
}

const std::vector<CheckInfo>& Checks() {
    // Built once, on the first call, so the reference stays good for later callers. "loads" is put
    // in by hand because ValidateLibrary reports it itself.
    static const std::vector<CheckInfo> checks = [] {
        std::vector<CheckInfo> c{{"loads", "the library loads the way a host loads it, with both exports"}};
        for (const CheckEntry& e : Table()) c.push_back({e.name, e.description});
        return c;
    }();
    return checks;
}

const std::vector<std::string>& CheckNames() {
    static const std::vector<std::string> names = [] {
        std::vector<std::string> n;
        for (const CheckInfo& c : Checks()) n.push_back(c.name);
        return n;
    }();
    return names;
}

// Stops at the first problem, so error holds one message; a null error just drops it.
bool CheckOptions(const Options& options, std::string* error) {
    for (const auto* list : {&options.only, &options.skip}) {
        for (const std::string& name : *list) {
            if (std::find(CheckNames().begin(), CheckNames().end(), name) != CheckNames().end()) continue;
            std::string names;
            for (const std::string& n : CheckNames()) names += (names.empty() ? "" : ", ") + n;
            if (error) *error = "--only/--skip: no check named \"" + name + "\"; the checks are: " + names;
            return false;
        }
    }
    if (std::none_of(CheckNames().begin(), CheckNames().end(),
                     [&](const std::string& name) { return Chosen(options, name); })) {
        if (error) *error = "--only/--skip: the choice runs no check (--skip leaves out every check that --only names)";
        return false;
    }
    if (options.repeat < 1) {
        if (error) *error = "--repeat: expected at least one round";
        return false;
    }
    for (float rate : options.rates) {
        // Written as a negated range so that NaN, for which both comparisons are false, is refused
        // too.
        if (!(rate >= 1.0f && rate <= 1e6f)) {
            if (error) *error = "--rates: expected sample rates from 1 to 1000000, not " + FormatNumber(rate);
            return false;
        }
    }
    for (int32_t block : options.blocks) {
        if (block < 1 || block > 65536) {
            if (error) *error = "--blocks: expected block sizes from 1 to 65536, not " + std::to_string(block);
            return false;
        }
    }
    if (!(options.timeout_seconds >= 0.0)) {
        if (error) *error = "--timeout: expected a time in seconds above 0";
        return false;
    }
    return true;
}

const char* OutcomeName(Outcome outcome) {
    return outcome == Outcome::Pass ? "pass" : outcome == Outcome::Fail ? "fail" : "skip";
}

std::string FormatResult(const CheckResult& r) {
    const char* word = r.outcome == Outcome::Pass ? "pass" : r.outcome == Outcome::Fail ? "FAIL" : "skip";
    std::string text = std::string(word) + "  " + r.library + "  " + r.check;
    if (r.round > 1) text += " (round " + std::to_string(r.round) + ")";
    return text + ": " + r.detail;
}

// Skipped checks do not count against a run: 3 passed and 2 skipped is PASSED.
std::string FormatSummary(const Summary& s) {
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.1f s", s.seconds);
    return std::string(s.Passed() ? "PASSED" : "FAILED") + ": " + std::to_string(s.checks) + " checks, " +
           std::to_string(s.passed) + " passed, " + std::to_string(s.failed) + " failed, " + std::to_string(s.skipped) +
           " skipped in " + seconds;
}

std::vector<CheckResult> ValidateLibrary(const std::string& path, const Options& options,
                                         const std::function<void(const CheckResult&)>& report) {
    std::vector<CheckResult> results;
    Context ctx;
    ctx.path = path;
    ctx.options = options;
    const std::string stem = std::filesystem::path(path).stem().string();
    auto emit = [&](CheckResult r, const std::string& check, double seconds, int round) {
        r.library = stem;
        r.check = check;
        r.seconds = seconds;
        r.round = round;
        if (report) report(r);
        results.push_back(std::move(r));
    };
    const auto loading = std::chrono::steady_clock::now();
    std::string error;
    ctx.library = Library::Load(path, &error);
    const double load_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - loading).count();
    // A failed load is reported even when the options leave out "loads", since otherwise the list
    // would come back empty without a reason.
    if (!ctx.library) {
        emit(Result(Outcome::Fail, OneLine(error)), "loads", load_seconds, 1);
        return results;
    }
    ctx.identity_read = ctx.library->ReadIdentity(&ctx.identity);
    const auto rule = options.sleep.find(stem);
    if (rule != options.sleep.end()) ctx.sleep = rule->second;
    if (Chosen(options, "loads"))
        emit(Result(Outcome::Pass, std::string("loaded; sleep expected: ") + SleepRuleName(ctx.sleep) +
                                       (rule == options.sleep.end() ? " (judged from what it announces)" : "")),
             "loads", load_seconds, 1);

    // Files for the file-name pins, in a folder of this run's own.
    std::error_code ec;
    // The stem alone would clash for two libraries of the same name in different folders, so the
    // path and seed are mixed in, and the address of ctx is added.
    const std::string folder_name = "othost-validate-" + stem + "-" +
                                    std::to_string(Mix(options.seed, path) % 1000000000ull) + "-" +
                                    std::to_string(reinterpret_cast<uintptr_t>(&ctx) % 100000);
    ctx.folder = std::filesystem::temp_directory_path(ec) / folder_name;
    std::filesystem::create_directories(ctx.folder, ec);
    // This module serves only to list the pins and is closed at once. If MakeModule gives null,
    // the list is not filled.
    if (void* r = ctx.library->MakeModule()(0, OT_ROLE_DSP, nullptr, nullptr)) {
        ModuleRecord* m = static_cast<ModuleRecord*>(r);
        ctx.pins = EnumeratePins(m);
        m->dispatcher(m, MD_CLOSE, 0, 0, nullptr, 0.0f);
    }
    for (const PinInfo& p : ctx.pins) {
        if (p.datatype != DT_TEXT || (p.flags & IO_FILE_NAME) == 0 || p.dsp_index < 0) continue;
        std::string ext = p.extra;
        // Lower case lets "WAV" match "wav" below; the unsigned char keeps bytes above 0x7F from
        // reaching tolower as negative values, which is undefined.
        std::transform(ext.begin(), ext.end(), ext.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        // The pin number keeps the files apart: pin 3 with the extension "WAV" gets
        // validate-3.wav, without one validate-3.dat.
        const std::string file =
            (ctx.folder / ("validate-" + std::to_string(p.number) + "." + (ext.empty() ? "dat" : ext))).string();
        WriteBytes(file, ext == "wav" ? MakeWave() : std::string("first entry;\r\nsecond;\r\n;\r\nlast one;\r\n"));
        ctx.file_for_pin[p.number] = file;
    }

    // max covers callers that did not go through CheckOptions: a repeat of 0 still runs one round.
    for (int round = 1; round <= std::max(options.repeat, 1); ++round) {
        // Derived from the caller's seed, not the previous round's, so the seed of round 3 does
        // not depend on round 2.
        ctx.options.seed = RoundSeed(options.seed, round);
        for (const CheckEntry& entry : Table()) {
            if (!Chosen(options, entry.name)) continue;
            const auto started = std::chrono::steady_clock::now();
            // A forked check works on a copy of ctx, so its changes end with the child; without a
            // child they carry over to the next check.
            CheckResult r = RunCheck(entry, ctx);
            emit(std::move(r), entry.name,
                 std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(), round);
        }
    }
    // Done only after the last round, since the rounds share the same files.
    std::filesystem::remove_all(ctx.folder, ec);
    return results;
}

Report Validate(const std::vector<std::string>& paths, const Options& options,
                const std::function<void(const CheckResult&)>& report) {
    Report out;
    out.seed = options.seed;
    for (const std::string& path : paths) {
        for (CheckResult& r : ValidateLibrary(path, options, report)) {
            ++out.summary.checks;
            if (r.outcome == Outcome::Pass) ++out.summary.passed;
            if (r.outcome == Outcome::Fail) ++out.summary.failed;
            if (r.outcome == Outcome::Skip) ++out.summary.skipped;
            // The sum of the single times, not the time the whole run took: setup between loading
            // and the checks is left out.
            out.summary.seconds += r.seconds;
            out.results.push_back(std::move(r));
        }
    }
    return out;
}

}  // namespace othost::validate
