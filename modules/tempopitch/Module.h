// DSP side of tempopitch: converts a time (a period) into a pitch voltage at
// one volt per octave, or into the frequency in kHz or Hz. One process function
// per pair of units; a static input is converted once per call and lets the
// module sleep after one block.
#ifndef TEMPOPITCH_MODULE_H
#define TEMPOPITCH_MODULE_H

#include <stdint.h>

#include "OTModule_base.h"

class Module : public OTModule_base {
public:
    enum Pin : int32_t { kTime = 0, kOscPitch, kPitchMode, kTimeMode, kPinCount };
    enum PitchMode { PITCH_OCT = 0, PITCH_KHZ = 1, PITCH_HZ = 2 };

    Module(HostCallback host_callback, void* host_data);
    ~Module() override;

    void Open() override;
    bool GetPinProperties(int number, OTPinProperties* p) override;
    void OnPinUpdate(OTPin* pin) override;

    void ProcessOctSeconds(int32_t buffer_offset, int32_t sample_frames);
    void ProcessOctMilliseconds(int32_t buffer_offset, int32_t sample_frames);
    void ProcessKhzSeconds(int32_t buffer_offset, int32_t sample_frames);
    void ProcessKhzMilliseconds(int32_t buffer_offset, int32_t sample_frames);
    void ProcessHzSeconds(int32_t buffer_offset, int32_t sample_frames);
    void ProcessHzMilliseconds(int32_t buffer_offset, int32_t sample_frames);

private:
    // The body every process function shares, with its conversion built in;
    // ConvertRun, where there is one, converts a run of inputs at once.
    template <float (*Convert)(float), void (*ConvertRun)(const float*, float*, int32_t)>
    void ProcessConversion(int32_t buffer_offset, int32_t sample_frames);

    float* m_time_in = nullptr;
    float* m_pitch_out = nullptr;
    int32_t m_input_state = PS_ONE_CHANGE;  // the Time input's status, static counted as one change
    int32_t m_block_size = 0;
    int32_t m_sleep_countdown = 0;  // samples still to run before asking to sleep
    int32_t m_sleep_pending = 0;    // whether the countdown runs
    OTPin* m_output_pin = nullptr;
    int16_t m_pitch_mode = 0;
    int16_t m_time_mode = 0;
    // The last streaming input value converted and its result.
    uint32_t m_last_bits = 0;
    float m_last_out = 0.0f;
    int32_t m_last_valid = 0;
};

#endif  // TEMPOPITCH_MODULE_H
