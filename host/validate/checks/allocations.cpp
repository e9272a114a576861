// No allocation inside process and event calls after the first block.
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

#include "alloc/allocation_counter.h"
#include "checks/common.h"

namespace othost::validate::checks {

CheckResult CheckAllocations(Context& ctx) {
    std::string why;
    if (!AllocationCounter::Available(&why)) return Skip("allocations not counted: " + why);
    {
        AllocationCounter::Arm();
        int* volatile probe = new int(7);
        delete probe;
        if (AllocationCounter::Disarm() == 0)
            return Skip("allocations not counted: the counter sees no allocation in this build");
    }
    std::mt19937_64 rng(Mix(ctx.options.seed, "allocations"));
    const float rate = 44100.0f;
    const int32_t block = 256;
    Recorder recorder;  // before the host: it hears the instances close
    Host host(rate, block);
    host.SetListener(&recorder);
    host.SetBaseFolder(ctx.folder.string());
    auto cut_rng = std::make_shared<std::mt19937_64>(rng());
    host.SetStretchCutter([cut_rng](int32_t n) {
        return (*cut_rng)() % 2 == 0 ? n : 1 + static_cast<int32_t>((*cut_rng)() % static_cast<uint64_t>(n));
    });
    host.Transport().SetPlaying(0, true);
    Rig rig;
    std::string error;
    if (!BuildRig(ctx, host, "m", Feed::Finite, rng(), {}, &rig, &error)) return Fail(error);
    if (!host.Open(&error)) return Fail(error);

    struct Watch {
        bool counting = false;      // after the first block
        bool file_pending = false;  // a file-name pin changed: the next process call may open the file
        size_t messages_before = 0;
        int64_t process_calls = 0, event_calls = 0;
        int64_t exempt_file_event = 0, exempt_file_process = 0, exempt_message = 0, exempt_setting = 0;
        std::string offense;
        int64_t offenses = 0;
    } watch;
    Instance* module = rig.module;
    const bool panel_text = ctx.HasPanelText();
    const bool file_pins = ctx.HasFilePin();
    int32_t clock_now = 0;
    module->call_observer = [&](CallKind kind, bool entering, const Event* e) {
        if (!watch.counting) return;
        if (kind == CallKind::Callback) {
            if (entering)
                AllocationCounter::Pause();
            else
                AllocationCounter::Resume();
            return;
        }
        if (entering) {
            watch.messages_before = recorder.Of(module).to_gui.size();
            AllocationCounter::Arm();
            return;
        }
        const int64_t n = AllocationCounter::Disarm();
        if (kind == CallKind::Process) {
            ++watch.process_calls;
            if (n > 0) {
                if (file_pins && watch.file_pending)
                    ++watch.exempt_file_process;
                else if (panel_text && recorder.Of(module).to_gui.size() > watch.messages_before)
                    ++watch.exempt_message;
                else {
                    if (watch.offense.empty())
                        watch.offense = std::to_string(n) + " allocation(s) in a process call in the block at sample " +
                                        std::to_string(clock_now);
                    ++watch.offenses;
                }
            }
            watch.file_pending = false;
            return;
        }
        ++watch.event_calls;
        int32_t number = -1;
        if (e != nullptr && e->event_type == EV_PIN_STATUS) {
            const intptr_t dsp = reinterpret_cast<intptr_t>(e->ptr_value);
            if (dsp >= 0 && dsp < module->DspPinCount()) number = module->DspPin(static_cast<int32_t>(dsp)).number;
        }
        const bool file_pin = number >= 0 && ctx.IsFilePin(number);
        if (file_pin) watch.file_pending = true;
        if (n > 0) {
            if (file_pin)
                ++watch.exempt_file_event;
            else if (number >= 0 && module->Pins()[static_cast<size_t>(number)].direction == DR_SETTING)
                ++watch.exempt_setting;
            else {
                if (watch.offense.empty())
                    watch.offense = std::to_string(n) + " allocation(s) in the event for pin " +
                                    (number >= 0 ? Quote(module->Pins()[static_cast<size_t>(number)].name) : "?") +
                                    " at sample " + std::to_string(e != nullptr ? e->time_stamp : clock_now);
                ++watch.offenses;
            }
        }
    };
    const int64_t samples = ctx.options.quick ? 8192 : 65536;
    host.RunBlock(block);  // the first block may set things up
    watch.counting = true;
    for (int64_t done = block; done < samples; done += block) {
        clock_now = host.Clock();
        QueueRandomEvents(rig, rng, host.Clock(), block, 2);
        host.RunBlock(block);
    }
    module->call_observer = nullptr;
    if (watch.offenses > 0)
        return Fail(watch.offense + " (" + std::to_string(watch.offenses) + " call(s) allocated; " + rig.feeds + ")");
    std::string exempt;
    if (watch.exempt_file_event) exempt += ", " + std::to_string(watch.exempt_file_event) + " file-name update(s)";
    if (watch.exempt_file_process)
        exempt += ", " + std::to_string(watch.exempt_file_process) + " process call(s) opening a newly named file";
    if (watch.exempt_message)
        exempt += ", " + std::to_string(watch.exempt_message) + " process call(s) that sent a panel text";
    if (watch.exempt_setting) exempt += ", " + std::to_string(watch.exempt_setting) + " setting update(s)";
    return Pass("no allocation in " + std::to_string(watch.process_calls) + " process and " +
                std::to_string(watch.event_calls) + " event calls (" + AllocationCounter::Method() + ")" +
                (exempt.empty() ? "" : "; allowed to allocate: " + exempt.substr(2)));
}

// Start of the process call that contains sample `last`, when calls begin at
// `from` and at every block boundary after it.

}  // namespace othost::validate::checks
