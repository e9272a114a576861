// What crosses between the host and a module library: records, call shapes,
// opcodes and value codes. Plain C layout, no behaviour. Both the modules and
// the host include this header, so they cannot disagree about a layout.
//
// Widths: pointer and function-pointer fields are pointer-sized, integer fields
// are int32_t, float fields are float. In a 32-bit build every record has the
// exact size and offsets that the host expects (checked below).
#ifndef OT_HOST_INTERFACE_H
#define OT_HOST_INTERFACE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct ModuleRecord;
struct GuiRecord;
struct Event;

// The host's callback. `record` is the calling instance's ModuleRecord (DSP side)
// or GuiRecord (panel side). The result is an integer or a pointer, as the
// opcode says.
typedef intptr_t (*HostCallback)(void* record, int32_t opcode, int32_t index, int32_t value, void* ptr, float opt);

// Dispatcher entries of the two records; same shape as the host callback.
typedef intptr_t (*ModuleDispatcher)(struct ModuleRecord* record, int32_t opcode, int32_t index, int32_t value,
                                     void* ptr, float opt);
typedef intptr_t (*GuiDispatcher)(struct GuiRecord* record, int32_t opcode, int32_t index, int32_t value, void* ptr,
                                  float opt);

// Process entry: called with the record's `instance` value, not the record.
typedef void (*ProcessFunction)(void* instance, int32_t buffer_offset, int32_t sample_frames);
// Event entry: called with the record's `instance` value and a host-owned event.
typedef void (*EventFunction)(void* instance, struct Event* event);

// Filled by getModuleProperties. Owned by the host; the texts it points to stay
// valid for as long as the library is loaded.
typedef struct ModuleProperties {
    const char* name;     // display name
    const char* id;       // unique identifier
    const char* about;    // multi-line description
    int32_t reserved;     // never written by a module
    int32_t flags;        // 0x100 in the modules that write it; others leave it alone
    int32_t sdk_version;  // framework version the library was built against
} ModuleProperties;

// The DSP side's binding record, embedded in every DSP instance. Its address is
// the instance handle. sample_rate and block_size are the instance's only store
// of those two values.
typedef struct ModuleRecord {
    int32_t magic;                // per-library constant
    int32_t version;              // 1
    void* host_data;              // the host's pointer from makeModule; never interpreted
    void* instance;               // the module object that owns this record
    int32_t reserved1;            // 0
    ModuleDispatcher dispatcher;  // DSP dispatcher entry
    ProcessFunction process;      // current process function; a do-nothing one until open
    EventFunction event;          // event entry
    int32_t reserved2[4];         // 0
    float sample_rate;            // 44100 at creation
    int32_t block_size;           // 1024 at creation
} ModuleRecord;

// The panel side's binding record, embedded in every panel instance.
typedef struct GuiRecord {
    int32_t magic;             // OT_GUI_MAGIC in every library
    int32_t version;           // 1
    GuiDispatcher dispatcher;  // panel dispatcher entry
    void* host_data;           // the host's pointer from makeModule
    void* instance;            // the panel object that owns this record
    int32_t reserved[5];       // 0
} GuiRecord;

// One pin declaration, filled by the module. Arrives zeroed; a module writes
// only the fields that apply. The texts belong to the module.
typedef struct OTPinProperties {
    void* variable_address;      // module field holding the value, or 0 for framework storage
    int32_t direction;           // DR_...
    int32_t datatype;            // DT_...
    const char* name;            // label
    const char* default_value;   // initial value as text, or 0
    const char* datatype_extra;  // DT_ENUM: item list; file-name text pin: extension; else 0
    int32_t flags;               // IO_... bits
    int32_t reserved;            // 0
} OTPinProperties;

// An event, passed by the host to the event entry or by a module to HC_ADD_EVENT.
typedef struct Event {
    int32_t time_stamp;  // sample clock at which the event takes effect
    int32_t event_type;  // EV_...
    int32_t int_value;   // EV_PIN_STATUS: the new PinStatus; EV_TIMED_DATA: first datum
    int32_t int_value2;  // EV_TIMED_DATA: second datum (low 16 bits are used)
    void* ptr_value;     // EV_PIN_STATUS: DSP pin index; EV_RUN_FUNCTION: the function to run
    struct Event* next;  // 0 when a module builds it; free for the host's queue
} Event;

// Answer of MD_GET_PROCESS_REFERENCE: one static record per library.
typedef struct ProcessReference {
    int32_t one;    // 1
    int32_t size;   // size in bytes of the stored process-function reference
    void* address;  // address of that reference inside the instance asked last
    int32_t zero;   // 0
} ProcessReference;

// The two exports of every module library.
typedef int32_t (*GetModulePropertiesFunction)(int32_t index, ModuleProperties* props);
typedef void* (*MakeModuleFunction)(int32_t index, int32_t role, HostCallback callback, void* host_data);

#define OT_GET_MODULE_PROPERTIES_NAME "getModuleProperties"
#define OT_MAKE_MODULE_NAME "makeModule"

// Roles of makeModule.
enum { OT_ROLE_DSP = 1, OT_ROLE_GUI = 2 };

// Panel record magic: 'OTPM' with 'O' in the most significant byte.
#define OT_GUI_MAGIC 0x4F54504D

// DSP dispatcher opcodes (host to module).
enum {
    MD_OPEN = 0,
    MD_CLOSE = 1,
    MD_SET_SAMPLE_RATE = 2,
    MD_SET_BLOCK_SIZE = 3,
    MD_GET_PIN_PROPERTIES = 6,
    MD_NOTIFY = 8,
    MD_GUI_MESSAGE = 12,
    MD_GET_PROCESS_REFERENCE = 13
};

// DSP host callback opcodes (module to host).
enum {
    HC_SET_PIN_STATUS = 0,
    HC_IS_PIN_CONNECTED = 1,
    HC_GET_SAMPLE_CLOCK = 3,
    HC_GET_PIN_STORAGE = 7,
    HC_GET_BLOCK_START_CLOCK = 8,
    HC_GET_TIME_INFO = 9,
    HC_SLEEP = 10,
    HC_GET_PIN_COUNT = 14,
    HC_RESOLVE_FILE_NAME = 16,
    HC_SEND_TO_GUI = 17,
    HC_ADD_EVENT = 19,
    HC_PROCESS_FUNCTION_CHANGED = 22
};

// Panel dispatcher opcodes (host to panel side). 2-5 and 8-12 carry no meaning
// for the modules; they are routed to do-nothing operations.
enum { GD_OPEN = 0, GD_CLOSE = 1, GD_DSP_MESSAGE = 6, GD_PIN_UPDATE = 7 };

// Panel host callback opcodes (panel side to host). Pin numbers count every
// declared pin.
enum { GH_SEND_TO_DSP = 2, GH_SET_PIN_TEXT = 6, GH_GET_PIN_TEXT = 7, GH_GET_PIN_VALUE = 14, GH_SET_PIN_VALUE = 15 };

// Pin data types.
enum {
    DT_ENUM = 0,   // 16-bit signed item value
    DT_TEXT = 1,   // text pointer set by the host
    DT_BOOL = 4,   // 8-bit switch
    DT_AUDIO = 5,  // pointer to the pin's sample buffer, set by the host
    DT_FLOAT = 6,  // 32-bit float
    DT_INT = 8     // 32-bit integer
};

// Pin directions.
enum { DR_IN = 0, DR_OUT = 1, DR_SETTING = 3 };

// Pin flags.
enum {
    IO_REPEAT_LAST = 0x8,
    IO_FILE_NAME = 0x10,
    IO_PRIVATE = 0x100,
    IO_LEVEL_INPUT = 0x200,
    IO_UI_COMMUNICATION = 0x400,
    IO_DSP_ALSO = 0x8000,
    IO_PATCH_STORE = 0x10000
};

// Pin status, carried by HC_SET_PIN_STATUS and EV_PIN_STATUS.
typedef int32_t PinStatus;
enum { PS_STATIC = 0, PS_ONE_CHANGE = 1, PS_STREAMING = 2 };

// Event types.
enum { EV_PIN_STATUS = 0, EV_TIMED_DATA = 2, EV_RUN_FUNCTION = 21 };

// Time information returned by HC_GET_TIME_INFO. Owned by the host; valid
// inside the process call that asked for it. Only the named fields are read.
typedef struct VstTimeInfo {
    double samplePos;            // 0: transport position in samples
    double reserved_8;           // 8
    double reserved_16;          // 16
    double ppqPos;               // 24: musical position in quarter notes
    double tempo;                // 32: beats per minute
    double reserved_40[3];       // 40
    int32_t timeSigNumerator;    // 64: beats per bar
    int32_t timeSigDenominator;  // 68: note value of one beat
    int32_t reserved_72[3];      // 72
    int32_t flags;               // 84: kVst... bits
} VstTimeInfo;

enum { kVstTransportPlaying = 0x2, kVstPpqPosValid = 0x200, kVstTempoValid = 0x400, kVstTimeSigValid = 0x2000 };

#ifdef __cplusplus
}  // extern "C"
#endif

// Layout checks for the 32-bit target, where the host reads these records.
#if defined(__cplusplus) && (UINTPTR_MAX == 0xFFFFFFFFu)
static_assert(sizeof(ModuleProperties) == 24, "ModuleProperties size");
static_assert(offsetof(ModuleProperties, flags) == 16 && offsetof(ModuleProperties, sdk_version) == 20,
              "ModuleProperties offsets");
static_assert(sizeof(ModuleRecord) == 56, "ModuleRecord size");
static_assert(offsetof(ModuleRecord, host_data) == 8 && offsetof(ModuleRecord, instance) == 12 &&
                  offsetof(ModuleRecord, dispatcher) == 20 && offsetof(ModuleRecord, process) == 24 &&
                  offsetof(ModuleRecord, event) == 28 && offsetof(ModuleRecord, sample_rate) == 48 &&
                  offsetof(ModuleRecord, block_size) == 52,
              "ModuleRecord offsets");
static_assert(sizeof(GuiRecord) == 40, "GuiRecord size");
static_assert(offsetof(GuiRecord, dispatcher) == 8 && offsetof(GuiRecord, host_data) == 12 &&
                  offsetof(GuiRecord, instance) == 16,
              "GuiRecord offsets");
static_assert(sizeof(OTPinProperties) == 32, "OTPinProperties size");
static_assert(offsetof(OTPinProperties, direction) == 4 && offsetof(OTPinProperties, datatype) == 8 &&
                  offsetof(OTPinProperties, name) == 12 && offsetof(OTPinProperties, default_value) == 16 &&
                  offsetof(OTPinProperties, datatype_extra) == 20 && offsetof(OTPinProperties, flags) == 24,
              "OTPinProperties offsets");
static_assert(sizeof(Event) == 24, "Event size");
static_assert(offsetof(Event, int_value) == 8 && offsetof(Event, int_value2) == 12 &&
                  offsetof(Event, ptr_value) == 16 && offsetof(Event, next) == 20,
              "Event offsets");
static_assert(sizeof(ProcessReference) == 16, "ProcessReference size");
#endif

#if defined(__cplusplus)
static_assert(offsetof(VstTimeInfo, ppqPos) == 24 && offsetof(VstTimeInfo, tempo) == 32 &&
                  offsetof(VstTimeInfo, timeSigNumerator) == 64 && offsetof(VstTimeInfo, timeSigDenominator) == 68 &&
                  offsetof(VstTimeInfo, flags) == 84,
              "VstTimeInfo offsets");
#endif

#endif  // OT_HOST_INTERFACE_H
