// Watched values: one change of a watched pin, and how it is printed. The
// one place that formats a watch line, for render, play, the command line
// and Python.
#ifndef OTHOST_RENDER_WATCH_H
#define OTHOST_RENDER_WATCH_H

#include <cstdint>
#include <string>

namespace othost::render {

struct WatchEvent {
    int32_t clock = 0;
    std::string name;   // "level.Value"
    std::string value;  // as printed: 5, "hello"
    bool is_text = false;
    std::string text;     // the text itself, when is_text
    double number = 0.0;  // the value, when not is_text
};

// A number as a watched value is printed: 7 significant digits.
std::string FormatNumber(double v);

// The change of a pin to a value at `clock`; `name` is left to the caller.
WatchEvent NumberEvent(int32_t clock, double number);  // number pins; audio pins in volts
WatchEvent IntEvent(int32_t clock, int32_t number);    // lists, switches and whole numbers
// A text, shown in quotes; `cut`: only the start of it was kept.
WatchEvent TextEvent(int32_t clock, const std::string& text, bool cut = false);

// "  0.500000 s  [22050]  level.Value = 5" and a line end; `rate` in Hz.
std::string WatchLine(const WatchEvent& event, double rate);

}  // namespace othost::render

#endif  // OTHOST_RENDER_WATCH_H
