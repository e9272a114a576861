// One resonant two-pole recursive section: the feedback of a bilinear-transform
// lowpass with an input gain only, so its gain at zero frequency is one quarter.
#ifndef SIDEBAND_POLE_SECTION_H
#define SIDEBAND_POLE_SECTION_H

class PoleSection {
public:
    // Coefficients and history to 0.
    void Clear();
    // Coefficients for a cutoff in Hz and a damping (1 / quality).
    void Tune(float frequency_hz, float sample_rate, float damping);

    float cot;  // cotangent of the prewarped frequency
    float b0;   // input gain
    float a1;   // first feedback coefficient
    float a2;   // second feedback coefficient
    float y1;   // previous output
    float y2;   // output before the previous one
};

#endif  // SIDEBAND_POLE_SECTION_H
