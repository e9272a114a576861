// The scheduler behind multi-threaded blocks: every node runs once a round,
// after every node it waits for, never on two threads at once, whatever the
// thread count and the shape of the graph.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "othost/scheduler.h"

namespace {

struct Graph {
    std::vector<std::vector<uint32_t>> dependents;
    std::vector<std::vector<uint32_t>> waits_for;
};

// `count` nodes; node n depends on up to `fan_in` earlier nodes.
Graph RandomGraph(uint32_t count, uint32_t fan_in, uint64_t seed) {
    std::mt19937_64 rng(seed);
    Graph g;
    g.dependents.resize(count);
    g.waits_for.resize(count);
    for (uint32_t n = 1; n < count; ++n) {
        const uint32_t edges = static_cast<uint32_t>(rng() % (fan_in + 1));
        for (uint32_t e = 0; e < edges; ++e) {
            const uint32_t from = static_cast<uint32_t>(rng() % n);
            bool known = false;
            for (uint32_t d : g.waits_for[n]) known = known || d == from;
            if (known) continue;
            g.waits_for[n].push_back(from);
            g.dependents[from].push_back(n);
        }
    }
    return g;
}

// What a round saw: each node's run count, and whether it found every node
// it waits for already run in this round and itself not running elsewhere.
struct Probe {
    const Graph* graph = nullptr;
    std::unique_ptr<std::atomic<uint64_t>[]> runs;  // per node, all rounds
    std::unique_ptr<std::atomic<int>[]> inside;     // per node: threads running it now
    std::atomic<uint64_t> out_of_order{0}, overlapping{0};
    uint64_t round = 0;

    static void Run(void* context, uint32_t node) {
        Probe& p = *static_cast<Probe*>(context);
        if (p.inside[node].fetch_add(1) != 0) ++p.overlapping;
        for (uint32_t d : p.graph->waits_for[node])
            if (p.runs[d].load() != p.round + 1) ++p.out_of_order;
        // A little work, so that threads overlap.
        volatile uint32_t spin = 0;
        for (uint32_t k = 0; k < 200 + (node % 7) * 50; ++k) spin = spin + k;
        p.runs[node].fetch_add(1);
        p.inside[node].fetch_sub(1);
    }
};

TEST(Scheduler, EveryNodeRunsOnceARoundAfterWhatItWaitsFor) {
    struct Case {
        const char* name;
        uint32_t nodes, fan_in;
    };
    const Case cases[] = {{"one node", 1, 0},
                          {"independent nodes", 64, 0},
                          {"a chain", 40, 1},
                          {"a sparse graph", 300, 2},
                          {"a dense graph", 120, 8}};
    for (const Case& c : cases) {
        for (int32_t threads : {1, 2, 3, 4, 8}) {
            SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(threads) + " threads");
            Graph g = RandomGraph(c.nodes, c.fan_in, c.nodes * 31 + c.fan_in);
            if (std::string(c.name) == "a chain")
                for (uint32_t n = 1; n < c.nodes; ++n) {
                    g.waits_for[n] = {n - 1};
                    g.dependents[n - 1] = {n};
                }
            othost::Scheduler scheduler(threads);
            EXPECT_EQ(scheduler.Threads(), threads);
            scheduler.Plan(g.dependents);
            Probe probe;
            probe.graph = &g;
            probe.runs = std::make_unique<std::atomic<uint64_t>[]>(c.nodes);
            probe.inside = std::make_unique<std::atomic<int>[]>(c.nodes);
            constexpr uint64_t kRounds = 50;
            for (probe.round = 0; probe.round < kRounds; ++probe.round) {
                scheduler.Run(&Probe::Run, &probe);
                for (uint32_t n = 0; n < c.nodes; ++n) ASSERT_EQ(probe.runs[n].load(), probe.round + 1) << n;
            }
            EXPECT_EQ(probe.out_of_order.load(), 0u);
            EXPECT_EQ(probe.overlapping.load(), 0u);
            uint64_t total = 0;
            for (const auto& work : scheduler.Work()) total += work.nodes;
            EXPECT_EQ(total, kRounds * c.nodes);
        }
    }
}

}  // namespace
