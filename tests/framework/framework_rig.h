// Helpers shared by the framework tests: the two test modules, their probes,
// a bare recording host callback and views of the probe's call log.
#ifndef FRAMEWORK_RIG_H
#define FRAMEWORK_RIG_H

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fixture_probe.h"
#include "ot_test_support.h"

namespace fwtest {

inline std::unique_ptr<othost::Library> LoadFixture() { return ottest::LoadPlugin(ottest::TestPluginPath("fixture")); }
inline std::unique_ptr<othost::Library> LoadBare() {
    return ottest::LoadPlugin(ottest::TestPluginPath("fixture_bare"));
}

inline FixtureProbe* Probe(ModuleRecord* record) {
    return reinterpret_cast<FixtureProbe*>(record->dispatcher(record, kFixtureProbeOpcode, 0, 0, nullptr, 0.0f));
}
inline FixtureProbe* Probe(const othost::Instance* instance) { return Probe(instance->Record()); }
inline FixtureGuiProbe* GuiProbe(GuiRecord* record) {
    return reinterpret_cast<FixtureGuiProbe*>(record->dispatcher(record, kFixtureProbeOpcode, 0, 0, nullptr, 0.0f));
}

inline intptr_t Dispatch(ModuleRecord* r, int32_t opcode, int32_t index = 0, int32_t value = 0, void* ptr = nullptr,
                         float opt = 0.0f) {
    return r->dispatcher(r, opcode, index, value, ptr, opt);
}
inline intptr_t Dispatch(GuiRecord* r, int32_t opcode, int32_t index = 0, int32_t value = 0, void* ptr = nullptr,
                         float opt = 0.0f) {
    return r->dispatcher(r, opcode, index, value, ptr, opt);
}
// A panel message to the DSP side (MD_GUI_MESSAGE), zero included.
inline void Tell(ModuleRecord* r, const std::string& text) {
    Dispatch(r, MD_GUI_MESSAGE, static_cast<int32_t>(text.size() + 1), 0, const_cast<char*>(text.c_str()));
}
// A DSP message to the panel side (GD_DSP_MESSAGE), zero included.
inline void Tell(GuiRecord* r, const std::string& text) {
    Dispatch(r, GD_DSP_MESSAGE, static_cast<int32_t>(text.size() + 1), 0, const_cast<char*>(text.c_str()));
}

// A host callback that only records what it is asked, answering from a few
// settable values. One at a time: it is reached through a global.
struct RawCall {
    void* record;
    int32_t opcode, index, value;
    void* ptr;
    float opt;
    bool ptr_text_known;  // GH_SET_PIN_TEXT with a pointer: its text copied
    std::string text;
    Event event;  // HC_ADD_EVENT: the record as it was during the call
};
struct RawHost {
    RawHost() { Current() = this; }
    ~RawHost() { Current() = nullptr; }
    RawHost(const RawHost&) = delete;
    RawHost& operator=(const RawHost&) = delete;

    int32_t clock = 0;
    int32_t pin_count = 0;
    std::vector<RawCall> calls;

    static RawHost*& Current() {
        static RawHost* current = nullptr;
        return current;
    }
    static intptr_t Callback(void* record, int32_t opcode, int32_t index, int32_t value, void* ptr, float opt) {
        RawHost* host = Current();
        if (host == nullptr) return 0;
        RawCall call{record, opcode, index, value, ptr, opt, false, {}, {}};
        if (opcode == GH_SET_PIN_TEXT && ptr != nullptr) {
            call.ptr_text_known = true;
            call.text = static_cast<const char*>(ptr);
        }
        if (opcode == HC_ADD_EVENT && ptr != nullptr) call.event = *static_cast<const Event*>(ptr);
        host->calls.push_back(call);
        switch (opcode) {
            case HC_GET_SAMPLE_CLOCK: return host->clock;
            case HC_GET_PIN_COUNT: return host->pin_count;
            default: return 0;
        }
    }
};

// The probe's log entries of one kind.
inline std::vector<FixtureCall> Entries(const FixtureProbe* probe, int32_t kind) {
    std::vector<FixtureCall> out;
    for (int32_t i = 0; i < probe->log_count; ++i)
        if (probe->log[i].kind == kind) out.push_back(probe->log[i]);
    return out;
}

// The traced callbacks of one opcode on the DSP side.
inline std::vector<othost::CallRecord> Traced(const othost::Instance* instance, int32_t opcode) {
    std::vector<othost::CallRecord> out;
    for (const auto& c : ottest::Record(instance).calls)
        if (!c.gui && c.opcode == opcode) out.push_back(c);
    return out;
}

inline othost::Instance* AddOrFail(othost::Host& host, othost::Library& library, const std::string& name,
                                   const othost::InstanceOptions& options = {}) {
    std::string error;
    othost::Instance* instance = host.Add(library, name, options, &error);
    EXPECT_NE(instance, nullptr) << error;
    return instance;
}

inline void OpenOrFail(othost::Host& host) {
    std::string error;
    ASSERT_TRUE(host.Open(&error)) << error;
}

}  // namespace fwtest

#endif  // FRAMEWORK_RIG_H
