// Helpers shared by the checks.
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

#include <fstream>

#include "checks/common.h"

#if !defined(_WIN32)
#include <unistd.h>
#endif

namespace othost::validate::checks {

// Keeps a text on one report line: line breaks become visible escapes and other control characters
// a question mark, so a tab between a and b gives "a?b". The cast to unsigned char lets bytes from
// 0x80 up, as in UTF-8, pass unchanged where char is signed. Quotes and backslashes inside the
// text are not escaped.
std::string Quote(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '\n')
            out += "\\n";
        else if (c == '\r')
            out += "\\r";
        else if (static_cast<unsigned char>(c) < 0x20)
            out += '?';
        else
            out += c;
    }
    return out + "\"";
}

// Always eight digits, so 255 gives 0x000000FF. With the prefix and the terminator that takes 11
// of the 16 bytes.
std::string Hex(uint32_t value) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08X", value);
    return buf;
}

// Nine significant digits are enough to tell any two different floats apart: 0.1f prints as
// 0.100000001.
std::string FloatText(float value) {
    char buf[48];
    std::snprintf(buf, sizeof buf, "%.9g", static_cast<double>(value));
    return buf;
}

// Folds the salt into the seed byte by byte, with arithmetic that wraps at 64 bits. The same seed
// and salt give the same result on each run, which keeps a run repeatable. The cast to uint8_t
// makes it independent of whether char is signed.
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

#if !defined(_WIN32)
namespace {
// -1 means no channel is set, and Progress then does nothing.
int g_progress_fd = -1;
}  // namespace
// Only stores the descriptor; opening and closing it stay with the caller.
void SetProgressChannel(int fd) { g_progress_fd = fd; }
#else
void SetProgressChannel(int) {}
#endif

// Progress notes of a check in a child process, so that a crash report can
// say where the check was.
void Progress(const std::string& note) {
#if !defined(_WIN32)
    if (g_progress_fd < 0) return;
    // One note is one line that starts with P. A line break inside the note would end it early.
    const std::string line = "P" + note + "\n";
    // Written straight to the descriptor, with no buffer in the process that a crash could lose. A
    // failed write is ignored, as a lost note must not change the outcome of a check.
    ssize_t ignored = ::write(g_progress_fd, line.data(), line.size());
    (void)ignored;
#else
    (void)note;
#endif
}
// ---------------------------------------------------------------- fixture files

void Put16(std::string* out, uint32_t v) {
    // Low byte first, as RIFF files need on any machine: 0x1234 becomes 34 12. Bits above the
    // lowest 16 are dropped.
    out->push_back(static_cast<char>(v & 0xFF));
    out->push_back(static_cast<char>((v >> 8) & 0xFF));
}
void Put32(std::string* out, uint32_t v) {
    // The low half goes first, which makes the four bytes little-endian as a whole.
    Put16(out, v & 0xFFFF);
    Put16(out, v >> 16);
}

// A short stereo 16-bit PCM RIFF/WAVE file: a rising tone on the left, its
// negation on the right.
std::string MakeWave() {
    const uint32_t frames = 3000, rate = 44100, channels = 2;
    std::string out = "RIFF";
    // The RIFF size counts everything after this field: 4 bytes for WAVE, 24 for the format chunk,
    // 8 for the data header and 12000 of samples, 12036 in all. The file is 8 bytes longer.
    Put32(&out, 36 + frames * channels * 2);
    out += "WAVEfmt ";
    Put32(&out, 16);
    // Format tag 1 is uncompressed PCM.
    Put16(&out, 1);
    Put16(&out, channels);
    Put32(&out, rate);
    // Bytes per second, 176400 here; the next field is the size of one frame, 4 bytes.
    Put32(&out, rate * channels * 2);
    Put16(&out, channels * 2);
    Put16(&out, 16);
    out += "data";
    Put32(&out, frames * channels * 2);
    for (uint32_t i = 0; i < frames; ++i) {
        // The step in phase grows from 0.01 to about 0.07 radians per sample, so the tone climbs
        // from about 70 Hz to about 490 Hz. The factor of 30000 keeps both the value and its
        // negation within 16 bits.
        const double v = std::sin(static_cast<double>(i) * (0.01 + i * 1e-5)) * 30000.0;
        const int32_t s = static_cast<int32_t>(v);
        Put16(&out, static_cast<uint32_t>(static_cast<uint16_t>(static_cast<int16_t>(s))));
        Put16(&out, static_cast<uint32_t>(static_cast<uint16_t>(static_cast<int16_t>(-s))));
    }
    return out;
}

// Replaces an existing file. If the file cannot be opened, the write fails as well and the result
// is false.
bool WriteBytes(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

// A signal input is one whose default is absent or zero; the others are
// controls (a pitch, a resonance) whose default keeps the module in range.
bool IsSignalInput(const PinInfo& pin) {
    if (!pin.has_default) return true;
    char* end = nullptr;
    const double v = std::strtod(pin.default_text.c_str(), &end);
    // The end pointer tells a parsed zero from text that is no number, for which strtod also
    // returns 0. "0.0" counts as a signal; "440", "abc" and an empty default do not.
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

namespace {
// Builds the generator for one input and puts its name for reports in *what. The random engine is
// held by a shared pointer, so copies of the returned function continue one sequence instead of
// each repeating it.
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
            // From 2 to 401 samples. An odd period has the shorter half high: 3 gives one sample
            // at 1 and two at -1.
            const int32_t period = 2 + static_cast<int32_t>((*rng)() % 400);
            *what = "square/" + std::to_string(period);
            // The phase comes from the clock rather than from a counter, so the wave runs on
            // unbroken across block borders of any size.
            return [period](float* out, int32_t frames, int32_t clock) {
                for (int32_t i = 0; i < frames; ++i) out[i] = ((clock + i) % period) < period / 2 ? 1.0f : -1.0f;
            };
        }
        default:
            *what = "extremes";
            // One draw per call, so the value holds for the whole call and can jump at the next.
            return [rng](float* out, int32_t frames, int32_t) {
                const float v = kExtremes[(*rng)() % (sizeof kExtremes / sizeof kExtremes[0])];
                std::fill(out, out + frames, v);
            };
    }
}

}  // namespace

// Adds the module to the host, feeds its inputs as the feed mode asks and ties its audio outputs
// to one sink. On false the rig may be partly filled and the host keeps what was added.
bool BuildRig(Context& ctx, Host& host, const std::string& name, Feed feed, uint64_t seed, const InstanceOptions& opt,
              Rig* rig, std::string* error) {
    // Every choice below draws from this one generator in pin order, so the same seed, feed mode
    // and pins give the same rig. An extra draw anywhere changes all the later ones.
    std::mt19937_64 rng(seed);
    Instance* module = host.Add(*ctx.library, name, opt, error);
    if (module == nullptr) return false;
    rig->module = module;
    // These keys are declaration numbers, while the loop below and the connections use DSP
    // indexes.
    for (const auto& [number, file] : ctx.file_for_pin) module->SetText(number, file);
    for (int32_t i = 0; i < module->DspPinCount(); ++i) {
        const PinInfo& pin = module->DspPin(i);
        if (pin.direction == DR_OUT) {
            // Only audio outputs are recorded and later connected; other outputs are left alone.
            if (pin.datatype == DT_AUDIO) {
                rig->outputs.push_back(i);
                rig->output_names.push_back(pin.name);
            }
            continue;
        }
        // Recorded before the tests that skip feeding, so QueueRandomEvents can also pick inputs
        // that have no source.
        rig->inputs.push_back(i);
        if (feed == Feed::Extreme && pin.datatype == DT_ENUM && !pin.items.empty())
            module->SetEnumValue(pin.number, static_cast<int16_t>(pin.items[rng() % pin.items.size()].value));
        if (pin.datatype != DT_AUDIO || feed == Feed::Defaults) continue;
        if (feed == Feed::Finite && !IsSignalInput(pin)) continue;
        // Only Extreme can draw 3, the extreme constants. Finite stops at 2, so NaN and infinity
        // never come from its sources.
        const int kind = static_cast<int>(rng() % (feed == Feed::Extreme ? 4 : 3));
        std::string what;
        SourceFunction source = MakeSource(kind, rng(), &what);
        // Silence is announced as static because it never changes; the other sources are
        // streaming.
        Instance* node =
            host.AddSource(name + ".in" + std::to_string(i), std::move(source), kind == 0 ? PS_STATIC : PS_STREAMING);
        if (node == nullptr || !host.Connect(*node, 0, *module, i, error)) return false;
        rig->feeds += (rig->feeds.empty() ? "" : ", ") + Quote(pin.name) + " " + what;
    }
    if (!rig->outputs.empty()) {
        Instance* sink = host.AddSink(name + ".out", static_cast<int32_t>(rig->outputs.size()));
        if (sink == nullptr) return false;
        // Sink input k takes the k-th audio output, the same order as output_names.
        for (size_t k = 0; k < rig->outputs.size(); ++k)
            if (!host.Connect(*module, rig->outputs[k], *sink, static_cast<int32_t>(k), error)) return false;
    }
    if (rig->feeds.empty()) rig->feeds = "inputs at their defaults";
    return true;
}

// Pin-status events with random statuses on random inputs at random samples
// of the next `frames` samples.
void QueueRandomEvents(Rig& rig, std::mt19937_64& rng, int32_t from, int32_t frames, int max_events) {
    // Also guards the remainder operations below against a division by zero. The caller must pass
    // at least one frame for the same reason.
    if (rig.inputs.empty() || max_events <= 0) return;
    // From none up to and including max_events.
    const int count = static_cast<int>(rng() % static_cast<uint64_t>(max_events + 1));
    for (int k = 0; k < count; ++k) {
        const int32_t pin = rig.inputs[rng() % rig.inputs.size()];
        const PinStatus status = static_cast<PinStatus>(rng() % 3);
        // With from 100 and 64 frames the event falls on a sample from 100 to 163.
        rig.module->QueueStatus(pin, status, from + static_cast<int32_t>(rng() % static_cast<uint64_t>(frames)));
    }
}

// Every output sample of one block, as bits.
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

// What the instance told the host, one line each.
void RecordSent(const InstanceRecord& m, Trace* trace) {
    for (const StatusSent& s : m.statuses)
        trace->events.push_back("status pin " + std::to_string(s.pin) + " = " + std::to_string(s.status) + " at " +
                                std::to_string(s.clock));
    for (const int32_t s : m.sleeps) trace->events.push_back("sleep at " + std::to_string(s));
    for (const Message& msg : m.to_gui)
        trace->events.push_back("panel message " + Quote(msg.bytes) + " at " + std::to_string(msg.clock));
    for (const PanelChange& c : m.panel_changes)
        trace->events.push_back("panel pin " + std::to_string(c.pin) + " = " + Quote(c.text) + "/" +
                                std::to_string(c.int_value) + "/" + FloatText(c.float_value));
}

// The first difference of two traces, prefixed with `what`; empty when alike.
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

// The rate loses any fraction in the text: 44100.5 reads as 44100.
std::string Setting(float rate, int32_t block) {
    return "rate " + std::to_string(static_cast<int>(rate)) + ", block " + std::to_string(block);
}

}  // namespace othost::validate::checks
