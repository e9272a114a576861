#include "render/renderer.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <ostream>
#include <sstream>

#include "render/sources.h"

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

std::string QuotedList(const std::vector<std::string>& names) {
    std::string out;
    for (const std::string& name : names) out += (out.empty() ? "" : ", ") + Quote(name);
    return out.empty() ? "none" : out;
}

std::string FormatNumber(double v) {
    char text[64];
    std::snprintf(text, sizeof text, "%.7g", v);
    return text;
}

WatchEvent NumberEvent(int32_t clock, double number) {
    WatchEvent e;
    e.clock = clock;
    e.value = FormatNumber(number);
    e.number = number;
    return e;
}
WatchEvent IntEvent(int32_t clock, int32_t number) {
    WatchEvent e;
    e.clock = clock;
    e.value = std::to_string(number);
    e.number = number;
    return e;
}
WatchEvent TextEvent(int32_t clock, const std::string& text) {
    WatchEvent e;
    e.clock = clock;
    e.value = "\"" + text + "\"";
    e.is_text = true;
    e.text = text;
    return e;
}

constexpr double kFloatMax = static_cast<double>(std::numeric_limits<float>::max());
bool FitsFloat(double v) { return std::fabs(v) <= kFloatMax; }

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
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
        if (entry.path().extension() == OT_PLUGIN_SUFFIX) names.push_back(entry.path().stem().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

[[noreturn]] void Fail(const std::string& place, const std::string& message) { throw BuildFailure{place, message}; }

// The input, setting or panel pin of `instance` named `name` (`module` is its
// name in messages).
const PinInfo& SettablePinOf(const Instance& instance, const std::string& module, const std::string& name,
                             const std::string& place) {
    const PinRef ref{module, name, place};
    if (instance.IsSource()) Fail(ref.place, Quote(ref.module) + " is a source; it has no pins to set");
    const PinInfo* pin = instance.FindPin(ref.pin, DR_IN);
    if (pin == nullptr) {
        if (instance.FindPin(ref.pin) != nullptr)
            Fail(ref.place, Quote(ref.Text()) + " is an output; only inputs, settings and panel pins can be set");
        std::vector<std::string> names;
        for (const PinInfo& p : instance.Pins())
            if (!IsOutput(p) && std::find(names.begin(), names.end(), p.name) == names.end()) names.push_back(p.name);
        Fail(ref.place, Quote(ref.module) + " has no input named " + Quote(ref.pin) + "; its inputs are: " +
                            QuotedList(names));
    }
    return *pin;
}

// Checks a value against its pin and answers the change that applies it.
std::function<void()> ValueAction(Instance& target, const PinInfo& pin, const Setting& setting, bool fed,
                                  bool* via_panel) {
    Instance* instance = &target;
    const PatchValue& v = setting.value;
    const int32_t number = pin.number;
    const bool panel = setting.panel || pin.dsp_index < 0;
    if (setting.panel && instance->Gui() == nullptr)
        Fail(setting.place, Quote(setting.pin.module) + " has no panel side; give the value under \"set\"");
    *via_panel = panel;
    auto expected = [&](const std::string& what) {
        Fail(setting.place, Quote(setting.pin.Text()) + " is " + KindName(pin.datatype) + "; expected " + what +
                                ", not " + v.Describe());
    };
    switch (pin.datatype) {
        case DT_AUDIO: {
            if (v.kind != PatchValue::kNumber) expected("a number of volts");
            if (!FitsFloat(v.number / 10.0))
                Fail(setting.place, Quote(setting.pin.Text()) + " is an audio pin; " + v.Describe() +
                                        " V is beyond the range of its samples (about " + FormatNumber(10.0 * kFloatMax) +
                                        " V)");
            if (fed)
                Fail(setting.place, Quote(setting.pin.Text()) + " is fed by a connection; it cannot be set as well");
            const float value = static_cast<float>(v.number / 10.0);
            const int32_t dsp = pin.dsp_index;
            return [instance, dsp, value] { instance->SetAudio(dsp, value); };
        }
        case DT_ENUM: {
            const EnumItem* item = nullptr;
            for (const EnumItem& i : pin.items) {
                if ((v.kind == PatchValue::kText && i.label == v.text) ||
                    (v.kind == PatchValue::kNumber && v.is_integer && static_cast<double>(i.value) == v.number))
                    item = &i;
                if (item != nullptr) break;
            }
            if (item == nullptr) {
                std::vector<std::string> labels;
                for (const EnumItem& i : pin.items) labels.push_back(i.label);
                Fail(setting.place, Quote(setting.pin.Text()) + " has no item " + v.Describe() + "; its items are: " +
                                        QuotedList(labels));
            }
            const int16_t value = static_cast<int16_t>(item->value);
            if (panel) return [instance, number, value] { instance->SetPanelInt(number, value); };
            return [instance, number, value] { instance->SetEnumValue(number, value); };
        }
        case DT_BOOL: {
            // "press": on and released again at the same sample, for commands
            // that act on the release of a switch.
            const bool press = v.kind == PatchValue::kText && v.text == "press";
            bool on = false;
            if (v.kind == PatchValue::kBool) on = v.boolean;
            else if (v.kind == PatchValue::kNumber && (v.number == 0.0 || v.number == 1.0)) on = v.number != 0.0;
            else if (!press) expected("true/false, 0/1 or \"press\"");
            if (panel) {
                if (press) return [instance, number] { instance->SetPanelInt(number, 1); instance->SetPanelInt(number, 0); };
                return [instance, number, on] { instance->SetPanelInt(number, on ? 1 : 0); };
            }
            if (press) return [instance, number] { instance->SetBool(number, true); instance->SetBool(number, false); };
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
        default:
            Fail(setting.place, Quote(setting.pin.Text()) + " is of a kind that cannot be set");
    }
}

}  // namespace

struct Renderer::Target {
    Instance* instance = nullptr;
    const PinInfo* pin = nullptr;
};

struct Renderer::Watcher {
    std::string name;
    Instance* instance = nullptr;
    const PinInfo* pin = nullptr;
    size_t seen_changes = 0;  // entries of panel_changes already looked at
    bool has_value = false;
    std::string last;
    float last_sample = 0.0f;
};

std::string FormatReport(const RenderReport& r) {
    std::ostringstream out;
    char line[256];
    std::snprintf(line, sizeof line, "rendered %lld frames (%.3f s at %g Hz, %lld blocks of %d) in %.3f s: %.1fx realtime\n",
                  static_cast<long long>(r.frames), r.sample_rate > 0 ? r.frames / r.sample_rate : 0.0, r.sample_rate,
                  static_cast<long long>(r.blocks), r.block_size, r.wall_seconds, r.realtime_factor);
    out << line;
    double total = 0.0;
    size_t width = 6;
    for (const ModuleReport& m : r.modules) {
        total += m.process_seconds;
        width = std::max(width, m.name.size());
    }
    std::snprintf(line, sizeof line, "  %-*s  %-14s %10s %7s %14s\n", static_cast<int>(width), "module", "deliverable",
                  "process", "share", "blocks slept");
    out << line;
    for (const ModuleReport& m : r.modules) {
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
    if (!r.output_file.empty()) {
        out << "wrote " << r.output_file << " (" << r.channels << (r.channels == 1 ? " channel, " : " channels, ")
            << (r.format == SampleFormat::kPcm16 ? "16-bit" : "32-bit float") << ")\n";
    }
    return out.str();
}

Renderer::Renderer() = default;

Renderer::~Renderer() {
    m_host.reset();  // closes the instances while their libraries are still loaded
}

void Renderer::Fail(const std::string& place, const std::string& message) const {
    throw BuildFailure{place, message};
}

int32_t Renderer::ClockOf(double seconds) const {
    const double rate = m_host ? m_host->SampleRate() : m_patch.sample_rate;
    const double clock = std::floor(seconds * rate + 0.5);
    return clock >= static_cast<double>(std::numeric_limits<int32_t>::max()) ? std::numeric_limits<int32_t>::max()
                                                                             : static_cast<int32_t>(clock);
}

Library& Renderer::LoadDeliverable(const ModuleEntry& entry) {
    namespace fs = std::filesystem;
    const std::string& name = entry.plugin;
    const bool is_path = name.find('/') != std::string::npos || fs::path(name).extension() == OT_PLUGIN_SUFFIX;
    fs::path path;
    if (is_path) {
        path = fs::path(name);
        if (path.is_relative()) path = fs::path(m_patch.folder) / path;
    } else {
        path = fs::path(m_options.plugin_dir) / (name + OT_PLUGIN_SUFFIX);
    }
    path = path.lexically_normal();
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) {
        if (is_path) Fail(entry.plugin_place, "no deliverable at " + Quote(path.string()));
        Fail(entry.plugin_place, "unknown deliverable " + Quote(name) + " in " + Quote(m_options.plugin_dir) +
                                    "; the deliverables there: " + QuotedList(DeliverablesIn(m_options.plugin_dir)));
    }
    auto found = m_libraries.find(path.string());
    if (found != m_libraries.end()) return *found->second;
    std::string error;
    auto library = Library::Load(path.string(), &error);
    if (!library) Fail(entry.plugin_place, "cannot load " + Quote(path.string()) + ": " + error);
    Library& ref = *library;
    m_libraries.emplace(path.string(), std::move(library));
    return ref;
}

Instance& Renderer::ModuleNamed(const PinRef& ref) const {
    Instance* instance = m_host->Find(ref.module);
    if (instance == nullptr) {
        std::vector<std::string> names;
        for (const ModuleEntry& m : m_patch.modules) names.push_back(m.name);
        Fail(ref.place, "no module named " + Quote(ref.module) + "; the modules are: " + QuotedList(names));
    }
    return *instance;
}

// An input, setting or panel pin that a value can be given to.
Renderer::Target Renderer::SettablePin(const PinRef& ref) const {
    Instance& instance = ModuleNamed(ref);
    return {&instance, &SettablePinOf(instance, ref.module, ref.pin, ref.place)};
}

// An audio pin to record (an output where two pins share the name).
Renderer::Target Renderer::AudioPin(const PinRef& ref, const char* what) const {
    Instance& instance = ModuleNamed(ref);
    std::vector<std::string> outputs;
    const PinInfo* only = nullptr;
    for (const PinInfo& p : instance.Pins()) {
        if (IsOutput(p) && p.datatype == DT_AUDIO && p.dsp_index >= 0) {
            outputs.push_back(p.name);
            only = &p;
        }
    }
    const PinInfo* pin = nullptr;
    if (ref.pin.empty()) {
        if (outputs.size() != 1)
            Fail(ref.place, Quote(ref.module) + " has " + std::to_string(outputs.size()) +
                                " audio outputs; name one as \"" + ref.module + ".Pin\": " + QuotedList(outputs));
        pin = only;
    } else {
        pin = instance.FindPin(ref.pin, DR_OUT);
        if (pin == nullptr) pin = instance.FindPin(ref.pin, DR_IN);
        if (pin == nullptr)
            Fail(ref.place, Quote(ref.module) + " has no pin named " + Quote(ref.pin) + "; its audio outputs are: " +
                                QuotedList(outputs));
    }
    if (pin->datatype != DT_AUDIO || pin->dsp_index < 0)
        Fail(ref.place, Quote(ref.Text()) + " is " + KindName(pin->datatype) + "; only audio pins can be " + what);
    return {&instance, pin};
}

std::function<void()> Renderer::MakeAction(const Setting& setting, bool* via_panel) const {
    const Target target = SettablePin(setting.pin);
    const bool fed = m_host->IsConnected(*target.instance, target.pin->dsp_index) && !IsOutput(*target.pin);
    return ValueAction(*target.instance, *target.pin, setting, fed, via_panel);
}

bool CheckSetting(Instance& instance, const Setting& setting, bool fed, std::function<void()>* action,
                  const PinInfo** pin, bool* via_panel, PatchError* error) {
    try {
        const PinInfo& target = SettablePinOf(instance, setting.pin.module, setting.pin.pin, setting.pin.place);
        *pin = &target;
        *action = ValueAction(instance, target, setting, fed, via_panel);
        return true;
    } catch (const BuildFailure& f) {
        if (error) *error = {"", f.place, f.message};
    }
    return false;
}

bool Renderer::Build(const Patch& patch, const RenderOptions& options, PatchError* error) {
    m_host.reset();
    m_libraries.clear();
    m_channels.clear();
    m_watchers.clear();
    m_warnings.clear();
    m_files_checked.clear();
    m_pending.clear();
    m_interrupted = false;
    m_built = false;
    m_patch = patch;
    m_options = options;
    try {
        const double rate = options.sample_rate.value_or(patch.sample_rate);
        const int32_t block = options.block_size.value_or(patch.block_size);
        const double duration = options.seconds.value_or(patch.duration);
        const std::string rate_place = OptionPlace(options.sample_rate.has_value(), "--rate", "sample_rate");
        const std::string duration_place = OptionPlace(options.seconds.has_value(), "--seconds", "duration");
        if (!(rate >= 1.0 && rate <= 1e6)) Fail(rate_place, "expected samples per second, from 1 to 1000000");
        if (block < 1 || block > 65536)
            Fail(OptionPlace(options.block_size.has_value(), "--block", "block_size"),
                 "expected a whole number from 1 to 65536");
        if (!(duration >= 0.0)) Fail(duration_place, "expected a time in seconds, 0 or more");
        const double frames = std::floor(duration * rate + 0.5);
        if (frames > static_cast<double>(std::numeric_limits<int32_t>::max()))
            Fail(duration_place, "too long: " + FormatNumber(duration) + " s at " + FormatNumber(rate) +
                                     " Hz would run the sample clock past its 32-bit range (at most " +
                                     FormatNumber(std::numeric_limits<int32_t>::max() / rate) + " s)");
        m_total_frames = static_cast<int64_t>(frames);

        // The output is checked before any module is made, so that a render
        // that cannot write its file touches no module's file either.
        m_output_path.clear();
        if (options.write_file) {
            if (!options.output.empty()) {
                m_output_path = options.output;
            } else if (!patch.record.file.empty()) {
                std::filesystem::path file(patch.record.file);
                if (file.is_relative()) file = std::filesystem::path(patch.folder) / file;
                m_output_path = file.lexically_normal().string();
            }
            std::string target, why;
            if (!m_output_path.empty() && !CheckOutputPath(m_output_path, &target, &why))
                Fail(options.output.empty() ? "record.file" : "-o", why);
        }

        m_host = std::make_unique<Host>(static_cast<float>(rate), block);
        m_host->SetBaseFolder(patch.folder);

        TransportModel& transport = m_host->Transport();
        transport.SetEnabled(patch.transport.enabled);
        for (const auto& t : patch.transport.tempo) transport.SetTempo(ClockOf(t.time), t.bpm);
        for (const auto& s : patch.transport.signatures)
            transport.SetTimeSignature(ClockOf(s.time), s.numerator, s.denominator);
        for (const auto& p : patch.transport.play) transport.SetPlaying(ClockOf(p.time), p.playing);

        for (const ModuleEntry& entry : patch.modules) {
            if (entry.is_source) {
                std::shared_ptr<WavData> wav;
                if (entry.source.kind == "wav") {
                    std::filesystem::path file(entry.source.file);
                    if (file.is_relative()) file = std::filesystem::path(patch.folder) / file;
                    wav = std::make_shared<WavData>();
                    std::string why;
                    if (!ReadWav(file.lexically_normal().string(), wav.get(), &why))
                        Fail(entry.place + ".file", why);
                    if (static_cast<size_t>(entry.source.channel) > wav->channels.size())
                        Fail(entry.place + ".channel", "the file has " + std::to_string(wav->channels.size()) +
                                                          " channel(s); expected a channel from 1 to " +
                                                          std::to_string(wav->channels.size()));
                }
                SourceFunction source = entry.source.kind == "input" ? MakeInputSource(entry.source, options.input)
                                                                     : MakeSource(entry.source, rate, duration, wav);
                m_host->AddSource(entry.name, std::move(source), SourceStatus(entry.source));
                m_deliverables[entry.name] = entry.source.kind;
                continue;
            }
            Library& library = LoadDeliverable(entry);
            std::string why;
            if (m_host->Add(library, entry.name, &why) == nullptr) Fail(entry.place, why);
            m_deliverables[entry.name] = library.Stem();
        }

        for (const ConnectionSpec& c : patch.connections) {
            Instance& from = ModuleNamed(c.from);
            Instance& to = ModuleNamed(c.to);
            const PinInfo* out = nullptr;
            if (c.from.pin.empty()) {
                if (!from.IsSource())
                    Fail(c.from.place, "expected \"" + c.from.module + ".Output pin\"");
                out = from.FindPin("Output", DR_OUT);
            } else {
                out = from.FindPin(c.from.pin, DR_OUT);
                if (out == nullptr) {
                    if (from.FindPin(c.from.pin) != nullptr)
                        Fail(c.from.place, Quote(c.from.Text()) +
                                               " is an input; a connection goes from an output to an input");
                    std::vector<std::string> names;
                    for (const PinInfo& p : from.Pins())
                        if (IsOutput(p)) names.push_back(p.name);
                    Fail(c.from.place, Quote(c.from.module) + " has no output named " + Quote(c.from.pin) +
                                           "; its outputs are: " + QuotedList(names));
                }
            }
            const PinInfo* in = to.FindPin(c.to.pin, DR_IN);
            if (in == nullptr) {
                if (to.FindPin(c.to.pin) != nullptr)
                    Fail(c.to.place, Quote(c.to.Text()) + " is an output; a connection goes from an output to an input");
                std::vector<std::string> names;
                for (const PinInfo& p : to.Pins())
                    if (!IsOutput(p)) names.push_back(p.name);
                Fail(c.to.place, Quote(c.to.module) + " has no input named " + Quote(c.to.pin) + "; its inputs are: " +
                                     QuotedList(names));
            }
            if (out->datatype != DT_AUDIO || out->dsp_index < 0)
                Fail(c.from.place, Quote(c.from.Text()) + " is " + KindName(out->datatype) +
                                       "; only audio pins can be connected");
            if (in->datatype != DT_AUDIO || in->dsp_index < 0)
                Fail(c.to.place, Quote(c.to.Text()) + " is " + KindName(in->datatype) +
                                     "; only audio pins can be connected");
            std::string why;
            if (!m_host->Connect(from, out->dsp_index, to, in->dsp_index, &why)) Fail(c.place, why);
        }

        // Initial values: DSP pins take them before open, as the values the
        // modules start with; panel pins hear them through the panel side at
        // the first sample, once both sides are open.
        for (const ModuleEntry& entry : patch.modules) {
            for (const Setting& s : entry.settings) {
                bool panel = false;
                std::function<void()> action = MakeAction(s, &panel);
                if (panel) ModuleNamed(s.pin).At(0, std::move(action));
                else action();
            }
        }
        for (const TimedChange& change : patch.changes) {
            const int32_t clock = ClockOf(change.time);
            for (const Setting& s : change.settings) {
                bool panel = false;
                std::function<void()> action = MakeAction(s, &panel);
                ModuleNamed(s.pin).At(clock, std::move(action));
            }
        }

        for (const PinRef& ref : patch.record.channels) {
            const Target t = AudioPin(ref, "recorded");
            m_channels.emplace_back(t.instance, t.pin->dsp_index);
            m_host->Tap(*t.instance, t.pin->dsp_index);  // a recorded output counts as connected
        }
        m_format = patch.record.format;
        if (options.write_file) {
            if (!m_output_path.empty() && m_channels.empty())
                Fail(patch.record.channels.empty() && patch.record.place.empty() ? "record" : "record.channels",
                     "nothing to record: name the outputs to record in \"channels\"");
            if (m_output_path.empty() && !m_channels.empty())
                Fail("record.file", "no output file: give \"file\" here or -o on the command line");
        }

        for (const PinRef& ref : patch.watch) {
            auto w = std::make_unique<Watcher>();
            w->name = ref.Text();
            Instance& instance = ModuleNamed(ref);
            const PinInfo* pin = instance.FindPin(ref.pin, DR_OUT);
            if (pin == nullptr) pin = instance.FindPin(ref.pin);
            if (pin == nullptr) {
                std::vector<std::string> names;
                for (const PinInfo& p : instance.Pins()) names.push_back(p.name);
                Fail(ref.place, Quote(ref.module) + " has no pin named " + Quote(ref.pin) + "; its pins are: " +
                                    QuotedList(names));
            }
            if (!IsPanelPin(*pin) && !(pin->datatype == DT_AUDIO && pin->dsp_index >= 0))
                Fail(ref.place, Quote(ref.Text()) + " is " + KindName(pin->datatype) +
                                    " of the DSP side; only panel pins and audio pins can be watched");
            w->instance = &instance;
            w->pin = pin;
            if (pin->datatype == DT_AUDIO && pin->dsp_index >= 0) m_host->Tap(instance, pin->dsp_index);
            m_watchers.push_back(std::move(w));
        }

        std::string why;
        if (!m_host->Open(&why)) Fail("connect", why);
        m_watched.clear();
        for (auto& w : m_watchers) {
            // A panel pin is shown with the value it starts with, then at every change.
            w->seen_changes = w->instance->panel_changes.size();
            const PinInfo& pin = *w->pin;
            if (pin.datatype == DT_AUDIO && !IsPanelPin(pin)) continue;
            if (pin.datatype == DT_TEXT) Emit(*w, TextEvent(0, w->instance->PanelText(pin.number)));
            else if (pin.datatype == DT_FLOAT) Emit(*w, NumberEvent(0, w->instance->PanelFloat(pin.number)));
            else Emit(*w, IntEvent(0, w->instance->PanelInt(pin.number)));
        }
        FlushWatches();
        m_built = true;
        return true;
    } catch (const BuildFailure& f) {
        // A place on the command line ("--seconds", "-o", "--set ...") is not in the file.
        if (error) *error = {f.place.rfind("-", 0) == 0 ? "" : patch.file, f.place, f.message};
    } catch (const std::exception& e) {
        if (error) *error = {patch.file, "", e.what()};
    }
    m_host.reset();
    return false;
}

void Renderer::Emit(Watcher& w, WatchEvent event) {
    if (w.has_value && event.value == w.last) return;
    w.has_value = true;
    w.last = event.value;
    event.name = w.name;
    m_pending.push_back(std::move(event));
}

// Hands on the values of one block in sample order (each watcher's own are
// in order already; the sort keeps that, and the watch order at one sample).
void Renderer::FlushWatches() {
    std::stable_sort(m_pending.begin(), m_pending.end(),
                     [](const WatchEvent& a, const WatchEvent& b) { return a.clock < b.clock; });
    for (WatchEvent& e : m_pending) {
        if (m_options.watch_stream != nullptr) {
            char time[64];
            std::snprintf(time, sizeof time, "%10.6f s  [%d]", e.clock / static_cast<double>(m_host->SampleRate()),
                          e.clock);
            *m_options.watch_stream << time << "  " << e.name << " = " << e.value << "\n";
        }
        if (m_options.on_watch) m_options.on_watch(e);
        m_watched.push_back(std::move(e));
    }
    m_pending.clear();
}

void Renderer::Warn(const std::string& message) {
    m_warnings.push_back(message);
    if (m_options.on_warning) m_options.on_warning(message);
}

std::string Renderer::OptionPlace(bool given, const char* option, const char* key) const {
    return given ? option : key;
}

// A module that names a file it cannot read gets silence or an empty state
// and says nothing (modules report no errors): the host says it instead.
void Renderer::CheckResolvedNames() {
    for (const auto& instance : m_host->Instances()) {
        for (const ResolveRequest& request : instance->TakeResolveRequests()) {
            const std::string& path = request.path;
            const std::string& pin = instance->DspPin(request.dsp_index).name;
            const std::string key = instance->Name() + "/" + pin + "/" + path;
            if (std::find(m_files_checked.begin(), m_files_checked.end(), key) != m_files_checked.end()) continue;
            m_files_checked.push_back(key);
            const std::string who = "modules." + instance->Name() + ": " + Quote(instance->Name() + "." + pin);
            std::error_code ec;
            if (!request.fitted) {
                Warn(who + " names a file whose full path is too long for the module");
            } else if (!std::filesystem::exists(path, ec)) {
                Warn(who + " names " + Quote(path) + ", which does not exist");
            } else if (!std::filesystem::is_regular_file(path, ec) || !std::ifstream(path, std::ios::binary)) {
                Warn(who + " names " + Quote(path) + ", which cannot be read");
            }
        }
    }
}

void Renderer::CheckWatches(int32_t block_start, int32_t frames) {
    for (auto& holder : m_watchers) {
        Watcher& w = *holder;
        const PinInfo& pin = *w.pin;
        if (pin.datatype == DT_AUDIO && !IsPanelPin(pin)) {
            const float* samples = w.instance->Buffer(pin.dsp_index);
            if (samples == nullptr) continue;
            for (int32_t n = 0; n < frames; ++n) {
                if (w.has_value && samples[n] == w.last_sample) continue;
                w.last_sample = samples[n];
                Emit(w, NumberEvent(block_start + n, samples[n] * 10.0));  // in volts
            }
            continue;
        }
        const auto& changes = w.instance->panel_changes;
        for (; w.seen_changes < changes.size(); ++w.seen_changes) {
            const PanelChange& c = changes[w.seen_changes];
            if (c.pin != pin.number) continue;
            if (pin.datatype == DT_TEXT) Emit(w, TextEvent(c.clock, c.text));
            else if (pin.datatype == DT_FLOAT) Emit(w, NumberEvent(c.clock, c.float_value));
            else Emit(w, IntEvent(c.clock, c.int_value));
        }
    }
    FlushWatches();
}

void Renderer::RunBlock(int32_t frames, float* out) {
    m_host->RunBlock(frames);
    const size_t channels = m_channels.size();
    for (size_t c = 0; c < channels; ++c) {
        const float* samples = m_channels[c].first->Buffer(m_channels[c].second);
        for (int32_t i = 0; i < frames; ++i)
            out[static_cast<size_t>(i) * channels + c] = samples != nullptr ? samples[i] : 0.0f;
    }
}

std::vector<Renderer::WatchTarget> Renderer::WatchTargets() const {
    std::vector<WatchTarget> targets;
    for (const auto& w : m_watchers) targets.push_back({w->name, w->instance, w->pin});
    return targets;
}

bool Renderer::Run(PatchError* error) {
    if (!m_built || !m_host) {
        if (error) *error = {m_patch.file, "", "the patch was not built"};
        return false;
    }
    m_built = false;  // one run per build
    const int32_t channels = static_cast<int32_t>(m_channels.size());
    WavWriter writer;
    std::string why;
    const bool writing = !m_output_path.empty();
    if (writing && !writer.Open(m_output_path, channels, m_host->SampleRate(), m_format, &why)) {
        if (error) *error = {"", "", why};
        return false;
    }
    m_recording.assign(m_options.keep_recording ? m_channels.size() : 0, {});
    const int32_t block = m_host->BlockSize();
    std::vector<float> interleaved(static_cast<size_t>(block) * static_cast<size_t>(std::max(channels, 1)));
    int64_t done = 0, blocks = 0;
    const auto started = std::chrono::steady_clock::now();
    bool ok = true;
    while (done < m_total_frames) {
        const int32_t n = static_cast<int32_t>(std::min<int64_t>(block, m_total_frames - done));
        const int32_t block_start = m_host->Clock();
        RunBlock(n, interleaved.data());
        ++blocks;
        for (int32_t c = 0; c < channels && m_options.keep_recording; ++c) {
            const float* samples = m_channels[static_cast<size_t>(c)].first->Buffer(m_channels[static_cast<size_t>(c)].second);
            m_recording[static_cast<size_t>(c)].insert(m_recording[static_cast<size_t>(c)].end(), samples, samples + n);
        }
        if (writing && !writer.Write(interleaved.data(), n, &why)) {
            ok = false;
            break;
        }
        CheckResolvedNames();
        CheckWatches(block_start, n);
        done += n;
        if (m_options.progress) m_options.progress(done, m_total_frames);
        if (m_options.stop != nullptr && m_options.stop->load() != 0) {
            m_interrupted = true;
            why = "interrupted";
            ok = false;
            break;
        }
    }
    if (m_total_frames == 0) CheckWatches(0, 0);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    m_host->Close();  // modules save their files; the last messages reach the panels
    CheckWatches(m_host->Clock(), 0);

    m_report = RenderReport{};
    m_report.frames = done;
    m_report.sample_rate = m_host->SampleRate();
    m_report.block_size = block;
    m_report.blocks = blocks;
    m_report.wall_seconds = wall;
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
    m_report.channels = channels;
    m_report.format = m_format;
    if (ok && writing && !writer.Finish(&why)) ok = false;
    if (!ok) {
        writer.Abandon();
        if (error) *error = {"", "", why};
        return false;
    }
    if (writing) m_report.output_file = m_output_path;
    return true;
}

}  // namespace othost::render
