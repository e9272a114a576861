// DSP side of levelgrab: looks at the first sample of every block and, when it
// has moved by more than a small threshold since the last one sent, sends the
// level in volts as text to the panel side.
#ifndef LEVELGRAB_SIGNAL_TO_VALUE_MODULE_H
#define LEVELGRAB_SIGNAL_TO_VALUE_MODULE_H

#include <stdint.h>

#include "OTModule_base.h"

class SignalToValueModule : public OTModule_base {
public:
    enum Pin : int32_t { kSignalIn = 0, kValue, kPinCount };

    SignalToValueModule(HostCallback host_callback, void* host_data);
    ~SignalToValueModule() override;

    void Open() override;
    bool GetPinProperties(int number, OTPinProperties* p) override;
    void OnPinUpdate(OTPin* pin) override;

    void ProcessSignal(int32_t buffer_offset, int32_t sample_frames);
    void ProcessSignalStatic(int32_t buffer_offset, int32_t sample_frames);

private:
    float* m_signal_in = nullptr;
    float m_value = 0.0f;           // Value; set on the panel side, never here
    float m_last_sent = 0.0f;       // the input sample whose level was sent last
    int32_t m_sleep_countdown = 0;  // samples still to run before asking to sleep
};

#endif  // LEVELGRAB_SIGNAL_TO_VALUE_MODULE_H
