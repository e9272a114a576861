// DSP-side module framework: the base class every module derives from, its
// pins, process-function switching, events and sleep.
#ifndef OT_MODULE_BASE_H
#define OT_MODULE_BASE_H

#include <stdint.h>

#include "OTHostInterface.h"

class OTModule_base;

// One DSP pin: its index, data type, status and where its value lives.
class OTPin {
public:
    OTPin() = default;
    virtual ~OTPin() = default;
    OTPin(const OTPin&) = delete;
    OTPin& operator=(const OTPin&) = delete;

    PinStatus Status() const { return m_status; }
    void* Variable() const { return m_variable; }
    int32_t Index() const { return m_index; }
    int32_t DataType() const { return m_datatype; }

    // HC_SET_PIN_STATUS for this pin (an output), stamped with `clock`.
    void TransmitStatus(int32_t clock, PinStatus status);
    // HC_IS_PIN_CONNECTED for this pin.
    bool IsConnected();
    // DT_AUDIO: the sample of this pin's buffer at the current sample clock.
    // Two host calls; meant for pin updates, not per-sample work.
    float Value();

    // Used by the event handling: store the status and tell the module.
    void OnStatusEvent(PinStatus status);

private:
    friend class OTModule_base;
    void Bind(OTModule_base* module, int32_t index, int32_t datatype, void* variable);

    void* m_variable = nullptr;
    OTModule_base* m_module = nullptr;
    int32_t m_index = -1;  // -1: unbound, inert
    PinStatus m_status = PS_STATIC;
    int32_t m_datatype = -1;
    union {
        int16_t enum_value;
        uint8_t bool_value;
        float* audio_buffer;
        float float_value;
        int32_t int_value;
    } m_own_cell{};
};

class OTModule_base {
public:
    // A module function run by an EV_RUN_FUNCTION event.
    typedef void (*RunFunction)(OTModule_base* module);

    OTModule_base(HostCallback host_callback, void* host_data);
    virtual ~OTModule_base();
    OTModule_base(const OTModule_base&) = delete;
    OTModule_base& operator=(const OTModule_base&) = delete;

    virtual void OnPinUpdate(OTPin* pin);
    virtual void HandleEvent(Event* e);
    virtual intptr_t Dispatch(int32_t opcode, int32_t index, int32_t value, void* ptr, float opt);
    virtual void Open();
    virtual void Close();
    virtual void SetSampleRate(float rate);
    virtual void SetBlockSize(int size);
    virtual float SampleRate();
    virtual int BlockSize();
    virtual bool GetPinProperties(int number, OTPinProperties* p);
    virtual void OnNotify();
    virtual void OnNotifyCount(int count);
    virtual void OnTimedData(int time_stamp, int datum, short datum2);
    virtual void OnGuiMessage(int value, int byte_count, const char* bytes);

    // Host services. CallHost and SendToGui are written here so that a message
    // sent from a process call is one call into the host, with no code of
    // its own for the first message to bring in.
    intptr_t CallHost(int32_t opcode, int32_t index = 0, int32_t value = 0, void* ptr = nullptr, float opt = 0.0f) {
        if (m_host_callback == nullptr) return 0;
        return m_host_callback(&m_record, opcode, index, value, ptr, opt);
    }
    int32_t SampleClock();
    // The pin with that DSP index. An index outside the pins the host reported
    // answers an inert pin that makes no host calls.
    OTPin* GetPin(int32_t index);
    int32_t PinCount() const { return m_pin_count; }
    void SendToGui(int32_t byte_count, const char* bytes) {
        CallHost(HC_SEND_TO_GUI, byte_count, 0, const_cast<char*>(bytes));
    }
    void ResolveFileName(int32_t pin_index, char* buffer, int32_t capacity);
    void RequestSleep();
    // One step of the sleep countdown: `countdown` falls by the samples of
    // this call and, once at 0 or below, asks to sleep on this call and every
    // later one. It stops falling at 0, so it cannot wrap however long the
    // host goes on calling.
    void CountDownToSleep(int32_t& countdown, int32_t sample_frames);
    VstTimeInfo* HostTimeInfo(int32_t flags);

    // Process-function switching. A process function is a member function
    // void (Module::*)(int32_t buffer_offset, int32_t sample_frames); the record
    // holds a plain entry made for it, so each process function has its own
    // entry address. The host hears only of real changes.
    template <auto Function>
    void SetProcessFunction() {
        SetProcessFunction(&ProcessEntry<Function>);
    }
    void SetProcessFunction(ProcessFunction fn);
    ProcessFunction CurrentProcessFunction() const { return m_process_function; }

    // Plain process entry for a member process function.
    template <auto Function>
    static void ProcessEntry(void* instance, int32_t buffer_offset, int32_t sample_frames) {
        using Module = typename MemberClass<decltype(Function)>::type;
        (static_cast<Module*>(static_cast<OTModule_base*>(instance))->*Function)(buffer_offset, sample_frames);
    }

    // Events scheduled by the module itself.
    void AddEvent(int32_t p_time_stamp, int32_t event_type, int32_t int_value, int32_t int_value2, void* ptr_value);
    void RunDelayed(int32_t time_stamp, RunFunction fn);

    ModuleRecord* Record() { return &m_record; }

private:
    template <typename T>
    struct MemberClass;
    template <typename C>
    struct MemberClass<void (C::*)(int32_t, int32_t)> {
        using type = C;
    };

    static intptr_t DispatcherEntry(ModuleRecord* record, int32_t opcode, int32_t index, int32_t value, void* ptr,
                                    float opt);
    static void EventEntry(void* instance, Event* e);
    static void IdleProcess(void* instance, int32_t buffer_offset, int32_t sample_frames);

protected:
    HostCallback m_host_callback;
    ModuleRecord m_record;
    OTPin* m_pins;
    ProcessFunction m_process_function;

private:
    int32_t m_pin_count;
    OTPin m_unbound_pin;  // answered by GetPin for an index without a pin
};

#endif  // OT_MODULE_BASE_H
