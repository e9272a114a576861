/*
 * Connects the host to a module's DSP side. The constructor fills a record with entries for
 * opcodes, events and processing; the first two lead to the virtual Dispatch and HandleEvent of
 * the instance. Open has to run before pins can be used, because it sizes the pin array from the
 * host's count and binds it to the module's declarations. Later status events go through the bound
 * pin to OnPinUpdate, and the module's own requests leave through CallHost.
 */
#include "OTModule_base.h"

#include <new>

#include "OTDiagnostics.h"

namespace {
// The one MD_GET_PROCESS_REFERENCE answer of the library, overwritten by each call.
ProcessReference g_process_reference;

// A declaration has a DSP pin unless it belongs to the panel alone.
bool HasDspPin(const OTPinProperties& declaration) {
    // This test decides the DSP numbering, which can differ from declaration numbers: if
    // declaration 1 of 0, 1 and 2 is for the panel alone, declaration 2 becomes DSP pin 1.
    return (declaration.flags & IO_UI_COMMUNICATION) == 0 || (declaration.flags & IO_DSP_ALSO) != 0;
}

// A declaration may be patch-stored only if it is private, belongs to the
// panel, or is an output. A failed check reports the rule in its fixed
// wording, which diagnostic logs are matched against.
[[maybe_unused]] constexpr const char* kPatchStoreRule =
    "(((OTPinProperties*)ptr)->flags & IO_PATCH_STORE) == 0 || (((OTPinProperties*)ptr)->flags & IO_PRIVATE) != 0 "
    "|| ((OTPinProperties*)ptr)->direction == DR_OUT || ( ( (OTPinProperties*)ptr)->flags & IO_UI_COMMUNICATION) "
    "!= 0";
// Called only from a check that compiles to nothing without OT_DIAGNOSTICS, hence maybe_unused.
// The condition and the text in kPatchStoreRule have to change together.
[[maybe_unused]] bool MayBePatchStored(const OTPinProperties& declaration) {
    const int32_t flags = declaration.flags;
    return (flags & IO_PATCH_STORE) == 0 || (flags & IO_PRIVATE) != 0 || declaration.direction == DR_OUT ||
           (flags & IO_UI_COMMUNICATION) != 0;
}
}  // namespace

// ---------------------------------------------------------------- OTPin

void OTPin::Bind(OTModule_base* module, int32_t index, int32_t datatype, void* variable) {
    m_module = module;
    m_index = index;
    m_datatype = datatype;
    m_variable = variable;
    m_status = PS_STATIC;
    m_own_cell = {};
    // A module variable is used in place. Without one, m_variable points into this very object,
    // which is one reason a pin must not be copied or moved.
    if (variable != nullptr) return;
    switch (datatype) {
        case DT_ENUM:
            m_own_cell.enum_value = 0;
            m_variable = &m_own_cell.enum_value;
            break;
        case DT_BOOL:
            m_own_cell.bool_value = 0;
            m_variable = &m_own_cell.bool_value;
            break;
        case DT_AUDIO:
            // An audio pin's variable is a pointer to its buffer, so m_variable holds the address
            // of that pointer and Value dereferences twice.
            m_own_cell.audio_buffer = reinterpret_cast<float*>(module->CallHost(HC_GET_PIN_STORAGE, index));
            m_variable = &m_own_cell.audio_buffer;
            break;
        case DT_FLOAT:
            m_own_cell.float_value = 0.0f;
            m_variable = &m_own_cell.float_value;
            break;
        case DT_INT:
            m_own_cell.int_value = 0;
            m_variable = &m_own_cell.int_value;
            break;
        default: break;  // DT_TEXT and unknown codes: no storage
    }
}

void OTPin::TransmitStatus(int32_t clock, PinStatus status) {
    if (m_module == nullptr || m_index < 0) return;
    // The clock is a plain number carried in the pointer argument; it is not an address to follow.
    m_module->CallHost(HC_SET_PIN_STATUS, m_index, status, reinterpret_cast<void*>(static_cast<intptr_t>(clock)));
}

bool OTPin::IsConnected() {
    if (m_module == nullptr || m_index < 0) return false;
    return m_module->CallHost(HC_IS_PIN_CONNECTED, m_index) != 0;
}

float OTPin::Value() {
    if (m_module == nullptr || m_index < 0 || m_datatype != DT_AUDIO || m_variable == nullptr) return 0.0f;
    const float* buffer = *static_cast<float* const*>(m_variable);
    if (buffer == nullptr) return 0.0f;
    const int32_t clock = m_module->SampleClock();
    const int32_t start = static_cast<int32_t>(m_module->CallHost(HC_GET_BLOCK_START_CLOCK, m_index));
    // Unsigned difference: clocks wrap, and a host may hand a start after the clock.
    const uint32_t position = static_cast<uint32_t>(clock) - static_cast<uint32_t>(start);
    const int32_t block = m_module->BlockSize();
    // One comparison covers both ends. Clock 1030 with start 1000 gives sample 30; clock 990 with
    // start 1000 wraps to 4294967286, which is outside the block and answers 0.
    if (block <= 0 || position >= static_cast<uint32_t>(block)) return 0.0f;
    return buffer[position];
}

void OTPin::OnStatusEvent(PinStatus status) {
    m_status = status;
    if (m_module != nullptr) m_module->OnPinUpdate(this);
    // PS_ONE_CHANGE lasts just for the notification: OnPinUpdate still sees it through Status, and
    // afterwards the pin counts as static.
    if (status == PS_ONE_CHANGE) m_status = PS_STATIC;
}

// ---------------------------------------------------------------- OTModule_base

OTModule_base::OTModule_base(HostCallback host_callback, void* host_data)
    : m_host_callback(host_callback), m_record{}, m_pins(nullptr), m_process_function(&IdleProcess), m_pin_count(0) {
    m_record.magic = 0;  // set by the library's makeModule
    m_record.version = 1;
    m_record.host_data = host_data;
    m_record.instance = this;
    m_record.dispatcher = &DispatcherEntry;
    m_record.process = &IdleProcess;
    m_record.event = &EventEntry;
    // Starting values for SampleRate and BlockSize, in force until the host sends its own through
    // Dispatch.
    m_record.sample_rate = 44100.0f;
    m_record.block_size = 1024;
}

OTModule_base::~OTModule_base() { delete[] m_pins; }

void OTModule_base::OnPinUpdate(OTPin*) {}

void OTModule_base::HandleEvent(Event* e) {
    OT_CHECK(e->time_stamp == SampleClock());
    switch (e->event_type) {
        case EV_PIN_STATUS: {
            // For a status event the pointer field carries the pin index as a number, and
            // int_value carries the new status.
            const intptr_t index = reinterpret_cast<intptr_t>(e->ptr_value);
            OT_CHECK(m_pins != 0);
            if (m_pins == nullptr || index < 0 || index >= m_pin_count) return;  // no such pin: ignored
            m_pins[index].OnStatusEvent(e->int_value);
            break;
        }
        // The second datum keeps its low 16 bits and is read as signed: 0x12345 arrives as 0x2345,
        // and 0xFFFF as -1.
        case EV_TIMED_DATA: OnTimedData(e->time_stamp, e->int_value, static_cast<short>(e->int_value2 & 0xFFFF)); break;
        case EV_RUN_FUNCTION: {
            RunFunction fn = reinterpret_cast<RunFunction>(e->ptr_value);
            if (fn != nullptr) fn(this);
            break;
        }
        default: break;
    }
}

intptr_t OTModule_base::Dispatch(int32_t opcode, int32_t index, int32_t value, void* ptr, float opt) {
    switch (opcode) {
        case MD_OPEN: Open(); return 0;
        case MD_CLOSE:
            // Close is a virtual call and needs the derived object intact, so it precedes the
            // delete. The record and the pins go with the instance, and the host must not use them
            // afterwards.
            Close();
            delete this;
            return 1;
        case MD_SET_SAMPLE_RATE: SetSampleRate(opt); return 0;
        case MD_SET_BLOCK_SIZE: SetBlockSize(value); return 0;
        case MD_GET_PIN_PROPERTIES: {
            if (ptr == nullptr) return 0;
            auto* declaration = static_cast<OTPinProperties*>(ptr);
            const bool declared = GetPinProperties(index, declaration);
            OT_CHECK_AS(MayBePatchStored(*declaration), kPatchStoreRule);
            return declared ? 1 : 0;
        }
        case 7:
        case 10:
            OT_CHECK(false);  // reserved opcodes that a host must not send
            return 0;
        case MD_NOTIFY:
            // The plain notification comes first on every MD_NOTIFY; the counted one follows only
            // for a positive index.
            OnNotify();
            if (index > 0) OnNotifyCount(index);
            return 0;
        case MD_GUI_MESSAGE: OnGuiMessage(value, index, static_cast<const char*>(ptr)); return 0;
        case MD_GET_PROCESS_REFERENCE:
            g_process_reference.one = 1;
            g_process_reference.size = static_cast<int32_t>(sizeof(m_process_function));
            // This is the address of the member, not the function in it, so a holder sees later
            // switches without asking again. It is valid only as long as the instance lives.
            g_process_reference.address = &m_process_function;
            g_process_reference.zero = 0;
            return reinterpret_cast<intptr_t>(&g_process_reference);
        default: return 0;
    }
}

void OTModule_base::Open() {
    const intptr_t reported = CallHost(HC_GET_PIN_COUNT);
    // A zero, negative or over-large answer is treated as no pins.
    const int32_t count = reported > 0 && reported <= INT32_MAX ? static_cast<int32_t>(reported) : 0;
    if (count > 0) m_pins = new (std::nothrow) OTPin[static_cast<size_t>(count)];
    // If the allocation failed the count becomes 0, so the index tests elsewhere reject every pin
    // instead of reaching through a null array.
    m_pin_count = m_pins != nullptr ? count : 0;

    OTPinProperties record;
    int32_t pin = 0;     // next DSP pin index
    int32_t number = 0;  // declaration number
    for (;;) {
        // Cleared for each declaration, so that fields GetPinProperties leaves alone do not carry
        // over from the one before.
        record = OTPinProperties{};
        // Stops at the end of the declarations or once the host's pins are used up. Either way
        // number is not advanced, so number - 1 is the last declaration walked.
        if (!GetPinProperties(number, &record) || pin >= m_pin_count) break;
        if (HasDspPin(record)) {
            m_pins[pin].Bind(this, pin, record.datatype, record.variable_address);
            ++pin;
        }
        ++number;
    }
    // Without this return the next request would be for declaration -1.
    if (number == 0) return;
    record = OTPinProperties{};
    GetPinProperties(number - 1, &record);
    if (HasDspPin(record) && (record.flags & IO_REPEAT_LAST) != 0) {
        // The last declaration serves the remaining pins. With 5 host pins and 3 DSP declarations,
        // pins 3 and 4 are bound here; the null variable gives each its own cell, where the
        // declared address would make them share one.
        for (; pin < m_pin_count; ++pin) m_pins[pin].Bind(this, pin, record.datatype, nullptr);
    }
    // Any pins left over stay unbound: index -1, no variable, no host calls.
}

void OTModule_base::Close() {}
void OTModule_base::SetSampleRate(float rate) { m_record.sample_rate = rate; }
void OTModule_base::SetBlockSize(int size) { m_record.block_size = size; }
float OTModule_base::SampleRate() { return m_record.sample_rate; }
int OTModule_base::BlockSize() { return m_record.block_size; }
bool OTModule_base::GetPinProperties(int, OTPinProperties*) { return false; }
void OTModule_base::OnNotify() {}
void OTModule_base::OnNotifyCount(int) {}
void OTModule_base::OnTimedData(int, int, short) {}
void OTModule_base::OnGuiMessage(int, int, const char*) {}

int32_t OTModule_base::SampleClock() { return static_cast<int32_t>(CallHost(HC_GET_SAMPLE_CLOCK)); }

OTPin* OTModule_base::GetPin(int32_t index) {
    OT_CHECK(m_pins != 0);
    // Callers get a usable pin for any index, even before Open, and need no null test.
    if (m_pins == nullptr || index < 0 || index >= m_pin_count) return &m_unbound_pin;
    return &m_pins[index];
}

void OTModule_base::ResolveFileName(int32_t pin_index, char* buffer, int32_t capacity) {
    CallHost(HC_RESOLVE_FILE_NAME, pin_index, capacity, buffer);
}

void OTModule_base::RequestSleep() { CallHost(HC_SLEEP); }

void OTModule_base::CountDownToSleep(int32_t& countdown, int32_t sample_frames) {
    // With a countdown of 100 and calls of 64 samples it goes to 36, then to -28, where sleep is
    // requested. Further calls leave it at -28 and repeat the request until the caller sets it
    // above 0 again.
    if (countdown > 0 && sample_frames > 0) countdown -= sample_frames;
    if (countdown <= 0) RequestSleep();
}

VstTimeInfo* OTModule_base::HostTimeInfo(int32_t flags) {
    // The result is null when there is no host callback or the host answers 0, so callers have to
    // test it before use.
    return reinterpret_cast<VstTimeInfo*>(CallHost(HC_GET_TIME_INFO, 0, flags));
}

void OTModule_base::SetProcessFunction(ProcessFunction fn) {
    if (fn == m_process_function) return;
    // Both copies are updated before the host is told, so a host that looks during the call
    // already finds the new function. They must stay equal, because the early return above
    // compares only this one.
    m_process_function = fn;
    m_record.process = fn;
    CallHost(HC_PROCESS_FUNCTION_CHANGED);
}

void OTModule_base::AddEvent(int32_t p_time_stamp, int32_t event_type, int32_t int_value, int32_t int_value2,
                             void* ptr_value) {
    OT_CHECK(p_time_stamp >= SampleClock());
    Event e{};
    e.time_stamp = p_time_stamp;
    e.event_type = event_type;
    e.int_value = int_value;
    e.int_value2 = int_value2;
    e.ptr_value = ptr_value;
    e.next = nullptr;
    // The event lives on this stack frame, so the address passed is good only until the call
    // returns.
    CallHost(HC_ADD_EVENT, 0, 0, &e);
}

void OTModule_base::RunDelayed(int32_t time_stamp, RunFunction fn) {
    // The function pointer travels in ptr_value, and HandleEvent casts it back to the same type
    // before calling it with this module.
    AddEvent(time_stamp, EV_RUN_FUNCTION, 0, 0, reinterpret_cast<void*>(fn));
}

intptr_t OTModule_base::DispatcherEntry(ModuleRecord* record, int32_t opcode, int32_t index, int32_t value, void* ptr,
                                        float opt) {
    if (record == nullptr || record->instance == nullptr) return 0;
    try {
        return static_cast<OTModule_base*>(record->instance)->Dispatch(opcode, index, value, ptr, opt);
    } catch (...) {
        return 0;  // nothing is thrown across the host boundary
    }
}

void OTModule_base::EventEntry(void* instance, Event* e) {
    if (instance == nullptr || e == nullptr) return;
    try {
        // An exception from a handler is dropped here, so it does not reach the host; the rest of
        // that handler's work is lost without a report.
        static_cast<OTModule_base*>(instance)->HandleEvent(e);
    } catch (...) {
    }
}

// Installed by the constructor, so the record has a callable process entry before the module
// selects one. It leaves output buffers untouched.
void OTModule_base::IdleProcess(void*, int32_t, int32_t) {}

#ifdef OT_DIAGNOSTICS
#include <cstdio>
#include <cstdlib>

namespace ot {
void DiagnosticFailure(const char* condition, const char* source, int line) {
    std::fprintf(stderr, "Check failed: %s, file %s, line %d\n", condition, source, line);
    // Flushed by hand because abort does not promise to write out buffered output.
    std::fflush(stderr);
    std::abort();
}
}  // namespace ot
#endif
