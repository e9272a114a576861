// Messages between the text array's DSP side and its panel. Each is a command
// letter, possibly followed by a text, and a terminating NUL; the byte count
// sent with a message includes that NUL.
#ifndef LINEBANK_TEXT_ARRAY_PROTOCOL_H
#define LINEBANK_TEXT_ARRAY_PROTOCOL_H

#include <stddef.h>
#include <string.h>

namespace linebank {

constexpr char kDspOpened = 'O';   // DSP to panel: commands are welcome
constexpr char kDspClosing = 's';  // DSP to panel: no more commands
constexpr char kDisplay = 'd';     // DSP to panel: show the text that follows
constexpr char kWrite = 'w';       // panel to DSP: store the text that follows
constexpr char kClear = 'c';       // panel to DSP: empty the array, delete the file

// A received message, read only within its byte count: the letter (0 when
// there is none) and the text after it, up to the first NUL or the end.
struct MessageView {
    char letter = '\0';
    const char* text = "";
    size_t length = 0;
};

inline MessageView ReadMessage(const char* bytes, int byte_count) {
    MessageView view;
    if (bytes == nullptr || byte_count < 1) return view;
    view.letter = bytes[0];
    const size_t available = static_cast<size_t>(byte_count) - 1;
    const void* nul = memchr(bytes + 1, '\0', available);
    view.text = bytes + 1;
    view.length = nul != nullptr ? static_cast<size_t>(static_cast<const char*>(nul) - view.text) : available;
    return view;
}

}  // namespace linebank

#endif  // LINEBANK_TEXT_ARRAY_PROTOCOL_H
