// The render guard: renders every example patch and one patch per deliverable
// (each mode, ordinary inputs) and compares the sample data, the watched
// values and the text files left behind with hashes stored beside this file.
// Any change to what a module computes shows here first.
//
// After a deliberate change of output, regenerate the hashes with
//   OT_UPDATE_RENDER_HASHES=1 ctest -R render_guard_test
// and say in the commit why the samples changed. The same hashes hold on
// every target (x86-64, 32-bit x86, Windows under Wine).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "ot_test_support.h"
#include "render/patch.h"
#include "render/renderer.h"
#include "wav_bytes.h"

namespace {

namespace fs = std::filesystem;
using othost::render::Patch;
using othost::render::PatchError;
using othost::render::Renderer;
using othost::render::RenderOptions;

// 64-bit FNV-1a: small, and the same on every platform.
class Fnv {
public:
    void Add(const void* data, size_t size) {
        const auto* bytes = static_cast<const unsigned char*>(data);
        for (size_t i = 0; i < size; ++i) m_hash = (m_hash ^ bytes[i]) * 1099511628211ull;
    }
    void Add(const std::string& text) { Add(text.data(), text.size()); }
    void AddFloat(float v) {
        uint32_t bits;
        std::memcpy(&bits, &v, sizeof bits);
        const unsigned char le[4] = {static_cast<unsigned char>(bits), static_cast<unsigned char>(bits >> 8),
                                     static_cast<unsigned char>(bits >> 16), static_cast<unsigned char>(bits >> 24)};
        Add(le, sizeof le);
    }
    std::string Hex() const {
        char text[17];
        std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(m_hash));
        return text;
    }

private:
    uint64_t m_hash = 14695981039346656037ull;
};

// What one render leaves: its line in the hash file. `folder` holds the text
// files that the render may have saved.
std::string Summary(const Renderer& renderer, const Patch& patch, const fs::path& folder) {
    Fnv samples, watched, files;
    size_t frames = 0;
    const bool verbose = std::getenv("OT_GUARD_VERBOSE") != nullptr;
    for (size_t c = 0; c < renderer.Recording().size(); ++c) {
        const std::vector<float>& channel = renderer.Recording()[c];
        frames = channel.size();
        float peak = 0.0f;
        Fnv own;  // this channel alone, to tell which one differs
        for (float v : channel) {
            samples.AddFloat(v);
            own.AddFloat(v);
            peak = std::max(peak, std::abs(v));
        }
        if (verbose)
            std::printf("  %s peak %g hash %s\n", patch.record.channels[c].Text().c_str(), static_cast<double>(peak),
                        own.Hex().c_str());
    }
    for (const auto& w : renderer.Watched())
        watched.Add(std::to_string(w.clock) + '\t' + w.name + '\t' + w.value + '\n');
    std::vector<fs::path> texts;
    for (const auto& entry : fs::directory_iterator(folder))
        if (entry.path().extension() == ".txt") texts.push_back(entry.path());
    std::sort(texts.begin(), texts.end());
    for (const fs::path& text : texts) {
        files.Add(text.filename().string() + '\n');
        files.Add(ottest::ReadFile(text.string()));
    }
    std::ostringstream line;
    line << "frames=" << frames << " channels=" << renderer.Recording().size()
         << " watched=" << renderer.Watched().size() << " samples=" << samples.Hex() << " watch=" << watched.Hex()
         << " files=" << files.Hex();
    return line.str();
}

// The built deliverables, or those in OT_GUARD_PLUGIN_DIR (the packaged,
// stripped ones).
std::string PluginDir() {
    if (const char* dir = std::getenv("OT_GUARD_PLUGIN_DIR")) return ottest::BuildPath(dir);
    return fs::path(ottest::PluginPath("resonator")).parent_path().string();
}

// Renders one patch file in memory (and, with `output`, also into that WAV
// file); `texts` is where its saved text files are. With `recording`, the
// recorded channels are handed back too.
std::string RenderPatch(int32_t threads, RenderOptions::Ahead ahead, const fs::path& file, const fs::path& texts,
                        const std::string& output = "", std::vector<std::vector<float>>* recording = nullptr) {
    Patch patch;
    PatchError error;
    if (!othost::render::LoadPatch(file.string(), &patch, &error)) return "patch error: " + error.Text();
    RenderOptions options;
    options.plugin_dir = PluginDir();
    options.keep_recording = true;
    options.keep_watched = true;
    options.write_file = !output.empty();
    options.output = output;
    options.threads = threads;
    options.ahead = ahead;
    Renderer renderer;
    if (!renderer.Build(patch, options, &error) || !renderer.Run(&error)) return "render error: " + error.Text();
    if (recording != nullptr) *recording = renderer.Recording();
    return Summary(renderer, patch, texts);
}

// A mono recording as the 16-bit WAV file that the renderer writes through
// libsndfile with clipping on: the sample times 2^31, rounded to a 32-bit
// integer (clipped at both ends), of which the top 16 bits are kept.
std::string Pcm16Wave(const std::vector<float>& channel, uint32_t rate) {
    std::vector<int16_t> samples;
    samples.reserve(channel.size());
    for (float v : channel) {
        const double scaled = static_cast<double>(v) * 2147483648.0;  // exact
        int32_t full = 0;                                             // also for a sample that is not a number
        if (scaled >= 2147483647.0)
            full = INT32_MAX;
        else if (scaled <= -2147483648.0)
            full = INT32_MIN;
        else if (scaled == scaled)
            full = static_cast<int32_t>(std::nearbyint(scaled));
        samples.push_back(static_cast<int16_t>(full >> 16));
    }
    return wavbytes::PlainWave(wavbytes::Pcm16(samples), 1, rate);
}

// A 16-bit file of `frames` frames in which (nearly) every sample differs,
// so that a frame read from the wrong place shows: longer than the player's
// read-ahead several times over.
std::string NoiseWave(int32_t frames, uint16_t channels, uint32_t rate) {
    std::vector<int16_t> samples;
    uint32_t x = 0x12345678u;
    for (int32_t i = 0; i < frames * channels; ++i) {
        x = x * 1664525u + 1013904223u;
        samples.push_back(static_cast<int16_t>(x >> 16));
    }
    return wavbytes::PlainWave(wavbytes::Pcm16(samples), channels, rate);
}

// The fixtures the guard patches read, written byte by byte.
void WriteFixtures(const fs::path& folder) {
    ottest::WriteFile((folder / "mono.wav").string(), wavbytes::RampWave(9000, 1, 44100));
    ottest::WriteFile((folder / "stereo.wav").string(), wavbytes::RampWave(7000, 2, 32000));
    static const std::string long_stereo = NoiseWave(70001, 2, 44100), long_mono = NoiseWave(90001, 1, 44100);
    ottest::WriteFile((folder / "long.wav").string(), long_stereo);
    ottest::WriteFile((folder / "long_mono.wav").string(), long_mono);
    ottest::WriteFile((folder / "texts.txt").string(), "zero;\r\none;\r\ntwo;\r\nthree;\r\nfour;\r\n;\r\nsix;\r\n");
    ottest::WriteFile((folder / "other.txt").string(), "a;\r\nb;\r\nc;\r\n");
}

std::map<std::string, std::string> ReadHashes(const std::string& path) {
    std::map<std::string, std::string> hashes;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        const size_t space = line.find(' ');
        if (space != std::string::npos) hashes[line.substr(0, space)] = line.substr(space + 1);
    }
    return hashes;
}

// Every patch at `threads` threads against the stored hashes.
void CheckEveryPatch(int32_t threads, RenderOptions::Ahead ahead) {
    ottest::TempDir dir;
    // The examples expect their files in ../build beside them, as the demo leaves them.
    const fs::path examples = dir.Path() / "examples", build = dir.Path() / "build";
    fs::create_directories(examples);
    fs::create_directories(build);
    for (const auto& entry : fs::directory_iterator(ottest::BuildPath(OT_GUARD_EXAMPLES)))
        if (entry.path().extension() == ".json") fs::copy_file(entry.path(), examples / entry.path().filename());
    ottest::WriteFile((build / "demo-texts.txt").string(),
                      "(silence);\r\none;\r\ntwo;\r\nthree;\r\nfour;\r\nfive;\r\nsix;\r\nseven;\r\n");

    std::vector<std::pair<std::string, std::string>> results;
    // The loop first: the demo plays the file it writes. A build without WAV
    // files (Windows) writes that file from the recording, byte by byte; the
    // native build checks that those bytes are the renderer's own file.
    const fs::path loop_wav = build / "demo-loop.wav";
    std::vector<std::vector<float>> loop;
#if defined(OTHOST_RENDER_NO_WAV_FILES)
    results.emplace_back("examples/loop", RenderPatch(threads, ahead, examples / "loop.json", build, "", &loop));
    ASSERT_EQ(loop.size(), 1u);
    ottest::WriteFile(loop_wav.string(), Pcm16Wave(loop[0], 44100));
#else
    results.emplace_back("examples/loop",
                         RenderPatch(threads, ahead, examples / "loop.json", build, loop_wav.string(), &loop));
    ASSERT_EQ(loop.size(), 1u);
    EXPECT_TRUE(ottest::ReadFile(loop_wav.string()) == Pcm16Wave(loop[0], 44100))
        << "the byte-written loop file differs from the renderer's " << loop_wav;
#endif
    std::vector<fs::path> examples_left, guards;
    for (const auto& entry : fs::directory_iterator(examples))
        if (entry.path().extension() == ".json" && entry.path().stem() != "loop") examples_left.push_back(entry.path());
    for (const auto& entry : fs::directory_iterator(ottest::BuildPath(OT_GUARD_PATCHES)))
        if (entry.path().extension() == ".json") guards.push_back(entry.path());
    std::sort(examples_left.begin(), examples_left.end());
    std::sort(guards.begin(), guards.end());
    for (const fs::path& patch : examples_left)
        results.emplace_back("examples/" + patch.stem().string(), RenderPatch(threads, ahead, patch, build));
    // Each guard patch in a folder of its own, with fresh fixtures.
    for (const fs::path& patch : guards) {
        const fs::path folder = dir.Path() / "guard" / patch.stem();
        fs::create_directories(folder);
        WriteFixtures(folder);
        fs::copy_file(patch, folder / patch.filename());
        results.emplace_back("guard/" + patch.stem().string(),
                             RenderPatch(threads, ahead, folder / patch.filename(), folder));
    }

    if (std::getenv("OT_UPDATE_RENDER_HASHES") != nullptr) {
        if (threads != 1) return;
        std::ofstream out(ottest::BuildPath(OT_GUARD_HASHES));
        out << "# Hashes of rendered sample data, watched values and saved text files (render_guard_test).\n";
        for (const auto& [name, summary] : results) out << name << ' ' << summary << '\n';
        std::printf("render guard: wrote %zu hashes to %s\n", results.size(), OT_GUARD_HASHES);
        return;
    }
    const std::map<std::string, std::string> stored = ReadHashes(ottest::BuildPath(OT_GUARD_HASHES));
    for (const auto& [name, summary] : results) {
        if (std::getenv("OT_GUARD_VERBOSE") != nullptr) std::printf("%s %s\n", name.c_str(), summary.c_str());
        const auto it = stored.find(name);
        if (it == stored.end()) {
            ADD_FAILURE() << name << ": no stored hash (new patch? regenerate with OT_UPDATE_RENDER_HASHES=1)";
            continue;
        }
        EXPECT_EQ(summary, it->second) << name << ": the render differs from the stored one (" << threads
                                       << " threads)";
    }
    EXPECT_EQ(results.size(), stored.size()) << "stored hashes for patches that no longer exist";
}

// The same samples whatever the number of threads that run a block, and
// with the patch's stages running ahead of each other.
TEST(RenderGuard, EveryPatchRendersTheStoredSamples) {
    if (std::getenv("OT_GUARD_PLUGIN_DIR") != nullptr) std::printf("deliverables from %s\n", PluginDir().c_str());
    for (int32_t threads : {1, 2, 3, 4, 8}) {
        SCOPED_TRACE(std::to_string(threads) + " threads");
        CheckEveryPatch(threads, RenderOptions::Ahead::kNever);
    }
    // Stages running ahead of each other, as many as the threads (the render
    // decides for itself otherwise).
    for (int32_t threads : {2, 3, 8}) {
        SCOPED_TRACE(std::to_string(threads) + " stages");
        CheckEveryPatch(threads, RenderOptions::Ahead::kAlways);
    }
    CheckEveryPatch(8, RenderOptions::Ahead::kAuto);
}

}  // namespace
