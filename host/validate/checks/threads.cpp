// Instances run side by side on several threads give what they give one
// after another on one thread: nothing the instances of a library share (a
// static buffer, a global counter) leaks between them.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "checks/common.h"

namespace othost::validate::checks {

namespace {

constexpr int kPairs = 4;  // instances in pairs fed alike, each pair other inputs
constexpr int kInstances = 2 * kPairs;

// How long a run lasts: at least `least` blocks, then until `overlaps`
// calls were seen to start while another instance's call ran, or `most`.
struct Length {
    int64_t least, most, overlaps;
};

struct Run {
    std::vector<Trace> traces;
    std::vector<Rig> rigs;
    int64_t blocks = 0;    // blocks run
    int64_t overlaps = 0;  // process and event calls that began while another instance's call ran
    int32_t threads = 1;   // threads the host ran on
};

// The name of instance k. (Built by appending: GCC 12 warns falsely on
// "m" + std::to_string(k).)
std::string InstanceName(size_t k) {
    std::string name = "m";
    name += std::to_string(k);
    return name;
}

// The threads a run of `instances` side by side gets: every core, at least
// two so that calls can overlap, at most one per instance.
int32_t ThreadCount() { return std::clamp<int32_t>(Scheduler::UsableCores(), 2, kInstances); }

bool RunInstances(Context& ctx, float rate, int32_t block, uint64_t seed, int32_t threads, const Length& length,
                  Run* run, std::string* error) {
    Recorder recorder;  // before the host: it hears the instances close
    Host host(rate, block);
    host.SetListener(&recorder);
    host.SetBaseFolder(ctx.folder.string());
    host.SetThreads(threads);
    host.Transport().SetPlaying(0, true);
    host.Transport().SetTempo(0, 133.0);
    run->rigs.assign(kInstances, Rig{});
    std::vector<std::mt19937_64> events;
    std::atomic<int32_t> inside{0};
    std::atomic<int64_t> overlaps{0};
    for (int k = 0; k < kInstances; ++k) {
        const uint64_t pair_seed = Mix(seed, std::to_string(k / 2));
        Rig& rig = run->rigs[static_cast<size_t>(k)];
        if (!BuildRig(ctx, host, InstanceName(static_cast<size_t>(k)), Feed::Finite, pair_seed, {}, &rig, error))
            return false;
        events.emplace_back(pair_seed ^ 0x5555);
        // On several threads, a process call that finds no other running
        // waits a moment for one to begin, so that calls overlap even on a
        // busy machine.
        const bool meet = threads > 1;
        rig.module->call_observer = [&inside, &overlaps, meet](CallKind kind, bool entering, const Event*) {
            if (kind == CallKind::Callback) return;
            if (!entering) {
                inside.fetch_sub(1, std::memory_order_relaxed);
                return;
            }
            if (inside.fetch_add(1, std::memory_order_relaxed) > 0) {
                overlaps.fetch_add(1, std::memory_order_relaxed);
                return;
            }
            if (!meet || kind != CallKind::Process) return;
            const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(100);
            while (inside.load(std::memory_order_relaxed) < 2 && std::chrono::steady_clock::now() < until)
                std::this_thread::yield();
        };
    }
    if (!host.Open(error)) return false;
    run->threads = host.Threads();
    run->traces.assign(kInstances, Trace{});
    run->blocks = 0;
    while (run->blocks < length.most &&
           (run->blocks < length.least || overlaps.load(std::memory_order_relaxed) < length.overlaps)) {
        for (int k = 0; k < kInstances; ++k)
            QueueRandomEvents(run->rigs[static_cast<size_t>(k)], events[static_cast<size_t>(k)], host.Clock(), block,
                              2);
        host.RunBlock(block);
        for (int k = 0; k < kInstances; ++k)
            RecordBlock(*run->rigs[static_cast<size_t>(k)].module, run->rigs[static_cast<size_t>(k)].outputs, block,
                        &run->traces[static_cast<size_t>(k)]);
        ++run->blocks;
    }
    for (int k = 0; k < kInstances; ++k)
        RecordSent(recorder.Of(run->rigs[static_cast<size_t>(k)].module), &run->traces[static_cast<size_t>(k)]);
    run->overlaps = overlaps.load();
    return true;
}

// One rate and block size: false with what differed in *diff; the run on
// several threads in *side_by_side.
bool SameOnThreads(Context& ctx, float rate, int32_t block, Run* side_by_side, std::string* diff_out) {
    const uint64_t seed = Mix(ctx.options.seed, "threads " + Setting(rate, block));
    // Until enough calls overlapped: on a busy machine with few cores that
    // takes many more blocks than on an idle one, and stops as soon as it is so.
    const Length length = ctx.options.quick ? Length{128, 16384, 512} : Length{512, 65536, 4096};
    auto failed = [&](const std::string& why) {
        *diff_out = why + " (" + Setting(rate, block) + ")";
        return false;
    };
    std::string error;
    Progress(std::to_string(kInstances) + " instances side by side on several threads, " + Setting(rate, block));
    if (!RunInstances(ctx, rate, block, seed, ThreadCount(), length, side_by_side, &error)) return failed(error);
    // The same instances, as many blocks, one after another on one thread.
    Progress(std::to_string(kInstances) + " instances on one thread, " + Setting(rate, block));
    Run alone;
    const Length same{side_by_side->blocks, side_by_side->blocks, 0};
    if (!RunInstances(ctx, rate, block, seed, 1, same, &alone, &error)) return failed(error);
    const std::string threads = std::to_string(side_by_side->threads) + " threads";
    for (size_t k = 0; k < kInstances; ++k) {
        const Rig& rig = side_by_side->rigs[k];
        const std::string name = Quote(InstanceName(k));
        std::string diff =
            CompareTraces(side_by_side->traces[k], alone.traces[k],
                          "instance " + name + " on " + threads + " differs from the same on one thread", rig, block);
        if (diff.empty() && k % 2 == 1)
            diff = CompareTraces(side_by_side->traces[k - 1], side_by_side->traces[k],
                                 "instances " + Quote(InstanceName(k - 1)) + " and " + name +
                                     ", fed the same inputs, differ on " + threads,
                                 rig, block);
        if (!diff.empty()) return failed(diff + " (" + rig.feeds + ")");
    }
    return true;
}

}  // namespace

CheckResult CheckThreads(Context& ctx) {
    const std::vector<float> rates = ctx.Rates({48000.0f});
    const std::vector<int32_t> blocks = ctx.Blocks({256});
    int64_t overlaps = 0;
    int32_t threads = 0;
    for (const float rate : rates) {
        for (const int32_t block : blocks) {
            Run side_by_side;
            std::string diff;
            if (!SameOnThreads(ctx, rate, block, &side_by_side, &diff)) return Fail(diff);
            overlaps += side_by_side.overlaps;
            threads = side_by_side.threads;
        }
    }
    // How many calls overlapped changes from run to run; the text of a result
    // does not, so that a seed repeats a run word for word.
    const std::string what = std::to_string(kInstances) + " instances on " + std::to_string(threads) + " threads";
    if (overlaps == 0) return Skip("no two calls overlapped (" + what + "): nothing shown");
    return Pass(what +
                ", their calls overlapping: each gave the bits and reports it gives on one thread, and "
                "instances fed alike agreed (" +
                std::to_string(rates.size() * blocks.size()) + " rate and block size setting(s))");
}

}  // namespace othost::validate::checks
