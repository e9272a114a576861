/*
 * Hands the host callback and data straight to OTGUI_base, keeping no state.
 */
#include "GuiModule.h"

GuiModule::GuiModule(HostCallback host_callback, void* host_data) : OTGUI_base(host_callback, host_data) {}

GuiModule::~GuiModule() = default;
