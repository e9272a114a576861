// A second module built only for the tests: no panel side, pins kept in
// framework storage, patch-stored pins of every allowed kind and a last pin
// without IO_REPEAT_LAST. Panel messages make it break the framework's rules
// on purpose, for the diagnostic checks: "getpin N" asks for a pin, "run N"
// schedules a function N samples from now (negative: in the past), and "bad"
// makes declaration 0 a patch-stored plain input from then on.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "OTModuleExport.h"
#include "OTModule_base.h"
#include "fixture_probe.h"

namespace {

// Test module that writes only silence. Its one working buffer pointer, m_probe.out, is bound
// through the declaration of Out. The other declarations name no variable, so what Open records
// for them in m_probe.bound is the storage the framework supplied.
class BareModule : public OTModule_base {
public:
    BareModule(HostCallback callback, void* host_data) : OTModule_base(callback, host_data), m_probe{} {
        // The probe gets the address of the base's member, not a copy of its value, so a reader of
        // the probe sees whichever process function is current.
        m_probe.process_reference = &m_process_function;
    }

    intptr_t Dispatch(int32_t opcode, int32_t index, int32_t value, void* ptr, float opt) override {
        // Answered before the base sees the opcode. The pointer leads into this object, so it is
        // valid only as long as the module lives.
        if (opcode == kFixtureProbeOpcode) return reinterpret_cast<intptr_t>(&m_probe);
        return OTModule_base::Dispatch(opcode, index, value, ptr, opt);
    }

    bool GetPinProperties(int number, OTPinProperties* p) override {
        switch (number) {
            case kBareIn:
                p->name = "In";
                p->direction = DR_IN;
                p->datatype = DT_AUDIO;
                p->default_value = "0";
                // Looked at on each query: a declaration fetched before the "bad" message lacks
                // the flag, and one fetched after it has the flag.
                if (m_bad_declaration) p->flags = IO_PATCH_STORE;
                return true;
            case kBareMode:
                p->name = "Mode";
                p->direction = DR_SETTING;
                p->datatype = DT_ENUM;
                p->datatype_extra = "Off,On";
                p->flags = IO_PATCH_STORE | IO_PRIVATE;
                return true;
            case kBareOn:
                p->name = "On";
                p->direction = DR_IN;
                p->datatype = DT_BOOL;
                return true;
            case kBareLevel:
                p->name = "Level";
                p->direction = DR_OUT;
                p->datatype = DT_FLOAT;
                p->flags = IO_PATCH_STORE;
                return true;
            case kBareSteps:
                p->name = "Steps";
                p->direction = DR_IN;
                p->datatype = DT_INT;
                return true;
            case kBareName:
                p->name = "Name";
                p->direction = DR_IN;
                p->datatype = DT_TEXT;
                return true;
            case kBareNote:
                p->name = "Note";
                p->direction = DR_IN;
                p->datatype = DT_TEXT;
                p->flags = IO_UI_COMMUNICATION | IO_PATCH_STORE;
                return true;
            case kBareOut:
                p->name = "Out";
                p->direction = DR_OUT;
                p->datatype = DT_AUDIO;
                p->variable_address = &m_probe.out;
                return true;
            default: return false;
        }
    }

    // The base opens first, because the loop below reads the pins as they stand after that.
    // pin_count holds the full count even when it exceeds kProbePins, while bound is filled for
    // the first kProbePins pins at most.
    void Open() override {
        OTModule_base::Open();
        m_probe.pin_count = PinCount();
        for (int32_t i = 0; i < PinCount() && i < kProbePins; ++i) {
            OTPin* pin = GetPin(i);
            m_probe.bound[i].index = pin->Index();
            m_probe.bound[i].datatype = pin->DataType();
            m_probe.bound[i].variable = pin->Variable();
        }
        SetProcessFunction<&BareModule::ProcessSilence>();
    }

    void OnGuiMessage(int, int byte_count, const char* bytes) override {
        char text[64] = {};
        // At most 63 bytes go into the zeroed 64-byte array, so the text is terminated even if the
        // message is not. A message of 80 bytes keeps its first 63.
        if (bytes != nullptr && byte_count > 0)
            std::memcpy(text, bytes, static_cast<size_t>(byte_count < 63 ? byte_count : 63));
        if (std::strncmp(text, "getpin ", 7) == 0) {
            // The returned pin is dropped, as asking for it is the whole point. Text that is not a
            // number asks for pin 0.
            GetPin(static_cast<int32_t>(std::strtol(text + 7, nullptr, 10)));
        } else if (std::strncmp(text, "run ", 4) == 0) {
            // The number counts from the current clock: at clock 1000, "run -10" asks for 990.
            RunDelayed(SampleClock() + static_cast<int32_t>(std::strtol(text + 4, nullptr, 10)), &Ran);
        } else if (std::strcmp(text, "bad") == 0) {
            m_bad_declaration = true;
        }
    }

    // The call is counted before the pointer is tested, so process_calls rises even while Out has
    // no buffer.
    void ProcessSilence(int32_t buffer_offset, int32_t sample_frames) {
        ++m_probe.process_calls;
        if (m_probe.out == nullptr) return;
        float* out = m_probe.out + buffer_offset;
        for (int32_t i = 0; i < sample_frames; ++i) out[i] = 0.0f;
    }

private:
    // Does nothing, since the tests that use it are about the scheduling itself.
    static void Ran(OTModule_base*) {}

    FixtureProbe m_probe;
    bool m_bad_declaration = false;
};

// The id is formatted once into the library's own buffer.
const char* BareId() {
    // Static storage starts zeroed, so an empty first byte means the text has not been formatted
    // yet. The returned pointer stays valid while the library is loaded.
    static char id[64];
    if (id[0] == '\0') std::snprintf(id, sizeof id, "fixture bare %d", 2230);
    return id;
}

const OTModuleIdentity kIdentity = {"fixture bare", nullptr,    &BareId, "Bare fixture module\nwithout a panel side",
                                    2230,           0x0BA2E001, true,    0x100,
                                    false};

}  // namespace

OT_EXPORT_MODULE(kIdentity, BareModule, ot::NoGui)
