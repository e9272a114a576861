// Panel side of levelgrab: takes the level text that the DSP side sends and
// sets the Value pin to it.
#ifndef SIGNAL_TO_VALUE_GUI_H
#define SIGNAL_TO_VALUE_GUI_H

#include "OTGUI_base.h"

class SignalToValueGui : public OTGUI_base {
public:
    enum PanelPin { PANEL_PIN_VALUE = 1 };

    SignalToValueGui(HostCallback host_callback, void* host_data);
    ~SignalToValueGui() override;

    void OnDspMessage(int value, int byte_count, const char* bytes) override;
};

#endif  // SIGNAL_TO_VALUE_GUI_H
