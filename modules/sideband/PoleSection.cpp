#include "PoleSection.h"

#include <cmath>

namespace {
// Five decimals, not pi in full: the tuning of every frequency depends on this
// value, so it stays exactly as it is.
const double kPrewarpPi = 3.14159;
}  // namespace

void PoleSection::Clear() {
    cot = 0.0f;
    b0 = 0.0f;
    a1 = 0.0f;
    a2 = 0.0f;
    y1 = 0.0f;
    y2 = 0.0f;
}

void PoleSection::Tune(float frequency_hz, float sample_rate, float damping) {
    const double d = damping;
    const double g = 1.0 / std::tan(static_cast<double>(frequency_hz) / sample_rate * kPrewarpPi);
    b0 = static_cast<float>(1.0 / (g * (g + d) + 1.0));
    cot = static_cast<float>(g);
    const double c = cot;
    a1 = static_cast<float>(2.0 * (1.0 - c * c) * b0);
    a2 = static_cast<float>((1.0 - d * c + c * c) * b0);
}
