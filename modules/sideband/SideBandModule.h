// Dual side-band filter: one input through two resonant two-pole sections in
// parallel, tuned apart and sharing one resonance, combined in seven modes.
#ifndef SIDEBAND_SIDE_BAND_MODULE_H
#define SIDEBAND_SIDE_BAND_MODULE_H

#include <stdint.h>

#include "OTModule_base.h"
#include "PoleSection.h"

class SideBandModule : public OTModule_base {
public:
    enum Pin : int32_t { kSignal = 0, kFreq1, kFreq2, kResonance, kMode, kQuality, kOutput, kPinCount };
    // Values of the Mode input.
    enum Mode {
        MODE_PEAK_ADDITIVE = 1,
        MODE_PEAK_SUBTRACTIVE = 2,
        MODE_PHASE_INVERSION = 3,
        MODE_DIFFERENTIAL = 4,
        MODE_DIVERGENT = 5,
        MODE_POLE_SHIFT = 6,
        MODE_POLE_SWOP = 7
    };

    SideBandModule(HostCallback host_callback, void* host_data);
    ~SideBandModule() override;

    void Open() override;
    bool GetPinProperties(int number, OTPinProperties* p) override;
    void OnPinUpdate(OTPin* pin) override;

    void ProcessFilter(int32_t buffer_offset, int32_t sample_frames);
    void ProcessFilterCountdown(int32_t buffer_offset, int32_t sample_frames);

private:
    // A Freq input in Hz, held between 40 Hz and a quarter of the sample rate.
    float ClampedFrequency(float control) const;
    // Both sections over the call's samples, combined as the mode says.
    template <int ModeValue>
    void FilterSamples(int32_t buffer_offset, int32_t sample_frames);

    float* m_signal;
    float* m_freq1;
    float* m_freq2;
    float* m_resonance;
    int16_t m_mode;
    int16_t m_quality;  // High or Low; declared as a pin, but the filtering is the same for both
    float* m_output;
    int32_t m_sleep_countdown;  // samples still to run before asking to sleep
    float m_freq1_hz;
    float m_damping;
    float m_freq2_hz;
    PoleSection m_section1;
    float m_sample_rate;
    float m_max_freq;
    PoleSection m_section2;
    float m_out1;  // section outputs of the latest sample
    float m_out2;
};

#endif  // SIDEBAND_SIDE_BAND_MODULE_H
