#include "TextArrayGui.h"

#include <string>

#include "TextArrayProtocol.h"

TextArrayGui::TextArrayGui(HostCallback host_callback, void* host_data) : OTGUI_base(host_callback, host_data) {}

TextArrayGui::~TextArrayGui() = default;

void TextArrayGui::OnDspMessage(int, int byte_count, const char* bytes) {
    const linebank::MessageView message = linebank::ReadMessage(bytes, byte_count);
    switch (message.letter) {
        case linebank::kDspOpened: m_dsp_open = true; break;
        case linebank::kDspClosing: m_dsp_open = false; break;
        case linebank::kDisplay:
            try {
                // The text may arrive without its NUL: terminate a copy.
                const std::string text(message.text, message.length);
                Pin(kTextOut).SetText(text.c_str());
            } catch (...) {
                // no memory for the copy: the display keeps its text
            }
            break;
        default: break;  // not a message of this module
    }
}

void TextArrayGui::OnGuiPinUpdate(OTGuiPin pin) {
    switch (pin.Number()) {
        case kWrite: {
            const int32_t v = pin.IntValue();
            if (v == 0 && m_prev_write != 0) {
                try {
                    const std::string text = Pin(kInput).Text();
                    if (m_dsp_open) SendCommand(linebank::kWrite, text.data(), text.size());
                } catch (...) {
                    // no memory for the text: the command is dropped
                }
            }
            m_prev_write = v;
            break;
        }
        case kClear: {
            const int32_t v = pin.IntValue();
            if (v == 0 && m_prev_clear != 0 && m_dsp_open) SendCommand(linebank::kClear, "", 0);
            m_prev_clear = v;
            break;
        }
        default: break;
    }
}

void TextArrayGui::SendCommand(char letter, const char* text, size_t length) {
    try {
        std::string message;
        message.reserve(length + 2);
        message.push_back(letter);
        message.append(text, length);
        // The byte count includes the terminating NUL that c_str() provides.
        SendToDsp(static_cast<int32_t>(message.size() + 1), message.c_str());
    } catch (...) {
        // a failure inside the host's send service: the message is dropped
    }
}
