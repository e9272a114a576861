// The wave reader through the module boundary: the fuzzed bytes become the
// file on diskvoice's Wave File pin, and a few fixed control plans play it
// (gate and trigger, rewind, pitch, direction, repeat, start and end) while
// the outputs are checked: audio finite and within full scale, the
// position finite.
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "diskvoice_pins.h"
#include "fuzz_support.h"
#include "othost/host.h"

namespace {

using namespace diskvoice_test;

struct Change {
    int32_t clock;
    int32_t pin;
    float volts;
};

struct Plan {
    int16_t gate_mode, direction, repeat, rewind_mode;
    float gate, pitch, file_pos, start_adj, end_adj;  // volts
    bool streamed_pitch;                              // pitch from a sweeping source instead
    std::vector<Change> changes;
    int32_t frames;
};

// clang-format off
const Plan kPlans[] = {
    // Held gate, forward with repeat, fast; rewinds to File Pos inside a window.
    {0, 0, 1, 1, 5.0f, 8.0f, 3.0f, 2.0f, 7.0f, false,
     {{700, kRewind, 5.0f}, {764, kRewind, 0.0f}, {1200, kFilePos, 9.5f}, {1600, kRewind, 5.0f},
      {1700, kPitch, -3.0f}, {2300, kEndAdj, 0.5f}},
     3000},
    // Trigger, reverse, slow; the direction turns while playing, then a retrigger.
    {1, 1, 0, 0, 0.0f, 3.0f, 0.0f, 0.0f, 10.0f, false,
     {{10, kGate, 5.0f}, {80, kGate, 0.0f}, {900, kDirection, 0.0f}, {1500, kGate, 5.0f},
      {1520, kGate, 0.0f}, {2000, kPitch, 10.0f}},
     3000},
    // Pitch swept over its whole range and past it by a streaming source.
    {0, 0, 1, 0, 5.0f, 5.0f, 0.0f, 1.0f, 9.0f, true, {{1500, kDirection, 1.0f}, {2500, kRepeat, 0.0f}}, 3000},
};
// clang-format on

void CheckBlock(othost::Instance& dv, int32_t frames) {
    const float* left = dv.Buffer(kOutputLeft);
    const float* right = dv.Buffer(kOutputRight);
    const float* pos = dv.Buffer(kFilePosOut);
    for (int32_t n = 0; n < frames; ++n) {
        otfuzz::Check(std::isfinite(left[n]) && std::fabs(left[n]) <= 1.0f, "Output L finite and within full scale");
        otfuzz::Check(std::isfinite(right[n]) && std::fabs(right[n]) <= 1.0f, "Output R finite and within full scale");
        // The position may step past either end by an increment before play
        // stops, so File Pos out is only required to be a number.
        otfuzz::Check(std::isfinite(pos[n]), "File Pos out finite");
    }
}

void RunPlan(othost::Library& library, const std::string& folder, const Plan& plan) {
    othost::Host host(44100.0f, 64);
    host.SetBaseFolder(folder);
    std::string error;
    othost::Instance* dv = host.Add(library, "dv", &error);
    otfuzz::Check(dv != nullptr, "diskvoice instance created");
    dv->SetText(kWaveFile, "input.wav");
    dv->SetEnumValue(kGateMode, plan.gate_mode);
    dv->SetEnumValue(kDirection, plan.direction);
    dv->SetEnumValue(kRepeat, plan.repeat);
    dv->SetEnumValue(kRewindMode, plan.rewind_mode);
    dv->SetAudio(kGate, V(plan.gate));
    dv->SetAudio(kFilePos, V(plan.file_pos));
    dv->SetAudio(kStartAdj, V(plan.start_adj));
    dv->SetAudio(kEndAdj, V(plan.end_adj));
    if (plan.streamed_pitch) {
        // -12 V to +12 V and back over 2000 samples.
        othost::Instance* sweep = host.AddSource("sweep", [](float* out, int32_t frames, int32_t clock) {
            for (int32_t n = 0; n < frames; ++n) {
                const double phase = ((clock + n) % 2000) / 2000.0;
                out[n] = V(phase < 0.5 ? -12.0 + 48.0 * phase : 36.0 - 48.0 * phase);
            }
        });
        otfuzz::Check(host.Connect(*sweep, 0, *dv, kPitch, &error), "sweep connected to Pitch");
    } else {
        dv->SetAudio(kPitch, V(plan.pitch));
    }
    for (const Change& c : plan.changes) {
        const Change change = c;
        dv->At(change.clock, [dv, change] {
            if (change.pin == kDirection || change.pin == kRepeat)
                dv->SetEnumValue(change.pin, static_cast<int16_t>(change.volts));
            else
                dv->SetAudio(change.pin, V(change.volts));
        });
    }
    otfuzz::Check(host.Open(&error), "host opened");
    for (int32_t done = 0; done < plan.frames; done += host.BlockSize()) {
        host.RunBlock(host.BlockSize());
        CheckBlock(*dv, host.BlockSize());
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static othost::Library& library = otfuzz::Deliverable("diskvoice");
    static const std::filesystem::path folder = otfuzz::FreshDir("diskvoice");
    otfuzz::WriteFile(folder / "input.wav", std::string(reinterpret_cast<const char*>(data), size));
    for (const Plan& plan : kPlans) RunPlan(library, folder.string(), plan);
    return 0;
}
