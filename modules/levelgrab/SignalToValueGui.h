// Panel side of levelgrab: takes the level text that the DSP side sends and
// sets the Value pin to it.
#ifndef LEVELGRAB_SIGNAL_TO_VALUE_GUI_H
#define LEVELGRAB_SIGNAL_TO_VALUE_GUI_H

#include "OTGUI_base.h"

class SignalToValueGui : public OTGUI_base {
public:
    enum PanelPin : int32_t { kValue = 1 };  // declaration numbers

    SignalToValueGui(HostCallback host_callback, void* host_data);
    ~SignalToValueGui() override;

    void OnDspMessage(int value, int byte_count, const char* bytes) override;
};

#endif  // LEVELGRAB_SIGNAL_TO_VALUE_GUI_H
