#include "GainGui.h"

#include <cstdio>

#include "GainModule.h"

GainGui::GainGui(HostCallback host_callback, void* host_data) : OTGUI_base(host_callback, host_data) {}

GainGui::~GainGui() = default;

// Panel pins are named by declaration number; every read and write goes to
// the host, which keeps the values.
void GainGui::OnGuiPinUpdate(OTGuiPin pin) {
    if (pin.Number() != GainModule::PIN_GAIN) return;
    char text[32];
    std::snprintf(text, sizeof text, "x%.2f", static_cast<double>(pin.FloatValue()));
    Pin(GainModule::PIN_GAIN_TEXT).SetText(text);
}
