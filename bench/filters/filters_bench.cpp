// Nanoseconds per sample of the filters' process functions. The host core
// loads the library, opens an instance and delivers its opening events; the
// timing loop then calls ModuleRecord.process directly, so host overhead does
// not count.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <string>

#include "othost/host.h"
#include "othost/library.h"

namespace {

enum class Variant { kPlain, kCountdown };
enum class Signal { kNoise, kDecay };

std::string PluginPath(const char* name) { return std::string(OT_PLUGIN_DIR) + "/" + name + OT_PLUGIN_SUFFIX; }

// Noise at half scale, or noise under an envelope that falls from 1e-30 to
// below the smallest normal float within the block, so that much of each call
// runs on subnormal values.
void FillSignal(float* out, int32_t frames, Signal signal) {
    std::mt19937 random(12345);
    std::uniform_real_distribution<float> noise(-0.5f, 0.5f);
    for (int32_t i = 0; i < frames; ++i) {
        float envelope = 1.0f;
        if (signal == Signal::kDecay) envelope = static_cast<float>(1e-30 * std::pow(1e-16, double(i) / frames));
        out[i] = noise(random) * envelope;
    }
}

void BM_Process(benchmark::State& state, const char* library_name, Variant variant, Signal signal) {
    const int32_t block = static_cast<int32_t>(state.range(0));
    const int16_t mode = state.range(1) > 0 ? static_cast<int16_t>(state.range(1)) : int16_t{1};
    std::string error;
    std::unique_ptr<othost::Library> library = othost::Library::Load(PluginPath(library_name), &error);
    if (!library) {
        state.SkipWithError(error.c_str());
        return;
    }
    othost::Host host(44100.0f, block);
    othost::Instance* filter = host.Add(*library, "filter", &error);
    if (filter == nullptr) {
        state.SkipWithError(error.c_str());
        return;
    }
    if (std::string(library_name) == "sideband") filter->SetEnumValue(4, mode);
    // The source writes nothing itself; its status picks the variant.
    const PinStatus status = variant == Variant::kPlain ? PS_STREAMING : PS_STATIC;
    othost::Instance* source = host.AddSource("in", [](float*, int32_t, int32_t) {}, status);
    if (source == nullptr || !host.Connect(*source, 0, *filter, 0, &error) || !host.Open(&error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    FillSignal(filter->Buffer(0), block, Signal::kNoise);  // non-zero at the first status
    host.RunBlock(block);                                   // opening events: the variant is chosen
    FillSignal(filter->Buffer(0), block, signal);

    ModuleRecord* record = filter->Record();
    const ProcessFunction process = record->process;
    void* instance = record->instance;
    for (auto _ : state) {
        process(instance, 0, block);
        benchmark::ClobberMemory();
        // The countdown variant asks to sleep on every call; the host's log
        // of those requests is kept short.
        if (filter->sleeps.size() > 4096) filter->sleeps.clear();
    }
    state.SetItemsProcessed(state.iterations() * block);
    state.counters["ns/sample"] = benchmark::Counter(static_cast<double>(state.iterations()) * block,
                                                     benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void Blocks(benchmark::internal::Benchmark* b) {
    for (int block : {64, 256, 1024}) b->Args({block, 0});
}
void BlocksAndModes(benchmark::internal::Benchmark* b) {
    for (int mode : {1, 6})
        for (int block : {64, 256, 1024}) b->Args({block, mode});
}

}  // namespace

BENCHMARK_CAPTURE(BM_Process, resonator_lowpass_noise, "resonator", Variant::kPlain, Signal::kNoise)->Apply(Blocks);
BENCHMARK_CAPTURE(BM_Process, resonator_lowpass_decay, "resonator", Variant::kPlain, Signal::kDecay)->Apply(Blocks);
BENCHMARK_CAPTURE(BM_Process, resonator_countdown_noise, "resonator", Variant::kCountdown, Signal::kNoise)
    ->Apply(Blocks);
BENCHMARK_CAPTURE(BM_Process, resonator_countdown_decay, "resonator", Variant::kCountdown, Signal::kDecay)
    ->Apply(Blocks);
BENCHMARK_CAPTURE(BM_Process, sideband_filter_noise, "sideband", Variant::kPlain, Signal::kNoise)
    ->Apply(BlocksAndModes);
BENCHMARK_CAPTURE(BM_Process, sideband_filter_decay, "sideband", Variant::kPlain, Signal::kDecay)
    ->Apply(BlocksAndModes);
BENCHMARK_CAPTURE(BM_Process, sideband_countdown_noise, "sideband", Variant::kCountdown, Signal::kNoise)
    ->Apply(Blocks);
BENCHMARK_CAPTURE(BM_Process, sideband_countdown_decay, "sideband", Variant::kCountdown, Signal::kDecay)
    ->Apply(Blocks);
