// Cost per output sample of the wave player: a twelve-second stereo 16-bit
// file played forward at 5 V and 5.5 V and backward at 5 V, in blocks of 256.
// Set up through the host core; the timing loop calls the process entry
// directly.
#include <benchmark/benchmark.h>

#include <stdint.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <system_error>

#include "othost/host.h"
#include "othost/library.h"

namespace {

const int32_t kBlock = 256;
const int32_t kRate = 44100;
const int32_t kFrames = kRate * 12;

void Put16(std::string& out, uint32_t v) {
    out += static_cast<char>(v & 0xFF);
    out += static_cast<char>((v >> 8) & 0xFF);
}
void Put32(std::string& out, uint32_t v) {
    Put16(out, v & 0xFFFF);
    Put16(out, v >> 16);
}

// A stereo file of a slow two-channel ramp, written once per run.
const std::string& WavePath() {
    static const std::string path = [] {
        const auto dir = std::filesystem::temp_directory_path() / "diskvoice-bench";
        std::error_code ec;
        std::filesystem::create_directories(dir, ec);
        const std::string file = (dir / "stereo12s.wav").string();
        std::string bytes = "RIFF";
        const uint32_t data_bytes = static_cast<uint32_t>(kFrames) * 4;
        Put32(bytes, 36 + data_bytes);
        bytes += "WAVEfmt ";
        Put32(bytes, 16);
        Put16(bytes, 1);
        Put16(bytes, 2);
        Put32(bytes, kRate);
        Put32(bytes, kRate * 4);
        Put16(bytes, 4);
        Put16(bytes, 16);
        bytes += "data";
        Put32(bytes, data_bytes);
        for (int32_t k = 0; k < kFrames; ++k) {
            const uint32_t v = static_cast<uint32_t>((k * 7) & 0xFFFF);
            Put16(bytes, v);
            Put16(bytes, ~v & 0xFFFF);
        }
        std::ofstream(file, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        return file;
    }();
    return path;
}

void PlayFile(benchmark::State& state, float pitch, bool reverse) {
    std::string error;
    auto library = othost::Library::Load(std::string(OT_PLUGIN_DIR) + "/diskvoice" + OT_PLUGIN_SUFFIX, &error);
    if (library == nullptr) {
        state.SkipWithError(error.c_str());
        return;
    }
    othost::Host host(static_cast<float>(kRate), kBlock);
    othost::Instance* dv = host.Add(*library, "dv", &error);
    othost::Instance* stream =
        host.AddSource("pitch", [pitch](float* out, int32_t n, int32_t) { std::fill(out, out + n, pitch); });
    if (dv == nullptr || stream == nullptr || !host.Connect(*stream, 0, *dv, 6, &error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    dv->SetText(2, WavePath());
    dv->SetAudio(0, 1.0f);                      // Gate high, Off/On
    dv->SetEnumValue(8, 1);                     // Repeat On: loops over the whole file
    if (reverse) dv->SetEnumValue(7, 1);        // Direction Rev
    if (!host.Open(&error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    host.Run(kBlock * 4);  // pin updates delivered, file open, playing

    ModuleRecord* record = dv->Record();
    const ProcessFunction process = record->process;
    void* instance = record->instance;
    // Timing silence would say nothing: the player must be sounding.
    process(instance, 0, kBlock);
    const float* out = dv->Buffer(9);
    if (std::none_of(out, out + kBlock, [](float v) { return v != 0.0f; })) {
        state.SkipWithError("the player is silent");
        return;
    }
    for (auto _ : state) {
        process(instance, 0, kBlock);
        benchmark::DoNotOptimize(dv->Buffer(9)[kBlock - 1]);
    }
    state.SetItemsProcessed(state.iterations() * kBlock);
    state.counters["per_sample"] = benchmark::Counter(static_cast<double>(state.iterations()) * kBlock,
                                                      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_Forward5V(benchmark::State& state) { PlayFile(state, 0.5f, false); }
void BM_Forward5_5V(benchmark::State& state) { PlayFile(state, 0.55f, false); }
void BM_Backward5V(benchmark::State& state) { PlayFile(state, 0.5f, true); }

BENCHMARK(BM_Forward5V);
BENCHMARK(BM_Forward5_5V);
BENCHMARK(BM_Backward5V);

}  // namespace
