// Instances fed alike give the same bits, alone and beside each other.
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

// One rate and block size: false with what differed in *diff.
bool Deterministic(Context& ctx, float rate, int32_t block, std::string* diff_out) {
    // Mixing the rate and block size into the seed gives each setting its own inputs, while the
    // same run seed repeats them exactly.
    const uint64_t seed = Mix(ctx.options.seed, "determinism " + Setting(rate, block));
    const int64_t samples = ctx.options.quick ? 4096 : 32768;
    // Feeds and events draw from separate seeds. The third instance takes `other_seed` for both,
    // so nothing it is given is meant to match the other two.
    const uint64_t feed_seed = seed, event_seed = seed ^ 0x5555, other_seed = seed ^ 0xABCDEF;

    // Each call builds a fresh host and recorder that end with the call. What remains are the
    // traces and the rigs' plain data; a rig's `module` pointer must not be followed after the
    // return.
    auto run = [&](int instances, std::vector<Trace>* traces, std::vector<Rig>* rigs, std::string* error) {
        Recorder recorder;  // before the host: it hears the instances close
        Host host(rate, block);
        host.SetListener(&recorder);
        host.SetBaseFolder(ctx.folder.string());
        host.Transport().SetPlaying(0, true);
        host.Transport().SetTempo(0, 133.0);
        // Sized before the loop, because BuildRig is handed the address of an element and the
        // vector must not move afterwards.
        rigs->assign(static_cast<size_t>(instances), Rig{});
        std::vector<std::mt19937_64> events;
        for (int k = 0; k < instances; ++k) {
            const bool other = k == 2;  // a third instance with other inputs, beside the two
            std::string name = "m";
            name += std::to_string(k);
            if (!BuildRig(ctx, host, name, Feed::Finite, other ? other_seed : feed_seed, {},
                          &(*rigs)[static_cast<size_t>(k)], error))
                return false;
            // One generator per instance: the first two start from the same seed and so draw the
            // same events. A single shared generator would hand them different ones.
            events.emplace_back(other ? other_seed : event_seed);
        }
        if (!host.Open(error)) return false;
        traces->assign(static_cast<size_t>(instances), Trace{});
        // Whole blocks only, so the last one may run past `samples`: 4096 samples in blocks of
        // 1000 make five blocks, 5000 samples.
        for (int64_t done = 0; done < samples; done += block) {
            for (int k = 0; k < instances; ++k)
                QueueRandomEvents((*rigs)[static_cast<size_t>(k)], events[static_cast<size_t>(k)], host.Clock(), block,
                                  2);
            host.RunBlock(block);
            for (int k = 0; k < instances; ++k)
                RecordBlock(*(*rigs)[static_cast<size_t>(k)].module, (*rigs)[static_cast<size_t>(k)].outputs, block,
                            &(*traces)[static_cast<size_t>(k)]);
        }
        // Done while host and recorder still live, since the record is looked up by the instance's
        // pointer.
        for (int k = 0; k < instances; ++k)
            RecordSent(recorder.Of((*rigs)[static_cast<size_t>(k)].module), &(*traces)[static_cast<size_t>(k)]);
        return true;
    };
    std::vector<Trace> alone, together;
    std::vector<Rig> rigs_alone, rigs_together;
    std::string error;
    Progress("one instance alone");
    auto failed = [&](const std::string& why) {
        *diff_out = why + " (" + Setting(rate, block) + ")";
        return false;
    };
    if (!run(1, &alone, &rigs_alone, &error)) return failed(error);
    Progress("three instances side by side");
    if (!run(3, &together, &rigs_together, &error)) return failed(error);
    // The third instance's trace is compared with nothing; it is there to disturb the other two.
    std::string diff =
        CompareTraces(together[0], together[1], "two instances fed the same inputs differ", rigs_together[0], block);
    // Compared only once the pair agrees, so that a difference between the two is reported first.
    if (diff.empty())
        diff = CompareTraces(alone[0], together[0], "an instance's result changed with other instances beside it",
                             rigs_alone[0], block);
    if (!diff.empty()) return failed(diff + " (" + rigs_alone[0].feeds + ")");
    return true;
}

}  // namespace

CheckResult CheckDeterminism(Context& ctx) {
    const std::vector<float> rates = ctx.Rates({48000.0f});
    const std::vector<int32_t> blocks = ctx.Blocks({128});
    for (const float rate : rates) {
        for (const int32_t block : blocks) {
            std::string diff;
            if (!Deterministic(ctx, rate, block, &diff)) return Fail(diff);
        }
    }
    // The same choice as in Deterministic; change both together, or the text names a wrong count.
    const int64_t samples = ctx.options.quick ? 4096 : 32768;
    return Pass("two instances fed alike are bit-identical, and identical to one running alone (" +
                std::to_string(samples) + " samples, " + std::to_string(rates.size() * blocks.size()) +
                " rate and block size setting(s))");
}

}  // namespace othost::validate::checks
