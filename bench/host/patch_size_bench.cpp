// The host's cost as a patch grows: setting up N streaming resonators, each
// fed by one sine source (adding and wiring them, then opening the host), and
// the host's own share of the wall time of a render of them, that is the time
// not spent inside the modules' process calls.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "othost/host.h"
#include "othost/library.h"
#include "render/patch.h"
#include "render/sources.h"

namespace {

constexpr int32_t kBlock = 256;

std::string PluginPath(const char* name) { return std::string(OT_PLUGIN_DIR) + "/" + name + OT_PLUGIN_SUFFIX; }

othost::SourceFunction Sine() {
    othost::render::SourceEntry entry;
    entry.kind = othost::render::SourceKind::kSine;
    entry.hz = 220.0;
    entry.volts = 2.0;
    return othost::render::MakeSource(entry, 44100.0, 60.0, nullptr);
}

// Adds `count` resonators fed by one sine source and opens the host.
bool SetUp(othost::Host& host, othost::Library& library, int count, std::string* error) {
    othost::Instance* sine = host.AddSource("sine", Sine());
    if (sine == nullptr) return false;
    for (int i = 0; i < count; ++i) {
        othost::Instance* filter = host.Add(library, "lp" + std::to_string(i), error);
        if (filter == nullptr || !host.Connect(*sine, 0, *filter, 0, error)) return false;
    }
    return host.Open(error);
}

std::unique_ptr<othost::Library> LoadResonator(benchmark::State& state) {
    std::string error;
    auto library = othost::Library::Load(PluginPath("resonator"), &error);
    if (!library) state.SkipWithError(error.c_str());
    return library;
}

// Add, Connect and Open of the whole patch; closing it is not timed.
void BM_SetUp(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    auto library = LoadResonator(state);
    if (!library) return;
    for (auto _ : state) {
        auto host = std::make_unique<othost::Host>(44100.0f, kBlock);
        std::string error;
        const auto started = std::chrono::steady_clock::now();
        const bool ok = SetUp(*host, *library, count, &error);
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
        if (!ok) {
            state.SkipWithError(error.c_str());
            break;
        }
    }
    state.counters["us/instance"] = benchmark::Counter(static_cast<double>(state.iterations()) * count,
                                                       benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// Blocks of a render of the open patch; the counter host_share is the part
// of their wall time spent outside the modules' process calls.
void BM_RenderShare(benchmark::State& state) {
    constexpr int32_t kBlocksPerIteration = 16;
    const int count = static_cast<int>(state.range(0));
    auto library = LoadResonator(state);
    if (!library) return;
    othost::Host host(44100.0f, kBlock);
    std::string error;
    if (!SetUp(host, *library, count, &error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    host.Run(4 * kBlock);
    auto module_seconds = [&] {
        double seconds = 0.0;
        for (const auto& instance : host.Instances()) seconds += instance->process_seconds;
        return seconds;
    };
    const double modules_before = module_seconds();
    double wall = 0.0;
    for (auto _ : state) {
        const auto started = std::chrono::steady_clock::now();
        host.Run(kBlocksPerIteration * kBlock);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        state.SetIterationTime(seconds);
        wall += seconds;
    }
    host.Close();  // brings every process_seconds up to date
    if (wall > 0.0) state.counters["host_share"] = (wall - (module_seconds() - modules_before)) / wall;
    state.counters["ns/instance/block"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * kBlocksPerIteration * count,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// Blocks of a render of N streaming resonators on T threads (the samples are
// the same on any number; only the time changes).
void BM_Threads(benchmark::State& state) {
    constexpr int32_t kBlocksPerIteration = 16;
    const int count = static_cast<int>(state.range(0));
    auto library = LoadResonator(state);
    if (!library) return;
    othost::Host host(44100.0f, kBlock);
    host.SetThreads(static_cast<int32_t>(state.range(1)));
    std::string error;
    if (!SetUp(host, *library, count, &error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    host.Run(4 * kBlock);
    for (auto _ : state) {
        const auto started = std::chrono::steady_clock::now();
        host.Run(kBlocksPerIteration * kBlock);
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
    }
    state.counters["threads"] = host.Threads();
}

}  // namespace

BENCHMARK(BM_Threads)->ArgsProduct({{1000, 10000}, {1, 2, 4, 8}})->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SetUp)->Arg(2000)->Arg(20000)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RenderShare)->Arg(1000)->Arg(10000)->UseManualTime()->Unit(benchmark::kMicrosecond);
