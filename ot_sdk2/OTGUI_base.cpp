/*
 * Carries calls both ways between the host and a panel-side instance. The constructor fills a
 * record holding the static entry and the instance; a host call comes in through that entry, is
 * sorted by opcode in Dispatch and ends in a virtual handler, whose default here does nothing. In
 * the other direction, pin reads, pin writes and messages go out through CallHost, which hands the
 * host the same record.
 */
#include "OTGUI_base.h"

#include <cstring>

// ---------------------------------------------------------------- OTGuiPin

std::string OTGuiPin::Text() const {
    const char* text = reinterpret_cast<const char*>(m_gui->CallHost(GH_GET_PIN_TEXT, m_number));
    return text != nullptr ? std::string(text) : std::string();
}

void OTGuiPin::SetText(const char* text) {
    static const char empty[] = "";
    m_gui->CallHost(GH_SET_PIN_TEXT, m_number, 0, const_cast<char*>(text != nullptr ? text : empty));
}

int32_t OTGuiPin::RawValue() const {
    // Starting at 0 fixes the answer when there is no host callback or the host leaves the cell
    // unwritten.
    int32_t cell = 0;
    m_gui->CallHost(GH_GET_PIN_VALUE, m_number, 0, &cell);
    return cell;
}

int32_t OTGuiPin::IntValue() const { return RawValue(); }

float OTGuiPin::FloatValue() const {
    const int32_t cell = RawValue();
    float f;
    // The cell's bits are copied, not converted: a cell of 0x3F800000 reads as 1.0f, where a cast
    // would give 1065353216.0f.
    std::memcpy(&f, &cell, sizeof f);
    return f;
}

// Both setters send the same opcode. An int travels in the value argument and a float in opt, with
// the other left at zero.
void OTGuiPin::SetIntValue(int32_t v) { m_gui->CallHost(GH_SET_PIN_VALUE, m_number, v, nullptr, 0.0f); }
void OTGuiPin::SetFloatValue(float f) { m_gui->CallHost(GH_SET_PIN_VALUE, m_number, 0, nullptr, f); }

// ---------------------------------------------------------------- OTGUI_base

OTGUI_base::OTGUI_base(HostCallback host_callback, void* host_data) : m_host_callback(host_callback), m_gui_record{} {
    m_gui_record.magic = OT_GUI_MAGIC;
    m_gui_record.version = 1;
    m_gui_record.dispatcher = &DispatcherEntry;
    m_gui_record.host_data = host_data;
    m_gui_record.instance = this;
}

intptr_t OTGUI_base::Dispatch(int32_t opcode, int32_t index, int32_t value, void* ptr, float opt) {
    switch (opcode) {
        case GD_OPEN: Open(index == 1); return 0;
        case GD_CLOSE:
            // Close runs while the derived object is still whole. The delete then frees the record
            // too, since it is a member, so nothing may use the record or the instance after this
            // opcode.
            Close();
            delete this;
            return 1;
        case 2: OnGuiOpcode2(index, ptr); return 0;
        case 3: OnGuiOpcode3(ptr, opt, index, value); return 0;
        case 4: OnGuiOpcode4(ptr, opt, index, value); return 0;
        case 5: OnGuiOpcode5(ptr, opt, index, value); return 0;
        // The byte count arrives in index and the message's number in value, so the two change
        // places here.
        case GD_DSP_MESSAGE: OnDspMessage(value, index, static_cast<const char*>(ptr)); return 0;
        case GD_PIN_UPDATE: OnGuiPinUpdate(Pin(index)); return 0;
        case 8: OnGuiOpcode8(ptr); return 0;
        case 9: OnGuiOpcode9(ptr); return 0;
        case 10: return QueryGuiOpcode10() ? 1 : 0;
        case 11: OnGuiOpcode11(index); return 0;
        case 12: OnGuiOpcode12(index); return 0;
        default: return 0;
    }
}

void OTGUI_base::Open(bool) {}
void OTGUI_base::Close() {}
void OTGUI_base::OnGuiOpcode2(int32_t, void*) {}
void OTGUI_base::OnGuiOpcode3(void*, float, int32_t, int32_t) {}
void OTGUI_base::OnGuiOpcode4(void*, float, int32_t, int32_t) {}
void OTGUI_base::OnGuiOpcode5(void*, float, int32_t, int32_t) {}
void OTGUI_base::OnGuiOpcode8(void*) {}
void OTGUI_base::OnGuiOpcode9(void*) {}
bool OTGUI_base::QueryGuiOpcode10() { return false; }
void OTGUI_base::OnGuiOpcode11(int32_t) {}
void OTGUI_base::OnGuiOpcode12(int32_t) {}
void OTGUI_base::OnDspMessage(int, int, const char*) {}
void OTGUI_base::OnGuiPinUpdate(OTGuiPin) {}

intptr_t OTGUI_base::CallHost(int32_t opcode, int32_t index, int32_t value, void* ptr, float opt) {
    if (m_host_callback == nullptr) return 0;
    return m_host_callback(&m_gui_record, opcode, index, value, ptr, opt);
}

void OTGUI_base::SendToDsp(int32_t byte_count, const char* bytes) {
    CallHost(GH_SEND_TO_DSP, byte_count, 0, const_cast<char*>(bytes));
}

intptr_t OTGUI_base::DispatcherEntry(GuiRecord* record, int32_t opcode, int32_t index, int32_t value, void* ptr,
                                     float opt) {
    if (record == nullptr || record->instance == nullptr) return 0;
    try {
        return static_cast<OTGUI_base*>(record->instance)->Dispatch(opcode, index, value, ptr, opt);
    } catch (...) {
        return 0;  // nothing is thrown across the host boundary
    }
}
