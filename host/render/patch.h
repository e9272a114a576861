// A patch file: what to run offline (modules, sources, wiring, timed changes,
// transport, what to record and watch), read from JSON. Reading checks the
// shape and the kinds of values; the names of deliverables, pins and list
// items are checked when the patch is built into a host (renderer.h).
#ifndef OTHOST_RENDER_PATCH_H
#define OTHOST_RENDER_PATCH_H

#include <cstdint>
#include <string>
#include <vector>

namespace othost::render {

// An error a user can act on: the patch file, the place in it
// ("modules.filter.set.Pich") and what was expected.
struct PatchError {
    std::string file;
    std::string place;
    std::string message;
    // "file: place: message" (the place left out when there is none).
    std::string Text() const;
};

// A value from the patch, as written.
struct PatchValue {
    enum Kind { kNumber, kBool, kText };
    Kind kind = kNumber;
    double number = 0.0;
    bool is_integer = false;  // written as a whole number
    bool boolean = false;
    std::string text;
    std::string Describe() const;  // for messages: 3, true, "Trigger"
};

// "module.Pin name" (or just "module" for a source's only output).
struct PinRef {
    std::string module;
    std::string pin;  // empty: the module's only output
    std::string place;
    std::string Text() const { return pin.empty() ? module : module + "." + pin; }
};

// One pin value to apply. `panel`: through the panel side (GD_PIN_UPDATE).
struct Setting {
    PinRef pin;
    PatchValue value;
    bool panel = false;
    std::string place;
};

// The kinds of source; SourceKinds() (sources.h) gives each its name in a
// patch, its keys, its generator and its status.
enum class SourceKind { kConstant, kSine, kSaw, kSquare, kNoise, kRamp, kWav, kInput };

// A source's values; a key that the patch leaves out keeps its value here.
struct SourceEntry {
    SourceKind kind = SourceKind::kConstant;
    double volts = 1.0;   // amplitude (constant: the value)
    double offset = 0.0;  // volts added
    double hz = 1.0;
    double phase = 0.0;              // in cycles, 0..1
    double duty = 0.5;               // square: share of the cycle spent high
    uint32_t seed = 1;               // noise
    double from = 0.0, to = 0.0;     // ramp, volts
    double start = 0.0, end = -1.0;  // ramp, seconds; end < 0: the duration
    std::string file;                // wav, as written (relative to the patch)
    int32_t channel = 1;             // wav, input: from 1
    double gain = 1.0;               // wav, input
    bool loop = false;               // wav
    std::string place;               // of the module entry
};

struct ModuleEntry {
    std::string name;
    std::string place;
    bool is_source = false;
    std::string plugin;  // a deliverable name in the plugin folder, or a path
    std::string plugin_place;
    std::vector<Setting> settings;
    SourceEntry source;
};

struct ConnectionSpec {
    PinRef from, to;
    std::string place;
};

struct TimedChange {
    double time = 0.0;  // seconds
    std::vector<Setting> settings;
    std::string place;
};

struct TransportSpec {
    bool enabled = true;  // false: HC_GET_TIME_INFO answers no record
    struct Tempo {
        double time, bpm;
    };
    struct Signature {
        double time;
        int32_t numerator, denominator;
    };
    struct Play {
        double time;
        bool playing;
    };
    std::vector<Tempo> tempo;
    std::vector<Signature> signatures;
    std::vector<Play> play;
};

enum class SampleFormat { kFloat32, kPcm16 };

struct RecordSpec {
    std::string file;  // as written, relative to the patch; may be empty
    std::vector<PinRef> channels;
    SampleFormat format = SampleFormat::kFloat32;
    std::string place;
};

struct Patch {
    std::string file;    // the patch file as named to the reader
    std::string folder;  // where relative file names are resolved
    double sample_rate = 44100.0;
    int32_t block_size = 256;
    double duration = 4.0;
    TransportSpec transport;
    std::vector<ModuleEntry> modules;  // in the order written
    std::vector<ConnectionSpec> connections;
    std::vector<TimedChange> changes;
    RecordSpec record;
    std::vector<PinRef> watch;
};

// Reads a patch from JSON text. `file` names it in messages; `folder` is where
// its relative file names point. False with *error when the text is not JSON
// or not a patch.
bool ParsePatch(const std::string& text, const std::string& file, const std::string& folder, Patch* patch,
                PatchError* error);
// Adds an initial value given on the command line as "MODULE.PIN=VALUE"
// (VALUE as in the patch file: a number, true/false or a text; a bare word is
// a text). It is applied after the patch's own values and checked like them
// when the patch is built; its place is "--set MODULE.PIN".
bool AddCommandLineSetting(const std::string& text, Patch* patch, PatchError* error);
// Adds the timed changes of a file {"duration": seconds, "at": [...],
// "transport": {"tempo": ..., "play": ...}} (the "at" list and the transport's
// timed lists as in a patch, as `othost play --session` writes them) after the
// patch's own; its duration, when given, replaces the patch's. The places
// of its changes name the file.
bool AddChanges(const std::string& path, Patch* patch, PatchError* error);
// Reads a patch file; its folder becomes the patch's folder.
bool LoadPatch(const std::string& path, Patch* patch, PatchError* error);

}  // namespace othost::render

#endif  // OTHOST_RENDER_PATCH_H
