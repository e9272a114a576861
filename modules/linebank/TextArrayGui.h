// Panel side of the text array: turns the release of Write and Clear into
// commands for the DSP side while it is open, and shows the text that the DSP
// side sends on Text Out.
#ifndef LINEBANK_TEXT_ARRAY_GUI_H
#define LINEBANK_TEXT_ARRAY_GUI_H

#include <stddef.h>
#include <stdint.h>

#include "OTGUI_base.h"

class TextArrayGui : public OTGUI_base {
public:
    // Panel pin numbers (declaration numbers).
    enum PanelPin : int32_t { kInput = 0, kWrite = 2, kClear = 4, kTextOut = 5 };

    TextArrayGui(HostCallback host_callback, void* host_data);
    ~TextArrayGui() override;

    void OnDspMessage(int value, int byte_count, const char* bytes) override;
    void OnGuiPinUpdate(OTGuiPin pin) override;

private:
    // Sends a command letter followed by `text`; a failure inside the host's
    // send service drops the message.
    void SendCommand(char letter, const char* text, size_t length);

    int32_t m_prev_clear = 0;
    int32_t m_prev_write = 0;
    bool m_dsp_open = false;
};

#endif  // LINEBANK_TEXT_ARRAY_GUI_H
