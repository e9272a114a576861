// The patch reader with the renderer: fuzzed JSON text is parsed as a patch,
// built into a host with the real deliverables and run, recording into memory
// only; the recording of a patch of ordinary values must hold numbers only,
// and whatever transport numbers the reader accepts (tempos, time
// signatures, times), the transport module's Tempo/BPM stays a number.
// A run is kept short here, not in the reader: at most kMaxFrames
// samples, whatever duration and sample rate the patch asks for.
//
// Nothing reaches outside the scratch folder: every text value and wav file
// is cut to its last name component (linebank writes its file), and patches
// that name a module by path (any library could be loaded) are skipped.
#include <algorithm>
#include <cmath>
#include <string>

#include "fuzz_support.h"
#include "ot_deliverables.h"
#include "render/patch.h"
#include "render/renderer.h"
#include "wav_bytes.h"

namespace {

constexpr double kMaxFrames = 8192.0;

// The files the example and guard patches name, written afresh for every run.
void WriteFixtures(const std::filesystem::path& folder) {
    otfuzz::WriteFile(folder / "mono.wav", wavbytes::RampWave(3000, 1));
    otfuzz::WriteFile(folder / "stereo.wav", wavbytes::RampWave(2000, 2, 22050));
    otfuzz::WriteFile(folder / "texts.txt", "one;\r\ntwo;\r\nthree;\r\n");
    otfuzz::WriteFile(folder / "other.txt", "a;\r\nb;\r\n");
}

// A file name kept inside the scratch folder: its last component only.
std::string Confined(const std::string& text) {
    const size_t cut = text.find_last_of("/\\");
    const std::string name = cut == std::string::npos ? text : text.substr(cut + 1);
    return name == "." || name == ".." ? "x" : name;
}

// Keeps every file the patch names inside the scratch folder; false for a
// module named by path, which could load any library.
bool Confine(othost::render::Patch* patch) {
    auto confine = [](std::vector<othost::render::Setting>& settings) {
        for (auto& s : settings)
            if (s.value.kind == othost::render::PatchValue::kText) s.value.text = Confined(s.value.text);
    };
    for (auto& m : patch->modules) {
        if (m.is_source) {
            m.source.file = Confined(m.source.file);
            continue;
        }
        if (std::none_of(std::begin(ot::kDeliverables), std::end(ot::kDeliverables),
                         [&](const ot::Deliverable& d) { return m.plugin == d.name; }))
            return false;
        confine(m.settings);
    }
    for (auto& c : patch->changes) confine(c.settings);
    return true;
}

// True when every number the patch gives a pin or a source is an ordinary
// value (within +-100, volts or otherwise): its recording must then hold
// numbers only. Larger values may overflow a filter on purpose, and
// tempopitch's Khz and Hz conversions give infinity for a Time of 0 by
// design, so a patch that chooses either mode is not held to it.
bool Ordinary(const othost::render::Patch& patch) {
    auto small = [](double v) { return std::fabs(v) <= 100.0; };
    auto settings_small = [&](const std::vector<othost::render::Setting>& settings) {
        for (const auto& s : settings) {
            if (s.value.kind == othost::render::PatchValue::kNumber && !small(s.value.number)) return false;
            const bool oct = (s.value.kind == othost::render::PatchValue::kText && s.value.text == "Oct") ||
                             (s.value.kind == othost::render::PatchValue::kNumber && s.value.number == 0.0);
            if (s.pin.pin == "Pitch Mode" && !oct) return false;
        }
        return true;
    };
    for (const auto& m : patch.modules) {
        const auto& src = m.source;
        if (m.is_source &&
            !(small(src.volts) && small(src.offset) && small(src.from) && small(src.to) && small(src.gain)))
            return false;
        if (!settings_small(m.settings)) return false;
    }
    for (const auto& c : patch.changes)
        if (!settings_small(c.settings)) return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool loaded = [] {
        for (const ot::Deliverable& d : ot::kDeliverables) otfuzz::Deliverable(d.name);
        return true;
    }();
    (void)loaded;
    const std::filesystem::path folder = otfuzz::FreshDir("patch");
    const std::string text(reinterpret_cast<const char*>(data), size);

    othost::render::Patch patch;
    othost::render::PatchError error;
    if (!othost::render::ParsePatch(text, "fuzz.json", folder.string(), &patch, &error)) {
        otfuzz::Check(!error.message.empty(), "a refused patch says why");
        return 0;
    }
    if (!Confine(&patch)) return 0;
    WriteFixtures(folder);

    othost::render::RenderOptions options;
    options.plugin_dir = otfuzz::PluginDir();
    options.write_file = false;
    options.keep_recording = true;
    options.keep_watched = true;
    if (patch.duration * patch.sample_rate > kMaxFrames) options.seconds = kMaxFrames / patch.sample_rate;

    othost::render::Renderer renderer;
    if (!renderer.Build(patch, options, &error)) {
        otfuzz::Check(!error.message.empty(), "a patch that cannot be built says why");

        return 0;
    }
    otfuzz::Check(renderer.TotalFrames() <= static_cast<int64_t>(kMaxFrames) + 1, "the run stays short");
    const bool ran = renderer.Run(&error);
    otfuzz::Check(ran, "a built patch runs when it writes no file");
    const bool ordinary = Ordinary(patch);
    const auto& recording = renderer.Recording();
    for (size_t c = 0; c < recording.size(); ++c) {
        const auto& channel = recording[c];
        otfuzz::Check(static_cast<int64_t>(channel.size()) == renderer.TotalFrames(), "every recorded sample kept");
        // The tempo the host reports comes from the patch alone; an accepted one fits a sample.
        const othost::render::PinRef& ref = patch.record.channels[c];
        const auto module = std::find_if(patch.modules.begin(), patch.modules.end(),
                                         [&](const othost::render::ModuleEntry& m) { return m.name == ref.module; });
        if (module != patch.modules.end() && module->plugin == "transport" && ref.pin == "Tempo/BPM")
            for (float sample : channel) otfuzz::Check(std::isfinite(sample), "an accepted tempo is a number");
        if (!ordinary) continue;
        for (float sample : channel) otfuzz::Check(std::isfinite(sample), "ordinary values record numbers only");
    }
    return 0;
}
