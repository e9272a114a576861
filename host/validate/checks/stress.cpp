// Processing at many rates and block sizes, cut into random stretches, with
// any signal and extreme control values.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>

#include "checks/common.h"

namespace othost::validate::checks {

namespace {

// Drives a single instance through a random but repeatable schedule of blocks, events and list
// changes. CheckStress crosses rates, block sizes and both feeds and gives every run its own seed;
// RunStress sets up the host, then queues changes and runs blocks until enough samples are done.
// An empty string means success, and the first text that is not empty ends the check. With finite
// inputs, outputs and panel values are inspected after each block; with extreme ones the run only
// has to get through. The order of random draws is part of the schedule, so an added draw changes
// what a seed repeats.
std::string RunStress(Context& ctx, float rate, int32_t block, Feed feed, uint64_t seed, int64_t samples) {
    std::mt19937_64 rng(seed);
    Recorder recorder;  // before the host: it hears the instances close
    Host host(rate, block);
    host.SetListener(&recorder);
    host.SetBaseFolder(ctx.folder.string());
    // The cutter has a generator of its own, so the number of times the host calls it does not
    // shift the draws of the main loop. Being shared, its state stays one even if the callable is
    // copied.
    auto cut_rng = std::make_shared<std::mt19937_64>(rng());
    host.SetStretchCutter([cut_rng](int32_t n) {
        // Half the stretches stay whole, the others get a length from 1 to n. The remainder needs
        // n to be at least 1.
        if ((*cut_rng)() % 2 == 0) return n;
        return 1 + static_cast<int32_t>((*cut_rng)() % static_cast<uint64_t>(n));
    });
    const bool playing = rng() % 4 != 0;
    host.Transport().SetPlaying(0, playing);
    host.Transport().SetTempo(0, 60.0 + static_cast<double>(rng() % 120));
    if (rng() % 8 == 0) host.Transport().SetEnabled(false);
    Rig rig;
    std::string error;
    if (!BuildRig(ctx, host, "m", feed, rng(), {}, &rig, &error)) return error;
    if (!host.Open(&error)) return error;
    // Put together after BuildRig, which fills in `feeds`, and noted before the first block so
    // that a crash can be traced to its setting.
    const std::string where =
        Setting(rate, block) + (feed == Feed::Extreme ? ", extreme inputs (" : ", finite inputs (") + rig.feeds + ")";
    Progress(where);
    int64_t done = 0;
    while (done < samples) {
        int32_t frames = block;
        // About one block in ten has a random length from 1 to the full size, so the host's clock
        // does not stay on multiples of the block.
        if (block > 1 && rng() % 10 == 0) frames = 1 + static_cast<int32_t>(rng() % static_cast<uint64_t>(block));
        QueueRandomEvents(rig, rng, host.Clock(), frames, 2);
        if (feed == Feed::Extreme && rng() % 4 == 0) {
            // a list value changed at a random sample
            for (const int32_t i : rig.inputs) {
                const PinInfo& pin = rig.module->DspPin(i);
                // Passing over half the list pins at random keeps the first one from being chosen
                // every time; the `break` below allows one change per block.
                if (pin.datatype != DT_ENUM || pin.items.empty() || rng() % 2 == 0) continue;
                const int16_t v = static_cast<int16_t>(pin.items[rng() % pin.items.size()].value);
                Instance* m = rig.module;
                // Copied, because the lambda is handed over to run at a later sample, when this
                // loop's variables are gone.
                const int32_t number = pin.number;
                m->At(host.Clock() + static_cast<int32_t>(rng() % static_cast<uint64_t>(frames)),
                      [m, number, v] { m->SetEnumValue(number, v); });
                break;
            }
        }
        host.RunBlock(frames);
        // Extreme constants may rightly lead to infinities, so finite results are asked for only
        // when the inputs were finite.
        if (feed == Feed::Finite) {
            for (const int32_t out : rig.outputs) {
                const float* buffer = rig.module->Buffer(out);
                if (buffer == nullptr) continue;
                for (int32_t n = 0; n < frames; ++n) {
                    // The clock has already moved past the block, hence the subtraction: at clock
                    // 4096 after 64 frames, n = 10 is sample 4042.
                    if (!std::isfinite(buffer[n]))
                        return "output " + Quote(rig.module->DspPin(out).name) + " became " + FloatText(buffer[n]) +
                               " at sample " + std::to_string(host.Clock() - frames + n) + " (" + where + ")";
                }
            }
            for (const PanelChange& change : recorder.Of(rig.module).panel_changes) {
                if (!std::isfinite(change.float_value))
                    return "panel pin " + std::to_string(change.pin) + " was set to " + FloatText(change.float_value) +
                           " (" + where + ")";
            }
            recorder.Clear();  // each block's changes are looked at once
        }
        done += frames;
    }
    return "";
}

}  // namespace

CheckResult CheckStress(Context& ctx) {
    // Lists in the options replace these defaults. By default a full check makes 5 x 6 x 2 = 60
    // runs, a quick one 2 x 3 x 2 = 12.
    const std::vector<float> rates =
        ctx.Rates(ctx.options.quick ? std::vector<float>{22050.0f, 192000.0f}
                                    : std::vector<float>{22050.0f, 44100.0f, 48000.0f, 96000.0f, 192000.0f});
    const std::vector<int32_t> blocks = ctx.Blocks(
        ctx.options.quick ? std::vector<int32_t>{1, 64, 4096} : std::vector<int32_t>{1, 16, 64, 256, 1024, 4096});
    const int64_t min_samples = ctx.options.quick ? 2048 : 16384;
    std::mt19937_64 rng(Mix(ctx.options.seed, "stress"));
    int runs = 0;
    for (const float rate : rates) {
        for (const int32_t block : blocks) {
            // At least four full blocks even at the largest size: a quick run takes 2048 samples
            // at block 64, but 16384 at block 4096.
            const int64_t samples = std::max<int64_t>(min_samples, 4 * static_cast<int64_t>(block));
            for (const Feed feed : {Feed::Extreme, Feed::Finite}) {
                // Seeds are drawn in loop order, so changing the rates or blocks also changes the
                // seeds of later runs.
                const std::string problem = RunStress(ctx, rate, block, feed, rng(), samples);
                ++runs;
                if (!problem.empty()) return Fail(problem);
            }
        }
    }
    return Pass(std::to_string(runs) + " runs over " + std::to_string(rates.size()) + " rates and " +
                std::to_string(blocks.size()) +
                " block sizes, random stretches and pin-status events; finite inputs gave finite outputs");
}

}  // namespace othost::validate::checks
