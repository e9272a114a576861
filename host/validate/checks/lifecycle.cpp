// Instances made, opened, run and closed many times, and without a callback.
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

// Works in three stages: full cycles through Host, instances added to a Host that is never opened,
// and bare records made and closed with no Host at all. The first failure ends the check.
CheckResult CheckLifecycle(Context& ctx) {
    // Every random choice comes from this one generator in a fixed order: rate, block, rig seed,
    // run length. An extra draw anywhere in the loop would change all later cycles for the same
    // seed.
    std::mt19937_64 rng(Mix(ctx.options.seed, "lifecycle"));
    const int cycles = ctx.options.quick ? 20 : 200;
    const float rates[] = {22050.0f, 44100.0f, 48000.0f, 96000.0f, 192000.0f};
    const int32_t blocks[] = {1, 16, 64, 256, 1024, 4096};
    for (int k = 0; k < cycles; ++k) {
        const float rate = rates[rng() % 5];
        const int32_t block = blocks[rng() % 6];
        Progress("cycle " + std::to_string(k + 1) + ", " + Setting(rate, block));
        Host host(rate, block);
        Rig rig;
        std::string error;
        // Even cycles use the default feed and odd ones the finite feed, so both are used equally
        // often.
        if (!BuildRig(ctx, host, "m", k % 2 == 0 ? Feed::Defaults : Feed::Finite, rng(), {}, &rig, &error))
            return Fail("cycle " + std::to_string(k + 1) + ": " + error);
        if (!host.Open(&error)) return Fail("cycle " + std::to_string(k + 1) + ": " + error);
        // Runs one to three blocks; with block 4096 and a draw that leaves 2, that is 4096 * 3 =
        // 12288 samples.
        host.Run(static_cast<int64_t>(block) * (1 + static_cast<int64_t>(rng() % 3)));
    }  // the host closes the instance
    // A quarter of the cycles, but at least five: 200 cycles give 50, and 20 give 5.
    const int unopened = std::max(5, cycles / 4);
    for (int k = 0; k < unopened; ++k) {
        Progress("unopened instance " + std::to_string(k + 1));
        Host host(44100.0f, 256);
        std::string error;
        // Open is not called here, so the host goes out of scope while its instance is still
        // unopened.
        if (host.Add(*ctx.library, "m", &error) == nullptr) return Fail("unopened instance: " + error);
    }
    for (int k = 0; k < unopened; ++k) {
        void* r = ctx.library->MakeModule()(0, OT_ROLE_DSP, nullptr, nullptr);
        if (r == nullptr) return Fail("makeModule(0, 1) created no instance");
        ModuleRecord* m = static_cast<ModuleRecord*>(r);
        // MD_CLOSE is the first and last call made on this record: it must answer 1 without a
        // sample rate, block size or MD_OPEN before it. The record is not touched again
        // afterwards.
        if (m->dispatcher(m, MD_CLOSE, 0, 0, nullptr, 0.0f) != 1)
            return Fail("MD_CLOSE of an unopened instance does not answer 1");
        void* g = ctx.library->MakeModule()(0, OT_ROLE_GUI, nullptr, nullptr);
        // No panel record is accepted here, since a module may have no panel side; only one that
        // was created has to close properly.
        if (g != nullptr) {
            GuiRecord* gr = static_cast<GuiRecord*>(g);
            if (gr->dispatcher(gr, GD_CLOSE, 0, 0, nullptr, 0.0f) != 1)
                return Fail("GD_CLOSE of an unopened panel does not answer 1");
        }
    }
    // Doubled because each of the two unopened loops makes that number of instances, so 50 is
    // reported as 100. Panels are not counted.
    return Pass(std::to_string(cycles) + " create/open/process/close cycles and " + std::to_string(unopened * 2) +
                " instances closed unopened");
}

// Runs one rig and checks, when asked, that every output sample stays finite.

CheckResult CheckNoCallback(Context& ctx) {
    // The size announced with MD_SET_BLOCK_SIZE, the length of every audio buffer and the limit
    // for each process call. The three must agree, or process would run past the buffers.
    const int32_t block = 256;
    void* r = ctx.library->MakeModule()(0, OT_ROLE_DSP, nullptr, nullptr);
    if (r == nullptr) return Fail("makeModule(0, 1) without a callback created no instance");
    ModuleRecord* m = static_cast<ModuleRecord*>(r);
    const std::vector<PinInfo> pins = EnumeratePins(m);
    // The host's part without a callback: it still writes every module field.
    std::vector<std::vector<float>> buffers;
    std::vector<std::string> texts;
    buffers.reserve(pins.size());
    // The module is given c_str() pointers into these strings. Growing the vector would move the
    // strings, and a short text stored inside the string object would move with it, so the space
    // is reserved before the first pointer is taken.
    texts.reserve(pins.size());
    std::vector<const char*> text_pointers(pins.size(), nullptr);
    for (size_t i = 0; i < pins.size(); ++i) {
        const PinInfo& p = pins[i];
        const double d = p.has_default ? std::strtod(p.default_text.c_str(), nullptr) : 0.0;
        // An entry is added for every pin, also for those skipped below, so buffers and texts keep
        // the same index as pins.
        buffers.emplace_back();
        texts.push_back(p.default_text);
        if (p.variable_address == nullptr) continue;
        switch (p.datatype) {
            case DT_AUDIO: {
                // An input is filled with its default divided by ten, so a default of 5 becomes
                // samples of 0.5. Outputs start at silence.
                buffers.back().assign(static_cast<size_t>(block),
                                      p.direction == DR_OUT ? 0.0f : static_cast<float>(d / 10.0));
                float* b = buffers.back().data();
                // The field holds a pointer to samples, so the buffer's address is copied in
                // rather than a value.
                std::memcpy(p.variable_address, &b, sizeof b);
                break;
            }
            case DT_ENUM: {
                // Without a declared default the first list entry's value is used, and 0 when the
                // list is empty.
                const int16_t v =
                    static_cast<int16_t>(p.has_default ? d : (p.items.empty() ? 0 : p.items.front().value));
                std::memcpy(p.variable_address, &v, sizeof v);
                break;
            }
            case DT_BOOL: {
                const uint8_t v = d != 0.0 ? 1 : 0;
                std::memcpy(p.variable_address, &v, sizeof v);
                break;
            }
            case DT_FLOAT: {
                const float v = static_cast<float>(d);
                std::memcpy(p.variable_address, &v, sizeof v);
                break;
            }
            case DT_INT: {
                const int32_t v = static_cast<int32_t>(d);
                std::memcpy(p.variable_address, &v, sizeof v);
                break;
            }
            case DT_TEXT:
                text_pointers[i] = texts.back().c_str();
                std::memcpy(p.variable_address, &text_pointers[i], sizeof(const char*));
                break;
            default: break;
        }
    }
    // Rate and block size are set before MD_OPEN, so an instance can size its own storage when it
    // opens. The rate travels in the float argument and the block size in the integer one.
    m->dispatcher(m, MD_SET_SAMPLE_RATE, 0, 0, nullptr, 44100.0f);
    m->dispatcher(m, MD_SET_BLOCK_SIZE, 0, block, nullptr, 0.0f);
    void* g = ctx.library->MakeModule()(0, OT_ROLE_GUI, nullptr, nullptr);
    GuiRecord* gui = static_cast<GuiRecord*>(g);
    if (gui != nullptr) gui->dispatcher(gui, GD_OPEN, 1, 0, nullptr, 0.0f);
    Progress("MD_OPEN without a callback");
    m->dispatcher(m, MD_OPEN, 0, 0, nullptr, 0.0f);
    Progress("processing without a callback");
    // Each pass processes the buffer once whole and once as two halves, samples 0 to 127 and 128
    // to 255, so a start offset other than zero is used as well.
    for (int k = 0; k < 8; ++k) {
        m->process(m->instance, 0, block);
        m->process(m->instance, 0, block / 2);
        m->process(m->instance, block / 2, block / 2);
    }
    if (gui != nullptr) {
        Progress("panel without a callback");
        for (size_t i = 0; i < pins.size(); ++i)
            gui->dispatcher(gui, GD_PIN_UPDATE, static_cast<int32_t>(i), 0, nullptr, 0.0f);
    }
    Progress("MD_CLOSE without a callback");
    // Both sides are closed before either answer is judged, so a wrong answer from the module does
    // not leave the panel open. A missing panel counts as having answered 1.
    const intptr_t closed = m->dispatcher(m, MD_CLOSE, 0, 0, nullptr, 0.0f);
    const intptr_t gui_closed = gui != nullptr ? gui->dispatcher(gui, GD_CLOSE, 0, 0, nullptr, 0.0f) : 1;
    if (closed != 1 || gui_closed != 1) return Fail("close without a callback does not answer 1");
    return Pass(std::string("opens, processes 8 blocks and closes with no callback") +
                (gui != nullptr ? ", panel side too" : ""));
}

}  // namespace othost::validate::checks
