// Panel side of transport: it exists and answers the host, nothing more.
#ifndef TRANSPORT_GUI_MODULE_H
#define TRANSPORT_GUI_MODULE_H

#include "OTGUI_base.h"

class GuiModule : public OTGUI_base {
public:
    GuiModule(HostCallback host_callback, void* host_data);
    ~GuiModule() override;
};

#endif  // TRANSPORT_GUI_MODULE_H
