// Cost per output sample of the wave player: a twelve-second stereo 16-bit
// file played forward at 5 V and 5.5 V and backward at 5 V, in blocks of 256,
// beside a peer that reads the same file with libsndfile's sf_readf_float in
// windows of the same size and interpolates linearly at the same rate. A
// Pitch that changes on every sample (a ramp from 4.9 V to 5.1 V over each
// block, every other control held) is timed the same way, the peer then
// working out its rate per sample from the same octave table. The player is
// set up through the host core; the timing loop calls the process entry
// directly.
#include <benchmark/benchmark.h>
#include <sndfile.h>

#include <stdint.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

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

// Pitch on every sample of a block: 4.9 V rising to 5.1 V, no two alike.
float RampPitch(int32_t i) { return 0.49f + 0.02f * static_cast<float>(i) / static_cast<float>(kBlock); }

void PlayFile(benchmark::State& state, const othost::SourceFunction& pitch, bool reverse) {
    std::string error;
    auto library = othost::Library::Load(std::string(OT_PLUGIN_DIR) + "/diskvoice" + OT_PLUGIN_SUFFIX, &error);
    if (library == nullptr) {
        state.SkipWithError(error.c_str());
        return;
    }
    othost::Host host(static_cast<float>(kRate), kBlock);
    othost::Instance* dv = host.Add(*library, "dv", &error);
    othost::Instance* stream = host.AddSource("pitch", pitch);
    if (dv == nullptr || stream == nullptr || !host.Connect(*stream, 0, *dv, 6, &error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    dv->SetText(2, WavePath());
    dv->SetAudio(0, 1.0f);                // Gate high, Off/On
    dv->SetEnumValue(8, 1);               // Repeat On: loops over the whole file
    if (reverse) dv->SetEnumValue(7, 1);  // Direction Rev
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

othost::SourceFunction HeldPitch(float pitch) {
    return [pitch](float* out, int32_t n, int32_t) { std::fill(out, out + n, pitch); };
}
othost::SourceFunction StreamingPitch() {
    return [](float* out, int32_t n, int32_t) {
        for (int32_t i = 0; i < n; ++i) out[i] = RampPitch(i);
    };
}

// The peer: windows of 1023 frames read with sf_readf_float, linear
// interpolation of both channels, the position as a third output, and a wrap
// at the end of the file, as the player does with Repeat On. With `streaming`
// the step follows RampPitch on every sample, through a table of 2^(10 p - 5)
// at 513 points and one linear interpolation; otherwise it is `step`.
void PeerPlay(benchmark::State& state, double step, bool streaming = false) {
    SF_INFO info{};
    SNDFILE* file = sf_open(WavePath().c_str(), SFM_READ, &info);
    if (file == nullptr) {
        state.SkipWithError("libsndfile cannot open the file");
        return;
    }
    const int64_t frames = info.frames;
    const double last = static_cast<double>(frames - 1);
    const float scale = 1.0f / static_cast<float>(last);
    std::vector<float> window(2 * 1024);
    std::vector<float> left(kBlock), right(kBlock), pos(kBlock);
    int64_t window_start = 0, window_end = 0;
    double position = 0.0;
    std::vector<float> table(513), pitch(kBlock);
    for (size_t i = 0; i < table.size(); ++i)
        table[i] = static_cast<float>(std::pow(2.0, (static_cast<double>(i) / 256.0 - 1.0) * 10.0 - 5.0));
    for (int32_t i = 0; i < kBlock; ++i) pitch[static_cast<size_t>(i)] = RampPitch(i);
    for (auto _ : state) {
        for (int32_t i = 0; i < kBlock; ++i) {
            if (streaming) {
                const float x = (pitch[static_cast<size_t>(i)] + 1.0f) * 256.0f;
                const int32_t k = static_cast<int32_t>(x);
                const float t = x - static_cast<float>(k);
                const float* e = table.data() + k;
                step = e[0] + (e[1] - e[0]) * t;
            }
            if (position < static_cast<double>(window_start) || position + 1.0 >= static_cast<double>(window_end)) {
                window_start = static_cast<int64_t>(position);
                sf_seek(file, window_start, SEEK_SET);
                window_end = window_start + sf_readf_float(file, window.data(), 1024);
            }
            const double offset = position - static_cast<double>(window_start);
            const int64_t k = static_cast<int64_t>(offset);
            const float t = static_cast<float>(offset - static_cast<double>(k));
            const float* f = window.data() + 2 * k;
            left[static_cast<size_t>(i)] = f[0] + (f[2] - f[0]) * t;
            right[static_cast<size_t>(i)] = f[1] + (f[3] - f[1]) * t;
            pos[static_cast<size_t>(i)] = static_cast<float>(position * scale);
            position += step;
            if (position >= last - 1.0) position = 0.0;
        }
        benchmark::DoNotOptimize(left.data());
        benchmark::DoNotOptimize(right.data());
        benchmark::DoNotOptimize(pos.data());
    }
    sf_close(file);
    state.SetItemsProcessed(state.iterations() * kBlock);
    state.counters["per_sample"] = benchmark::Counter(static_cast<double>(state.iterations()) * kBlock,
                                                      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_Forward5V(benchmark::State& state) { PlayFile(state, HeldPitch(0.5f), false); }
void BM_Forward5_5V(benchmark::State& state) { PlayFile(state, HeldPitch(0.55f), false); }
void BM_Backward5V(benchmark::State& state) { PlayFile(state, HeldPitch(0.5f), true); }
void BM_ForwardPitchRamp(benchmark::State& state) { PlayFile(state, StreamingPitch(), false); }

void BM_PeerForward5V(benchmark::State& state) { PeerPlay(state, 1.0); }
void BM_PeerForward5_5V(benchmark::State& state) { PeerPlay(state, std::pow(2.0, 0.5)); }
void BM_PeerForwardPitchRamp(benchmark::State& state) { PeerPlay(state, 1.0, true); }

// The first second of a program runs slower (clock ramp-up, cold caches),
// which would fall on whichever benchmark came first: a warm-up, not compared.
void BM_WarmUp(benchmark::State& state) { PlayFile(state, HeldPitch(0.5f), false); }
BENCHMARK(BM_WarmUp)->MinTime(1.0)->Repetitions(1);
BENCHMARK(BM_Forward5V);
BENCHMARK(BM_PeerForward5V);
BENCHMARK(BM_PeerForward5_5V);
BENCHMARK(BM_Forward5_5V);
BENCHMARK(BM_Backward5V);
BENCHMARK(BM_ForwardPitchRamp);
BENCHMARK(BM_PeerForwardPitchRamp);

}  // namespace
