// Panel side of the gain module: shows the gain as text ("x1.50") whenever
// the gain is changed on the panel.
#ifndef GAIN_GUI_H
#define GAIN_GUI_H

#include "OTGUI_base.h"

class GainGui : public OTGUI_base {
public:
    GainGui(HostCallback host_callback, void* host_data);
    ~GainGui() override;

    void OnGuiPinUpdate(OTGuiPin pin) override;
};

#endif  // GAIN_GUI_H
