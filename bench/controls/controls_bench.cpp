// tempopitch's Oct conversion on a streaming input that holds one value,
// beside the same input changing every sample; and levelgrab's first process
// call beside a later one, each measured in a fresh child process so that
// nothing of the first call's work has been done before it.
#include <benchmark/benchmark.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "othost/host.h"
#include "othost/library.h"

namespace {

constexpr int32_t kBlock = 256;

std::string PluginPath(const char* name) { return std::string(OT_PLUGIN_DIR) + "/" + name + OT_PLUGIN_SUFFIX; }

void BM_Tempopitch(benchmark::State& state) {
    const bool held = state.range(0) != 0;
    std::string error;
    auto library = othost::Library::Load(PluginPath("tempopitch"), &error);
    othost::Host host(44100.0f, kBlock);
    othost::Instance* tp = library ? host.Add(*library, "tp", &error) : nullptr;
    othost::Instance* source = host.AddSource("in", [](float*, int32_t, int32_t) {});
    if (tp == nullptr || source == nullptr || !host.Connect(*source, 0, *tp, 0, &error) || !host.Open(&error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    host.RunBlock(kBlock);  // streaming, Oct (s)
    float* in = tp->Buffer(0);
    for (int32_t i = 0; i < kBlock; ++i) in[i] = held ? 0.25f : 0.05f + 0.001f * static_cast<float>(i);
    ModuleRecord* r = tp->Record();
    for (auto _ : state) {
        r->process(r->instance, 0, kBlock);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kBlock);
}

// Runs in a child: opens a levelgrab, then times its first process call, the
// median of 21 later ones called one after another, and one more after two
// blocks of the host have run (the first of them delivering the messages):
// each of these calls formats and sends a value. Answers {first, later,
// after blocks} in seconds, or nothing when the child failed.
std::vector<double> LevelgrabCalls() {
    int fds[2];
    if (pipe(fds) != 0) return {};
    const pid_t child = fork();
    if (child == 0) {
        close(fds[0]);
        double result[3] = {0.0, 0.0, 0.0};
        std::string error;
        auto library = othost::Library::Load(PluginPath("levelgrab"), &error);
        othost::Host host(44100.0f, kBlock);
        othost::Instance* level = library ? host.Add(*library, "level", &error) : nullptr;
        othost::Instance* source = host.AddSource("in", [](float*, int32_t, int32_t) {});
        if (level != nullptr && source != nullptr && host.Connect(*source, 0, *level, 0, &error) && host.Open(&error)) {
            host.RunBlock(kBlock);  // opening events delivered, nothing sent (input 0)
            ModuleRecord* r = level->Record();
            float* in = level->Buffer(0);
            auto timed = [&](float value) {
                in[0] = value;
                const auto started = std::chrono::steady_clock::now();
                r->process(r->instance, 0, kBlock);
                return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
            };
            result[0] = timed(0.123456f);
            std::vector<double> later;
            for (int i = 0; i < 21; ++i) later.push_back(timed(0.5f + 0.01f * static_cast<float>(i)));
            std::nth_element(later.begin(), later.begin() + 10, later.end());
            result[1] = later[10];
            in[0] = 0.9f;
            host.RunBlock(kBlock);
            host.RunBlock(kBlock);
            result[2] = timed(0.123456f);
        }
        const ssize_t written = write(fds[1], result, sizeof result);
        _exit(written == static_cast<ssize_t>(sizeof result) ? 0 : 1);
    }
    close(fds[1]);
    double result[3] = {0.0, 0.0, 0.0};
    const ssize_t got = child > 0 ? read(fds[0], result, sizeof result) : 0;
    close(fds[0]);
    int status = 0;
    if (child > 0) waitpid(child, &status, 0);
    if (got != static_cast<ssize_t>(sizeof result) || !(result[0] > 0.0 && result[1] > 0.0 && result[2] > 0.0))
        return {};
    return {result[0], result[1], result[2]};
}

// All calls come from the same children, so that the ratios do not follow
// the machine's load from one moment to the next. The call after the host's
// blocks shows what a send costs in a running host, where other code has run
// since the last one.
void BM_LevelgrabFirstCall(benchmark::State& state) {
    double later = 0.0, ratio = 0.0, after_blocks = 0.0, ratio_after_blocks = 0.0;
    for (auto _ : state) {
        const std::vector<double> calls = LevelgrabCalls();
        if (calls.empty()) {
            state.SkipWithError("the child process failed");
            break;
        }
        state.SetIterationTime(calls[0]);
        later += calls[1];
        ratio += calls[0] / calls[1];
        after_blocks += calls[2];
        ratio_after_blocks += calls[0] / calls[2];
    }
    state.counters["later_us"] = benchmark::Counter(later * 1e6, benchmark::Counter::kAvgIterations);
    state.counters["first_over_later"] = benchmark::Counter(ratio, benchmark::Counter::kAvgIterations);
    state.counters["after_blocks_us"] = benchmark::Counter(after_blocks * 1e6, benchmark::Counter::kAvgIterations);
    state.counters["first_over_after_blocks"] =
        benchmark::Counter(ratio_after_blocks, benchmark::Counter::kAvgIterations);
}

}  // namespace

BENCHMARK(BM_Tempopitch)->Arg(1)->Arg(0);
BENCHMARK(BM_LevelgrabFirstCall)->UseManualTime()->Iterations(20)->Unit(benchmark::kMicrosecond);
