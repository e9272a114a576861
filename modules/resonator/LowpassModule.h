// Resonant two-pole lowpass: two one-pole stages in series, with feedback of
// the difference between the stages lifting the response near the cutoff.
#ifndef RESONATOR_LOWPASS_MODULE_H
#define RESONATOR_LOWPASS_MODULE_H

#include <stdint.h>

#include "OTModule_base.h"

class LowpassModule : public OTModule_base {
public:
    enum Pin : int32_t { kInput = 0, kPitch, kResonance, kOutput, kPinCount };

    LowpassModule(HostCallback host_callback, void* host_data);
    ~LowpassModule() override;

    void Open() override;
    bool GetPinProperties(int number, OTPinProperties* p) override;
    void OnPinUpdate(OTPin* pin) override;

    void ProcessLowpass(int32_t buffer_offset, int32_t sample_frames);
    void ProcessLowpassCountdown(int32_t buffer_offset, int32_t sample_frames);

private:
    float* m_input;
    float* m_pitch;
    float* m_resonance;
    float* m_output;
    int32_t m_sleep_countdown;  // samples still to run before asking to sleep
    float m_feedback;           // of the current call
    // Kept for the record of the module's state; nothing reads them back.
    float m_res;     // of the current call, after its upper clamp
    float m_cutoff;  // of the current call, after both clamps
    float m_stage1;
    float m_stage2;  // also the output sample
};

#endif  // RESONATOR_LOWPASS_MODULE_H
