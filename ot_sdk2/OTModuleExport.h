// The two exports of a module library, defined from its identity and classes.
// Each library's main source ends with one OT_EXPORT_MODULE line.
#ifndef OT_MODULE_EXPORT_H
#define OT_MODULE_EXPORT_H

#include <new>
#include <type_traits>

#include "OTHostInterface.h"

#if defined(_WIN32)
#define OT_EXPORT extern "C" __declspec(dllexport)
#else
#define OT_EXPORT extern "C" __attribute__((visibility("default")))
#endif

// What getModuleProperties reports and makeModule stamps into a new record.
struct OTModuleIdentity {
    const char* name;
    const char* id;            // used when make_id is null
    const char* (*make_id)();  // formats the id into the library's own buffer; called on every request
    const char* about;
    int32_t sdk_version;
    int32_t magic;      // ModuleRecord.magic
    bool writes_flags;  // write `flags` into the properties
    int32_t flags;
    bool version_before_index;  // write sdk_version even for a refused module number
};

namespace ot {

inline int32_t FillModuleProperties(const OTModuleIdentity& identity, int32_t index, ModuleProperties* props) {
    if (props == nullptr) return 0;
    if (identity.version_before_index) props->sdk_version = identity.sdk_version;
    if (index != 0) return 0;
    props->name = identity.name;
    props->id = identity.make_id != nullptr ? identity.make_id() : identity.id;
    props->about = identity.about;
    if (identity.writes_flags) props->flags = identity.flags;
    props->sdk_version = identity.sdk_version;
    return 1;
}

// Marks a library without a panel side.
struct NoGui {};

template <typename Dsp, typename Gui>
void* MakeModule(const OTModuleIdentity& identity, int32_t index, int32_t role, HostCallback callback,
                 void* host_data) {
    if (index != 0) return nullptr;
    try {
        if (role == OT_ROLE_DSP) {
            Dsp* module = new (std::nothrow) Dsp(callback, host_data);
            if (module == nullptr) return nullptr;
            module->Record()->magic = identity.magic;
            return module->Record();
        }
        if constexpr (!std::is_same_v<Gui, NoGui>) {
            if (role == OT_ROLE_GUI) {
                Gui* gui = new (std::nothrow) Gui(callback, host_data);
                return gui != nullptr ? gui->Record() : nullptr;
            }
        }
    } catch (...) {
        // a constructor that failed to allocate: no instance
    }
    return nullptr;
}

}  // namespace ot

// IDENTITY: an OTModuleIdentity; DSP: the DSP class; GUI: the panel class or ot::NoGui.
#define OT_EXPORT_MODULE(IDENTITY, DSP, GUI)                                                          \
    OT_EXPORT int32_t getModuleProperties(int32_t index, ModuleProperties* props) {                   \
        return ::ot::FillModuleProperties(IDENTITY, index, props);                                    \
    }                                                                                                 \
    OT_EXPORT void* makeModule(int32_t index, int32_t role, HostCallback callback, void* host_data) { \
        return ::ot::MakeModule<DSP, GUI>(IDENTITY, index, role, callback, host_data);                \
    }

#endif  // OT_MODULE_EXPORT_H
