// A library that the export check must reject: with OT_THIRD_EXPORT it exports
// a third name; linked without the static runtime it needs libstdc++-6.dll.
#include <stdexcept>
#include <string>

#include "OTHostInterface.h"

extern "C" __declspec(dllexport) int32_t getModuleProperties(int32_t index, ModuleProperties* props) {
    if (props != nullptr) props->sdk_version = 1;
    return index == 0 ? 1 : 0;
}

extern "C" __declspec(dllexport) void* makeModule(int32_t index, int32_t, HostCallback, void*) {
    // Uses the C++ runtime, so that a dynamic link to it shows as an import.
    if (index < 0) throw std::runtime_error("module " + std::to_string(index));
    return nullptr;
}

#if defined(OT_THIRD_EXPORT)
extern "C" __declspec(dllexport) int32_t thirdExport() { return 3; }
#endif
