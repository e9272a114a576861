// diskvoice's pins by declaration number, as a host sees them, and volts in
// the units of a sample: shared by the tests and the fuzz target.
#ifndef DISKVOICE_TEST_DISKVOICE_PINS_H
#define DISKVOICE_TEST_DISKVOICE_PINS_H

#include <cstdint>

namespace diskvoice_test {

enum Pin : int32_t {
    kGate = 0,
    kRewind,
    kWaveFile,
    kFilePos,
    kStartAdj,
    kEndAdj,
    kPitch,
    kDirection,
    kRepeat,
    kOutputLeft,
    kOutputRight,
    kFilePosOut,
    kRewindMode,
    kGateMode,
    kPinCount
};

// Volts to sample units.
inline float V(double volts) { return static_cast<float>(volts / 10.0); }

}  // namespace diskvoice_test

#endif  // DISKVOICE_TEST_DISKVOICE_PINS_H
