// The filters side by side with plain C++ models of the same recurrences and
// with their latency bounds (one dependent chain of the same operations, with
// no loads or stores), and the resonator after an impulse against its steady
// case. The host core loads each library and opens an instance; the timing
// loops call ModuleRecord.process directly, so host overhead does not count.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "othost/host.h"
#include "othost/library.h"

namespace {

constexpr int32_t kBlock = 256;

std::string PluginPath(const char* name) { return std::string(OT_PLUGIN_DIR) + "/" + name + OT_PLUGIN_SUFFIX; }

std::vector<float> Noise(int32_t frames) {
    std::mt19937 random(12345);
    std::uniform_real_distribution<float> noise(-0.5f, 0.5f);
    std::vector<float> out(static_cast<size_t>(frames));
    for (float& v : out) v = noise(random);
    return out;
}

void PerSample(benchmark::State& state) {
    state.SetItemsProcessed(state.iterations() * kBlock);
    state.counters["ns/sample"] = benchmark::Counter(static_cast<double>(state.iterations()) * kBlock,
                                                     benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// One opened filter whose Input streams from a source that writes nothing,
// so that the benchmark fills the input buffer itself.
struct Rig {
    std::unique_ptr<othost::Library> library;
    std::unique_ptr<othost::Host> host;
    othost::Instance* filter = nullptr;
    ProcessFunction process = nullptr;
    void* instance = nullptr;

    bool Open(const char* name, benchmark::State& state, int16_t mode = 0) {
        std::string error;
        library = othost::Library::Load(PluginPath(name), &error);
        host = std::make_unique<othost::Host>(44100.0f, kBlock);
        if (library) filter = host->Add(*library, "filter", &error);
        if (filter == nullptr) {
            state.SkipWithError(error.c_str());
            return false;
        }
        if (mode > 0) filter->SetEnumValue(4, mode);
        othost::Instance* source = host->AddSource("in", [](float*, int32_t, int32_t) {});
        if (source == nullptr || !host->Connect(*source, 0, *filter, 0, &error) || !host->Open(&error)) {
            state.SkipWithError(error.c_str());
            return false;
        }
        host->RunBlock(kBlock);  // opening events: the streaming variant is in force
        process = filter->Record()->process;
        instance = filter->Record()->instance;
        return true;
    }
    float* Input() { return filter->Buffer(0); }
};

// ---------------------------------------------------------------- resonator

void BM_ResonatorModule(benchmark::State& state) {
    Rig rig;
    if (!rig.Open("resonator", state)) return;
    const std::vector<float> noise = Noise(kBlock);
    std::copy(noise.begin(), noise.end(), rig.Input());
    for (auto _ : state) {
        rig.process(rig.instance, 0, kBlock);
        benchmark::ClobberMemory();
    }
    PerSample(state);
}

// After one impulse the input is zero for good: the state decays, settles and
// stays put. The timing starts once it has settled.
void BM_ResonatorAfterImpulse(benchmark::State& state) {
    Rig rig;
    if (!rig.Open("resonator", state)) return;
    float* in = rig.Input();
    std::fill(in, in + kBlock, 0.0f);
    in[0] = 1.0f;
    rig.process(rig.instance, 0, kBlock);
    in[0] = 0.0f;
    for (int i = 0; i < 20000; ++i) rig.process(rig.instance, 0, kBlock);
    for (auto _ : state) {
        rig.process(rig.instance, 0, kBlock);
        benchmark::ClobberMemory();
    }
    PerSample(state);
}

// The same recurrence in plain C++, at the module's default controls.
void BM_ResonatorModel(benchmark::State& state) {
    const std::vector<float> in = Noise(kBlock);
    std::vector<float> out(kBlock);
    const float c = 0.5f, feedback = static_cast<float>(0.5f + 0.5f / (1.0 - 0.5f));
    float stage1 = 0.0f, stage2 = 0.0f;
    for (auto _ : state) {
        benchmark::DoNotOptimize(in.data());
        for (int32_t n = 0; n < kBlock; ++n) {
            stage1 = stage1 + c * ((in[static_cast<size_t>(n)] - stage1) + feedback * (stage1 - stage2));
            stage2 = stage2 + c * (stage1 - stage2);
            out[static_cast<size_t>(n)] = stage2;
        }
        benchmark::ClobberMemory();
    }
    benchmark::DoNotOptimize(out.data());
    PerSample(state);
}

// Latency bound: the loop-carried chain alone, input held in a register.
void BM_ResonatorChain(benchmark::State& state) {
    float c = 0.5f, feedback = 0.3f, x = 0.25f;
    float stage1 = 0.0f, stage2 = 0.0f;
    for (auto _ : state) {
        benchmark::DoNotOptimize(x);
        for (int32_t n = 0; n < kBlock; ++n) {
            stage1 = stage1 + c * ((x - stage1) + feedback * (stage1 - stage2));
            stage2 = stage2 + c * (stage1 - stage2);
        }
        benchmark::DoNotOptimize(stage2);
    }
    PerSample(state);
}

// ---------------------------------------------------------------- sideband

void BM_SidebandModule(benchmark::State& state) {
    Rig rig;
    if (!rig.Open("sideband", state, static_cast<int16_t>(state.range(0)))) return;
    const std::vector<float> noise = Noise(kBlock);
    std::copy(noise.begin(), noise.end(), rig.Input());
    for (auto _ : state) {
        rig.process(rig.instance, 0, kBlock);
        benchmark::ClobberMemory();
    }
    PerSample(state);
}

// Both sections and mode 1 in plain C++: double arithmetic, float state.
void BM_SidebandModel(benchmark::State& state) {
    const std::vector<float> in = Noise(kBlock);
    std::vector<float> out(kBlock);
    const double b0_1 = 0.25027919, a1_1 = -0.44771510, a2_1 = 0.44883183;
    const double b0_2 = 0.11415771, a1_2 = -1.1024069, a2_2 = 0.55903780;
    float y1_1 = 0, y2_1 = 0, y1_2 = 0, y2_2 = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(in.data());
        for (int32_t n = 0; n < kBlock; ++n) {
            const double x = in[static_cast<size_t>(n)];
            const float s1 = static_cast<float>(b0_1 * x - a1_1 * y1_1 - a2_1 * y2_1);
            const float s2 = static_cast<float>(b0_2 * x - a1_2 * y1_2 - a2_2 * y2_2);
            out[static_cast<size_t>(n)] = static_cast<float>(static_cast<double>(s1) + s2);
            y2_1 = y1_1;
            y1_1 = s1;
            y2_2 = y1_2;
            y1_2 = s2;
        }
        benchmark::ClobberMemory();
    }
    benchmark::DoNotOptimize(out.data());
    PerSample(state);
}

// Latency bound of one section: multiply, two subtractions and the rounding
// of the output to single precision, as one dependent chain.
void BM_SidebandChain(benchmark::State& state) {
    double b0x = 0.1, a1 = -0.44771510, a2 = 0.44883183;
    double y1 = 0.0, y2 = 0.0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(b0x);
        for (int32_t n = 0; n < kBlock; ++n) {
            const double s = static_cast<float>(b0x - a1 * y1 - a2 * y2);
            y2 = y1;
            y1 = s;
        }
        benchmark::DoNotOptimize(y1);
    }
    PerSample(state);
}

}  // namespace

BENCHMARK(BM_ResonatorModule);
BENCHMARK(BM_ResonatorAfterImpulse);
BENCHMARK(BM_ResonatorModel);
BENCHMARK(BM_ResonatorChain);
BENCHMARK(BM_SidebandModule)->Arg(1)->Arg(6);
BENCHMARK(BM_SidebandModel);
BENCHMARK(BM_SidebandChain);
