// Panel-side module framework: the base class of a module's second instance,
// which lives with its panel, sees every declared pin by number and talks to the
// DSP side through copied messages.
#ifndef OT_GUI_BASE_H
#define OT_GUI_BASE_H

#include <stdint.h>

#include <string>

#include "OTHostInterface.h"

class OTGUI_base;

// Names one panel pin (its declaration number) for the instance that asks.
// Holds no copy of the value: every read and write goes to the host.
class OTGuiPin {
public:
    OTGuiPin(OTGUI_base* gui, int32_t number) : m_gui(gui), m_number(number) {}

    int32_t Number() const { return m_number; }
    std::string Text() const;        // empty when the host has no text
    void SetText(const char* text);  // a null text is sent as an empty one
    int32_t IntValue() const;
    float FloatValue() const;
    void SetIntValue(int32_t v);
    void SetFloatValue(float f);

private:
    int32_t RawValue() const;
    OTGUI_base* m_gui;
    int32_t m_number;
};

class OTGUI_base {
public:
    OTGUI_base(HostCallback host_callback, void* host_data);
    virtual ~OTGUI_base() = default;
    OTGUI_base(const OTGUI_base&) = delete;
    OTGUI_base& operator=(const OTGUI_base&) = delete;

    virtual intptr_t Dispatch(int32_t opcode, int32_t index, int32_t value, void* ptr, float opt);
    virtual void Open(bool flag);
    virtual void Close();
    virtual void OnGuiOpcode2(int32_t index, void* ptr);
    virtual void OnGuiOpcode3(void* ptr, float opt, int32_t x, int32_t y);
    virtual void OnGuiOpcode4(void* ptr, float opt, int32_t x, int32_t y);
    virtual void OnGuiOpcode5(void* ptr, float opt, int32_t x, int32_t y);
    virtual void OnGuiOpcode8(void* ptr);
    virtual void OnGuiOpcode9(void* ptr);
    virtual bool QueryGuiOpcode10();
    virtual void OnGuiOpcode11(int32_t index);
    virtual void OnGuiOpcode12(int32_t index);
    virtual void OnDspMessage(int value, int byte_count, const char* bytes);
    virtual void OnGuiPinUpdate(OTGuiPin pin);

    intptr_t CallHost(int32_t opcode, int32_t index = 0, int32_t value = 0, void* ptr = nullptr, float opt = 0.0f);
    OTGuiPin Pin(int32_t number) { return OTGuiPin(this, number); }
    void SendToDsp(int32_t byte_count, const char* bytes);

    GuiRecord* Record() { return &m_gui_record; }

private:
    static intptr_t DispatcherEntry(GuiRecord* record, int32_t opcode, int32_t index, int32_t value, void* ptr,
                                    float opt);

protected:
    HostCallback m_host_callback;
    GuiRecord m_gui_record;
};

#endif  // OT_GUI_BASE_H
