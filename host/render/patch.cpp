/*
 * Turns a JSON patch description into a Patch, or into a PatchError that gives the file, the place
 * in it and the reason. LoadPatch reads the text and passes it to ParsePatch, which resets the
 * Patch and has ReadPatch walk the sections. The section readers append to that shared Patch and
 * throw at the first problem; ReadingJson catches what they throw and returns false.
 * AddCommandLineSetting and AddChanges extend a Patch that is already filled, so they must run
 * after ParsePatch or their additions are wiped. Checks here cover shape and range; apart from
 * --set, module names are not looked up.
 */
#include "render/patch.h"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <nlohmann/json.hpp>
#include <sstream>
#include <variant>
#include <vector>

#include "render/sources.h"

#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace othost::render {

// Joins the parts that are not empty with ": ". File "a.json", place "at[0].time" and message
// "expected a number" give "a.json: at[0].time: expected a number"; without a file the text starts
// at the place.
std::string PatchError::Text() const {
    std::string text = file;
    if (!place.empty()) text += (text.empty() ? "" : ": ") + place;
    return text + (text.empty() ? "" : ": ") + message;
}

std::string PatchValue::Describe() const {
    switch (kind) {
        case kBool: return boolean ? "true" : "false";
        case kText: return "\"" + text + "\"";
        default: {
            std::ostringstream out;
            // The stream's default precision is six significant digits, so 0.1234567 shows as
            // 0.123457. The text is for messages and can differ from the stored number.
            out << number;
            return out.str();
        }
    }
}

namespace {

using Json = nlohmann::ordered_json;

// The message for a number that the JSON reader cannot hold (1e309): the
// reader's text reads "[json.exception.out_of_range.406] number overflow
// parsing '1e309'". The patch file and --set say the same.
std::string OverflowText(const Json::out_of_range& e) {
    const std::string what = e.what();
    const size_t start = what.find('\'');
    // A missing first quote carries npos on into `end`, so the one test of `end` below covers both
    // quotes. For '1e309' the result is "expected a finite number, not 1e309"; without a quoted
    // number the message stops after "number".
    const size_t end = start == std::string::npos ? start : what.find('\'', start + 1);
    const std::string number = end == std::string::npos ? std::string() : what.substr(start + 1, end - start - 1);
    return "expected a finite number" + (number.empty() ? std::string() : ", not " + number);
}

// Thrown inside the reader only; ParsePatch turns it into a PatchError.
struct Failure {
    // Path to the refused value, such as "modules.osc.set.Pitch"; empty when the root object or
    // the whole file is meant.
    std::string place;
    std::string message;
};

// Because this does not return, callers may go on using the checked value directly after the test;
// ReadSource, for one, dereferences `kind` after its null check.
[[noreturn]] void Fail(const std::string& place, const std::string& message) { throw Failure{place, message}; }

// An empty place stands for the root, so Join("", "tempo") is "tempo" with no leading dot.
std::string Join(const std::string& place, const std::string& key) { return place.empty() ? key : place + "." + key; }
// Counts from 0 and can be nested: the second pin of the third connection is "connect[2][1]".
std::string Index(const std::string& place, size_t i) { return place + "[" + std::to_string(i) + "]"; }

std::string Quoted(const std::vector<const char*>& keys) {
    std::string out;
    for (const char* key : keys) out += std::string(out.empty() ? "" : ", ") + "\"" + key + "\"";
    return out;
}

// Refuses keys other than `allowed`, so that a misspelt key is not silently ignored.
void OnlyKeys(const Json& object, const std::string& place, const std::vector<const char*>& allowed) {
    // ordered_json keeps the document's order, so the first unknown key as written in the file is
    // the one reported.
    for (auto it = object.begin(); it != object.end(); ++it) {
        bool known = false;
        for (const char* key : allowed) known = known || it.key() == key;
        if (!known) Fail(Join(place, it.key()), "unknown key; expected one of " + Quoted(allowed));
    }
}

// Returns its argument so that the check can stand inside an expression. The reference is into the
// caller's JSON, which has to outlive it; Array works the same way.
const Json& Object(const Json& j, const std::string& place) {
    if (!j.is_object()) Fail(place, "expected an object ({ ... })");
    return j;
}

const Json& Array(const Json& j, const std::string& place) {
    if (!j.is_array()) Fail(place, "expected a list ([ ... ])");
    return j;
}

double Number(const Json& j, const std::string& place) {
    if (!j.is_number()) Fail(place, "expected a number");
    const double v = j.get<double>();
    if (!std::isfinite(v)) Fail(place, "expected a finite number");
    return v;
}

double Time(const Json& j, const std::string& place) {
    const double v = Number(j, place);
    // Relies on Number having refused NaN, for which this comparison would be false.
    if (v < 0.0) Fail(place, "expected a time in seconds, 0 or more");
    return v;
}

int64_t Integer(const Json& j, const std::string& place, int64_t low, int64_t high) {
    const std::string range = "expected a whole number from " + std::to_string(low) + " to " + std::to_string(high);
    if (!j.is_number()) Fail(place, range);
    const double v = j.get<double>();
    // Whole numbers are judged by value, so 512 and 512.0 both pass and 512.5 does not. The range
    // test must come before the cast below, since converting a double that int64_t cannot hold is
    // undefined.
    if (!std::isfinite(v) || v != std::floor(v) || v < static_cast<double>(low) || v > static_cast<double>(high))
        Fail(place, range);
    return static_cast<int64_t>(v);
}

bool Bool(const Json& j, const std::string& place) {
    if (!j.is_boolean()) Fail(place, "expected true or false");
    return j.get<bool>();
}

std::string Text(const Json& j, const std::string& place) {
    if (!j.is_string()) Fail(place, "expected a text (\"...\")");
    return j.get<std::string>();
}

PatchValue Value(const Json& j, const std::string& place) {
    PatchValue v;
    // The JSON type alone decides the kind: the text "5" stays a text and is not turned into a
    // number. Null, lists and objects are refused.
    if (j.is_boolean()) {
        v.kind = PatchValue::kBool;
        v.boolean = j.get<bool>();
    } else if (j.is_number()) {
        v.kind = PatchValue::kNumber;
        v.number = Number(j, place);
        // Taken from the value and not from its spelling, so 2.0 counts as an integer just as 2
        // does.
        v.is_integer = v.number == std::floor(v.number);
    } else if (j.is_string()) {
        v.kind = PatchValue::kText;
        v.text = j.get<std::string>();
    } else {
        Fail(place, "expected a number, true/false or a text");
    }
    return v;
}

// "module.Pin name": the module is everything before the first dot.
PinRef ParsePinRef(const std::string& text, const std::string& place, bool pin_required) {
    PinRef ref;
    ref.place = place;
    const size_t dot = text.find('.');
    // Without a dot, find gives npos and substr takes the whole text, which makes it a bare
    // module. Only the first dot splits: "osc.Out.L" is module "osc" and pin "Out.L".
    ref.module = text.substr(0, dot);
    if (dot != std::string::npos) ref.pin = text.substr(dot + 1);
    // A trailing dot, as in "osc.", is refused even where the pin is optional; a bare "osc" passes
    // only when `pin_required` is false.
    if (ref.module.empty() || (dot != std::string::npos && ref.pin.empty()) || (pin_required && ref.pin.empty()))
        Fail(place, pin_required ? "expected \"module.Pin name\"" : "expected \"module.Pin name\" or \"module\"");
    return ref;
}

// The settings of one object: keys are pin names (`module` given) or
// "module.Pin name" (`module` empty).
void ReadSettings(const Json& j, const std::string& place, const std::string& module, bool panel,
                  std::vector<Setting>* out) {
    Object(j, place);
    for (auto it = j.begin(); it != j.end(); ++it) {
        Setting s;
        s.place = Join(place, it.key());
        // An empty `module` selects the "module.Pin name" form. ReadModules refuses empty module
        // names before it calls this, so a real module cannot end up in the wrong branch.
        if (module.empty()) {
            s.pin = ParsePinRef(it.key(), s.place, true);
        } else {
            s.pin.module = module;
            // The key is taken whole here, so a dot in it belongs to the pin name.
            s.pin.pin = it.key();
            s.pin.place = s.place;
        }
        s.value = Value(it.value(), s.place);
        // The "set" and "panel" settings go into the same list, and this flag is what tells them
        // apart afterwards.
        s.panel = panel;
        out->push_back(std::move(s));
    }
}

// Samples are floats at 10 V per unit: a number that becomes a sample must
// fit one, or the source would put out infinities.
constexpr double kFloatMax = static_cast<double>(std::numeric_limits<float>::max());

void CheckSourceRange(const Json& j, const std::string& place, const SourceEntry& s) {
    auto within = [&](const char* key, double v, double limit, const char* what) {
        // Only keys present in the file are tested, which also keeps the j[key] in the message
        // valid: operator[] on a const object must not be given a missing key. The negated
        // comparison refuses NaN as well.
        if (j.contains(key) && !(std::fabs(v) <= limit))
            Fail(Join(place, key), std::string("expected ") + what + " within the range of a sample (" +
                                       (limit > kFloatMax ? "about 3.4e39 V" : "about 3.4e38") + "), not " +
                                       j[key].dump());
    };
    // Voltages are divided by 10 to become samples, so their limit is ten times the largest float,
    // about 3.4e39. Gain, frequency and phase below are held to the float limit itself.
    within("volts", s.volts, 10.0 * kFloatMax, "volts");
    within("offset", s.offset, 10.0 * kFloatMax, "volts");
    within("from", s.from, 10.0 * kFloatMax, "volts");
    within("to", s.to, 10.0 * kFloatMax, "volts");
    within("gain", s.gain, kFloatMax, "a gain");
    within("hz", s.hz, kFloatMax, "a frequency");
    within("phase", s.phase, kFloatMax, "a phase");
    // Each may fit alone while the sum does not: volts 3e39 and offset 1e39 both pass the tests
    // above, but together they reach 4e39 and are refused.
    if (j.contains("offset") && std::fabs(s.offset) + std::fabs(s.volts) > 10.0 * kFloatMax)
        Fail(Join(place, "offset"),
             "\"offset\" and \"volts\" together go beyond the range of a sample (about 3.4e39 V)");
}

// One key's value into the field of the entry that it sets.
void ReadKey(const Json& j, const std::string& place, const SourceKey& key, double& field) {
    // The key's `time` flag picks the stricter reader, which refuses negative numbers.
    field = key.time ? Time(j, place) : Number(j, place);
}
void ReadKey(const Json& j, const std::string& place, const SourceKey& key, int32_t& field) {
    // The cast keeps the value only as long as the key's low and high lie within the field's type;
    // the same holds for the uint32_t overload.
    field = static_cast<int32_t>(Integer(j, place, key.low, key.high));
}
void ReadKey(const Json& j, const std::string& place, const SourceKey& key, uint32_t& field) {
    field = static_cast<uint32_t>(Integer(j, place, key.low, key.high));
}
void ReadKey(const Json& j, const std::string& place, const SourceKey&, bool& field) { field = Bool(j, place); }
void ReadKey(const Json& j, const std::string& place, const SourceKey&, std::string& field) { field = Text(j, place); }

void ReadSource(const Json& j, const std::string& place, SourceEntry* source) {
    source->place = place;
    // The caller must have made sure that "source" is present, as ReadModules does, because j is
    // const and a missing key may not be indexed.
    const std::string name = Text(j["source"], Join(place, "source"));
    const SourceKindInfo* kind = FindSourceKind(name);
    if (kind == nullptr) {
        std::vector<const char*> names;
        for (const SourceKindInfo& k : SourceKinds()) names.push_back(k.name);
        Fail(Join(place, "source"), "unknown source \"" + name + "\"; expected one of " + Quoted(names));
    }
    source->kind = kind->kind;
    // The allowed keys are "source" and those of this kind, so a key that only another kind has is
    // reported as unknown.
    std::vector<const char*> allowed = {"source"};
    for (const SourceKey& key : kind->keys) allowed.push_back(key.name);
    OnlyKeys(j, place, allowed);
    for (const SourceKey& key : kind->keys) {
        if (!j.contains(key.name)) {
            // `needed` serves both as the flag and as the explanation: when it is set, its text
            // ends the message. An absent key that is not needed leaves the entry's default in
            // place.
            if (key.needed)
                Fail(place, std::string("a \"") + kind->name + "\" source needs \"" + key.name + "\": " + key.needed);
            continue;
        }
        // key.field is a variant of pointers to members of SourceEntry. The visit yields a
        // reference to the field, and its type selects the ReadKey overload, so a new field type
        // needs an overload of its own.
        std::visit([&](auto field) { ReadKey(j[key.name], Join(place, key.name), key, source->*field); }, key.field);
    }
    // These checks run once all keys are read, so the order of keys in the file does not matter
    // and a given value is compared with the defaults of those left out.
    if (source->duty < 0.0 || source->duty > 1.0) Fail(Join(place, "duty"), "expected a share from 0 to 1");
    // The order is tested only when `end` is 0 or more, so a negative default passes. Start 2 with
    // end 1 is refused.
    if (source->end >= 0.0 && source->end < source->start) Fail(Join(place, "end"), "expected a time after \"start\"");
    CheckSourceRange(j, place, *source);
}

void ReadModules(const Json& j, Patch* patch) {
    Object(j, "modules");
    for (auto it = j.begin(); it != j.end(); ++it) {
        const std::string place = Join("modules", it.key());
        // ParsePinRef splits at the first dot, so a module called "a.b" could not be addressed:
        // "a.b.Out" would mean pin "b.Out" of module "a".
        if (it.key().empty() || it.key().find('.') != std::string::npos)
            Fail(place, "a module name must not be empty or contain \".\"");
        const Json& m = Object(it.value(), place);
        ModuleEntry entry;
        entry.name = it.key();
        entry.place = place;
        const bool plugin = m.contains("plugin"), source = m.contains("source");
        // The two are equal when both keys are given and when neither is, so this one test refuses
        // both cases.
        if (plugin == source)
            Fail(place, "expected either \"plugin\" (a deliverable) or \"source\" (a signal generator)");
        if (plugin) {
            OnlyKeys(m, place, {"plugin", "set", "panel"});
            entry.plugin_place = Join(place, "plugin");
            entry.plugin = Text(m["plugin"], entry.plugin_place);
            if (entry.plugin.empty()) Fail(entry.plugin_place, "expected a deliverable name or a path");
            // "set" is read before "panel" whatever their order in the file, so the module's list
            // holds the "set" entries first.
            if (m.contains("set")) ReadSettings(m["set"], Join(place, "set"), entry.name, false, &entry.settings);
            if (m.contains("panel")) ReadSettings(m["panel"], Join(place, "panel"), entry.name, true, &entry.settings);
        } else {
            entry.is_source = true;
            ReadSource(m, place, &entry.source);
        }
        patch->modules.push_back(std::move(entry));
    }
}

void ReadConnections(const Json& j, Patch* patch) {
    Array(j, "connect");
    for (size_t i = 0; i < j.size(); ++i) {
        const std::string place = Index("connect", i);
        const Json& pair = j[i];
        if (!pair.is_array() || pair.size() != 2) Fail(place, "expected [\"module.Output pin\", \"module.Input pin\"]");
        ConnectionSpec c;
        c.place = place;
        // The output side may name a module alone, while the input side must name a pin: ["osc",
        // "filter.In"] is accepted, and ["osc", "filter"] is refused at its second element.
        // Whether the modules exist is not checked here.
        c.from = ParsePinRef(Text(pair[0], Index(place, 0)), Index(place, 0), false);
        c.to = ParsePinRef(Text(pair[1], Index(place, 1)), Index(place, 1), true);
        patch->connections.push_back(std::move(c));
    }
}

void ReadChanges(const Json& j, Patch* patch) {
    Array(j, "at");
    // Changes are kept in the order of the file; nothing here sorts them by time.
    for (size_t i = 0; i < j.size(); ++i) {
        const std::string place = Index("at", i);
        const Json& at = Object(j[i], place);
        OnlyKeys(at, place, {"time", "set", "panel"});
        if (!at.contains("time")) Fail(place, "expected \"time\": the time of the change in seconds");
        TimedChange change;
        change.place = place;
        change.time = Time(at["time"], Join(place, "time"));
        // The empty module name makes ReadSettings expect "module.Pin name" keys, since one change
        // may touch several modules.
        if (at.contains("set")) ReadSettings(at["set"], Join(place, "set"), "", false, &change.settings);
        if (at.contains("panel")) ReadSettings(at["panel"], Join(place, "panel"), "", true, &change.settings);
        patch->changes.push_back(std::move(change));
    }
}

// A list of [time, ...] entries, or one plain value meaning "from 0 on".
template <typename Entry, typename Plain, typename Timed>
void ReadTimed(const Json& j, const std::string& place, bool plain_is_array, Plain plain, Timed timed,
               std::vector<Entry>* out) {
    // Only a list whose first element is itself a list counts as timed entries. [3, 4] as a time
    // signature is therefore one plain value, and [[0, 3, 4], [8, 6, 8]] is two entries.
    const bool list_of_entries = j.is_array() && !j.empty() && j[0].is_array();
    // `plain_is_array` settles what a list of non-lists means. For a time signature it goes to
    // `plain`; for tempo and play it goes on to the loop, where [120] is refused at
    // "transport.tempo[0]" and an empty list adds nothing.
    if (!list_of_entries && (!j.is_array() || plain_is_array)) {
        out->push_back(plain(j, place));
        return;
    }
    Array(j, place);
    for (size_t i = 0; i < j.size(); ++i) out->push_back(timed(j[i], Index(place, i)));
}

void ReadTransport(const Json& j, Patch* patch) {
    const std::string place = "transport";
    Object(j, place);
    OnlyKeys(j, place, {"enabled", "tempo", "time_signature", "play"});
    TransportSpec& t = patch->transport;
    if (j.contains("enabled")) t.enabled = Bool(j["enabled"], Join(place, "enabled"));
    // The tempo reaches the modules' samples (transport's Tempo/BPM is the
    // tempo in volts), so it must fit a float as every such number does.
    auto bpm = [](const Json& v, const std::string& p) {
        const double b = Number(v, p);
        if (!(b > 0.0 && b <= kFloatMax))
            Fail(p,
                 "expected a tempo in beats per minute, above 0 and within the range of a sample (about 3.4e38), "
                 "not " +
                     v.dump());
        return b;
    };
    auto signature = [](const Json& v, const std::string& p, size_t first) {
        // `first` is where the numerator stands: 0 in [3, 4], and 1 in [8, 3, 4], where the time
        // comes first. Callers check the size beforehand, because indexing a const array past its
        // end is not checked.
        return std::pair<int32_t, int32_t>{static_cast<int32_t>(Integer(v[first], Index(p, first), 1, 64)),
                                           static_cast<int32_t>(Integer(v[first + 1], Index(p, first + 1), 1, 64))};
    };
    if (j.contains("tempo")) {
        ReadTimed<TransportSpec::Tempo>(
            j["tempo"], Join(place, "tempo"), false,
            [&](const Json& v, const std::string& p) {
                return TransportSpec::Tempo{0.0, bpm(v, p)};
            },
            [&](const Json& v, const std::string& p) {
                // Once the first element is a list, every element has to be one: in [[0, 120], 90]
                // the second entry is refused here.
                if (!v.is_array() || v.size() != 2) Fail(p, "expected [time, beats per minute]");
                return TransportSpec::Tempo{Time(v[0], Index(p, 0)), bpm(v[1], Index(p, 1))};
            },
            &t.tempo);
    }
    if (j.contains("time_signature")) {
        ReadTimed<TransportSpec::Signature>(
            j["time_signature"], Join(place, "time_signature"), true,
            [&](const Json& v, const std::string& p) {
                if (!v.is_array() || v.size() != 2)
                    Fail(p, "expected [numerator, denominator] or a list of [time, numerator, denominator]");
                const auto s = signature(v, p, 0);
                return TransportSpec::Signature{0.0, s.first, s.second};
            },
            [&](const Json& v, const std::string& p) {
                if (!v.is_array() || v.size() != 3) Fail(p, "expected [time, numerator, denominator]");
                const auto s = signature(v, p, 1);
                return TransportSpec::Signature{Time(v[0], Index(p, 0)), s.first, s.second};
            },
            &t.signatures);
    }
    if (j.contains("play")) {
        ReadTimed<TransportSpec::Play>(
            j["play"], Join(place, "play"), false,
            [&](const Json& v, const std::string& p) {
                return TransportSpec::Play{0.0, Bool(v, p)};
            },
            [&](const Json& v, const std::string& p) {
                if (!v.is_array() || v.size() != 2) Fail(p, "expected [time, true or false]");
                return TransportSpec::Play{Time(v[0], Index(p, 0)), Bool(v[1], Index(p, 1))};
            },
            &t.play);
    }
}

void ReadRecord(const Json& j, Patch* patch) {
    const std::string place = "record";
    Object(j, place);
    OnlyKeys(j, place, {"file", "channels", "format"});
    RecordSpec& r = patch->record;
    // Set even when the section is empty.
    r.place = place;
    if (j.contains("file")) r.file = Text(j["file"], Join(place, "file"));
    if (j.contains("format")) {
        const std::string format = Text(j["format"], Join(place, "format"));
        // The names are compared exactly, so "PCM16" is refused. Without the key, RecordSpec's
        // default format stays.
        if (format == "float32")
            r.format = SampleFormat::kFloat32;
        else if (format == "pcm16")
            r.format = SampleFormat::kPcm16;
        else
            Fail(Join(place, "format"), "unknown format \"" + format + "\"; expected \"float32\" or \"pcm16\"");
    }
    if (j.contains("channels")) {
        const std::string p = Join(place, "channels");
        const Json& list = Array(j["channels"], p);
        // A channel may name a module without a pin, unlike the entries of "watch".
        for (size_t i = 0; i < list.size(); ++i)
            r.channels.push_back(ParsePinRef(Text(list[i], Index(p, i)), Index(p, i), false));
    }
}

void ReadWatch(const Json& j, Patch* patch) {
    const Json& list = Array(j, "watch");
    for (size_t i = 0; i < list.size(); ++i)
        patch->watch.push_back(ParsePinRef(Text(list[i], Index("watch", i)), Index("watch", i), true));
}

void ReadPatch(const Json& j, Patch* patch) {
    // No section is required, so {} reads as a patch made of defaults.
    Object(j, "");
    OnlyKeys(j, "",
             {"sample_rate", "block_size", "duration", "transport", "modules", "connect", "at", "record", "watch"});
    // The sections are read in this fixed order and not in that of the file. With faults in both,
    // "transport" is reported before "modules" even if it is written last.
    if (j.contains("sample_rate")) {
        patch->sample_rate = Number(j["sample_rate"], "sample_rate");
        // Fractional rates are allowed; only the range is checked.
        if (patch->sample_rate < 1.0 || patch->sample_rate > 1e6)
            Fail("sample_rate", "expected samples per second, from 1 to 1000000");
    }
    if (j.contains("block_size"))
        patch->block_size = static_cast<int32_t>(Integer(j["block_size"], "block_size", 1, 65536));
    if (j.contains("duration")) patch->duration = Time(j["duration"], "duration");
    if (j.contains("transport")) ReadTransport(j["transport"], patch);
    if (j.contains("modules")) ReadModules(j["modules"], patch);
    if (j.contains("connect")) ReadConnections(j["connect"], patch);
    if (j.contains("at")) ReadChanges(j["at"], patch);
    if (j.contains("record")) ReadRecord(j["record"], patch);
    if (j.contains("watch")) ReadWatch(j["watch"], patch);
}

}  // namespace

namespace {

// Runs `read` on a patch's JSON and turns what it throws into *error for
// `file`: malformed JSON, a number beyond a double, a value the patch may not
// hold (Failure, with its place).
template <typename Read>
bool ReadingJson(const std::string& file, PatchError* error, Read read) {
    // The two JSON exceptions derive from std::exception, so their handlers must come before the
    // general one. Failure does not derive from it and needs a handler of its own. Each handler
    // falls through to the final return of false, and `error` may be null.
    try {
        read();
        return true;
    } catch (const Json::parse_error& e) {
        // The library's text reads "[json.exception.parse_error.101] parse error at line 3, column 7: ...".
        std::string what = e.what();
        const size_t bracket = what.find("] ");
        if (bracket != std::string::npos) what = what.substr(bracket + 2);
        if (error) *error = {file, "", "malformed JSON: " + what};
    } catch (const Json::out_of_range& e) {
        if (error) *error = {file, "", OverflowText(e)};
    } catch (const Failure& f) {
        if (error) *error = {file, f.place, f.message};
    } catch (const std::exception& e) {
        if (error) *error = {file, "", e.what()};
    }
    return false;
}

}  // namespace

bool ParsePatch(const std::string& text, const std::string& file, const std::string& folder, Patch* patch,
                PatchError* error) {
    *patch = Patch{};
    // The patch has just been reset, so settings or changes added earlier are gone. After a false
    // return it may hold the sections read before the failure.
    patch->file = file;
    patch->folder = folder;
    // The parse happens inside the callback, so that its exceptions reach the handlers of
    // ReadingJson too.
    return ReadingJson(file, error, [&] { ReadPatch(Json::parse(text), patch); });
}

bool AddCommandLineSetting(const std::string& text, Patch* patch, PatchError* error) {
    // The first "=" splits, so the value may contain more of them: "osc.Name=a=b" sets the text
    // "a=b". Without any "=", `target` is the whole text and the check below refuses it.
    const size_t eq = text.find('=');
    const std::string target = text.substr(0, eq);
    const std::string place = "--set " + target;
    auto fail = [&](const std::string& message) {
        if (error) *error = {"", place, message};
        return false;
    };
    // The dot is looked for in the target only; in "osc=1.5" the one in the value does not count,
    // and the setting is refused.
    const size_t dot = target.find('.');
    if (eq == std::string::npos || dot == std::string::npos || dot == 0 || dot + 1 == target.size())
        return fail("expected MODULE.PIN=VALUE, not \"" + text + "\"");
    const std::string module = target.substr(0, dot);
    ModuleEntry* entry = nullptr;
    std::string names;
    // The loop goes on after a match because the message for an unknown module lists all the
    // names.
    for (ModuleEntry& m : patch->modules) {
        if (m.name == module) entry = &m;
        names += (names.empty() ? "\"" : ", \"") + m.name + "\"";
    }
    if (entry == nullptr)
        return fail("no module named \"" + module + "\" in " + patch->file +
                    "; the modules are: " + (names.empty() ? "none" : names));
    if (entry->is_source) return fail("\"" + module + "\" is a source; it has no pins to set");
    // The value as in the patch file (a number, true/false, "text"); anything
    // else that is not JSON is taken as a text, so that --set m.Name=hello works.
    const std::string value_text = text.substr(eq + 1);
    Setting s;
    s.place = place;
    s.pin = {module, target.substr(dot + 1), place};
    try {
        const Json j = Json::parse(value_text);
        // These are valid JSON but not settable values, so they are refused and not taken as text.
        // To set the text null, the value has to carry its quotes: "null".
        if (!j.is_primitive() || j.is_null()) return fail("expected a number, true/false or a text");
        s.value = Value(j, place);
    } catch (const Json::parse_error&) {
        // An empty value is a parse error too, so "osc.Name=" sets an empty text.
        s.value.kind = PatchValue::kText;
        s.value.text = value_text;
    } catch (const Json::out_of_range& e) {
        // 1e309 is well-formed but does not fit a double; it is refused here and does not become
        // the text "1e309".
        return fail(OverflowText(e));
    } catch (const Failure& f) {
        return fail(f.message);
    } catch (const std::exception& e) {
        return fail(e.what());
    }
    // Reached only when everything has passed, so a refused --set leaves the patch as it was. The
    // setting goes after those the module already has.
    entry->settings.push_back(std::move(s));
    return true;
}

namespace {

// The whole of a patch file; false with the reason. Only an ordinary file is
// read, and a FIFO or a device is refused without waiting on it.
bool ReadPatchFile(const std::string& path, std::string* text, std::string* why) {
#if !defined(_WIN32)
    // O_NONBLOCK lets the open of a FIFO return without waiting for a writer, O_NOCTTY keeps a
    // terminal from becoming the controlling one, and O_CLOEXEC keeps the descriptor out of
    // programs started meanwhile.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        *why = "cannot read the patch file";
        return false;
    }
    struct stat st;
    // Asks about the open descriptor and not the path, so the file that is tested is the one that
    // is read.
    const bool known = ::fstat(fd, &st) == 0;
    // The reason is built before the close, because close may change errno.
    if (!known || !S_ISREG(st.st_mode)) {
        *why = !known                ? std::string("cannot read the patch file: ") + std::strerror(errno)
               : S_ISDIR(st.st_mode) ? "is a folder; expected a patch file"
                                     : "is not an ordinary file (a FIFO, a device, a socket); expected a patch file";
        ::close(fd);
        return false;
    }
    char chunk[65536];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        // A signal arrived before any data was read; the read is simply repeated.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            *why = std::string("cannot read the patch file: ") + std::strerror(errno);
            ::close(fd);
            return false;
        }
        // Zero means the end of the file. An empty file thus succeeds with an empty text, which
        // the JSON parser then refuses.
        if (n == 0) break;
        // Appends, so `text` has to be empty on entry; both callers pass a fresh string.
        text->append(chunk, static_cast<size_t>(n));
    }
    ::close(fd);
    return true;
#else
    // The overloads that take an error code report failure through it and do not throw, so a
    // missing path ends up as "cannot read the patch file".
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) {
        *why = std::filesystem::is_directory(path, ec) ? "is a folder; expected a patch file"
                                                       : "cannot read the patch file";
        return false;
    }
    // Binary mode hands the bytes to the parser without translating line ends.
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        *why = "cannot read the patch file";
        return false;
    }
    text->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
#endif
}

}  // namespace

bool LoadPatch(const std::string& path, Patch* patch, PatchError* error) {
    std::string text, why;
    try {
        if (!ReadPatchFile(path, &text, &why)) {
            if (error) *error = {path, "", why};
            // Returns before ParsePatch, so a file that cannot be read leaves *patch untouched.
            return false;
        }
    } catch (const std::exception& e) {  // no memory for it
        if (error) *error = {path, "", std::string("cannot read the patch file: ") + e.what()};
        return false;
    }
    std::error_code ec;
    // Made absolute first, because the parent of a bare "a.json" would be an empty path; this way
    // it is the current folder.
    std::filesystem::path folder = std::filesystem::absolute(path, ec).parent_path();
    return ParsePatch(text, path, folder.string(), patch, error);
}

bool AddChanges(const std::string& path, Patch* patch, PatchError* error) {
    return ReadingJson(path, error, [&] {
        std::string text, why;
        // Thrown inside the callback, so ReadingJson reports it under this path with an empty
        // place.
        if (!ReadPatchFile(path, &text, &why)) Fail("", why);
        const Json j = Json::parse(text);
        Object(j, "");
        OnlyKeys(j, "", {"duration", "at", "transport"});
        // Everything is read into this separate Patch first, so a file that is refused halfway
        // adds nothing to the real one.
        Patch changes;
        if (j.contains("at")) ReadChanges(j["at"], &changes);
        if (j.contains("transport")) {
            // Changes of the running transport only: whether it is on is the patch's to say.
            Object(j["transport"], "transport");
            OnlyKeys(j["transport"], "transport", {"tempo", "time_signature", "play"});
            ReadTransport(j["transport"], &changes);
        }
        // Replaces the patch's duration, while the lists below are added to. Time throws before
        // the assignment if the value is refused.
        if (j.contains("duration")) patch->duration = Time(j["duration"], "duration");
        TransportSpec& t = patch->transport;
        // Appended behind the patch's own entries without sorting by time. A plain "tempo": 90
        // arrives here as an entry at time 0.
        t.tempo.insert(t.tempo.end(), changes.transport.tempo.begin(), changes.transport.tempo.end());
        t.signatures.insert(t.signatures.end(), changes.transport.signatures.begin(),
                            changes.transport.signatures.end());
        t.play.insert(t.play.end(), changes.transport.play.begin(), changes.transport.play.end());
        for (TimedChange& c : changes.changes) {
            // Later messages about these entries would otherwise seem to point into the patch
            // file; "at[0]" becomes "more.json: at[0]". A setting and its pin hold separate copies
            // of the place, so both are prefixed.
            c.place = path + ": " + c.place;
            for (Setting& s : c.settings) {
                s.place = path + ": " + s.place;
                s.pin.place = path + ": " + s.pin.place;
            }
            patch->changes.push_back(std::move(c));
        }
    });
}

}  // namespace othost::render
