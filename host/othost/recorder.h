// A listener that keeps everything the instances it hears tell, for tests and
// the validator, which look at what a module did after the fact. Nothing
// else should use it: its record grows with the length of a run. Instances
// run on several threads may tell it things at once; each one's record is
// written by the thread that runs it.
#ifndef OTHOST_RECORDER_H
#define OTHOST_RECORDER_H

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "othost/host.h"

namespace othost {

struct StatusSent {
    int32_t clock;
    int32_t pin;
    PinStatus status;
};
struct ProcessChange {
    int32_t clock;
    ProcessFunction function;
};
struct Message {
    int32_t clock;
    std::string bytes;  // exactly the byte count that was sent
};
struct PanelChange {
    int32_t clock;
    int32_t pin;        // declaration number
    std::string text;   // GH_SET_PIN_TEXT
    int32_t int_value;  // GH_SET_PIN_VALUE, integer-like pins
    float float_value;  // GH_SET_PIN_VALUE, DT_FLOAT pins
};

// What one instance did, in the order it happened.
struct InstanceRecord {
    std::vector<StatusSent> statuses;
    std::vector<int32_t> sleeps;  // clock of each HC_SLEEP
    std::vector<ProcessChange> process_changes;
    std::vector<Message> to_gui;  // HC_SEND_TO_GUI
    std::vector<Message> to_dsp;  // GH_SEND_TO_DSP
    std::vector<PanelChange> panel_changes;
    std::vector<ResolveRequest> resolves;  // HC_RESOLVE_FILE_NAME of a pin that holds a name
    std::vector<CallRecord> calls;         // every callback, for instances made with trace_calls
};

class Recorder final : public InstanceListener {
public:
    Recorder() = default;
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;

    // The record of `instance` (empty until it tells something).
    InstanceRecord& Of(const Instance& instance);
    InstanceRecord& Of(const Instance* instance) { return Of(*instance); }
    // Forgets everything heard so far.
    void Clear() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_records.clear();
    }

    void PinStatusSent(Instance& instance, int32_t clock, int32_t pin, PinStatus status) override;
    void SleepAsked(Instance& instance, int32_t clock) override;
    void ProcessFunctionChanged(Instance& instance, int32_t clock, ProcessFunction function) override;
    void MessageToGui(Instance& instance, int32_t clock, const char* bytes, int32_t count) override;
    void MessageToDsp(Instance& instance, int32_t clock, const char* bytes, int32_t count) override;
    void PanelTextSet(Instance& instance, int32_t clock, int32_t pin, const char* text) override;
    void PanelValueSet(Instance& instance, int32_t clock, int32_t pin, int32_t int_value, float float_value) override;
    void FileNameResolved(Instance& instance, int32_t dsp_index, const std::string& path, bool fitted) override;
    void Called(Instance& instance, const CallRecord& call) override;

private:
    std::mutex m_mutex;  // guards the map; a record stays where it is
    std::unordered_map<const Instance*, std::unique_ptr<InstanceRecord>> m_records;
};

}  // namespace othost

#endif  // OTHOST_RECORDER_H
