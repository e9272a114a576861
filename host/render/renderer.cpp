/*
 * Turns a patch into a running host, renders it block by block and reports on the run. Build
 * checks the options and the patch while it makes the host, its modules, connections, values,
 * recording and watches; a BuildFailure thrown by any step becomes a PatchError. Run then uses up
 * that build: it drives the blocks, either here or in stages that run ahead, and passes the audio
 * to the writer and the watched values to the options' stream and callback. Panel changes and file
 * names arrive through the Listener, possibly on other threads, and wait under mutexes until Run's
 * thread collects them. The instances point into their libraries and to the listener, so the host
 * has to be released before either.
 */
#include "render/renderer.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <mutex>
#include <ostream>
#include <sstream>
#include <unordered_map>

#include "render/patch_files.h"
#include "render/sources.h"
#include "render/writer_thread.h"

#ifndef OT_PLUGIN_SUFFIX
#define OT_PLUGIN_SUFFIX ".so"
#endif

namespace othost::render {

namespace {

// Thrown inside Build only, and turned into a PatchError there.
struct BuildFailure {
    std::string place;
    std::string message;
};

std::string Quote(const std::string& text) { return "\"" + text + "\""; }

// Gives "a", "b" for two names and the bare word none for an empty list, so a message never ends
// in nothing.
std::string QuotedList(const std::vector<std::string>& names) {
    std::string out;
    for (const std::string& name : names) out += (out.empty() ? "" : ", ") + Quote(name);
    return out.empty() ? "none" : out;
}

constexpr double kFloatMax = static_cast<double>(std::numeric_limits<float>::max());
// NaN and infinity fail as well, because the comparison is then false. The test has to come before
// a cast to float: converting a double beyond the float range is undefined.
bool FitsFloat(double v) { return std::fabs(v) <= kFloatMax; }

// The first of samples[from] to samples[frames - 1] that is not == `last`,
// or `frames`. Each chunk is first tested as a whole, in a loop without a
// branch that the compiler vectorizes: a signal mostly holds still.
int32_t FirstChange(const float* samples, int32_t from, int32_t frames, float last) {
    // With 150 frames from 0 and a change at 70, samples 0 to 63 pass as a whole, the chunk 64 to
    // 127 reports a difference, and the scan inside it answers 70.
    constexpr int32_t kChunk = 64;
    for (int32_t n = from; n < frames;) {
        const int32_t stop = std::min(frames, n + kChunk);
        int32_t differs = 0;
        for (int32_t k = n; k < stop; ++k) differs |= samples[k] != last ? 1 : 0;
        // A difference is known to lie in this chunk, so the scan that follows needs no bound of
        // its own.
        if (differs != 0) {
            while (samples[n] == last) ++n;
            return n;
        }
        n = stop;
    }
    return frames;
}

bool IsOutput(const PinInfo& pin) { return pin.direction == DR_OUT; }
bool IsPanelPin(const PinInfo& pin) { return (pin.flags & IO_UI_COMMUNICATION) != 0; }

const char* KindName(int32_t datatype) {
    switch (datatype) {
        case DT_AUDIO: return "an audio pin";
        case DT_ENUM: return "a list";
        case DT_BOOL: return "a switch";
        case DT_FLOAT: return "a number pin";
        case DT_INT: return "a whole-number pin";
        case DT_TEXT: return "a text pin";
        default: return "a pin of an unknown kind";
    }
}

// The deliverables in a folder, by name.
std::vector<std::string> DeliverablesIn(const std::string& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    // With the error code, a folder that cannot be opened gives an empty range, so it simply
    // contributes no names.
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
        if (entry.path().extension() == OT_PLUGIN_SUFFIX) names.push_back(entry.path().stem().string());
    }
    // Directory order is unspecified; sorting keeps the messages the same from run to run.
    std::sort(names.begin(), names.end());
    return names;
}

// For the free functions here; inside Renderer the same name finds the member Fail, which throws
// the same type.
[[noreturn]] void Fail(const std::string& place, const std::string& message) { throw BuildFailure{place, message}; }

// The pin of `instance` that `ref` names for `use`: the one lookup behind every
// place of the patch that names a pin, with one message for a name that is not
// there. Where an output and an input share a name, the use tells them apart.
const PinInfo& ResolvePin(const Instance& instance, const PinRef& ref, PinUse use) {
    struct Rule {
        int32_t first, second;  // directions tried in turn (-1: any, 0: none)
        const char* noun;       // what the pin must be, in the message
        bool (*candidate)(const PinInfo&);
    };
    static const auto is_input = [](const PinInfo& p) { return !IsOutput(p); };
    static const auto is_output = [](const PinInfo& p) { return IsOutput(p); };
    static const auto is_audio_output = [](const PinInfo& p) {
        return IsOutput(p) && p.datatype == DT_AUDIO && p.dsp_index >= 0;
    };
    static const auto is_any = [](const PinInfo&) { return true; };
    // A second direction is a fallback. A watch prefers the output and then takes a pin of any
    // direction; a recording falls back to an input of that name, while setting and connecting
    // accept one direction.
    const Rule rule = [&]() -> Rule {
        switch (use) {
            case PinUse::kSet:
            case PinUse::kConnectTo: return {DR_IN, 0, "input", is_input};
            case PinUse::kConnectFrom: return {DR_OUT, 0, "output", is_output};
            case PinUse::kRecord: return {DR_OUT, DR_IN, "audio output", is_audio_output};
            case PinUse::kWatch: return {DR_OUT, -1, "pin", is_any};
        }
        return {-1, 0, "pin", is_any};
    }();
    // Distinct names of the pins that fit the use. They fill the messages, and a recorded module
    // without a pin name takes its pin from here when the list holds exactly one.
    std::vector<std::string> names;
    for (const PinInfo& p : instance.Pins())
        if (rule.candidate(p) && std::find(names.begin(), names.end(), p.name) == names.end()) names.push_back(p.name);

    if (use == PinUse::kSet && instance.IsSource())
        Fail(ref.place, Quote(ref.module) + " is a source; it has no pins to set");
    if (ref.pin.empty()) {
        // A source's one output, or a module's only audio output when it is recorded.
        if (use == PinUse::kConnectFrom && !instance.IsSource())
            Fail(ref.place, "expected \"" + ref.module + ".Output pin\"");
        if (use == PinUse::kRecord && names.size() != 1)
            Fail(ref.place, Quote(ref.module) + " has " + std::to_string(names.size()) +
                                " audio outputs; name one as \"" + ref.module + ".Pin\": " + QuotedList(names));
    }
    // The checks above leave exactly one candidate for a recording without a pin name. The other
    // uses fall back to the name "Output", which is then looked up in the direction of the use
    // like a written name.
    const std::string name =
        ref.pin.empty() ? (use == PinUse::kRecord && !names.empty() ? names[0] : "Output") : ref.pin;
    const PinInfo* pin = instance.FindPin(name, rule.first);
    if (pin == nullptr && rule.second != 0) pin = instance.FindPin(name, rule.second);
    if (pin == nullptr) {
        // The name exists, but not in a direction this use accepts. Saying so helps more than the
        // list of names further down.
        if (instance.FindPin(name) != nullptr) {
            if (use == PinUse::kSet)
                Fail(ref.place, Quote(ref.Text()) + " is an output; only inputs, settings and panel pins can be set");
            Fail(ref.place, Quote(ref.Text()) + (use == PinUse::kConnectFrom ? " is an input" : " is an output") +
                                "; a connection goes from an output to an input");
        }
        Fail(ref.place, Quote(ref.module) + " has no " + rule.noun + " named " + Quote(name) + "; its " + rule.noun +
                            "s are: " + QuotedList(names));
    }
    const bool audio = pin->datatype == DT_AUDIO && pin->dsp_index >= 0;
    if ((use == PinUse::kConnectFrom || use == PinUse::kConnectTo) && !audio)
        Fail(ref.place, Quote(ref.Text()) + " is " + KindName(pin->datatype) + "; only audio pins can be connected");
    if (use == PinUse::kRecord && !audio)
        Fail(ref.place, Quote(ref.Text()) + " is " + KindName(pin->datatype) + "; only audio pins can be recorded");
    if (use == PinUse::kWatch && !IsPanelPin(*pin) && !audio)
        Fail(ref.place, Quote(ref.Text()) + " is " + KindName(pin->datatype) +
                            " of the DSP side; only panel pins and audio pins can be watched");
    // The reference points at the instance's own pin, and Target and Watcher keep it as a pointer,
    // so neither may be used once the instance is gone.
    return *pin;
}

// Checks a value against its pin and answers the change that applies it.
std::function<void()> ValueAction(Instance& target, const PinInfo& pin, const Setting& setting, bool fed,
                                  bool* via_panel) {
    // The actions capture this raw pointer, so they must not outlive the instance. All checks and
    // conversions happen here, before the action exists; running it later just applies a value
    // that has already been accepted.
    Instance* instance = &target;
    const PatchValue& v = setting.value;
    const int32_t number = pin.number;
    // A pin without a DSP index can be reached through the panel alone, so a value under "set"
    // takes that way too.
    const bool panel = setting.panel || pin.dsp_index < 0;
    if (setting.panel && instance->Gui() == nullptr)
        Fail(setting.place, Quote(setting.pin.module) + " has no panel side; give the value under \"set\"");
    *via_panel = panel;
    // Leaves by exception, and the code after each call relies on that: once past it, the value
    // has the right kind.
    auto expected = [&](const std::string& what) {
        Fail(setting.place, Quote(setting.pin.Text()) + " is " + KindName(pin.datatype) + "; expected " + what +
                                ", not " + v.Describe());
    };
    switch (pin.datatype) {
        case DT_AUDIO: {
            if (v.kind != PatchValue::kNumber) expected("a number of volts");
            // The range is tested after the division, since a sample of 1.0 stands for 10 V: a
            // setting of 5 V is stored as 0.5.
            if (!FitsFloat(v.number / 10.0))
                Fail(setting.place, Quote(setting.pin.Text()) + " is an audio pin; " + v.Describe() +
                                        " V is beyond the range of its samples (about " +
                                        FormatNumber(10.0 * kFloatMax) + " V)");
            // The connection supplies this input's samples, so a constant for it would contradict
            // the wiring.
            if (fed)
                Fail(setting.place, Quote(setting.pin.Text()) + " is fed by a connection; it cannot be set as well");
            const float value = static_cast<float>(v.number / 10.0);
            const int32_t dsp = pin.dsp_index;
            return [instance, dsp, value] { instance->SetAudio(dsp, value); };
        }
        case DT_ENUM: {
            const EnumItem* item = nullptr;
            // A text is compared with the labels, a whole number with the items' values rather
            // than their positions. For items of value 0 and 5, the number 5 picks the second and
            // 1 picks none; the first match wins.
            for (const EnumItem& i : pin.items) {
                if ((v.kind == PatchValue::kText && i.label == v.text) ||
                    (v.kind == PatchValue::kNumber && v.is_integer && static_cast<double>(i.value) == v.number))
                    item = &i;
                if (item != nullptr) break;
            }
            if (item == nullptr) {
                std::vector<std::string> labels;
                for (const EnumItem& i : pin.items) labels.push_back(i.label);
                Fail(setting.place, Quote(setting.pin.Text()) + " has no item " + v.Describe() +
                                        "; its items are: " + QuotedList(labels));
            }
            const int16_t value = static_cast<int16_t>(item->value);
            if (panel) return [instance, number, value] { instance->SetPanelInt(number, value); };
            return [instance, number, value] { instance->SetEnumValue(number, value); };
        }
        case DT_BOOL: {
            // "press": on and released again at the same sample, for commands
            // that act on the release of a switch.
            const bool press = v.kind == PatchValue::kText && v.text == "press";
            // Numbers other than 0 and 1 are refused instead of being taken as true, and so is a
            // text other than "press".
            bool on = false;
            if (v.kind == PatchValue::kBool)
                on = v.boolean;
            else if (v.kind == PatchValue::kNumber && (v.number == 0.0 || v.number == 1.0))
                on = v.number != 0.0;
            else if (!press)
                expected("true/false, 0/1 or \"press\"");
            if (panel) {
                if (press)
                    return [instance, number] {
                        instance->SetPanelInt(number, 1);
                        instance->SetPanelInt(number, 0);
                    };
                return [instance, number, on] { instance->SetPanelInt(number, on ? 1 : 0); };
            }
            if (press)
                return [instance, number] {
                    instance->SetBool(number, true);
                    instance->SetBool(number, false);
                };
            return [instance, number, on] { instance->SetBool(number, on); };
        }
        case DT_FLOAT: {
            if (v.kind != PatchValue::kNumber) expected("a number");
            if (!FitsFloat(v.number))
                Fail(setting.place, Quote(setting.pin.Text()) + " is a number pin; " + v.Describe() +
                                        " is beyond the range of its values (about " + FormatNumber(kFloatMax) + ")");
            const float value = static_cast<float>(v.number);
            if (panel) return [instance, number, value] { instance->SetPanelFloat(number, value); };
            return [instance, number, value] { instance->SetFloat(number, value); };
        }
        case DT_INT: {
            // A fraction such as 2.5 is refused, not rounded. The bound keeps the cast to int32_t
            // within its range; it is symmetric, so -2147483648 is refused too.
            if (v.kind != PatchValue::kNumber || !v.is_integer || std::fabs(v.number) > 2147483647.0)
                expected("a whole number");
            const int32_t value = static_cast<int32_t>(v.number);
            if (panel) return [instance, number, value] { instance->SetPanelInt(number, value); };
            return [instance, number, value] { instance->SetInt(number, value); };
        }
        case DT_TEXT: {
            if (v.kind != PatchValue::kText) expected("a text (\"...\")");
            const std::string value = v.text;
            if (panel) return [instance, number, value] { instance->SetPanelText(number, value); };
            return [instance, number, value] { instance->SetText(number, value); };
        }
        default: Fail(setting.place, Quote(setting.pin.Text()) + " is of a kind that cannot be set");
    }
}

}  // namespace

struct Renderer::Target {
    // Both pointers are borrowed from the host, so a Target is good only as long as the host that
    // was searched.
    Instance* instance = nullptr;
    const PinInfo* pin = nullptr;
};

struct Renderer::Watcher {
    size_t index = 0;  // in the patch's watch list
    std::string name;
    Instance* instance = nullptr;
    const PinInfo* pin = nullptr;
    // Tells "nothing heard yet" from an empty text; without it, a first value of "" would equal
    // `last` and go unreported.
    bool has_value = false;
    // The value as it was last reported, in the form events carry it. Emit compares with this, so
    // a change too small to alter the reported value makes no event.
    std::string last;
    // The raw sample for audio pins, compared before any event is made, so a steady signal costs
    // no conversion to text.
    float last_sample = 0.0f;
    // Heard and not yet handed on, in the order they came: written by the
    // thread that runs the watched instance, taken by Run's thread (at once
    // when stages run ahead), under `mutex`.
    std::vector<WatchEvent> pending;
    std::mutex mutex;
};

// Hears the panel changes of watched pins and the file names the modules
// ask for, and passes everything on to the options' listener. Offline only:
// it allocates.
class Renderer::Listener final : public InstanceListener {
public:
    // `also` may be null; each method tests it before passing the call on.
    Listener(Renderer& renderer, InstanceListener* also) : m_renderer(renderer), m_also(also) {}

    // The watchers are served first, then the options' listener. The two unused values are
    // fillers: PanelChanged picks the argument that goes with the pin's datatype.
    void PanelTextSet(Instance& instance, int32_t clock, int32_t pin, const char* text) override {
        m_renderer.PanelChanged(instance, pin, clock, text, 0, 0.0f);
        if (m_also) m_also->PanelTextSet(instance, clock, pin, text);
    }
    void PanelValueSet(Instance& instance, int32_t clock, int32_t pin, int32_t int_value, float float_value) override {
        m_renderer.PanelChanged(instance, pin, clock, "", int_value, float_value);
        if (m_also) m_also->PanelValueSet(instance, clock, pin, int_value, float_value);
    }
    // The name is just queued here. CheckResolvedNames looks at the file system later, on Run's
    // thread, so the instance's thread does not wait for it.
    void FileNameResolved(Instance& instance, int32_t dsp_index, const std::string& path, bool fitted) override {
        {
            std::lock_guard<std::mutex> lock(m_renderer.m_resolved_mutex);  // instances may run side by side
            m_renderer.m_resolved.emplace_back(&instance, ResolveRequest{dsp_index, path, fitted});
        }
        if (m_also) m_also->FileNameResolved(instance, dsp_index, path, fitted);
    }
    void PinStatusSent(Instance& instance, int32_t clock, int32_t pin, PinStatus status) override {
        if (m_also) m_also->PinStatusSent(instance, clock, pin, status);
    }
    void SleepAsked(Instance& instance, int32_t clock) override {
        if (m_also) m_also->SleepAsked(instance, clock);
    }
    void ProcessFunctionChanged(Instance& instance, int32_t clock, ProcessFunction function) override {
        if (m_also) m_also->ProcessFunctionChanged(instance, clock, function);
    }
    void MessageToGui(Instance& instance, int32_t clock, const char* bytes, int32_t count) override {
        if (m_also) m_also->MessageToGui(instance, clock, bytes, count);
    }
    void MessageToDsp(Instance& instance, int32_t clock, const char* bytes, int32_t count) override {
        if (m_also) m_also->MessageToDsp(instance, clock, bytes, count);
    }
    void Called(Instance& instance, const CallRecord& call) override {
        if (m_also) m_also->Called(instance, call);
    }

    bool watching = false;  // panel changes count once the values at open are shown
    std::unordered_multimap<const Instance*, Watcher*> watchers;  // of panel pins, by instance

private:
    Renderer& m_renderer;
    InstanceListener* m_also;
};

std::string FormatReport(const RenderReport& r) {
    // Shares are parts of the summed process time, not of the wall time: two modules with 3 ms and
    // 1 ms show 75% and 25%, however long the render took.
    std::ostringstream out;
    // snprintf cuts a row that would not fit, so a very long module name shortens its line rather
    // than writing past the buffer.
    char line[256];
    std::snprintf(line, sizeof line,
                  "rendered %lld frames (%.3f s at %g Hz, %lld blocks of %d) in %.3f s: %.1fx realtime\n",
                  static_cast<long long>(r.frames), r.sample_rate > 0 ? r.frames / r.sample_rate : 0.0, r.sample_rate,
                  static_cast<long long>(r.blocks), r.block_size, r.wall_seconds, r.realtime_factor);
    out << line;
    double total = 0.0;
    // Six is the length of the heading "module"; longer names widen the column.
    size_t width = 6;
    for (const ModuleReport& m : r.modules) {
        total += m.process_seconds;
        width = std::max(width, m.name.size());
    }
    std::snprintf(line, sizeof line, "  %-*s  %-14s %10s %7s %14s\n", static_cast<int>(width), "module", "deliverable",
                  "process", "share", "blocks slept");
    out << line;
    for (const ModuleReport& m : r.modules) {
        // A render without measured time, such as one of no frames, would divide by zero here.
        const double share = total > 0.0 ? 100.0 * m.process_seconds / total : 0.0;
        if (m.is_source) {
            std::snprintf(line, sizeof line, "  %-*s  %-14s %10s %7s %14s\n", static_cast<int>(width), m.name.c_str(),
                          m.deliverable.c_str(), "-", "-", "-");
        } else {
            std::snprintf(line, sizeof line, "  %-*s  %-14s %7.3f ms %6.1f%% %7lld of %lld\n", static_cast<int>(width),
                          m.name.c_str(), m.deliverable.c_str(), 1000.0 * m.process_seconds, share,
                          static_cast<long long>(m.blocks_slept), static_cast<long long>(r.blocks));
        }
        out << line;
    }
    if (r.threads.size() > 1) {
        // The first figure of a row is the thread's part of all instance blocks run, the second
        // the part of the wall time it was busy; the two need not agree.
        uint64_t blocks = 0;
        for (const auto& t : r.threads) blocks += t.blocks;
        if (r.stages > 0)
            out << "after the first " << kAheadTrialBlocks << " blocks, " << r.stages
                << " stages of the patch ran ahead of each other, each on a thread of its own:\n";
        out << (r.stages > 0 ? "   stage" : "  thread") << "  instance blocks    busy\n";
        for (size_t t = 0; t < r.threads.size(); ++t) {
            const double share =
                blocks > 0 ? 100.0 * static_cast<double>(r.threads[t].blocks) / static_cast<double>(blocks) : 0.0;
            std::snprintf(line, sizeof line, "  %6zu  %14.1f%% %6.0f%%\n", t + 1, share, 100.0 * r.threads[t].busy);
            out << line;
        }
    }
    if (!r.output_file.empty()) {
        out << "wrote " << r.output_file << " (" << r.channels << (r.channels == 1 ? " channel, " : " channels, ")
            << (r.format == SampleFormat::kPcm16 ? "16-bit" : "32-bit float") << ")\n";
    }
    return out.str();
}

std::vector<FailedSave> FailedSaves(const Host& host) {
    // Modules have no call for reporting an error, so a failure is recognised by the text on a
    // panel text output: one word, then this phrase. "linebank: cannot save a.txt" counts and
    // yields the message "cannot save a.txt".
    static const std::string kMark = ": cannot save ";
    std::vector<FailedSave> found;
    for (const auto& instance : host.Instances()) {
        if (instance->IsSource()) continue;
        for (const PinInfo& pin : instance->Pins()) {
            if (pin.datatype != DT_TEXT || !IsOutput(pin) || !IsPanelPin(pin)) continue;
            const std::string& text = instance->PanelText(pin.number);
            const size_t mark = text.find(kMark);
            // At position 0 there is no word in front of the phrase, so the text is not taken as a
            // module's report.
            if (mark == std::string::npos || mark == 0) continue;
            // What stands before the phrase must be a single word of letters, digits, "_" or "-".
            // A text like "my note: cannot save it" has a space there and is passed over.
            const bool word = std::all_of(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(mark), [](char c) {
                return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                       c == '-';
            });
            if (!word) continue;
            const Library* library = instance->GetLibrary();
            // Skipping two characters drops the ": " and starts the message at "cannot".
            found.push_back({instance->Name(), library != nullptr ? library->Stem() : "", text.substr(mark + 2)});
        }
    }
    return found;
}

std::string FailedSaveText(const FailedSave& failed) {
    // Gives "name (deliverable): message", without the brackets when no library is known.
    return failed.module + (failed.deliverable.empty() ? "" : " (" + failed.deliverable + ")") + ": " + failed.message;
}

Renderer::Renderer() = default;

Renderer::~Renderer() {
    m_host.reset();  // closes the instances while their libraries are still loaded
}

void Renderer::Fail(const std::string& place, const std::string& message) const { throw BuildFailure{place, message}; }

int32_t Renderer::ClockOf(double seconds) const {
    // Once the host exists its rate decides, because an option may have replaced the one in the
    // patch.
    const double rate = m_host ? m_host->SampleRate() : m_patch.sample_rate;
    // Rounds to the nearest sample: 0.5 s at 44100 Hz is clock 22050. Times beyond the 32-bit
    // clock are held at its maximum, as converting them directly would be undefined.
    const double clock = std::floor(seconds * rate + 0.5);
    return clock >= static_cast<double>(std::numeric_limits<int32_t>::max()) ? std::numeric_limits<int32_t>::max()
                                                                             : static_cast<int32_t>(clock);
}

Library& Renderer::LoadDeliverable(const ModuleEntry& entry) {
    namespace fs = std::filesystem;
    // The extra folders come before the plugin folder, so a deliverable found in one of them hides
    // another of the same name there. Repeats are dropped, which also keeps the error message
    // short.
    std::vector<std::string> folders;
    for (const std::string& folder : m_options.extra_plugin_dirs)
        if (std::find(folders.begin(), folders.end(), folder) == folders.end()) folders.push_back(folder);
    if (std::find(folders.begin(), folders.end(), m_options.plugin_dir) == folders.end())
        folders.push_back(m_options.plugin_dir);
    const fs::path path = LibraryPath(m_patch, entry, folders);
    // Happens only for a plain name that no folder holds; an entry written as a path gets past
    // this and is tested as a file below.
    if (path.empty()) {
        std::vector<std::string> known;
        for (const std::string& folder : folders)
            for (const std::string& n : DeliverablesIn(folder))
                if (std::find(known.begin(), known.end(), n) == known.end()) known.push_back(n);
        std::sort(known.begin(), known.end());
        Fail(entry.plugin_place, "unknown deliverable " + Quote(entry.plugin) + " in " + QuotedList(folders) +
                                     "; the deliverables there: " + QuotedList(known));
    }
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) Fail(entry.plugin_place, "no deliverable at " + Quote(path.string()));
    // Modules of the same deliverable share one loaded library, keyed by its normalised path.
    auto found = m_libraries.find(path.string());
    if (found != m_libraries.end()) return *found->second;
    std::string error;
    auto library = Library::Load(path.string(), &error);
    if (!library) Fail(entry.plugin_place, "cannot load " + Quote(path.string()) + ": " + error);
    // Taken before the pointer moves into the map; the library itself stays where it is, so the
    // reference remains good.
    Library& ref = *library;
    m_libraries.emplace(path.string(), std::move(library));
    return ref;
}

Instance& Renderer::ModuleNamed(const PinRef& ref) const {
    // Needs the host, and finds only modules already added to it, so AddModules has to come before
    // anything that names a pin.
    Instance* instance = m_host->Find(ref.module);
    if (instance == nullptr) {
        std::vector<std::string> names;
        for (const ModuleEntry& m : m_patch.modules) names.push_back(m.name);
        Fail(ref.place, "no module named " + Quote(ref.module) + "; the modules are: " + QuotedList(names));
    }
    return *instance;
}

Renderer::Target Renderer::PinOf(const PinRef& ref, PinUse use) const {
    Instance& instance = ModuleNamed(ref);
    return {&instance, &ResolvePin(instance, ref, use)};
}

std::function<void()> Renderer::MakeAction(const Setting& setting, bool* via_panel) const {
    const Target target = PinOf(setting.pin, PinUse::kSet);
    // Asks the host about existing connections. Wire must therefore have run, or a value for an
    // input that is about to be fed would be accepted.
    const bool fed = m_host->IsConnected(*target.instance, target.pin->dsp_index) && !IsOutput(*target.pin);
    return ValueAction(*target.instance, *target.pin, setting, fed, via_panel);
}

// The checks Build makes for one setting, for use on an instance outside a build: the failure
// comes back as false with a place and a message but no file name. `pin` is written before the
// value is checked, so it may be set even when the answer is false; `action` is set only on
// success. Exceptions other than BuildFailure pass through.
bool CheckSetting(Instance& instance, const Setting& setting, bool fed, std::function<void()>* action,
                  const PinInfo** pin, bool* via_panel, PatchError* error) {
    try {
        const PinInfo& target = ResolvePin(instance, setting.pin, PinUse::kSet);
        *pin = &target;
        *action = ValueAction(instance, target, setting, fed, via_panel);
        return true;
    } catch (const BuildFailure& f) {
        if (error) *error = {"", f.place, f.message};
    }
    return false;
}

bool Renderer::Build(const Patch& patch, const RenderOptions& options, PatchError* error) {
    // The old host goes first, because its instances run code from the libraries and report to the
    // listener that are replaced next.
    m_host.reset();
    m_libraries.clear();
    m_channels.clear();
    m_watchers.clear();
    m_listener = std::make_unique<Listener>(*this, options.listener);
    m_warnings.clear();
    m_files_checked.clear();
    m_resolved.clear();
    m_pending.clear();
    m_interrupted = false;
    m_failed_saves.clear();
    m_built = false;
    m_patch = patch;
    m_options = options;
    try {
        // The order matters. The host needs the checked timing, pins can be looked up once modules
        // exist, and values are refused on connected inputs, so wiring precedes them. Outputs to
        // record or watch are tapped before the host opens, and opening comes last because the
        // watches then show their starting values.
        const Timing timing = CheckTiming();
        CheckOutput();  // before any module is made, so a render that cannot write touches no module's file
        MakeHost(timing);
        AddModules(timing);
        Wire();
        ApplyInitialValues();
        ScheduleChanges();
        SetUpRecording();
        SetUpWatches();
        OpenHost();
        m_built = true;
        return true;
    } catch (const BuildFailure& f) {
        // A place on the command line ("--seconds", "-o", "--set ...") is not in the file.
        if (error) *error = {f.place.rfind("-", 0) == 0 ? "" : patch.file, f.place, f.message};
    } catch (const std::exception& e) {
        // Errors from the libraries underneath, such as the file system or memory, have no place
        // in the patch, so they carry the file and their own text.
        if (error) *error = {patch.file, "", e.what()};
    }
    // Nothing half built is kept: m_built is still false and the host is gone, so Run refuses
    // until a later Build succeeds.
    m_host.reset();
    return false;
}

Renderer::Timing Renderer::CheckTiming() {
    // An option replaces the patch's value before the checks, so the patch's own figure is not
    // judged when it is overridden. The places chosen below point at whichever of the two was
    // used.
    const Timing t{m_options.sample_rate.value_or(m_patch.sample_rate),
                   m_options.block_size.value_or(m_patch.block_size), m_options.seconds.value_or(m_patch.duration)};
    const std::string rate_place = OptionPlace(m_options.sample_rate.has_value(), "--rate", "sample_rate");
    const std::string duration_place = OptionPlace(m_options.seconds.has_value(), "--seconds", "duration");
    // Written as a negated range so that NaN, for which both comparisons are false, is refused as
    // well.
    if (!(t.rate >= 1.0 && t.rate <= 1e6)) Fail(rate_place, "expected samples per second, from 1 to 1000000");
    if (t.block < 1 || t.block > 65536)
        Fail(OptionPlace(m_options.block_size.has_value(), "--block", "block_size"),
             "expected a whole number from 1 to 65536");
    if (!(t.duration >= 0.0)) Fail(duration_place, "expected a time in seconds, 0 or more");
    // 4 s at 44100 Hz make 176400 frames. The clock is a signed 32-bit count, so at that rate the
    // limit is about 48695 s; an infinite duration is caught by the same test.
    const double frames = std::floor(t.duration * t.rate + 0.5);
    if (frames > static_cast<double>(std::numeric_limits<int32_t>::max()))
        Fail(duration_place, "too long: " + FormatNumber(t.duration) + " s at " + FormatNumber(t.rate) +
                                 " Hz would run the sample clock past its 32-bit range (at most " +
                                 FormatNumber(std::numeric_limits<int32_t>::max() / t.rate) + " s)");
    m_total_frames = static_cast<int64_t>(frames);
    return t;
}

void Renderer::CheckOutput() {
    m_output_path.clear();
    // With writing off the path stays empty, which is how Run knows to write no file, whatever the
    // patch says.
    if (!m_options.write_file) return;
    if (!m_options.output.empty()) {
        // A name from the command line is used as given, so a relative one counts from the current
        // folder, unlike the patch's record file, which counts from the patch's folder.
        m_output_path = m_options.output;
    } else if (!m_patch.record.file.empty()) {
        std::filesystem::path file(m_patch.record.file);
        if (file.is_relative()) file = std::filesystem::path(m_patch.folder) / file;
        m_output_path = file.lexically_normal().string();
    }
    std::string target, why;
    if (!m_output_path.empty() && !CheckOutputPath(m_output_path, &target, &why))
        Fail(m_options.output.empty() ? "record.file" : "-o", why);
}

void Renderer::MakeHost(const Timing& timing) {
    m_host = std::make_unique<Host>(static_cast<float>(timing.rate), timing.block);
    // A full path, so that the modules (and their messages) name files by their full paths.
    std::error_code ec;
    const std::filesystem::path base = std::filesystem::absolute(m_patch.folder.empty() ? "." : m_patch.folder, ec);
    // Falls back to the folder as written when no absolute path can be formed.
    m_host->SetBaseFolder(ec ? m_patch.folder : base.lexically_normal().string());
    m_host->SetListener(m_listener.get());

    // The host exists by now, so ClockOf turns these times into samples at the rate actually
    // rendered.
    TransportModel& transport = m_host->Transport();
    transport.SetEnabled(m_patch.transport.enabled);
    for (const auto& t : m_patch.transport.tempo) transport.SetTempo(ClockOf(t.time), t.bpm);
    for (const auto& s : m_patch.transport.signatures)
        transport.SetTimeSignature(ClockOf(s.time), s.numerator, s.denominator);
    for (const auto& p : m_patch.transport.play) transport.SetPlaying(ClockOf(p.time), p.playing);
}

void Renderer::AddModules(const Timing& timing) {
    for (const ModuleEntry& entry : m_patch.modules) {
        if (entry.is_source) {
            AddSource(entry, timing);
            continue;
        }
        Library& library = LoadDeliverable(entry);
        std::string why;
        if (m_host->Add(library, entry.name, &why) == nullptr) Fail(entry.place, why);
        // Kept by module name for the report; sources enter the name of their kind in the same
        // table.
        m_deliverables[entry.name] = library.Stem();
    }
}

void Renderer::AddSource(const ModuleEntry& entry, const Timing& timing) {
    // Stays null for kinds other than wav. Shared ownership lets the source function hold the
    // samples after this method returns.
    std::shared_ptr<WavData> wav;
    if (entry.source.kind == SourceKind::kWav) {
        std::filesystem::path file(entry.source.file);
        if (file.is_relative()) file = std::filesystem::path(m_patch.folder) / file;
        wav = std::make_shared<WavData>();
        std::string why;
        if (!ReadWav(file.lexically_normal().string(), wav.get(), &why)) Fail(entry.place + ".file", why);
        // Channels count from 1, so channel 2 of a mono file is refused here.
        if (static_cast<size_t>(entry.source.channel) > wav->channels.size())
            Fail(entry.place + ".channel", "the file has " + std::to_string(wav->channels.size()) +
                                               " channel(s); expected a channel from 1 to " +
                                               std::to_string(wav->channels.size()));
    }
    SourceFunction source = MakeSource(entry.source, timing.rate, timing.duration, wav, m_options.input);
    m_host->AddSource(entry.name, std::move(source), SourceStatus(entry.source));
    m_deliverables[entry.name] = SourceKindOf(entry.source.kind).name;
}

void Renderer::Wire() {
    for (const ConnectionSpec& c : m_patch.connections) {
        // Both ends are resolved before connecting, so a wrong name is reported at its own place;
        // what the host itself refuses is reported at the connection's.
        const Target from = PinOf(c.from, PinUse::kConnectFrom);
        const Target to = PinOf(c.to, PinUse::kConnectTo);
        std::string why;
        if (!m_host->Connect(*from.instance, from.pin->dsp_index, *to.instance, to.pin->dsp_index, &why))
            Fail(c.place, why);
    }
}

// DSP pins take their initial values before open, as the values the modules
// start with; panel pins hear theirs through the panel side at the first
// sample, once both sides are open.
void Renderer::ApplyInitialValues() {
    for (const ModuleEntry& entry : m_patch.modules) {
        // Settings run in the order written, with those from the command line at the end, so for a
        // repeated pin the last one is applied last.
        for (const Setting& s : entry.settings) {
            bool panel = false;
            std::function<void()> action = MakeAction(s, &panel);
            if (panel)
                ModuleNamed(s.pin).At(0, std::move(action));
            else
                action();
        }
    }
}

void Renderer::ScheduleChanges() {
    for (const TimedChange& change : m_patch.changes) {
        const int32_t clock = ClockOf(change.time);
        // A render of 1 s at 44100 Hz has samples 0 to 44099, and a change at 1.0 s falls on
        // 44100, hence the "or equal". It is worth a warning, not a failure.
        if (clock >= m_total_frames)
            Warn(change.place + ": the change at " + FormatNumber(change.time) +
                 " s comes at or after the end of the render (" +
                 FormatNumber(static_cast<double>(m_total_frames) / m_host->SampleRate()) + " s); it never applies");
        for (const Setting& s : change.settings) {
            bool panel = false;
            // Checked even if the change comes too late to apply, so a misspelt pin still fails
            // the build.
            std::function<void()> action = MakeAction(s, &panel);
            ModuleNamed(s.pin).At(clock, std::move(action));
        }
    }
}

void Renderer::SetUpRecording() {
    for (const PinRef& ref : m_patch.record.channels) {
        const Target t = PinOf(ref, PinUse::kRecord);
        m_channels.emplace_back(t.instance, t.pin->dsp_index);
        m_host->Tap(*t.instance, t.pin->dsp_index);  // a recorded output counts as connected
    }
    m_channel_blocks.assign(m_channels.size(), nullptr);  // RunBlock runs where nothing may allocate
    m_format = m_patch.record.format;
    // Without a file, channels alone are fine, since they can be kept in memory, and so is having
    // none at all.
    if (!m_options.write_file) return;
    // The place is "record" when the patch has no such section and "record.channels" when it has
    // one without outputs.
    if (!m_output_path.empty() && m_channels.empty())
        Fail(m_patch.record.channels.empty() && m_patch.record.place.empty() ? "record" : "record.channels",
             "nothing to record: name the outputs to record in \"channels\"");
    if (m_output_path.empty() && !m_channels.empty())
        Fail("record.file", "no output file: give \"file\" here or -o on the command line");
}

void Renderer::SetUpWatches() {
    for (const PinRef& ref : m_patch.watch) {
        const Target t = PinOf(ref, PinUse::kWatch);
        // Held by pointer because the listener's map keeps the raw address, which has to stay the
        // same while m_watchers grows.
        auto w = std::make_unique<Watcher>();
        w->index = m_watchers.size();
        w->name = ref.Text();
        w->instance = t.instance;
        w->pin = t.pin;
        if (t.pin->datatype == DT_AUDIO && t.pin->dsp_index >= 0) m_host->Tap(*t.instance, t.pin->dsp_index);
        // Panel pins are heard through the listener and plain audio pins are read from their
        // blocks. An audio pin that is also a panel pin goes through the listener, and
        // CheckWatches leaves it out.
        if (t.pin->datatype != DT_AUDIO || IsPanelPin(*t.pin)) m_listener->watchers.emplace(t.instance, w.get());
        m_watchers.push_back(std::move(w));
    }
}

void Renderer::OpenHost() {
    int32_t threads = std::max<int32_t>(1, m_options.threads);
    // One thread, plus one for each full kModulesPerThread instances, sources included: a patch
    // with fewer instances than that stays on one thread. The option can lower the requested
    // number but not raise it.
    if (m_options.fewer_threads_for_small_patches)
        threads = std::min<int32_t>(threads, 1 + static_cast<int32_t>(m_host->Instances().size()) / kModulesPerThread);
    m_host->SetThreads(threads, m_options.on_worker_start);
    std::string why;
    if (!m_host->Open(&why)) Fail("connect", why);
    // Numbers the instances 0, 1, 2 and so on in the host's order after opening.
    // CheckResolvedNames sorts by it, so the warnings do not depend on which thread was faster.
    m_run_index.clear();
    for (const auto& instance : m_host->Instances()) m_run_index.emplace(instance.get(), m_run_index.size());
    m_watched.clear();
    for (auto& w : m_watchers) {
        // A panel pin is shown with the value it starts with, then at every change.
        const PinInfo& pin = *w->pin;
        // A plain audio pin has no panel value to show; its first sample is reported after the
        // first block.
        if (pin.datatype == DT_AUDIO && !IsPanelPin(pin)) continue;
        if (pin.datatype == DT_TEXT)
            Emit(*w, TextEvent(0, w->instance->PanelText(pin.number)));
        else if (pin.datatype == DT_FLOAT)
            Emit(*w, NumberEvent(0, w->instance->PanelFloat(pin.number)));
        else
            Emit(*w, IntEvent(0, w->instance->PanelInt(pin.number)));
    }
    FlushWatches();
    // Set last: changes during opening are already contained in the values just shown and would
    // otherwise appear twice.
    m_listener->watching = true;
}

void Renderer::PanelChanged(const Instance& instance, int32_t number, int32_t clock, const char* text,
                            int32_t int_value, float float_value) {
    // Called on the thread that runs the instance. The map is filled during Build and only read
    // afterwards, so it needs no lock; the events themselves are guarded in Emit.
    if (!m_listener->watching) return;
    // One instance can have several watched pins, and a pin may be listed more than once, so all
    // its watchers are tried.
    const auto [first, last] = m_listener->watchers.equal_range(&instance);
    for (auto it = first; it != last; ++it) {
        Watcher& w = *it->second;
        const PinInfo& pin = *w.pin;
        if (pin.number != number) continue;
        if (pin.datatype == DT_TEXT)
            Emit(w, TextEvent(clock, text));
        else if (pin.datatype == DT_FLOAT)
            Emit(w, NumberEvent(clock, float_value));
        else
            Emit(w, IntEvent(clock, int_value));
    }
}

void Renderer::Emit(Watcher& w, WatchEvent event) {
    std::lock_guard<std::mutex> lock(w.mutex);
    // A value set again unchanged makes no event. The first one passes whatever it is.
    if (w.has_value && event.value == w.last) return;
    w.has_value = true;
    w.last = event.value;
    event.name = w.name;
    w.pending.push_back(std::move(event));
}

// Hands on the values of one block in sample order, and at one sample in the
// order of the watch list (each watcher's own are in order already).
void Renderer::FlushWatches(int64_t before) {
    for (auto& w : m_watchers) {
        std::lock_guard<std::mutex> lock(w->mutex);
        // `before` is exclusive. When stages run ahead, an instance may have finished later blocks
        // already: flushing up to 512 hands on an event at 511 and leaves one at 600 waiting.
        // Stopping at the first late event relies on a watcher's events being in clock order.
        size_t taken = 0;
        for (; taken < w->pending.size() && w->pending[taken].clock < before; ++taken)
            m_pending.emplace_back(w->index, std::move(w->pending[taken]));
        w->pending.erase(w->pending.begin(), w->pending.begin() + static_cast<std::ptrdiff_t>(taken));
    }
    // Must be stable: two events of one watcher at the same sample, as from a switch pressed and
    // released, compare equal and have to keep their order.
    std::stable_sort(m_pending.begin(), m_pending.end(), [](const auto& a, const auto& b) {
        return a.second.clock != b.second.clock ? a.second.clock < b.second.clock : a.first < b.first;
    });
    // Runs after the watchers' locks are released, so a slow stream or callback does not hold up
    // the threads that add events. The move into m_watched comes last because the other two still
    // read the event.
    for (auto& [index, e] : m_pending) {
        if (m_options.watch_stream != nullptr) *m_options.watch_stream << WatchLine(e, m_host->SampleRate());
        if (m_options.on_watch) m_options.on_watch(e);
        if (m_options.keep_watched) m_watched.push_back(std::move(e));
    }
    m_pending.clear();
}

void Renderer::Warn(const std::string& message) {
    m_warnings.push_back(message);
    if (m_options.on_warning) m_options.on_warning(message);
}

std::string Renderer::OptionPlace(bool given, const char* option, const char* key) const {
    // Options begin with "-", which Build takes as the sign to leave the patch file's name out of
    // the error.
    return given ? option : key;
}

// A module that names a file it cannot read gets silence or an empty state
// and says nothing (modules report no errors): the host says it instead.
void Renderer::CheckResolvedNames() {
    decltype(m_resolved) resolved;
    {
        std::lock_guard<std::mutex> lock(m_resolved_mutex);  // stages running ahead may add to it meanwhile
        // Taking the whole list at once keeps the lock short; the file system is asked without it.
        resolved.swap(m_resolved);
    }
    // In the run order of the instances, whichever thread ran them.
    std::stable_sort(resolved.begin(), resolved.end(), [this](const auto& a, const auto& b) {
        return m_run_index.at(a.first) < m_run_index.at(b.first);
    });
    // The stable sort leaves the requests of one instance in the order it made them.
    for (const auto& [instance, request] : resolved) {
        const std::string& path = request.path;
        const std::string& pin = instance->DspPin(request.dsp_index).name;
        // One warning at most for the same instance, pin and path, however often the module asks;
        // a new path on the same pin is looked at afresh.
        if (!m_files_checked.insert(instance->Name() + "/" + pin + "/" + path).second) continue;
        const std::string who = "modules." + instance->Name() + ": " + Quote(instance->Name() + "." + pin);
        std::error_code ec;
        // Tested first, because what counts here is that the module did not get the full name,
        // whether or not the file exists.
        if (!request.fitted) {
            Warn(who + " names a file whose full path is too long for the module");
        } else if (!std::filesystem::exists(path, ec)) {
            Warn(who + " names " + Quote(path) + ", which does not exist");
        } else if (!std::filesystem::is_regular_file(path, ec) || !std::ifstream(path, std::ios::binary)) {
            Warn(who + " names " + Quote(path) + ", which cannot be read");
        }
    }
}

// The watched audio pins, after a block; panel pins are heard as they change
// (PanelChanged).
void Renderer::CheckWatches(int32_t block_start, int32_t frames, const std::vector<const float*>* audio,
                            int64_t flush_before) {
    // Counts the plain audio watchers passed so far. When `audio` is given, it holds their blocks
    // in the same order, so the filter below must match the one Run uses to build its taps.
    size_t next_audio = 0;
    for (auto& holder : m_watchers) {
        Watcher& w = *holder;
        const PinInfo& pin = *w.pin;
        if (pin.datatype != DT_AUDIO || IsPanelPin(pin)) continue;
        const float* samples = audio ? (*audio)[next_audio++] : w.instance->Buffer(pin.dsp_index);
        if (samples == nullptr) continue;
        // A sample that differs from the last one taken in (float ==: a NaN
        // always differs, the two zeros do not) is reported.
        int32_t n = w.has_value ? FirstChange(samples, 0, frames, w.last_sample) : 0;
        // For samples 0.1, 0.1, 0.2 in a first block starting at 256, events are made at 256 and
        // 258, with values 1 and 2 V.
        while (n < frames) {
            w.last_sample = samples[n];
            Emit(w, NumberEvent(block_start + n, samples[n] * 10.0));  // in volts
            n = FirstChange(samples, n + 1, frames, w.last_sample);
        }
    }
    FlushWatches(flush_before);
}

namespace {

// The recorded channels' blocks, interleaved (a missing one as silence).
void Interleave(const std::vector<const float*>& channels, int32_t frames, float* out) {
    // `out` must have room for frames times channels; left and right come out as L0 R0 L1 R1.
    // Without channels nothing is written.
    const size_t count = channels.size();
    if (count == 2 && channels[0] != nullptr && channels[1] != nullptr) {
        // A stereo pair, the common case, in one loop that the compiler vectorizes.
        const float* left = channels[0];
        const float* right = channels[1];
        for (int32_t i = 0; i < frames; ++i) {
            out[2 * i] = left[i];
            out[2 * i + 1] = right[i];
        }
        return;
    }
    for (size_t c = 0; c < count; ++c) {
        // Going channel by channel, sample i of channel c lands at i * count + c, so of three
        // channels the second fills places 1, 4, 7.
        const float* samples = channels[c];
        for (int32_t i = 0; i < frames; ++i)
            out[static_cast<size_t>(i) * count + c] = samples != nullptr ? samples[i] : 0.0f;
    }
}

}  // namespace

void Renderer::RunBlock(int32_t frames, float* out) {
    m_host->RunBlock(frames);
    // The block pointers are fetched after the host has run, into a vector sized by
    // SetUpRecording, so this allocates nothing.
    for (size_t c = 0; c < m_channels.size(); ++c)
        m_channel_blocks[c] = m_channels[c].first->Buffer(m_channels[c].second);
    Interleave(m_channel_blocks, frames, out);
}

// After the trial blocks: the stages to run ahead in, or none. A stage is
// worth its hand-offs when it holds about a microsecond of work a block;
// running ahead is taken when its split promises a quarter more than one
// thread and more than the blocks spread over the host's threads.
std::vector<uint32_t> Renderer::ChooseStages(const std::vector<uint64_t>& since, int64_t blocks) const {
    // Takes the plan for all the threads without weighing its gain against the cost.
    if (m_options.ahead == RenderOptions::Ahead::kAlways) {
        double gain = 1.0, wavefront = 1.0;
        return m_host->PlanStages(m_options.threads, since, &gain, &wavefront);
    }
    // The module work of a block, in seconds.
    const std::vector<uint64_t> now = m_host->ProcessTicks();
    // Only ticks added after `since` count, so the blocks before that snapshot do not enter; an
    // instance missing from it counts from zero.
    double work = 0.0;
    for (size_t n = 0; n < now.size(); ++n) work += static_cast<double>(now[n] - (n < since.size() ? since[n] : 0));
    // From here `work` is the time one thread needs for one block, which the estimates below are
    // compared with.
    work *= m_host->SecondsPerTick() / static_cast<double>(std::max<int64_t>(blocks, 1));
    // The stage count whose slowest stage, with its hand-offs, takes least.
    const int32_t most = std::min<int32_t>(m_options.threads, static_cast<int32_t>(now.size()));
    std::vector<uint32_t> best;
    double best_time = work, wavefront = 1.0;
    for (int32_t stages = 2; stages <= most; ++stages) {
        double gain = 1.0;
        std::vector<uint32_t> plan = m_host->PlanStages(stages, since, &gain, &wavefront);
        // The gain divides the work: 100 microseconds at a gain of 2 give 50, plus the hand-off.
        const double time = work / gain + kAheadHandOffSeconds;
        // The first plan competes with the single thread, a later one with the best so far. If the
        // best is 50 microseconds, three stages must come in under 45 to replace two.
        if (time < best_time * 0.9) {  // a stage more must be clearly worth it
            best_time = time;
            best = std::move(plan);
        }
    }
    // Worth it against one thread, and against the blocks spread over the host's threads.
    const int32_t threads = m_host->Threads();
    // The estimate for the other way, each block spread over the threads. The wavefront caps how
    // many of them help: 100 microseconds with a wavefront of 3 on 8 threads take about 33, plus
    // the hand-off.
    const double spread = threads > 1 ? work / std::min<double>(wavefront, threads) + kAheadHandOffSeconds : work;
    // For 100 microseconds of work the best plan may take 80 at most, and for a spread of 66 it
    // may take 60. An empty answer means carrying on block by block.
    if (best.empty() || best_time * 1.25 > work || best_time * 1.1 > spread) return {};
    return best;
}

std::vector<Renderer::WatchTarget> Renderer::WatchTargets() const {
    std::vector<WatchTarget> targets;
    // Hands out borrowed pointers, good until the host is released by the next Build or the
    // destructor.
    for (const auto& w : m_watchers) targets.push_back({w->name, w->instance, w->pin});
    return targets;
}

bool Renderer::Run(PatchError* error) {
    if (!m_built || !m_host) {
        if (error) *error = {m_patch.file, "", "the patch was not built"};
        return false;
    }
    // Cleared before anything can fail, so even a run that could not open its file needs a new
    // Build.
    m_built = false;  // one run per build
    const int32_t channels = static_cast<int32_t>(m_channels.size());
    WavWriter writer;
    std::string why;
    const bool writing = !m_output_path.empty();
    // The file is opened and its full length reserved before the first block, so a failure there
    // shows up before any time goes into rendering.
    if (writing && !(writer.Open(m_output_path, channels, m_host->SampleRate(), m_format, &why) &&
                     writer.Reserve(m_total_frames, &why))) {
        if (error) *error = {"", "", why};
        return false;
    }
    // One list per recorded channel, or no lists at all; take_block tests the same option before
    // it indexes them.
    m_recording.assign(m_options.keep_recording ? m_channels.size() : 0, {});
    const int32_t block = m_host->BlockSize();
    // Sized once for the largest block and reused. With nothing recorded it still has one
    // channel's room, so its data pointer stays valid.
    std::vector<float> interleaved(static_cast<size_t>(block) * static_cast<size_t>(std::max(channels, 1)));
    int64_t done = 0, blocks = 0;
    // With more than one thread to use, the recording is written by a thread
    // of its own while the next blocks run.
    std::unique_ptr<WriterThread> writer_thread;
    // It works on `writer`, and being declared after it, is destroyed before it on every way out.
    if (writing && m_options.threads > 1) writer_thread = std::make_unique<WriterThread>(writer, block, channels);
    const auto started = std::chrono::steady_clock::now();
    bool ok = true;
    // What follows a block, whichever way it ran: `chans` are the recorded
    // channels' blocks, already interleaved into `interleaved`; `audio` the
    // watched audio pins' blocks when they do not come from the instances.
    auto take_block = [&](int32_t block_start, int32_t n, const std::vector<const float*>& chans,
                          const std::vector<const float*>* audio, int64_t flush_before) {
        ++blocks;
        // A channel without a block adds nothing here, whereas Interleave writes silence for it.
        for (int32_t c = 0; c < channels && m_options.keep_recording; ++c) {
            const float* samples = chans[static_cast<size_t>(c)];
            if (samples != nullptr)
                m_recording[static_cast<size_t>(c)].insert(m_recording[static_cast<size_t>(c)].end(), samples,
                                                           samples + n);
        }
        // Push gives no reason when it fails; the text for `why` comes from Finish after the loop.
        if (writing &&
            !(writer_thread ? writer_thread->Push(interleaved.data(), n) : writer.Write(interleaved.data(), n, &why)))
            return false;
        CheckResolvedNames();
        CheckWatches(block_start, n, audio, flush_before);
        done += n;
        if (m_options.progress) m_options.progress(done, m_total_frames);
        // Looked at after a block is complete, so a stop takes effect at a block boundary.
        // Answering false ends either way of running, and the output is then abandoned.
        if (m_options.stop != nullptr && m_options.stop->load() != 0) {
            m_interrupted = true;
            why = "interrupted";
            return false;
        }
        return true;
    };
    auto run_here = [&](int64_t until) {
        while (ok && done < until) {
            // The last block is cut to fit: 1000 frames in blocks of 256 run as 256, 256, 256 and
            // 232.
            const int32_t n = static_cast<int32_t>(std::min<int64_t>(block, until - done));
            // Read before the block runs, because events are placed relative to its first sample.
            const int32_t block_start = m_host->Clock();
            RunBlock(n, interleaved.data());
            // No instance is ahead of the others here, so all pending events can go out, hence the
            // unlimited flush.
            ok = take_block(block_start, n, m_channel_blocks, nullptr, std::numeric_limits<int64_t>::max());
        }
    };
    // With threads to spare, the first blocks show what each module costs;
    // a patch whose work splits into stages better than its blocks spread
    // over threads then runs ahead.
    const bool may_run_ahead = m_options.threads > 1 && m_options.ahead != RenderOptions::Ahead::kNever;
    std::vector<uint64_t> since;  // the ticks after the first half of the trial blocks
    if (may_run_ahead) {
        // The snapshot comes after half the trial, so the cost of the very first blocks stays out
        // of the estimate.
        run_here(std::min<int64_t>(m_total_frames, int64_t{kAheadTrialBlocks / 2} * block));
        since = m_host->ProcessTicks();
    }
    // With the snapshot taken at this block count, the difference later gives the number of blocks
    // measured.
    const int64_t measured_from = blocks;
    // Without the choice to run ahead this renders everything, and the next section is skipped.
    run_here(may_run_ahead ? std::min<int64_t>(m_total_frames, int64_t{kAheadTrialBlocks} * block) : m_total_frames);
    if (ok && may_run_ahead && done < m_total_frames) {
        const std::vector<uint32_t> stages = ChooseStages(since, blocks - measured_from);
        if (!stages.empty()) {
            // The recorded channels, then the watched audio pins, come back from the stages' rings.
            std::vector<Host::AheadTap> taps;
            // The order is a contract: the callback splits the returned blocks by the number of
            // channels, and CheckWatches goes through the rest in watch-list order with this same
            // filter.
            for (const auto& [instance, dsp_index] : m_channels) taps.push_back({instance, dsp_index});
            for (const auto& w : m_watchers)
                if (w->pin->datatype == DT_AUDIO && !IsPanelPin(*w->pin))
                    taps.push_back({w->instance, w->pin->dsp_index});
            std::vector<const float*> chans(m_channels.size()), audio(taps.size() - m_channels.size());
            // Tells the two meanings of a false RunAhead apart: a callback that refused a block
            // leaves it false, a run that could not start leaves it true.
            bool taken = true;
            const bool ran = m_host->RunAhead(
                m_total_frames - done, stages, taps,
                [&](int32_t block_start, int32_t n, const std::vector<const float*>& blocks_of) {
                    std::copy(blocks_of.begin(), blocks_of.begin() + static_cast<std::ptrdiff_t>(chans.size()),
                              chans.begin());
                    std::copy(blocks_of.begin() + static_cast<std::ptrdiff_t>(chans.size()), blocks_of.end(),
                              audio.begin());
                    Interleave(chans, n, interleaved.data());
                    // The flush stops at this block's end, since earlier stages may already have
                    // reported values from blocks further on.
                    taken = take_block(block_start, n, chans, &audio, static_cast<int64_t>(block_start) + n);
                    return taken;
                });
            if (!ran && !taken) ok = false;
        }
        // Does nothing when all frames are done or `ok` is false.
        run_here(m_total_frames);  // what running ahead did not (it could not start)
    }
    // No block ran to do the flushing, so whatever is pending is handed on here.
    if (m_total_frames == 0) CheckWatches(0, 0);
    // The last frames reach the file inside the timing, so that it covers
    // all of the output.
    if (writer_thread) {
        // Called after a failure too, so that the thread has finished with the writer before it is
        // abandoned below.
        if (!writer_thread->Finish(&why)) ok = false;  // flushed there
    } else if (ok && writing && !writer.Flush(&why)) {
        ok = false;
    }
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    // Taken before Close, so the work of closing is left out of the figures, as it is out of
    // `wall`.
    const std::vector<Scheduler::ThreadWork> thread_work = m_host->ThreadWork();
    m_host->Close();  // modules save their files; the last messages reach the panels
    // With no frames this looks at no audio; it hands on the panel events that closing brought.
    CheckWatches(m_host->Clock(), 0);
    // Has to follow Close, since that is when the modules save and put their complaints on the
    // panel.
    m_failed_saves = othost::render::FailedSaves(*m_host);

    m_report = RenderReport{};
    // Counts what was really rendered, so an interrupted run still leaves a report of its part.
    m_report.frames = done;
    m_report.sample_rate = m_host->SampleRate();
    m_report.block_size = block;
    m_report.blocks = blocks;
    m_report.wall_seconds = wall;
    // 176400 frames at 44100 Hz are 4 s of sound; rendered in 0.5 s, that is 8 times realtime.
    m_report.realtime_factor = wall > 0.0 ? (done / m_report.sample_rate) / wall : 0.0;
    for (const auto& instance : m_host->Instances()) {
        ModuleReport m;
        m.name = instance->Name();
        m.deliverable = m_deliverables[instance->Name()];
        m.is_source = instance->IsSource();
        m.process_seconds = instance->process_seconds;
        m.blocks_slept = instance->blocks_slept;
        m_report.modules.push_back(std::move(m));
    }
    for (const Scheduler::ThreadWork& work : thread_work)
        m_report.threads.push_back({work.nodes, wall > 0.0 ? work.seconds / wall : 0.0});
    m_report.stages = m_host->StagesRun();
    m_report.channels = channels;
    m_report.format = m_format;
    // Completes the file only for a good run. If this step fails, it joins the path below, where
    // the output is abandoned and `why` is passed on.
    if (ok && writing && !writer.Finish(&why)) ok = false;
    if (!ok) {
        writer.Abandon();
        if (error) *error = {"", "", why};
        return false;
    }
    // Named only on success, so the report's "wrote" line does not appear for an abandoned file.
    if (writing) m_report.output_file = m_output_path;
    return true;
}

}  // namespace othost::render
