// A loaded module library: its two exports, its identity and its pin
// declarations as a host reads them.
#ifndef OTHOST_LIBRARY_H
#define OTHOST_LIBRARY_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "OTHostInterface.h"

namespace othost {

struct EnumItem {
    std::string label;
    int32_t value;
};

// Parses a DT_ENUM item list: comma-separated labels, each optionally ending
// in "=" and a whole number that becomes its value; an item without one takes
// the previous value plus one, the first such item 0. False (with the items
// parsed so far) when a value after "=" is not a whole number.
bool ParseItemList(const std::string& text, std::vector<EnumItem>* items);

struct PinInfo {
    int32_t number = 0;      // declaration number; also the panel pin number
    int32_t dsp_index = -1;  // -1: panel only
    std::string name;
    int32_t direction = DR_IN;
    int32_t datatype = DT_AUDIO;
    int32_t flags = 0;
    bool has_default = false;
    std::string default_text;
    bool has_extra = false;
    std::string extra;            // item list or file extension
    std::vector<EnumItem> items;  // DT_ENUM
    void* variable_address = nullptr;
    bool repeated = false;  // made by IO_REPEAT_LAST after the declared pins
};

// True when a declaration gets a DSP pin.
inline bool HasDspPin(int32_t flags) { return (flags & IO_UI_COMMUNICATION) == 0 || (flags & IO_DSP_ALSO) != 0; }

// Enumerates the declarations of a DSP instance with MD_GET_PIN_PROPERTIES
// until the answer is 0 (at most `limit`), numbers the DSP pins, and appends
// `repeat_pins` copies of a last declaration that carries IO_REPEAT_LAST.
std::vector<PinInfo> EnumeratePins(ModuleRecord* record, int32_t repeat_pins = 0, int32_t limit = 4096);

struct Identity {
    std::string name, id, about;
    int32_t sdk_version = 0;
    int32_t flags = 0;  // as written over a zeroed record
};

const char* DataTypeName(int32_t datatype);
const char* DirectionName(int32_t direction);
std::string FlagNames(int32_t flags);  // "IO_FILE_NAME|IO_PRIVATE", or "" for none

class Library {
public:
    // Loads a module library by path and looks up both exports. A name
    // without a folder is the file in the current folder, never one on the
    // system's library search path. Null with a reason in *error when there
    // is no such file, it cannot be loaded or it lacks an export.
    static std::unique_ptr<Library> Load(const std::string& path, std::string* error);
    ~Library();
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;

    const std::string& Path() const { return m_path; }
    // The name of the file without folder and extension, e.g. "resonator".
    std::string Stem() const;
    GetModulePropertiesFunction GetModuleProperties() const { return m_get_properties; }
    MakeModuleFunction MakeModule() const { return m_make_module; }
    // Looks up another exported symbol (for checks); null when absent.
    void* Symbol(const char* name) const;

    // getModuleProperties(0) on a zeroed record. False when it answers 0.
    bool ReadIdentity(Identity* identity) const;
    // Whether makeModule creates a panel side (creates one without a callback
    // and closes it again).
    bool HasGui() const;

private:
    Library() = default;
    std::string m_path;
    void* m_handle = nullptr;
    GetModulePropertiesFunction m_get_properties = nullptr;
    MakeModuleFunction m_make_module = nullptr;
};

}  // namespace othost

#endif  // OTHOST_LIBRARY_H
