// What the checks share: the library under check, the rig of one instance in
// a host with its feeds, and small helpers. Each family of checks lives in a
// file of its own beside this one; table.cpp lists them all.
#ifndef OTHOST_VALIDATE_CHECKS_COMMON_H
#define OTHOST_VALIDATE_CHECKS_COMMON_H

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "othost/host.h"
#include "othost/library.h"
#include "othost/recorder.h"
#include "validator.h"

namespace othost::validate::checks {

// The library under check, and what the run knows of it.
struct Context {
    std::string path;
    std::unique_ptr<Library> library;
    Identity identity;
    bool identity_read = false;
    std::vector<PinInfo> pins;                    // one enumeration of a fresh instance
    SleepRule sleep = SleepRule::Settled;         // from the options; Settled: judged from what it announces
    std::filesystem::path folder;                 // the check's own files
    Options options;                              // with this round's seed
    std::map<int32_t, std::string> file_for_pin;  // declaration number -> file the validator wrote

    bool HasFilePin() const { return !file_for_pin.empty(); }
    bool IsFilePin(int32_t number) const { return file_for_pin.count(number) != 0; }
    bool HasPanelText() const {
        for (const PinInfo& p : pins)
            if (p.datatype == DT_TEXT && p.direction == DR_OUT && (p.flags & IO_UI_COMMUNICATION) != 0) return true;
        return false;
    }
    // The sample rates and block sizes of the stress and determinism checks.
    std::vector<float> Rates(const std::vector<float>& defaults) const {
        return options.rates.empty() ? defaults : options.rates;
    }
    std::vector<int32_t> Blocks(const std::vector<int32_t>& defaults) const {
        return options.blocks.empty() ? defaults : options.blocks;
    }
};

using CheckFunction = CheckResult (*)(Context&);

struct CheckEntry {
    const char* name;
    const char* description;  // one line: what a pass proves
    CheckFunction function;
};

// Every check, in the order they run (table.cpp).
const std::vector<CheckEntry>& Table();

// How the inputs of an instance are fed.
enum class Feed {
    Defaults,  // every input left at its default, static
    Finite,    // signal inputs get silence, noise or a square wave; control inputs keep their defaults
    Extreme,   // every audio input gets any signal or extreme constant; lists take random items
};

// One instance in a host with its feeds and a sink on its outputs.
struct Rig {
    Instance* module = nullptr;
    std::vector<int32_t> outputs;           // DSP indexes of audio outputs
    std::vector<std::string> output_names;  // kept for reports after the host is gone
    std::vector<int32_t> inputs;            // DSP indexes of every input and setting
    std::string feeds;                      // what each audio input got, for reports
};

std::string Quote(const std::string& text);
std::string Hex(uint32_t value);
std::string FloatText(float value);
// A seed for one part of a run, from the run's seed.
uint64_t Mix(uint64_t seed, const std::string& salt);
CheckResult Result(Outcome outcome, std::string detail);
CheckResult Pass(std::string detail);
CheckResult Fail(std::string detail);
CheckResult Skip(std::string detail);
// A note of where a check is, so that a crash report can say it.
void Progress(const std::string& note);
void SetProgressChannel(int fd);

// A short stereo 16-bit PCM RIFF/WAVE file.
std::string MakeWave();
bool WriteBytes(const std::string& path, const std::string& bytes);

// A signal input is one whose default is absent or zero; the others are
// controls (a pitch, a resonance) whose default keeps the module in range.
bool IsSignalInput(const PinInfo& pin);
bool BuildRig(Context& ctx, Host& host, const std::string& name, Feed feed, uint64_t seed, const InstanceOptions& opt,
              Rig* rig, std::string* error);
// Pin-status events with random statuses on random inputs at random samples
// of the next `frames` samples.
void QueueRandomEvents(Rig& rig, std::mt19937_64& rng, int32_t from, int32_t frames, int max_events);
std::string Setting(float rate, int32_t block);

// What an instance gave over a run: every output sample of each block as
// bits, and what it told the host, for comparing runs bit for bit.
struct Trace {
    std::vector<std::vector<uint32_t>> blocks;
    std::vector<std::string> events;
};
void RecordBlock(Instance& m, const std::vector<int32_t>& outputs, int32_t frames, Trace* trace);
void RecordSent(const InstanceRecord& m, Trace* trace);
// The first difference between two traces of one rig's outputs, after
// `what`; empty when they are alike.
std::string CompareTraces(const Trace& a, const Trace& b, const std::string& what, const Rig& rig, int32_t block);

// The checks.
CheckResult CheckExports(Context& ctx);
CheckResult CheckRefusals(Context& ctx);
CheckResult CheckIdentity(Context& ctx);
CheckResult CheckPins(Context& ctx);
CheckResult CheckRecords(Context& ctx);
CheckResult CheckLifecycle(Context& ctx);
CheckResult CheckNoCallback(Context& ctx);
CheckResult CheckStress(Context& ctx);
CheckResult CheckAllocations(Context& ctx);
CheckResult CheckSleep(Context& ctx);
CheckResult CheckDeterminism(Context& ctx);
CheckResult CheckThreads(Context& ctx);

}  // namespace othost::validate::checks

#endif  // OTHOST_VALIDATE_CHECKS_COMMON_H
