// A change of a pin or of the transport made on the control surface while a
// patch plays. The
// server thread checks it and builds its action; the audio thread applies it
// at the start of its next block and stamps the clock; the main thread takes
// it back to log it and free it. It crosses threads as a pointer through the
// player's lock-free rings, so the audio thread neither allocates nor frees
// it (a text value's action may allocate as it applies, as a timed change of
// the patch does).
#ifndef OTHOST_UI_LIVE_CHANGE_H
#define OTHOST_UI_LIVE_CHANGE_H

#include <cstdint>
#include <functional>
#include <string>

namespace othost::ui {

struct LiveChange {
    std::function<void(int32_t clock)> apply;  // run at the block that starts at `clock`
    std::string pin;                           // "bank.Input"; for the transport "transport.tempo" or "transport.play"
    std::string value;                         // as JSON, as the patch would write it
    bool panel = false;                        // through the panel side
    bool transport = false;
    int32_t clock = -1;  // the sample at which it was applied
};

}  // namespace othost::ui

#endif  // OTHOST_UI_LIVE_CHANGE_H
