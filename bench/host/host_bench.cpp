// The host core's cost per block of 256 samples beside the work of the
// modules it drives: sleeping and streaming resonators (one, and a thousand),
// and a transport, the cheapest module; the signal sources a patch feeds in,
// block by block; a recording's file written; and the demo rendered end to
// end.
// The host's own share of a streaming run is its time less that of the same
// process calls made directly (the *Direct benchmarks).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "othost/host.h"
#include "othost/library.h"
#include "render/patch.h"
#include "render/renderer.h"
#include "render/sources.h"
#include "render/wav.h"

namespace {

constexpr int32_t kBlock = 256;
namespace fs = std::filesystem;

std::string PluginPath(const char* name) { return std::string(OT_PLUGIN_DIR) + "/" + name + OT_PLUGIN_SUFFIX; }

struct Resonators {
    std::unique_ptr<othost::Library> library;
    std::unique_ptr<othost::Host> host;
    std::vector<othost::Instance*> filters;

    // `streaming`: every Input fed by one source that streams (and writes
    // nothing); otherwise the Inputs stay unconnected at 0 and the filters
    // fall asleep after their first block.
    bool Open(int count, bool streaming, benchmark::State& state) {
        std::string error;
        library = othost::Library::Load(PluginPath("resonator"), &error);
        if (!library) {
            state.SkipWithError(error.c_str());
            return false;
        }
        host = std::make_unique<othost::Host>(44100.0f, kBlock);
        othost::Instance* source = streaming ? host->AddSource("in", [](float*, int32_t, int32_t) {}) : nullptr;
        for (int i = 0; i < count; ++i) {
            othost::Instance* f = host->Add(*library, "lp" + std::to_string(i), &error);
            if (f == nullptr || (source != nullptr && !host->Connect(*source, 0, *f, 0, &error))) {
                state.SkipWithError(error.c_str());
                return false;
            }
            filters.push_back(f);
        }
        if (!host->Open(&error)) {
            state.SkipWithError(error.c_str());
            return false;
        }
        host->Run(4 * kBlock);
        if (!streaming && !filters.back()->Asleep()) {
            state.SkipWithError("the filters did not fall asleep");
            return false;
        }
        return true;
    }
};

void BM_HostResonators(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    const bool streaming = state.range(1) != 0;
    Resonators rig;
    if (!rig.Open(count, streaming, state)) return;
    for (auto _ : state) rig.host->RunBlock(kBlock);
    state.counters["ns/instance"] = benchmark::Counter(static_cast<double>(state.iterations()) * count,
                                                       benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// The process calls of the streaming case, made without the host's block loop.
void BM_DirectResonators(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    Resonators rig;
    if (!rig.Open(count, true, state)) return;
    std::vector<ModuleRecord*> records;
    for (othost::Instance* f : rig.filters) records.push_back(f->Record());
    for (auto _ : state) {
        for (ModuleRecord* r : records) r->process(r->instance, 0, kBlock);
        benchmark::ClobberMemory();
    }
    state.counters["ns/instance"] = benchmark::Counter(static_cast<double>(state.iterations()) * count,
                                                       benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// A playing transport with its Time(s) output connected, or all six.
struct TransportRig {
    std::unique_ptr<othost::Library> library;
    std::unique_ptr<othost::Host> host;
    othost::Instance* clock = nullptr;
    bool Open(benchmark::State& state) {
        const int32_t first = state.range(0) >= 6 ? 1 : 6;
        std::string error;
        library = othost::Library::Load(PluginPath("transport"), &error);
        host = std::make_unique<othost::Host>(44100.0f, kBlock);
        if (library) clock = host->Add(*library, "clock", &error);
        othost::Instance* sink = host->AddSink("sink", 6);
        if (clock == nullptr || sink == nullptr) {
            state.SkipWithError(error.c_str());
            return false;
        }
        for (int32_t out = first; out <= 6; ++out)
            if (!host->Connect(*clock, out, *sink, out - 1, &error)) {
                state.SkipWithError(error.c_str());
                return false;
            }
        host->Transport().SetEnabled(true);
        host->Transport().SetPlaying(0, true);
        if (!host->Open(&error)) {
            state.SkipWithError(error.c_str());
            return false;
        }
        host->Run(4 * kBlock);
        return true;
    }
};

void BM_HostTransport(benchmark::State& state) {
    TransportRig rig;
    if (!rig.Open(state)) return;
    for (auto _ : state) rig.host->RunBlock(kBlock);
}

void BM_DirectTransport(benchmark::State& state) {
    TransportRig rig;
    if (!rig.Open(state)) return;
    ModuleRecord* r = rig.clock->Record();
    for (auto _ : state) {
        r->process(r->instance, 0, kBlock);
        benchmark::ClobberMemory();
    }
}

// One source's blocks over the demo's four seconds, as the demo sets them up
// (its sweep and its period ramp); the constant, which only fills, and the
// saw, one sample at a time, beside them.
void BM_Source(benchmark::State& state) {
    othost::render::SourceEntry entry;
    using othost::render::SourceKind;
    const SourceKind kinds[] = {SourceKind::kConstant, SourceKind::kSine, SourceKind::kRamp, SourceKind::kSaw};
    entry.kind = kinds[state.range(0)];
    entry.hz = 0.5;
    entry.volts = 1.5;
    entry.offset = 2.5;
    entry.from = 2.2727;
    entry.to = 1.1364;
    entry.start = 0.5;
    entry.end = 3.5;
    constexpr int32_t kFrames = 176400;
    othost::SourceFunction source = othost::render::MakeSource(entry, 44100.0, 4.0, nullptr);
    std::vector<float> out(kBlock);
    int32_t clock = 0;
    for (auto _ : state) {
        source(out.data(), kBlock, clock);
        benchmark::DoNotOptimize(out.data());
        clock = clock + kBlock >= kFrames ? 0 : clock + kBlock;
    }
    state.SetLabel(othost::render::SourceKindOf(entry.kind).name);
    state.counters["ns/sample"] = benchmark::Counter(static_cast<double>(state.iterations()) * kBlock,
                                                     benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// A recording of the demo's size (four seconds of two float channels at
// 44100 Hz) written block by block into a new file, as a render writes it:
// with the room for it set aside first (1), or found as the file grows (0).
// The time covers the whole file, from Open to Finish.
void BM_WavWrite(benchmark::State& state) {
    const bool reserve = state.range(0) != 0;
    const fs::path dir = fs::temp_directory_path() / ("othost-bench-wav-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const std::string path = (dir / "out.wav").string();
    constexpr int64_t kFrames = 4 * 44100;
    std::vector<float> block(2 * kBlock);
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<float>(i % 97) / 97.0f;
    std::string why;
    for (auto _ : state) {
        othost::render::WavWriter writer;
        bool ok = writer.Open(path, 2, 44100.0, othost::render::SampleFormat::kFloat32, &why) &&
                  (!reserve || writer.Reserve(kFrames, &why));
        for (int64_t done = 0; ok && done < kFrames; done += kBlock)
            ok = writer.Write(block.data(), std::min<int64_t>(kBlock, kFrames - done), &why);
        if (!ok || !writer.Finish(&why)) {
            state.SkipWithError(why.c_str());
            break;
        }
    }
    state.SetLabel(reserve ? "room set aside" : "room found as it grows");
    std::error_code ec;
    fs::remove_all(dir, ec);
}

// What timing one process call costs the host: the two reads of the
// processor's time-stamp counter around it and the sum kept, as
// Instance::RunBlock does for every call (and every source's block). The
// demo's renders count their timed calls (timed_calls), so that the summary
// can say what the timing of a render costs at the least.
void BM_ProcessTimer(benchmark::State& state) {
#if defined(__x86_64__) || defined(__i386__)
    uint64_t ticks = 0;
    for (auto _ : state) {
        const uint64_t started = __builtin_ia32_rdtsc();
        benchmark::ClobberMemory();
        ticks += __builtin_ia32_rdtsc() - started;
    }
    benchmark::DoNotOptimize(ticks);
#else
    state.SkipWithError("the host times its calls with the steady clock here");
#endif
}

// The least the demo's recording can cost a render: its bytes (four seconds
// of two float channels at 44100 Hz, and the header) handed to the kernel in
// the writer's batches of 256 KB, from memory already in the cache, into a
// new file in the same folder with its room set aside, as the renderer's
// file has. Only the writes are timed, as a render times them; what is left
// is the kernel's copy of the bytes into the page cache.
void BM_RecordingWriteBound(benchmark::State& state) {
    const fs::path dir = fs::temp_directory_path() / ("othost-bench-bound-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const std::string path = (dir / "out.raw").string();
    constexpr size_t kBytes = size_t{4} * 44100 * 2 * sizeof(float) + 44, kBatch = size_t{1} << 18;
    std::vector<char> bytes(kBytes, 1);
    for (auto _ : state) {
        const int fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0644);
        if (fd < 0 || ::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(kBytes + 4096)) != 0) {
            if (fd >= 0) ::close(fd);
            state.SkipWithError("cannot make the file");
            break;
        }
        bool ok = true;
        const auto started = std::chrono::steady_clock::now();
        for (size_t at = 0; ok && at < kBytes; at += kBatch) {
            const size_t n = std::min(kBatch, kBytes - at);
            ok = ::write(fd, bytes.data() + at, n) == static_cast<ssize_t>(n);
        }
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
        ::close(fd);
        ::unlink(path.c_str());
        if (!ok) {
            state.SkipWithError("cannot write the file");
            break;
        }
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
}

// The demo as scripts/demo.sh runs it: the loop first, then the demo patch
// into a WAV file. Only the run is timed, as the render report times it. The
// counters are the report's realtime factor and the modules' own process
// calls per render (what is left of the time if the host's work cost nothing).
double cpu_seconds = 0.0;  // of the renders of one benchmark run

// `threads` run the modules of each block (BM_DemoThreads); with `as_default`,
// as `othost render` uses them when not told: one for every 64 modules for
// each block, all of them for stages running ahead (BM_DemoAhead). The
// counter cpu_ms is the process's CPU time per render, all threads together.
// With `to_file` false the demo writes no recording (the -n of the command
// line; the loop it plays is still written), which shows what the file's
// write costs the render.
void DemoRenders(benchmark::State& state, int32_t threads, bool as_default = false, bool to_file = true) {
    const fs::path dir = fs::temp_directory_path() / ("othost-bench-demo-" + std::to_string(::getpid()));
    const fs::path examples = dir / "examples", build = dir / "build";
    fs::create_directories(examples);
    fs::create_directories(build);
    for (const char* name : {"demo.json", "loop.json"})
        fs::copy_file(fs::path(OT_EXAMPLES_DIR) / name, examples / name, fs::copy_options::overwrite_existing);
    double slowest_stage = 0.0;  // of the demo's renders (those with module_seconds) that ran ahead
    double timed_calls = 0.0;    // the same renders' process calls and source blocks, at the least
    int ahead_renders = 0;
    auto render = [&](const char* name, const fs::path& output, double* seconds, double* module_seconds,
                      bool write = true) {
        std::ofstream(build / "demo-texts.txt", std::ios::binary)
            << "(silence);\r\none;\r\ntwo;\r\nthree;\r\nfour;\r\nfive;\r\nsix;\r\nseven;\r\n";
        othost::render::Patch patch;
        othost::render::PatchError error;
        othost::render::RenderOptions options;
        options.plugin_dir = fs::path(PluginPath("resonator")).parent_path().string();
        options.output = output.string();
        options.threads = threads;
        options.fewer_threads_for_small_patches = as_default;
        options.write_file = write;
        othost::render::Renderer renderer;
        if (!othost::render::LoadPatch((examples / name).string(), &patch, &error) ||
            !renderer.Build(patch, options, &error))
            return std::string(error.Text());
        timespec cpu_start{}, cpu_end{};
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu_start);
        if (!renderer.Run(&error)) return std::string(error.Text());
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu_end);
        cpu_seconds += static_cast<double>(cpu_end.tv_sec - cpu_start.tv_sec) +
                       1e-9 * static_cast<double>(cpu_end.tv_nsec - cpu_start.tv_nsec);
        // The renderer's own timing: the block loop with its output, not the
        // closing of the modules (linebank saves its file then).
        *seconds = renderer.Report().wall_seconds;
        state.counters["realtime"] = renderer.Report().realtime_factor;
        // The busiest of the stages that ran ahead: no order of them ends
        // before it has.
        if (renderer.Report().stages > 0 && module_seconds != nullptr) {
            double busiest = 0.0;
            for (const auto& thread : renderer.Report().threads) busiest = std::max(busiest, thread.busy);
            slowest_stage += busiest * renderer.Report().wall_seconds;
            ++ahead_renders;
        }
        for (const othost::render::ModuleReport& module : renderer.Report().modules) {
            if (module_seconds != nullptr && !module.is_source) *module_seconds += module.process_seconds;
            if (module_seconds != nullptr) timed_calls += renderer.Report().blocks - module.blocks_slept;
        }
        return std::string();
    };
    double seconds = 0.0, module_seconds = 0.0;
    cpu_seconds = 0.0;
    std::string failed = render("loop.json", build / "demo-loop.wav", &seconds, nullptr);
    for (auto _ : state) {
        if (!failed.empty()) break;
        failed = render("demo.json", build / "demo.wav", &seconds, &module_seconds, to_file);
        state.SetIterationTime(seconds);
    }
    state.counters["modules_ms"] = benchmark::Counter(module_seconds * 1e3, benchmark::Counter::kAvgIterations);
    state.counters["cpu_ms"] = benchmark::Counter(cpu_seconds * 1e3, benchmark::Counter::kAvgIterations);
    state.counters["timed_calls"] = benchmark::Counter(timed_calls, benchmark::Counter::kAvgIterations);
    if (ahead_renders > 0) state.counters["slowest_stage_ms"] = slowest_stage * 1e3 / ahead_renders;
    if (!failed.empty()) state.SkipWithError(failed.c_str());
    std::error_code ec;
    fs::remove_all(dir, ec);
}

void BM_Demo(benchmark::State& state) { DemoRenders(state, 1); }
void BM_DemoNoFile(benchmark::State& state) { DemoRenders(state, 1, false, false); }
void BM_DemoThreads(benchmark::State& state) { DemoRenders(state, static_cast<int32_t>(state.range(0))); }
void BM_DemoAhead(benchmark::State& state) { DemoRenders(state, static_cast<int32_t>(state.range(0)), true); }

}  // namespace

BENCHMARK(BM_HostResonators)->Args({1, 0})->Args({1, 1})->Args({1000, 0})->Args({1000, 1});
BENCHMARK(BM_DirectResonators)->Arg(1)->Arg(1000);
BENCHMARK(BM_HostTransport)->Arg(1)->Arg(6);
BENCHMARK(BM_DirectTransport)->Arg(1)->Arg(6);
BENCHMARK(BM_Source)->DenseRange(0, 3);
BENCHMARK(BM_WavWrite)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ProcessTimer);
BENCHMARK(BM_RecordingWriteBound)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(50);
BENCHMARK(BM_Demo)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_DemoNoFile)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_DemoThreads)->Arg(2)->Arg(4)->Arg(8)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_DemoAhead)->Arg(2)->Arg(4)->Arg(8)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);
