#include "validator.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <limits>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>

#include "allocation_counter.h"
#include "export_table.h"
#include "othost/host.h"
#include "othost/library.h"

#if !defined(_WIN32)
#include <csignal>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace othost::validate {

namespace {

// ---------------------------------------------------------------- what the deliverables promise

// How a module tells the host that its outputs have settled.
enum class SleepRule {
    Countdown,  // one block size of samples after the last pin update of a static input
    Silence,    // once its count of silent samples exceeds the block size
    Never,      // never asks to sleep
    Settled,    // not a known module: expected to count down when it announces only settled outputs
};

struct KnownModule {
    const char* id;
    SleepRule sleep;
};

// The deliverables, by their unique identifier.
const KnownModule kKnownModules[] = {
    {"resonator", SleepRule::Countdown},
    {"JTX SB Filter", SleepRule::Countdown},
    {"nqmods WavePlayer2 module ", SleepRule::Silence},
    {"nqmods NQ_TextArray 1.1.1+", SleepRule::Countdown},
    {"nqmods levelgrab ", SleepRule::Countdown},
    {"HOST_POS_INFO_RZ2003a", SleepRule::Never},
    {"Time_OscPitch_MATH_RZ2003", SleepRule::Countdown},
};

const int32_t kFrameworkVersions[] = {2080, 2120, 2180, 2230};
constexpr int32_t kKnownFlags =
    IO_REPEAT_LAST | IO_FILE_NAME | IO_PRIVATE | IO_LEVEL_INPUT | IO_UI_COMMUNICATION | IO_DSP_ALSO | IO_PATCH_STORE;

// ---------------------------------------------------------------- small helpers

std::string Quote(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '\n') out += "\\n";
        else if (c == '\r') out += "\\r";
        else if (static_cast<unsigned char>(c) < 0x20) out += '?';
        else out += c;
    }
    return out + "\"";
}

std::string Hex(uint32_t value) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08X", value);
    return buf;
}

std::string FloatText(float value) {
    char buf[48];
    std::snprintf(buf, sizeof buf, "%.9g", static_cast<double>(value));
    return buf;
}

uint64_t Mix(uint64_t seed, const std::string& salt) {
    uint64_t h = seed ^ 0x9E3779B97F4A7C15ull;
    for (char c : salt) h = (h ^ static_cast<uint8_t>(c)) * 0x100000001B3ull;
    return h;
}

CheckResult Result(Outcome outcome, std::string detail) {
    CheckResult r;
    r.outcome = outcome;
    r.detail = std::move(detail);
    return r;
}
CheckResult Pass(std::string detail) { return Result(Outcome::Pass, std::move(detail)); }
CheckResult Fail(std::string detail) { return Result(Outcome::Fail, std::move(detail)); }
CheckResult Skip(std::string detail) { return Result(Outcome::Skip, std::move(detail)); }

// Progress notes of a check in a child process, so that a crash report can
// say where the check was.
#if !defined(_WIN32)
int g_progress_fd = -1;
#endif
void Progress(const std::string& note) {
#if !defined(_WIN32)
    if (g_progress_fd < 0) return;
    const std::string line = "P" + note + "\n";
    ssize_t ignored = ::write(g_progress_fd, line.data(), line.size());
    (void)ignored;
#else
    (void)note;
#endif
}

// A host callback that only counts: creation must not call the host.
int g_counting_calls = 0;
intptr_t CountingCallback(void*, int32_t, int32_t, int32_t, void*, float) {
    ++g_counting_calls;
    return 0;
}

// ---------------------------------------------------------------- fixture files

void Put16(std::string* out, uint32_t v) {
    out->push_back(static_cast<char>(v & 0xFF));
    out->push_back(static_cast<char>((v >> 8) & 0xFF));
}
void Put32(std::string* out, uint32_t v) {
    Put16(out, v & 0xFFFF);
    Put16(out, v >> 16);
}

// A short stereo 16-bit PCM RIFF/WAVE file: a rising tone on the left, its
// negation on the right.
std::string MakeWave() {
    const uint32_t frames = 3000, rate = 44100, channels = 2;
    std::string out = "RIFF";
    Put32(&out, 36 + frames * channels * 2);
    out += "WAVEfmt ";
    Put32(&out, 16);
    Put16(&out, 1);
    Put16(&out, channels);
    Put32(&out, rate);
    Put32(&out, rate * channels * 2);
    Put16(&out, channels * 2);
    Put16(&out, 16);
    out += "data";
    Put32(&out, frames * channels * 2);
    for (uint32_t i = 0; i < frames; ++i) {
        const double v = std::sin(static_cast<double>(i) * (0.01 + i * 1e-5)) * 30000.0;
        const int32_t s = static_cast<int32_t>(v);
        Put16(&out, static_cast<uint32_t>(static_cast<uint16_t>(static_cast<int16_t>(s))));
        Put16(&out, static_cast<uint32_t>(static_cast<uint16_t>(static_cast<int16_t>(-s))));
    }
    return out;
}

bool WriteBytes(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

// ---------------------------------------------------------------- the library under check

struct Context {
    std::string path;
    std::unique_ptr<Library> library;
    Identity identity;
    bool identity_read = false;
    std::vector<PinInfo> pins;  // one enumeration of a fresh instance
    SleepRule sleep = SleepRule::Settled;
    bool known = false;
    std::filesystem::path folder;  // the check's own files
    Options options;
    std::map<int32_t, std::string> file_for_pin;  // declaration number -> file the validator wrote

    bool HasFilePin() const { return !file_for_pin.empty(); }
    bool IsFilePin(int32_t number) const { return file_for_pin.count(number) != 0; }
    bool HasPanelText() const {
        for (const PinInfo& p : pins)
            if (p.datatype == DT_TEXT && p.direction == DR_OUT && (p.flags & IO_UI_COMMUNICATION) != 0) return true;
        return false;
    }
};

// How the inputs of an instance are fed.
enum class Feed {
    Defaults,  // every input left at its default, static
    Finite,    // signal inputs get silence, noise or a square wave; control inputs keep their defaults
    Extreme,   // every audio input gets any signal or extreme constant; lists take random items
};

// A signal input is one whose default is absent or zero; the others are
// controls (a pitch, a resonance) whose default keeps the module in range.
bool IsSignalInput(const PinInfo& pin) {
    if (!pin.has_default) return true;
    char* end = nullptr;
    const double v = std::strtod(pin.default_text.c_str(), &end);
    return end != pin.default_text.c_str() && v == 0.0;
}

const float kExtremes[] = {0.0f,
                           1.0f,
                           -1.0f,
                           1e6f,
                           -1e6f,
                           std::numeric_limits<float>::quiet_NaN(),
                           std::numeric_limits<float>::infinity(),
                           -std::numeric_limits<float>::infinity()};

// One instance in a host with its feeds and a sink on its outputs.
struct Rig {
    Instance* module = nullptr;
    std::vector<int32_t> outputs;  // DSP indexes of audio outputs
    std::vector<std::string> output_names;  // kept for reports after the host is gone
    std::vector<int32_t> inputs;   // DSP indexes of every input and setting
    std::string feeds;             // what each audio input got, for reports
};

SourceFunction MakeSource(int kind, uint64_t seed, std::string* what) {
    auto rng = std::make_shared<std::mt19937_64>(seed);
    switch (kind) {
        case 0:
            *what = "silence";
            return [](float* out, int32_t frames, int32_t) { std::fill(out, out + frames, 0.0f); };
        case 1:
            *what = "noise";
            return [rng](float* out, int32_t frames, int32_t) {
                std::uniform_real_distribution<float> d(-1.0f, 1.0f);
                for (int32_t i = 0; i < frames; ++i) out[i] = d(*rng);
            };
        case 2: {
            const int32_t period = 2 + static_cast<int32_t>((*rng)() % 400);
            *what = "square/" + std::to_string(period);
            return [period](float* out, int32_t frames, int32_t clock) {
                for (int32_t i = 0; i < frames; ++i) out[i] = ((clock + i) % period) < period / 2 ? 1.0f : -1.0f;
            };
        }
        default:
            *what = "extremes";
            return [rng](float* out, int32_t frames, int32_t) {
                const float v = kExtremes[(*rng)() % (sizeof kExtremes / sizeof kExtremes[0])];
                std::fill(out, out + frames, v);
            };
    }
}

bool BuildRig(Context& ctx, Host& host, const std::string& name, Feed feed, uint64_t seed, const InstanceOptions& opt,
              Rig* rig, std::string* error) {
    std::mt19937_64 rng(seed);
    Instance* module = host.Add(*ctx.library, name, opt, error);
    if (module == nullptr) return false;
    rig->module = module;
    for (const auto& [number, file] : ctx.file_for_pin) module->SetText(number, file);
    for (int32_t i = 0; i < module->DspPinCount(); ++i) {
        const PinInfo& pin = module->DspPin(i);
        if (pin.direction == DR_OUT) {
            if (pin.datatype == DT_AUDIO) {
                rig->outputs.push_back(i);
                rig->output_names.push_back(pin.name);
            }
            continue;
        }
        rig->inputs.push_back(i);
        if (feed == Feed::Extreme && pin.datatype == DT_ENUM && !pin.items.empty())
            module->SetEnumValue(pin.number, static_cast<int16_t>(pin.items[rng() % pin.items.size()].value));
        if (pin.datatype != DT_AUDIO || feed == Feed::Defaults) continue;
        if (feed == Feed::Finite && !IsSignalInput(pin)) continue;
        const int kind = static_cast<int>(rng() % (feed == Feed::Extreme ? 4 : 3));
        std::string what;
        SourceFunction source = MakeSource(kind, rng(), &what);
        Instance* node = host.AddSource(name + ".in" + std::to_string(i), std::move(source),
                                        kind == 0 ? PS_STATIC : PS_STREAMING);
        if (node == nullptr || !host.Connect(*node, 0, *module, i, error)) return false;
        rig->feeds += (rig->feeds.empty() ? "" : ", ") + Quote(pin.name) + " " + what;
    }
    if (!rig->outputs.empty()) {
        Instance* sink = host.AddSink(name + ".out", static_cast<int32_t>(rig->outputs.size()));
        if (sink == nullptr) return false;
        for (size_t k = 0; k < rig->outputs.size(); ++k)
            if (!host.Connect(*module, rig->outputs[k], *sink, static_cast<int32_t>(k), error)) return false;
    }
    if (rig->feeds.empty()) rig->feeds = "inputs at their defaults";
    return true;
}

// Pin-status events with random statuses on random inputs at random samples
// of the next `frames` samples.
void QueueRandomEvents(Rig& rig, std::mt19937_64& rng, int32_t from, int32_t frames, int max_events) {
    if (rig.inputs.empty() || max_events <= 0) return;
    const int count = static_cast<int>(rng() % static_cast<uint64_t>(max_events + 1));
    for (int k = 0; k < count; ++k) {
        const int32_t pin = rig.inputs[rng() % rig.inputs.size()];
        const PinStatus status = static_cast<PinStatus>(rng() % 3);
        rig.module->QueueStatus(pin, status, from + static_cast<int32_t>(rng() % static_cast<uint64_t>(frames)));
    }
}

std::string Setting(float rate, int32_t block) {
    return "rate " + std::to_string(static_cast<int>(rate)) + ", block " + std::to_string(block);
}

// ---------------------------------------------------------------- checks

CheckResult CheckExports(Context& ctx) {
    ExportTable table;
    std::string error;
    if (!ReadExportTable(ctx.path, &table, &error)) return Fail("cannot read the export table: " + error);
    std::vector<std::string> names = table.names;
    std::sort(names.begin(), names.end());
    const std::vector<std::string> wanted = {OT_GET_MODULE_PROPERTIES_NAME, OT_MAKE_MODULE_NAME};
    std::string list;
    for (const std::string& n : table.names) list += (list.empty() ? "" : ", ") + n;
    if (names != wanted || table.unnamed != 0) {
        std::string detail = table.format + " exports " + std::to_string(table.names.size()) + " names (" + list + ")";
        if (table.unnamed != 0) detail += " and " + std::to_string(table.unnamed) + " exports by ordinal only";
        return Fail(detail + "; exactly getModuleProperties and makeModule expected");
    }
    return Pass(table.format + " exports exactly " + list);
}

CheckResult CheckRefusals(Context& ctx) {
    std::string problems;
    std::string why;
    const bool counting = AllocationCounter::Available(&why);
    int64_t allocations = 0;
    static const char kSentinel[] = "untouched";
    for (int32_t index : {1, 2, -1, std::numeric_limits<int32_t>::max(), std::numeric_limits<int32_t>::min()}) {
        ModuleProperties props{kSentinel, kSentinel, kSentinel, 0x5A5A5A5A, 0x5A5A5A5A, 0x5A5A5A5A};
        if (counting) AllocationCounter::Arm();
        const int32_t answer = ctx.library->GetModuleProperties()(index, &props);
        if (counting) allocations += AllocationCounter::Disarm();
        if (answer != 0) problems += "; getModuleProperties(" + std::to_string(index) + ") answers " + std::to_string(answer);
        if (props.name != kSentinel || props.id != kSentinel || props.about != kSentinel || props.flags != 0x5A5A5A5A ||
            props.reserved != 0x5A5A5A5A)
            problems += "; getModuleProperties(" + std::to_string(index) + ") wrote more than sdk_version";
    }
    const int32_t cases[][2] = {{1, 1}, {-1, 1}, {1, 2}, {7, 1}, {0, 0}, {0, 3}, {0, -1}, {0, 100}};
    g_counting_calls = 0;
    int host_data = 0;
    for (const auto& c : cases) {
        if (counting) AllocationCounter::Arm();
        void* record = ctx.library->MakeModule()(c[0], c[1], &CountingCallback, &host_data);
        if (counting) allocations += AllocationCounter::Disarm();
        if (record != nullptr)
            problems += "; makeModule(" + std::to_string(c[0]) + ", " + std::to_string(c[1]) + ") created an instance";
    }
    if (g_counting_calls != 0) problems += "; refused makeModule calls called the host " + std::to_string(g_counting_calls) + " times";
    if (allocations != 0) problems += "; refused calls allocated memory " + std::to_string(allocations) + " times";
    if (!problems.empty()) return Fail(problems.substr(2));
    return Pass(std::string("other module numbers and roles answer 0 or null") +
                (counting ? " and allocate nothing" : " (allocations not counted: " + why + ")"));
}

CheckResult CheckIdentity(Context& ctx) {
    ModuleProperties first{};
    if (ctx.library->GetModuleProperties()(0, &first) == 0) return Fail("getModuleProperties(0) answers 0");
    std::string problems;
    if (first.name == nullptr || first.name[0] == '\0') problems += "; name missing";
    if (first.id == nullptr || first.id[0] == '\0') problems += "; id missing";
    if (first.about == nullptr || first.about[0] == '\0') problems += "; about text missing";
    if (!problems.empty()) return Fail(problems.substr(2));
    const std::string name = first.name, id = first.id, about = first.about;
    for (int k = 0; k < 3; ++k) {
        ModuleProperties again{};
        if (ctx.library->GetModuleProperties()(0, &again) == 0) return Fail("a repeated getModuleProperties(0) answers 0");
        if (again.name == nullptr || name != again.name) problems += "; name changed between calls";
        if (again.id == nullptr || id != again.id) problems += "; id changed between calls";
        if (again.about == nullptr || about != again.about) problems += "; about text changed between calls";
        if (again.sdk_version != first.sdk_version) problems += "; framework version changed between calls";
    }
    // The texts of the first answer must still hold after the later calls.
    if (name != first.name || id != first.id || about != first.about) problems += "; the first answer's texts changed";
    if (std::find(std::begin(kFrameworkVersions), std::end(kFrameworkVersions), first.sdk_version) ==
        std::end(kFrameworkVersions))
        problems += "; framework version " + std::to_string(first.sdk_version) + " is not one of 2080, 2120, 2180, 2230";
    if (!problems.empty()) {
        // One mention of each fault is enough.
        std::set<std::string> seen;
        std::string unique;
        std::stringstream parts(problems.substr(2));
        for (std::string part; std::getline(parts, part, ';');) {
            if (!part.empty() && part[0] == ' ') part.erase(0, 1);
            if (seen.insert(part).second) unique += (unique.empty() ? "" : "; ") + part;
        }
        return Fail(unique);
    }
    return Pass("name " + Quote(name) + ", id " + Quote(id) + ", version " + std::to_string(first.sdk_version) +
                ", stable over 4 calls");
}

std::string ComparePins(const std::vector<PinInfo>& a, const std::vector<PinInfo>& b, const void* record_a,
                        const void* record_b) {
    if (a.size() != b.size())
        return std::to_string(a.size()) + " pins, then " + std::to_string(b.size());
    for (size_t i = 0; i < a.size(); ++i) {
        const PinInfo& x = a[i];
        const PinInfo& y = b[i];
        const std::string where = "pin " + std::to_string(i) + " " + Quote(x.name) + ": ";
        if (x.name != y.name) return where + "name became " + Quote(y.name);
        if (x.direction != y.direction) return where + "direction changed";
        if (x.datatype != y.datatype) return where + "data type changed";
        if (x.flags != y.flags) return where + "flags changed";
        if (x.has_default != y.has_default || x.default_text != y.default_text) return where + "default changed";
        if (x.has_extra != y.has_extra || x.extra != y.extra) return where + "list or extension changed";
        const intptr_t ox = x.variable_address ? reinterpret_cast<const char*>(x.variable_address) -
                                                     static_cast<const char*>(record_a)
                                               : 0;
        const intptr_t oy = y.variable_address ? reinterpret_cast<const char*>(y.variable_address) -
                                                     static_cast<const char*>(record_b)
                                               : 0;
        if ((x.variable_address == nullptr) != (y.variable_address == nullptr) || ox != oy)
            return where + "module field changed";
    }
    return "";
}

CheckResult CheckPins(Context& ctx) {
    const int32_t kLimit = 4096;
    void* r1 = ctx.library->MakeModule()(0, OT_ROLE_DSP, nullptr, nullptr);
    void* r2 = ctx.library->MakeModule()(0, OT_ROLE_DSP, nullptr, nullptr);
    if (r1 == nullptr || r2 == nullptr) return Fail("makeModule(0, 1) created no instance");
    ModuleRecord* a = static_cast<ModuleRecord*>(r1);
    ModuleRecord* b = static_cast<ModuleRecord*>(r2);
    std::string problem;
    const std::vector<PinInfo> first = EnumeratePins(a, 0, kLimit);
    if (static_cast<int32_t>(first.size()) >= kLimit) problem = "pin enumeration never ends";
    for (int k = 0; k < 3 && problem.empty(); ++k) {
        const std::string diff = ComparePins(first, EnumeratePins(a, 0, kLimit), a, a);
        if (!diff.empty()) problem = "declarations differ between enumerations: " + diff;
    }
    if (problem.empty()) {
        const std::string diff = ComparePins(first, EnumeratePins(b, 0, kLimit), a, b);
        if (!diff.empty()) problem = "declarations differ between two instances: " + diff;
    }
    a->dispatcher(a, MD_CLOSE, 0, 0, nullptr, 0.0f);
    b->dispatcher(b, MD_CLOSE, 0, 0, nullptr, 0.0f);
    if (!problem.empty()) return Fail(problem);
    std::string problems;
    for (const PinInfo& p : first) {
        const std::string where = "; pin " + std::to_string(p.number) + " " + Quote(p.name) + ": ";
        if (p.name.empty()) problems += where + "no name";
        if (p.direction != DR_IN && p.direction != DR_OUT && p.direction != DR_SETTING)
            problems += where + "unknown direction " + std::to_string(p.direction);
        if (std::string(DataTypeName(p.datatype)) == "unknown")
            problems += where + "unknown data type " + std::to_string(p.datatype);
        if ((p.flags & ~kKnownFlags) != 0) problems += where + "unknown flags " + Hex(static_cast<uint32_t>(p.flags & ~kKnownFlags));
        if ((p.flags & IO_PATCH_STORE) != 0 && (p.flags & (IO_PRIVATE | IO_UI_COMMUNICATION)) == 0 && p.direction != DR_OUT)
            problems += where + "IO_PATCH_STORE on an input without IO_PRIVATE or IO_UI_COMMUNICATION";
        if (p.datatype == DT_ENUM) {
            std::vector<EnumItem> items;
            if (!p.has_extra || p.extra.empty()) problems += where + "list without items";
            else if (!ParseItemList(p.extra, &items)) problems += where + "item list " + Quote(p.extra) + " does not parse";
        }
    }
    if (!problems.empty()) return Fail(problems.substr(2));
    return Pass(std::to_string(first.size()) + " declarations, the same on 4 enumerations and on a second instance");
}

CheckResult CheckRecords(Context& ctx) {
    std::string problems;
    std::vector<ModuleRecord*> records;
    int host_data[3] = {0, 0, 0};
    g_counting_calls = 0;
    for (int k = 0; k < 3; ++k) {
        void* r = ctx.library->MakeModule()(0, OT_ROLE_DSP, &CountingCallback, &host_data[k]);
        if (r == nullptr) {
            problems += "; makeModule(0, 1) created no instance";
            break;
        }
        records.push_back(static_cast<ModuleRecord*>(r));
    }
    uint32_t magic = 0;
    for (size_t k = 0; k < records.size(); ++k) {
        const ModuleRecord& r = *records[k];
        const std::string who = "; DSP record " + std::to_string(k + 1) + ": ";
        if (k == 0) magic = static_cast<uint32_t>(r.magic);
        if (r.magic == 0) problems += who + "magic is 0";
        if (static_cast<uint32_t>(r.magic) != magic) problems += who + "magic " + Hex(static_cast<uint32_t>(r.magic)) + " differs from " + Hex(magic);
        if (r.version != 1) problems += who + "version " + std::to_string(r.version);
        if (r.host_data != &host_data[k]) problems += who + "host_data is not the host's pointer";
        if (r.instance == nullptr) problems += who + "no instance";
        if (r.reserved1 != 0 || r.reserved2[0] != 0 || r.reserved2[1] != 0 || r.reserved2[2] != 0 || r.reserved2[3] != 0)
            problems += who + "reserved words not zero";
        if (r.dispatcher == nullptr || r.process == nullptr || r.event == nullptr) problems += who + "an entry is null";
        if (r.sample_rate != 44100.0f) problems += who + "sample rate " + FloatText(r.sample_rate);
        if (r.block_size != 1024) problems += who + "block size " + std::to_string(r.block_size);
    }
    const int dsp_calls = g_counting_calls;
    for (ModuleRecord* r : records) {
        if (r->dispatcher == nullptr) continue;
        const intptr_t answer = r->dispatcher(r, MD_CLOSE, 0, 0, nullptr, 0.0f);
        if (answer != 1) problems += "; MD_CLOSE answers " + std::to_string(answer);
    }
    g_counting_calls = 0;
    int gui_count = 0;
    for (int k = 0; k < 2; ++k) {
        void* g = ctx.library->MakeModule()(0, OT_ROLE_GUI, &CountingCallback, &host_data[k]);
        if (g == nullptr) break;
        ++gui_count;
        GuiRecord* r = static_cast<GuiRecord*>(g);
        const std::string who = "; panel record " + std::to_string(k + 1) + ": ";
        if (static_cast<uint32_t>(r->magic) != static_cast<uint32_t>(OT_GUI_MAGIC))
            problems += who + "magic " + Hex(static_cast<uint32_t>(r->magic));
        if (r->version != 1) problems += who + "version " + std::to_string(r->version);
        if (r->host_data != &host_data[k]) problems += who + "host_data is not the host's pointer";
        if (r->instance == nullptr) problems += who + "no instance";
        if (r->dispatcher == nullptr) {
            problems += who + "no dispatcher";
            continue;
        }
        for (int w = 0; w < 5; ++w)
            if (r->reserved[w] != 0) problems += who + "reserved word " + std::to_string(w) + " not zero";
        const intptr_t answer = r->dispatcher(r, GD_CLOSE, 0, 0, nullptr, 0.0f);
        if (answer != 1) problems += "; GD_CLOSE answers " + std::to_string(answer);
    }
    if (dsp_calls + g_counting_calls != 0)
        problems += "; creating instances called the host " + std::to_string(dsp_calls + g_counting_calls) + " times";
    if (!problems.empty()) return Fail(problems.substr(2));
    return Pass("DSP records: magic " + Hex(magic) + " on every instance, version 1, 44100, 1024" +
                (gui_count > 0 ? "; panel records: magic 0x4F54504D, version 1" : "; no panel side"));
}

CheckResult CheckLifecycle(Context& ctx) {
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
        if (!BuildRig(ctx, host, "m", k % 2 == 0 ? Feed::Defaults : Feed::Finite, rng(), {}, &rig, &error))
            return Fail("cycle " + std::to_string(k + 1) + ": " + error);
        if (!host.Open(&error)) return Fail("cycle " + std::to_string(k + 1) + ": " + error);
        host.Run(static_cast<int64_t>(block) * (1 + static_cast<int64_t>(rng() % 3)));
    }  // the host closes the instance
    const int unopened = std::max(5, cycles / 4);
    for (int k = 0; k < unopened; ++k) {
        Progress("unopened instance " + std::to_string(k + 1));
        Host host(44100.0f, 256);
        std::string error;
        if (host.Add(*ctx.library, "m", &error) == nullptr) return Fail("unopened instance: " + error);
    }
    for (int k = 0; k < unopened; ++k) {
        void* r = ctx.library->MakeModule()(0, OT_ROLE_DSP, nullptr, nullptr);
        if (r == nullptr) return Fail("makeModule(0, 1) created no instance");
        ModuleRecord* m = static_cast<ModuleRecord*>(r);
        if (m->dispatcher(m, MD_CLOSE, 0, 0, nullptr, 0.0f) != 1) return Fail("MD_CLOSE of an unopened instance does not answer 1");
        void* g = ctx.library->MakeModule()(0, OT_ROLE_GUI, nullptr, nullptr);
        if (g != nullptr) {
            GuiRecord* gr = static_cast<GuiRecord*>(g);
            if (gr->dispatcher(gr, GD_CLOSE, 0, 0, nullptr, 0.0f) != 1) return Fail("GD_CLOSE of an unopened panel does not answer 1");
        }
    }
    return Pass(std::to_string(cycles) + " create/open/process/close cycles and " + std::to_string(unopened * 2) +
                " instances closed unopened");
}

// Runs one rig and checks, when asked, that every output sample stays finite.
std::string RunStress(Context& ctx, float rate, int32_t block, Feed feed, uint64_t seed, int64_t samples) {
    std::mt19937_64 rng(seed);
    Host host(rate, block);
    host.SetBaseFolder(ctx.folder.string());
    auto cut_rng = std::make_shared<std::mt19937_64>(rng());
    host.SetStretchCutter([cut_rng](int32_t n) {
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
    const std::string where = Setting(rate, block) + (feed == Feed::Extreme ? ", extreme inputs (" : ", finite inputs (") +
                              rig.feeds + ")";
    Progress(where);
    int64_t done = 0;
    while (done < samples) {
        int32_t frames = block;
        if (block > 1 && rng() % 10 == 0) frames = 1 + static_cast<int32_t>(rng() % static_cast<uint64_t>(block));
        QueueRandomEvents(rig, rng, host.Clock(), frames, 2);
        if (feed == Feed::Extreme && rng() % 4 == 0) {
            // a list value changed at a random sample
            for (const int32_t i : rig.inputs) {
                const PinInfo& pin = rig.module->DspPin(i);
                if (pin.datatype != DT_ENUM || pin.items.empty() || rng() % 2 == 0) continue;
                const int16_t v = static_cast<int16_t>(pin.items[rng() % pin.items.size()].value);
                Instance* m = rig.module;
                const int32_t number = pin.number;
                m->At(host.Clock() + static_cast<int32_t>(rng() % static_cast<uint64_t>(frames)),
                      [m, number, v] { m->SetEnumValue(number, v); });
                break;
            }
        }
        host.RunBlock(frames);
        if (feed == Feed::Finite) {
            for (const int32_t out : rig.outputs) {
                const float* buffer = rig.module->Buffer(out);
                if (buffer == nullptr) continue;
                for (int32_t n = 0; n < frames; ++n) {
                    if (!std::isfinite(buffer[n]))
                        return "output " + Quote(rig.module->DspPin(out).name) + " became " + FloatText(buffer[n]) +
                               " at sample " + std::to_string(host.Clock() - frames + n) + " (" + where + ")";
                }
            }
            for (const PanelChange& change : rig.module->panel_changes) {
                if (!std::isfinite(change.float_value))
                    return "panel pin " + std::to_string(change.pin) + " was set to " + FloatText(change.float_value) +
                           " (" + where + ")";
            }
        }
        done += frames;
    }
    return "";
}

CheckResult CheckStress(Context& ctx) {
    const std::vector<float> rates = ctx.options.quick ? std::vector<float>{22050.0f, 192000.0f}
                                                       : std::vector<float>{22050.0f, 44100.0f, 48000.0f, 96000.0f, 192000.0f};
    const std::vector<int32_t> blocks = ctx.options.quick ? std::vector<int32_t>{1, 64, 4096}
                                                          : std::vector<int32_t>{1, 16, 64, 256, 1024, 4096};
    const int64_t min_samples = ctx.options.quick ? 2048 : 16384;
    std::mt19937_64 rng(Mix(ctx.options.seed, "stress"));
    int runs = 0;
    for (const float rate : rates) {
        for (const int32_t block : blocks) {
            const int64_t samples = std::max<int64_t>(min_samples, 4 * static_cast<int64_t>(block));
            for (const Feed feed : {Feed::Extreme, Feed::Finite}) {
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

CheckResult CheckAllocations(Context& ctx) {
    std::string why;
    if (!AllocationCounter::Available(&why)) return Skip("allocations not counted: " + why);
    {
        AllocationCounter::Arm();
        int* volatile probe = new int(7);
        delete probe;
        if (AllocationCounter::Disarm() == 0) return Skip("allocations not counted: the counter sees no allocation in this build");
    }
    std::mt19937_64 rng(Mix(ctx.options.seed, "allocations"));
    const float rate = 44100.0f;
    const int32_t block = 256;
    Host host(rate, block);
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
            if (entering) AllocationCounter::Pause();
            else AllocationCounter::Resume();
            return;
        }
        if (entering) {
            watch.messages_before = module->to_gui.size();
            AllocationCounter::Arm();
            return;
        }
        const int64_t n = AllocationCounter::Disarm();
        if (kind == CallKind::Process) {
            ++watch.process_calls;
            if (n > 0) {
                if (file_pins && watch.file_pending) ++watch.exempt_file_process;
                else if (panel_text && module->to_gui.size() > watch.messages_before) ++watch.exempt_message;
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
            if (file_pin) ++watch.exempt_file_event;
            else if (number >= 0 && module->Pins()[static_cast<size_t>(number)].direction == DR_SETTING) ++watch.exempt_setting;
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
    if (watch.exempt_message) exempt += ", " + std::to_string(watch.exempt_message) + " process call(s) that sent a panel text";
    if (watch.exempt_setting) exempt += ", " + std::to_string(watch.exempt_setting) + " setting update(s)";
    return Pass("no allocation in " + std::to_string(watch.process_calls) + " process and " +
                std::to_string(watch.event_calls) + " event calls (" + AllocationCounter::Method() + ")" +
                (exempt.empty() ? "" : "; allowed to allocate: " + exempt.substr(2)));
}

// Start of the process call that contains sample `last`, when calls begin at
// `from` and at every block boundary after it.
int32_t CallContaining(int32_t from, int32_t last, int32_t block) {
    return std::max(from, (last / block) * block);
}

CheckResult CheckSleep(Context& ctx) {
    std::mt19937_64 rng(Mix(ctx.options.seed, "sleep"));
    const std::vector<int32_t> blocks = ctx.options.quick ? std::vector<int32_t>{256} : std::vector<int32_t>{64, 256, 1024};
    std::string summary;
    for (const int32_t block : blocks) {
        Host host(44100.0f, block);
        host.SetBaseFolder(ctx.folder.string());
        Rig rig;
        std::string error;
        if (!BuildRig(ctx, host, "m", Feed::Defaults, rng(), {}, &rig, &error)) return Fail(error);
        if (!host.Open(&error)) return Fail(error);
        Instance* m = rig.module;
        host.Run(4 * static_cast<int64_t>(block));
        if (rig.inputs.empty()) {
            host.Run(8 * static_cast<int64_t>(block));
            if (ctx.sleep == SleepRule::Countdown || ctx.sleep == SleepRule::Silence) {
                if (m->sleeps.empty()) return Fail("never asked to sleep with no inputs (block " + std::to_string(block) + ")");
            } else if (ctx.sleep == SleepRule::Never && !m->sleeps.empty()) {
                return Fail("asked to sleep at sample " + std::to_string(m->sleeps.front()) + "; this module never sleeps");
            }
            continue;
        }
        for (int round = 0; round < 2; ++round) {
            const int32_t t = host.Clock() + block + static_cast<int32_t>(rng() % static_cast<uint64_t>(2 * block));
            const int32_t pin = rig.inputs[rng() % rig.inputs.size()];
            const std::string update = "after the update of " + Quote(m->DspPin(pin).name) + " at sample " +
                                       std::to_string(t) + " (block " + std::to_string(block) + ")";
            const size_t sleeps_before = m->sleeps.size();
            m->QueueStatus(pin, PS_ONE_CHANGE, t);
            while (host.Clock() < t + 4 * block) host.RunBlock(block);
            std::vector<int32_t> after(m->sleeps.begin() + static_cast<std::ptrdiff_t>(sleeps_before), m->sleeps.end());
            after.erase(std::remove_if(after.begin(), after.end(), [t](int32_t c) { return c < t; }), after.end());
            SleepRule rule = ctx.sleep;
            if (rule == SleepRule::Settled) {
                bool any = false, settled = true;
                for (const StatusSent& s : m->statuses) {
                    if (s.clock != t) continue;
                    any = true;
                    if (s.status >= PS_STREAMING) settled = false;
                }
                rule = any && settled ? SleepRule::Countdown : SleepRule::Never;
                if (rule == SleepRule::Never) {
                    // Not a promise to sleep; only a module that settles must.
                    if (round == 1) summary += (summary.empty() ? "" : "; ") + std::string("no settled outputs announced, no sleep expected");
                    continue;
                }
            }
            if (rule == SleepRule::Never) {
                if (!after.empty()) return Fail("asked to sleep at sample " + std::to_string(after.front()) + " " + update + "; this module never sleeps");
                continue;
            }
            const int32_t expected = rule == SleepRule::Countdown ? CallContaining(t, t + block - 1, block)
                                                                  : CallContaining(t, t + block, block);
            const std::string promise = rule == SleepRule::Countdown ? "one block size of samples" : "a silence count above the block size";
            if (after.empty())
                return Fail(std::string(round == 0 ? "never asked to sleep " : "did not wake and sleep again ") + update +
                            "; expected a request in the call at sample " + std::to_string(expected) + " (" + promise + ")");
            if (after.front() != expected)
                return Fail("asked to sleep in the call at sample " + std::to_string(after.front()) + " " + update +
                            "; expected the call at sample " + std::to_string(expected) + " (" + promise + ")");
        }
    }
    if (!summary.empty()) return Pass(summary);
    switch (ctx.sleep) {
        case SleepRule::Countdown:
        case SleepRule::Settled:
            return Pass("asks to sleep one block size after the last update, and again after waking");
        case SleepRule::Silence:
            return Pass("asks to sleep once its silence exceeds a block, and again after waking");
        case SleepRule::Never:
            return Pass("never asks to sleep, as promised");
    }
    return Pass("");
}

// What one instance produced: its output samples (as bits) block by block,
// and everything it sent to the host.
struct Trace {
    std::vector<std::vector<uint32_t>> blocks;
    std::vector<std::string> events;
};

void RecordBlock(Instance& m, const std::vector<int32_t>& outputs, int32_t frames, Trace* trace) {
    std::vector<uint32_t> bits;
    for (const int32_t out : outputs) {
        const float* buffer = m.Buffer(out);
        for (int32_t n = 0; buffer != nullptr && n < frames; ++n) {
            uint32_t b;
            std::memcpy(&b, &buffer[n], sizeof b);
            bits.push_back(b);
        }
    }
    trace->blocks.push_back(std::move(bits));
}

void RecordSent(const Instance& m, Trace* trace) {
    for (const StatusSent& s : m.statuses)
        trace->events.push_back("status pin " + std::to_string(s.pin) + " = " + std::to_string(s.status) + " at " + std::to_string(s.clock));
    for (const int32_t s : m.sleeps) trace->events.push_back("sleep at " + std::to_string(s));
    for (const Message& msg : m.to_gui) trace->events.push_back("panel message " + Quote(msg.bytes) + " at " + std::to_string(msg.clock));
    for (const PanelChange& c : m.panel_changes)
        trace->events.push_back("panel pin " + std::to_string(c.pin) + " = " + Quote(c.text) + "/" + std::to_string(c.int_value) +
                                "/" + FloatText(c.float_value));
}

std::string CompareTraces(const Trace& a, const Trace& b, const std::string& what, const Rig& rig, int32_t block) {
    for (size_t k = 0; k < a.blocks.size() && k < b.blocks.size(); ++k) {
        if (a.blocks[k] == b.blocks[k]) continue;
        size_t n = 0;
        while (n < a.blocks[k].size() && n < b.blocks[k].size() && a.blocks[k][n] == b.blocks[k][n]) ++n;
        const size_t per_output = static_cast<size_t>(block);
        const size_t output = per_output ? n / per_output : 0;
        const std::string name = output < rig.output_names.size() ? Quote(rig.output_names[output]) : "?";
        return what + ": output " + name + " differs first at sample " +
               std::to_string(static_cast<int64_t>(k) * block + static_cast<int64_t>(per_output ? n % per_output : n));
    }
    for (size_t k = 0; k < a.events.size() || k < b.events.size(); ++k) {
        const std::string x = k < a.events.size() ? a.events[k] : "nothing";
        const std::string y = k < b.events.size() ? b.events[k] : "nothing";
        if (x != y) return what + ": sent " + x + " where the other sent " + y;
    }
    return "";
}

CheckResult CheckDeterminism(Context& ctx) {
    const uint64_t seed = Mix(ctx.options.seed, "determinism");
    const float rate = 48000.0f;
    const int32_t block = 128;
    const int64_t samples = ctx.options.quick ? 4096 : 32768;
    const uint64_t feed_seed = seed, event_seed = seed ^ 0x5555, other_seed = seed ^ 0xABCDEF;

    auto run = [&](int instances, std::vector<Trace>* traces, std::vector<Rig>* rigs, std::string* error) {
        Host host(rate, block);
        host.SetBaseFolder(ctx.folder.string());
        host.Transport().SetPlaying(0, true);
        host.Transport().SetTempo(0, 133.0);
        rigs->assign(static_cast<size_t>(instances), Rig{});
        std::vector<std::mt19937_64> events;
        for (int k = 0; k < instances; ++k) {
            const bool other = k == 2;  // a third instance with other inputs, beside the two
            std::string name = "m";
            name += std::to_string(k);
            if (!BuildRig(ctx, host, name, Feed::Finite, other ? other_seed : feed_seed, {},
                          &(*rigs)[static_cast<size_t>(k)], error))
                return false;
            events.emplace_back(other ? other_seed : event_seed);
        }
        if (!host.Open(error)) return false;
        traces->assign(static_cast<size_t>(instances), Trace{});
        for (int64_t done = 0; done < samples; done += block) {
            for (int k = 0; k < instances; ++k)
                QueueRandomEvents((*rigs)[static_cast<size_t>(k)], events[static_cast<size_t>(k)], host.Clock(), block, 2);
            host.RunBlock(block);
            for (int k = 0; k < instances; ++k)
                RecordBlock(*(*rigs)[static_cast<size_t>(k)].module, (*rigs)[static_cast<size_t>(k)].outputs, block,
                            &(*traces)[static_cast<size_t>(k)]);
        }
        for (int k = 0; k < instances; ++k)
            RecordSent(*(*rigs)[static_cast<size_t>(k)].module, &(*traces)[static_cast<size_t>(k)]);
        return true;
    };
    std::vector<Trace> alone, together;
    std::vector<Rig> rigs_alone, rigs_together;
    std::string error;
    Progress("one instance alone");
    if (!run(1, &alone, &rigs_alone, &error)) return Fail(error);
    Progress("three instances side by side");
    if (!run(3, &together, &rigs_together, &error)) return Fail(error);
    std::string diff = CompareTraces(together[0], together[1], "two instances fed the same inputs differ", rigs_together[0], block);
    if (diff.empty())
        diff = CompareTraces(alone[0], together[0], "an instance's result changed with other instances beside it",
                             rigs_alone[0], block);
    if (!diff.empty()) return Fail(diff + " (" + rigs_alone[0].feeds + ")");
    return Pass("two instances fed alike are bit-identical, and identical to one running alone (" +
                std::to_string(samples) + " samples)");
}

CheckResult CheckNoCallback(Context& ctx) {
    const int32_t block = 256;
    void* r = ctx.library->MakeModule()(0, OT_ROLE_DSP, nullptr, nullptr);
    if (r == nullptr) return Fail("makeModule(0, 1) without a callback created no instance");
    ModuleRecord* m = static_cast<ModuleRecord*>(r);
    const std::vector<PinInfo> pins = EnumeratePins(m);
    // The host's part without a callback: it still writes every module field.
    std::vector<std::vector<float>> buffers;
    std::vector<std::string> texts;
    buffers.reserve(pins.size());
    texts.reserve(pins.size());
    std::vector<const char*> text_pointers(pins.size(), nullptr);
    for (size_t i = 0; i < pins.size(); ++i) {
        const PinInfo& p = pins[i];
        const double d = p.has_default ? std::strtod(p.default_text.c_str(), nullptr) : 0.0;
        buffers.emplace_back();
        texts.push_back(p.default_text);
        if (p.variable_address == nullptr) continue;
        switch (p.datatype) {
            case DT_AUDIO: {
                buffers.back().assign(static_cast<size_t>(block), p.direction == DR_OUT ? 0.0f : static_cast<float>(d / 10.0));
                float* b = buffers.back().data();
                std::memcpy(p.variable_address, &b, sizeof b);
                break;
            }
            case DT_ENUM: {
                const int16_t v = static_cast<int16_t>(p.has_default ? d : (p.items.empty() ? 0 : p.items.front().value));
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
    m->dispatcher(m, MD_SET_SAMPLE_RATE, 0, 0, nullptr, 44100.0f);
    m->dispatcher(m, MD_SET_BLOCK_SIZE, 0, block, nullptr, 0.0f);
    void* g = ctx.library->MakeModule()(0, OT_ROLE_GUI, nullptr, nullptr);
    GuiRecord* gui = static_cast<GuiRecord*>(g);
    if (gui != nullptr) gui->dispatcher(gui, GD_OPEN, 1, 0, nullptr, 0.0f);
    Progress("MD_OPEN without a callback");
    m->dispatcher(m, MD_OPEN, 0, 0, nullptr, 0.0f);
    Progress("processing without a callback");
    for (int k = 0; k < 8; ++k) {
        m->process(m->instance, 0, block);
        m->process(m->instance, 0, block / 2);
        m->process(m->instance, block / 2, block / 2);
    }
    if (gui != nullptr) {
        Progress("panel without a callback");
        for (size_t i = 0; i < pins.size(); ++i) gui->dispatcher(gui, GD_PIN_UPDATE, static_cast<int32_t>(i), 0, nullptr, 0.0f);
    }
    Progress("MD_CLOSE without a callback");
    const intptr_t closed = m->dispatcher(m, MD_CLOSE, 0, 0, nullptr, 0.0f);
    const intptr_t gui_closed = gui != nullptr ? gui->dispatcher(gui, GD_CLOSE, 0, 0, nullptr, 0.0f) : 1;
    if (closed != 1 || gui_closed != 1) return Fail("close without a callback does not answer 1");
    return Pass(std::string("opens, processes 8 blocks and closes with no callback") + (gui != nullptr ? ", panel side too" : ""));
}

// ---------------------------------------------------------------- running a check

using CheckFunction = CheckResult (*)(Context&);

struct CheckEntry {
    const char* name;
    CheckFunction function;
};

const CheckEntry kChecks[] = {
    {"exports", &CheckExports},         {"refusals", &CheckRefusals},   {"identity", &CheckIdentity},
    {"pins", &CheckPins},               {"records", &CheckRecords},     {"lifecycle", &CheckLifecycle},
    {"stress", &CheckStress},           {"allocations", &CheckAllocations}, {"sleep", &CheckSleep},
    {"determinism", &CheckDeterminism}, {"no-callback", &CheckNoCallback},
};

std::string OneLine(std::string text) {
    for (char& c : text)
        if (c == '\n' || c == '\r') c = ' ';
    return text;
}

// Runs a check, in a child process where there is one, so that a crash or a
// hang fails that check alone.
CheckResult RunCheck(const CheckEntry& entry, Context& ctx) {
#if !defined(_WIN32)
    if (ctx.options.isolate) {
        std::cout.flush();
        std::cerr.flush();
        std::fflush(nullptr);
        int fds[2];
        if (::pipe(fds) == 0) {
            const pid_t pid = ::fork();
            if (pid == 0) {
                ::close(fds[0]);
                g_progress_fd = fds[1];
                ::alarm(ctx.options.quick ? 120 : 900);
                CheckResult r = entry.function(ctx);
                const char mark = r.outcome == Outcome::Pass ? 'p' : r.outcome == Outcome::Fail ? 'f' : 's';
                const std::string line = std::string("R") + mark + OneLine(r.detail) + "\n";
                size_t at = 0;
                while (at < line.size()) {
                    const ssize_t n = ::write(fds[1], line.data() + at, line.size() - at);
                    if (n <= 0) break;
                    at += static_cast<size_t>(n);
                }
                ::_exit(0);
            }
            ::close(fds[1]);
            if (pid > 0) {
                std::string received;
                char buf[4096];
                for (;;) {
                    const ssize_t n = ::read(fds[0], buf, sizeof buf);
                    if (n > 0) {
                        received.append(buf, static_cast<size_t>(n));
                        continue;
                    }
                    if (n < 0 && errno == EINTR) continue;
                    break;
                }
                ::close(fds[0]);
                int status = 0;
                while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
                }
                std::string progress;
                std::stringstream lines(received);
                for (std::string line; std::getline(lines, line);) {
                    if (line.size() >= 2 && line[0] == 'R') {
                        const Outcome o = line[1] == 'p' ? Outcome::Pass : line[1] == 'f' ? Outcome::Fail : Outcome::Skip;
                        return Result(o, line.substr(2));
                    }
                    if (!line.empty() && line[0] == 'P') progress = line.substr(1);
                }
                std::string how;
                if (WIFSIGNALED(status)) {
                    const int sig = WTERMSIG(status);
                    how = sig == SIGALRM ? "did not finish in time (hangs?)" : "crashed with signal " + std::to_string(sig);
                    if (const char* name = ::strsignal(sig); name != nullptr && sig != SIGALRM) how += " (" + std::string(name) + ")";
                } else {
                    how = "ended with exit code " + std::to_string(WEXITSTATUS(status)) + " before it finished";
                }
                return Fail(how + (progress.empty() ? "" : " during: " + progress));
            }
            ::close(fds[0]);
        }
    }
#endif
    return entry.function(ctx);
}

}  // namespace

const std::vector<std::string>& CheckNames() {
    static const std::vector<std::string> names = [] {
        std::vector<std::string> n{"loads"};
        for (const CheckEntry& e : kChecks) n.push_back(e.name);
        return n;
    }();
    return names;
}

std::string FormatResult(const CheckResult& r) {
    const char* word = r.outcome == Outcome::Pass ? "pass" : r.outcome == Outcome::Fail ? "FAIL" : "skip";
    return std::string(word) + "  " + r.library + "  " + r.check + ": " + r.detail;
}

std::vector<CheckResult> ValidateLibrary(const std::string& path, const Options& options,
                                         const std::function<void(const CheckResult&)>& report) {
    std::vector<CheckResult> results;
    Context ctx;
    ctx.path = path;
    ctx.options = options;
    const std::string stem = std::filesystem::path(path).stem().string();
    auto emit = [&](CheckResult r, const std::string& check) {
        r.library = stem;
        r.check = check;
        if (report) report(r);
        results.push_back(std::move(r));
    };
    std::string error;
    ctx.library = Library::Load(path, &error);
    if (!ctx.library) {
        emit(Fail(OneLine(error)), "loads");
        return results;
    }
    ctx.identity_read = ctx.library->ReadIdentity(&ctx.identity);
    for (const KnownModule& k : kKnownModules) {
        if (ctx.identity_read && ctx.identity.id == k.id) {
            ctx.known = true;
            ctx.sleep = k.sleep;
        }
    }
    emit(Pass(std::string("loaded") + (ctx.known ? ", a known deliverable" : ", not one of the known deliverables")),
         "loads");

    // Files for the file-name pins, in a folder of this run's own.
    std::error_code ec;
    const std::string folder_name = "othost-validate-" + stem + "-" + std::to_string(Mix(options.seed, path) % 1000000000ull) +
                                    "-" + std::to_string(reinterpret_cast<uintptr_t>(&ctx) % 100000);
    ctx.folder = std::filesystem::temp_directory_path(ec) / folder_name;
    std::filesystem::create_directories(ctx.folder, ec);
    if (void* r = ctx.library->MakeModule()(0, OT_ROLE_DSP, nullptr, nullptr)) {
        ModuleRecord* m = static_cast<ModuleRecord*>(r);
        ctx.pins = EnumeratePins(m);
        m->dispatcher(m, MD_CLOSE, 0, 0, nullptr, 0.0f);
    }
    for (const PinInfo& p : ctx.pins) {
        if (p.datatype != DT_TEXT || (p.flags & IO_FILE_NAME) == 0 || p.dsp_index < 0) continue;
        std::string ext = p.extra;
        std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        const std::string file = (ctx.folder / ("validate-" + std::to_string(p.number) + "." + (ext.empty() ? "dat" : ext))).string();
        WriteBytes(file, ext == "wav" ? MakeWave() : std::string("first entry;\r\nsecond;\r\n;\r\nlast one;\r\n"));
        ctx.file_for_pin[p.number] = file;
    }

    for (const CheckEntry& entry : kChecks) emit(RunCheck(entry, ctx), entry.name);
    std::filesystem::remove_all(ctx.folder, ec);
    return results;
}

}  // namespace othost::validate
