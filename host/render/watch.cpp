/*
 * Builds watch events whose printed value is fixed at creation; WatchLine later joins it with the
 * time and the name the caller filled in.
 */
#include "render/watch.h"

#include <cstdio>

namespace othost::render {

std::string FormatNumber(double v) {
    char text[64];
    std::snprintf(text, sizeof text, "%.7g", v);
    return text;
}

WatchEvent NumberEvent(int32_t clock, double number) {
    WatchEvent e;
    e.clock = clock;
    e.value = FormatNumber(number);
    e.number = number;
    return e;
}

WatchEvent IntEvent(int32_t clock, int32_t number) {
    WatchEvent e;
    e.clock = clock;
    // Keeps every digit, where FormatNumber would turn 12345678 into 1.234568e+07.
    e.value = std::to_string(number);
    e.number = number;
    return e;
}

WatchEvent TextEvent(int32_t clock, const std::string& text, bool cut) {
    WatchEvent e;
    e.clock = clock;
    // The dots marking a cut go only here; e.text stays without them.
    e.value = "\"" + text + (cut ? "..." : "") + "\"";
    e.is_text = true;
    e.text = text;
    return e;
}

std::string WatchLine(const WatchEvent& event, double rate) {
    char time[64];
    // Dividing by a double keeps the fraction: 22050 / 44100.0 prints 0.500000.
    std::snprintf(time, sizeof time, "%10.6f s  [%d]", event.clock / rate, event.clock);
    return std::string(time) + "  " + event.name + " = " + event.value + "\n";
}

}  // namespace othost::render
