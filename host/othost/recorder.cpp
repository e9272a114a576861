/*
 * Appends what an instance tells to that instance's own record, found by the instance's address.
 * Each callback goes through Of, which holds the mutex only while it looks up or creates the
 * record. The append itself runs unlocked, so two threads must not report for the same instance at
 * once.
 */
#include "othost/recorder.h"

namespace othost {

InstanceRecord& Recorder::Of(const Instance& instance) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Indexing inserts a null pointer for an instance not seen before, which the next line fills.
    // Records live on the heap, so a returned reference survives the map growing, but not Clear.
    std::unique_ptr<InstanceRecord>& record = m_records[&instance];
    if (!record) record = std::make_unique<InstanceRecord>();
    return *record;
}

void Recorder::PinStatusSent(Instance& instance, int32_t clock, int32_t pin, PinStatus status) {
    Of(instance).statuses.push_back({clock, pin, status});
}

void Recorder::SleepAsked(Instance& instance, int32_t clock) { Of(instance).sleeps.push_back(clock); }

void Recorder::ProcessFunctionChanged(Instance& instance, int32_t clock, ProcessFunction function) {
    Of(instance).process_changes.push_back({clock, function});
}

void Recorder::MessageToGui(Instance& instance, int32_t clock, const char* bytes, int32_t count) {
    // The explicit count keeps zero bytes inside the message; it must not be negative.
    Of(instance).to_gui.push_back({clock, std::string(bytes, static_cast<size_t>(count))});
}

void Recorder::MessageToDsp(Instance& instance, int32_t clock, const char* bytes, int32_t count) {
    Of(instance).to_dsp.push_back({clock, std::string(bytes, static_cast<size_t>(count))});
}

void Recorder::PanelTextSet(Instance& instance, int32_t clock, int32_t pin, const char* text) {
    Of(instance).panel_changes.push_back({clock, pin, text, 0, 0.0f});
}

void Recorder::PanelValueSet(Instance& instance, int32_t clock, int32_t pin, int32_t int_value, float float_value) {
    Of(instance).panel_changes.push_back({clock, pin, std::string(), int_value, float_value});
}

void Recorder::FileNameResolved(Instance& instance, int32_t dsp_index, const std::string& path, bool fitted) {
    Of(instance).resolves.push_back({dsp_index, path, fitted});
}

void Recorder::Called(Instance& instance, const CallRecord& call) { Of(instance).calls.push_back(call); }

}  // namespace othost
