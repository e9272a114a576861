// DSP side of the gain module: multiplies its input by a number. When the
// input stops streaming, it runs one more block and then asks to sleep.
#ifndef GAIN_MODULE_H
#define GAIN_MODULE_H

#include <stdint.h>

#include "OTModule_base.h"

class GainModule : public OTModule_base {
public:
    // Declaration numbers. The first three have DSP pins with the same
    // indices; Gain Text lives only on the panel side.
    enum Pin { PIN_INPUT = 0, PIN_GAIN = 1, PIN_OUTPUT = 2, PIN_GAIN_TEXT = 3, PIN_COUNT = 4 };

    GainModule(HostCallback host_callback, void* host_data);
    ~GainModule() override;

    void Open() override;
    bool GetPinProperties(int number, OTPinProperties* p) override;
    void OnPinUpdate(OTPin* pin) override;

    // Process functions: the plain one, and the one that counts down to sleep.
    void ProcessGain(int32_t buffer_offset, int32_t sample_frames);
    void ProcessGainCountdown(int32_t buffer_offset, int32_t sample_frames);

private:
    // Pin values: the host writes the buffer pointers and the number.
    float* m_input = nullptr;
    float m_gain = 1.0f;
    float* m_output = nullptr;
    int32_t m_sleep_countdown = 0;  // samples still to run before asking to sleep
};

#endif  // GAIN_MODULE_H
