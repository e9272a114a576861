// Panel side of tempopitch: it exists and answers the host, nothing more.
#ifndef TEMPOPITCH_GUI_MODULE_H
#define TEMPOPITCH_GUI_MODULE_H

#include "OTGUI_base.h"

class GuiModule : public OTGUI_base {
public:
    GuiModule(HostCallback host_callback, void* host_data);
    ~GuiModule() override;
};

#endif  // TEMPOPITCH_GUI_MODULE_H
