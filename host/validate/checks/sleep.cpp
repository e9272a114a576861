// A module that promises to sleep asks to sleep when it says it will.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>

#include "checks/common.h"

namespace othost::validate::checks {

namespace {

// Finds in which process call an instance first asks to sleep after a pin update, and compares
// that with the call its rule predicts. For each block size a fresh host runs a few blocks, then
// two rounds queue an update at a random sample, run past it and read the sleep requests from the
// recorder. CallContaining turns the last sample of a wait into the start of the block that holds
// it, never earlier than `from`. This relies on calls starting at multiples of the block size, so
// the host is advanced by whole blocks throughout.
int32_t CallContaining(int32_t from, int32_t last, int32_t block) { return std::max(from, (last / block) * block); }

}  // namespace

CheckResult CheckSleep(Context& ctx) {
    std::mt19937_64 rng(Mix(ctx.options.seed, "sleep"));
    // The check uses its own block sizes and a fixed rate; the lists in the options do not reach
    // it.
    const std::vector<int32_t> blocks =
        ctx.options.quick ? std::vector<int32_t>{256} : std::vector<int32_t>{64, 256, 1024};
    std::string summary;
    for (const int32_t block : blocks) {
        Recorder recorder;  // before the host: it hears the instances close
        Host host(44100.0f, block);
        host.SetListener(&recorder);
        host.SetBaseFolder(ctx.folder.string());
        Rig rig;
        std::string error;
        if (!BuildRig(ctx, host, "m", Feed::Defaults, rng(), {}, &rig, &error)) return Fail(error);
        if (!host.Open(&error)) return Fail(error);
        Instance* m = rig.module;
        // Four blocks pass before the first update, so that the activity of starting up comes
        // ahead of the stretch being judged.
        host.Run(4 * static_cast<int64_t>(block));
        // Without inputs there is no pin to update, so only the presence or absence of a request
        // is judged, not its time. Under Settled neither is judged.
        if (rig.inputs.empty()) {
            host.Run(8 * static_cast<int64_t>(block));
            if (ctx.sleep == SleepRule::Countdown || ctx.sleep == SleepRule::Silence) {
                if (recorder.Of(m).sleeps.empty())
                    return Fail("never asked to sleep with no inputs (block " + std::to_string(block) + ")");
            } else if (ctx.sleep == SleepRule::Never && !recorder.Of(m).sleeps.empty()) {
                return Fail("asked to sleep at sample " + std::to_string(recorder.Of(m).sleeps.front()) +
                            "; this module never sleeps");
            }
            continue;
        }
        // The second round shows that an instance which has already asked to sleep wakes on an
        // update and asks again.
        for (int round = 0; round < 2; ++round) {
            // Between one and just under three blocks ahead, at any offset in a block: with the
            // clock at 1024 and a block of 256, from 1280 to 1791.
            const int32_t t = host.Clock() + block + static_cast<int32_t>(rng() % static_cast<uint64_t>(2 * block));
            const int32_t pin = rig.inputs[rng() % rig.inputs.size()];
            const std::string update = "after the update of " + Quote(m->DspPin(pin).name) + " at sample " +
                                       std::to_string(t) + " (block " + std::to_string(block) + ")";
            // The recorder keeps the requests of earlier rounds, so their count marks where this
            // round's begin.
            const size_t sleeps_before = recorder.Of(m).sleeps.size();
            m->QueueStatus(pin, PS_ONE_CHANGE, t);
            while (host.Clock() < t + 4 * block) host.RunBlock(block);
            std::vector<int32_t> after(recorder.Of(m).sleeps.begin() + static_cast<std::ptrdiff_t>(sleeps_before),
                                       recorder.Of(m).sleeps.end());
            // Requests made after queueing but before sample t answer earlier activity, not this
            // update.
            after.erase(std::remove_if(after.begin(), after.end(), [t](int32_t c) { return c < t; }), after.end());
            SleepRule rule = ctx.sleep;
            if (rule == SleepRule::Settled) {
                // Only statuses sent at exactly sample t count as the answer to the update. One at
                // PS_STREAMING or above means the output is still moving, and no status at all
                // promises nothing.
                bool any = false, settled = true;
                for (const StatusSent& s : recorder.Of(m).statuses) {
                    if (s.clock != t) continue;
                    any = true;
                    if (s.status >= PS_STREAMING) settled = false;
                }
                // Under Settled, Never means that no sleep is demanded, not that it is forbidden.
                // The `continue` below therefore leaves the round before the strict test for
                // modules that must not sleep.
                rule = any && settled ? SleepRule::Countdown : SleepRule::Never;
                if (rule == SleepRule::Never) {
                    // Not a promise to sleep; only a module that settles must.
                    if (round == 1)
                        summary += (summary.empty() ? "" : "; ") +
                                   std::string("no settled outputs announced, no sleep expected");
                    continue;
                }
            }
            if (rule == SleepRule::Never) {
                if (!after.empty())
                    return Fail("asked to sleep at sample " + std::to_string(after.front()) + " " + update +
                                "; this module never sleeps");
                continue;
            }
            // Countdown gives the first block start at or after t, Silence the first one strictly
            // after it. With blocks of 256 and t = 1300 both expect 1536; with t = 1280 Countdown
            // expects 1280 and Silence 1536.
            const int32_t expected = rule == SleepRule::Countdown ? CallContaining(t, t + block - 1, block)
                                                                  : CallContaining(t, t + block, block);
            const std::string promise =
                rule == SleepRule::Countdown ? "one block size of samples" : "a silence count above the block size";
            if (after.empty())
                return Fail(std::string(round == 0 ? "never asked to sleep " : "did not wake and sleep again ") +
                            update + "; expected a request in the call at sample " + std::to_string(expected) + " (" +
                            promise + ")");
            // Only the first request from t onwards is timed; later ones are not looked at.
            if (after.front() != expected)
                return Fail("asked to sleep in the call at sample " + std::to_string(after.front()) + " " + update +
                            "; expected the call at sample " + std::to_string(expected) + " (" + promise + ")");
        }
    }
    if (!summary.empty()) return Pass(summary);
    // Settled shares the Countdown text because a round judged under it is held to the Countdown
    // rule.
    switch (ctx.sleep) {
        case SleepRule::Countdown:
        case SleepRule::Settled:
            return Pass("asks to sleep one block size after the last update, and again after waking");
        case SleepRule::Silence: return Pass("asks to sleep once its silence exceeds a block, and again after waking");
        case SleepRule::Never: return Pass("never asks to sleep, as promised");
    }
    return Pass("");
}

// What one instance produced: its output samples (as bits) block by block,
// and everything it sent to the host.

}  // namespace othost::validate::checks
