// The control surface of `othost play --ui`: an HTTP server on the loopback
// that serves a page showing the patch (its modules, sources and wiring, each
// module's pins as controls), streams what is played to it by Server-Sent
// Events, and takes changes of pins from it.
//
// Threads: the server's own threads answer requests; a change is checked
// there (render::CheckSetting, as a patch's "set" and "panel" entries are)
// and handed on as a ready-made LiveChange through `submit`, which puts it
// on the player's lock-free queue to the audio thread. The player's main
// thread feeds Publish*() with what leaves the audio thread and gives back
// each applied change through Applied(), which logs it for the session file.
// Nothing here runs on the audio thread.
//
// Every request must carry the token of the printed URL (?token=...) and no
// foreign Origin; others are refused with 403.
#ifndef OTHOST_UI_CONTROL_SURFACE_H
#define OTHOST_UI_CONTROL_SURFACE_H

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "render/patch.h"
#include "render/renderer.h"
#include "ui/live_change.h"

namespace othost::ui {

struct SurfaceOptions {
    std::string listen = "127.0.0.1";
    int port = 0;  // 0: any free port
};

// The player's figures, as the main thread last read them.
struct PlayerStats {
    int64_t clock = 0;
    double load = 0.0, worst = 0.0;  // shares of a callback's time
    int64_t underruns = 0;
    bool transport = false;  // the patch's transport is on
    bool playing = false;
    double tempo = 0.0, beats = 0.0;  // beats: quarter notes since the start
    int32_t numerator = 4, denominator = 4;
};

class ControlSurface {
public:
    // Hands a checked change to the audio thread; false when its queue is full.
    using Submit = std::function<bool(std::unique_ptr<LiveChange>&)>;

    // `patch` and `renderer` are built and outlive the surface.
    ControlSurface(const render::Patch& patch, render::Renderer& renderer, Submit submit);
    ~ControlSurface();

    // Binds and starts serving; false with *error when the address cannot be bound.
    bool Start(const SurfaceOptions& options, std::string* error);
    // The URL to open, with its token.
    std::string Url() const;
    void Stop();

    // Main thread: a watched value changed ("bank.Text Out", its value as a watch line shows it).
    void PublishWatch(const std::string& name, const std::string& value);
    // Main thread: recorded frames, interleaved, for the scopes and meters.
    void PublishFrames(const float* frames, size_t count, int32_t channels);
    void PublishStats(const PlayerStats& stats);
    // Main thread: a change the audio thread applied.
    void Applied(std::unique_ptr<LiveChange> change);

    // The applied changes as the "at" list of a patch, for `othost render
    // --changes`: {"duration": seconds, "at": [{"time": clock / rate, "set" or
    // "panel": {pin: value}}, ...], "transport": {"tempo": [[time, bpm], ...],
    // "play": [[time, playing], ...]}} with times written so that they give
    // back their sample clocks exactly.
    std::string SessionJson(int64_t frames) const;

private:
    struct State;
    std::unique_ptr<State> m_state;
};

// Writes `text` to `path` through a temporary file beside it (a symbolic
// link to an ordinary file stands for its target; anything else that is not
// an ordinary file is refused, and an existing file keeps its mode). False
// with *error.
bool WriteTextFile(const std::string& path, const std::string& text, std::string* error);

}  // namespace othost::ui

#endif  // OTHOST_UI_CONTROL_SURFACE_H
