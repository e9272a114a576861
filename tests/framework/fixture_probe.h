// What the test modules show the tests. Each instance holds one probe: its
// pin fields live in it (so the host writes straight into it), and the module
// logs there what the framework and the host did to it. A test asks for the
// probe's address with kFixtureProbeOpcode on either dispatcher; every other
// opcode goes to the framework unchanged.
#ifndef FIXTURE_PROBE_H
#define FIXTURE_PROBE_H

#include <stdint.h>

#include "OTHostInterface.h"

enum { kFixtureProbeOpcode = 0x7E57 };

// Pin declarations of the "fixture" module, by declaration number.
enum FixturePin {
    kAudioIn,    // DT_AUDIO in, default "5"           DSP 0
    kGain,       // DT_FLOAT in, "1.5"                 DSP 1
    kChoice,     // DT_ENUM setting, "2"               DSP 2
    kSleepy,     // DT_BOOL in, "0": count down to sleep when Audio In settles
    kLabel,      // DT_TEXT in, IO_FILE_NAME           DSP 4
    kPanelText,  // DT_TEXT, panel only
    kPanelInt,   // DT_INT, panel only
    kCount,      // DT_INT in, "7"                     DSP 5
    kShared,     // DT_FLOAT in, panel and DSP         DSP 6
    kAudioOut,   // DT_AUDIO out                       DSP 7
    kMore,       // DT_AUDIO in, IO_REPEAT_LAST        DSP 8, repeats from 9
    kFixtureDeclarations
};
enum { kFixtureDspAudioOut = 7, kFixtureDspMore = 8, kFixtureDspPins = 9 };

// Pin declarations of the "fixture_bare" module: no module fields but the
// output's, patch-stored pins of the allowed kinds, and a last pin without
// IO_REPEAT_LAST.
enum BarePin { kBareIn, kBareMode, kBareOn, kBareLevel, kBareSteps, kBareName, kBareNote, kBareOut, kBareDeclarations };
enum { kBareDspPins = 7 };

// One entry of the call log.
enum FixtureCallKind { kLogProcess = 1, kLogEvent, kLogPinUpdate, kLogRun, kLogTimedData };
struct FixtureCall {
    int32_t kind;
    int32_t clock;        // SampleClock() inside the call
    int32_t block_start;  // HC_GET_BLOCK_START_CLOCK for DSP pin 0
    // process: buffer_offset, sample_frames, -;  event: time_stamp, event_type, int_value;
    // pin update: pin index, status, -;  timed data: time stamp, datum, datum2
    int32_t a, b, c;
    int32_t transport_flags;  // process: VstTimeInfo.flags, -1 without a record
    double x;                 // process: samplePos;  pin update: Value() of an audio pin
    double y;                 // process: ppqPos
};

enum { kProbePins = 16, kProbeLog = 512, kProbeText = 512 };

struct FixtureProbe {
    // Pin fields. "fixture": every one but `out`; "fixture_bare": only `out`.
    float* audio_in;
    float gain;
    int16_t choice;
    uint8_t sleepy;
    const char* label;
    int32_t count;
    float shared;
    float* audio_out;
    float* more;
    float* out;

    // The framework's own state, as seen from the module.
    void* process_reference;  // address of the stored process-function reference
    float sample_rate_at_open;
    int32_t block_size_at_open;
    int32_t pin_count;  // pins bound at open
    struct {
        int32_t index;
        int32_t datatype;
        void* variable;
    } bound[kProbePins];
    PinStatus status[kProbePins];  // every pin's status at the last process call

    int32_t pin_updates;
    int32_t process_calls;
    int32_t countdown;
    // Set by a test: the process call of the copying mode then writes -3
    // into this sample of its input after reading it, as a module that uses
    // its input buffer for its own ends (0: none, else the sample + 1).
    int32_t scribble;
    char resolved[kProbeText];  // buffer of the last "resolve"

    int32_t log_count;  // entries kept (at most kProbeLog)
    FixtureCall log[kProbeLog];

    int32_t* nested_calls;  // calls into the library made while another call into it ran
};

struct FixtureGuiProbe {
    int32_t opens;
    int32_t open_flag;
    int32_t pin_updates;
    int32_t update_number;  // OTGuiPin::Number() of the last update
    int32_t update_int;     // what the update read back: IntValue(), FloatValue(), Text()
    float update_float;
    char update_text[kProbeText];
    int32_t messages;  // DSP messages that were not commands
    int32_t message_value;
    int32_t message_bytes;
    char message[kProbeText];
    int32_t* nested_calls;
};

#endif  // FIXTURE_PROBE_H
