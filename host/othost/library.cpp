/*
 * Opens a module library from disk, checks that it has the two exports a host needs, and turns
 * what the module reports about itself into plain C++ values. `Library::Load` is the way in: it
 * yields an object with a handle and both entry points set, or null with a reason. The module is
 * then asked for its identity or a panel side through that object, while EnumeratePins works on an
 * instance the caller has already created. Text from the module is copied into strings, so those
 * results stay valid after the library is unloaded.
 */
#include "othost/library.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace othost {

// Splits at commas in one pass, so "a=5,b,c=-1,d" gives 5, 6, -1 and 0. Labels are not trimmed,
// and a trailing comma yields one more item with an empty label. An empty text is a valid list of
// no items.
bool ParseItemList(const std::string& text, std::vector<EnumItem>* items) {
    items->clear();
    if (text.empty()) return true;
    bool ok = true;
    // Wider than the stored value, so that adding one to the largest 32-bit number does not
    // overflow here.
    int64_t next = 0;
    size_t start = 0;
    for (;;) {
        const size_t comma = text.find(',', start);
        std::string item = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        EnumItem parsed{item, static_cast<int32_t>(next)};
        // The last "=" splits the item, so a label may itself contain one: "a=b=3" is label "a=b"
        // with value 3.
        const size_t eq = item.rfind('=');
        if (eq != std::string::npos) {
            const std::string number = item.substr(eq + 1);
            char* end = nullptr;
            errno = 0;
            const long long v = std::strtoll(number.c_str(), &end, 10);
            // The empty test is needed because strtoll also ends at the terminator for "a=". errno
            // catches numbers beyond long long, and the range test those beyond 32 bits.
            if (!number.empty() && end != nullptr && *end == '\0' && errno == 0 &&
                v >= std::numeric_limits<int32_t>::min() && v <= std::numeric_limits<int32_t>::max()) {
                parsed.label = item.substr(0, eq);
                parsed.value = static_cast<int32_t>(v);
            } else {
                // The item stays in the list with its whole text as label and the running value,
                // so later items keep their positions.
                ok = false;
            }
        }
        items->push_back(parsed);
        next = static_cast<int64_t>(parsed.value) + 1;
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return ok;
}

// Declaration numbers and DSP numbers run separately: two DSP pins with a panel-only pin between
// them get DSP indexes 0, -1 and 1. With two repeats of the last one the copies get 2 and 3, but
// keep its declaration number. A null record or dispatcher gives an empty list.
std::vector<PinInfo> EnumeratePins(ModuleRecord* record, int32_t repeat_pins, int32_t limit) {
    std::vector<PinInfo> pins;
    if (record == nullptr || record->dispatcher == nullptr) return pins;
    int32_t dsp = 0;
    for (int32_t number = 0; number < limit; ++number) {
        // Zeroed for each question, so a field the module leaves alone reads as null or 0 and not
        // as the previous pin's value.
        OTPinProperties p{};
        if (record->dispatcher(record, MD_GET_PIN_PROPERTIES, number, 0, &p, 0.0f) == 0) break;
        PinInfo info;
        info.number = number;
        info.name = p.name != nullptr ? p.name : "";
        info.direction = p.direction;
        info.datatype = p.datatype;
        info.flags = p.flags;
        info.has_default = p.default_value != nullptr;
        if (info.has_default) info.default_text = p.default_value;
        info.has_extra = p.datatype_extra != nullptr;
        if (info.has_extra) info.extra = p.datatype_extra;
        // The result is not checked: a list with a bad number still supplies the items that were
        // read.
        if (info.datatype == DT_ENUM && info.has_extra) ParseItemList(info.extra, &info.items);
        info.variable_address = p.variable_address;
        info.dsp_index = HasDspPin(p.flags) ? dsp++ : -1;
        pins.push_back(std::move(info));
    }
    if (!pins.empty() && (pins.back().flags & IO_REPEAT_LAST) != 0 && pins.back().dsp_index >= 0) {
        // A copy, not a reference, because push_back below may move the vector's storage.
        const PinInfo last = pins.back();
        for (int32_t i = 0; i < repeat_pins; ++i) {
            PinInfo extra = last;
            extra.repeated = true;
            extra.variable_address = nullptr;
            extra.dsp_index = dsp++;
            pins.push_back(std::move(extra));
        }
    }
    return pins;
}

const char* DataTypeName(int32_t datatype) {
    switch (datatype) {
        case DT_ENUM: return "DT_ENUM";
        case DT_TEXT: return "DT_TEXT";
        case DT_BOOL: return "DT_BOOL";
        case DT_AUDIO: return "DT_AUDIO";
        case DT_FLOAT: return "DT_FLOAT";
        case DT_INT: return "DT_INT";
        default: return "unknown";
    }
}

const char* DirectionName(int32_t direction) {
    switch (direction) {
        case DR_IN: return "DR_IN";
        case DR_OUT: return "DR_OUT";
        case DR_SETTING: return "DR_SETTING";
        default: return "unknown";
    }
}

// Names come out in table order, whatever the bits' order. Bits without a name are gathered into
// one hexadecimal number at the end, so no set bit is lost from the text.
std::string FlagNames(int32_t flags) {
    static const struct {
        int32_t bit;
        const char* name;
    } kFlags[] = {{IO_REPEAT_LAST, "IO_REPEAT_LAST"},
                  {IO_FILE_NAME, "IO_FILE_NAME"},
                  {IO_PRIVATE, "IO_PRIVATE"},
                  {IO_LEVEL_INPUT, "IO_LEVEL_INPUT"},
                  {IO_UI_COMMUNICATION, "IO_UI_COMMUNICATION"},
                  {IO_DSP_ALSO, "IO_DSP_ALSO"},
                  {IO_PATCH_STORE, "IO_PATCH_STORE"}};
    std::string out;
    int32_t rest = flags;
    for (const auto& f : kFlags) {
        if ((flags & f.bit) == 0) continue;
        if (!out.empty()) out += "|";
        out += f.name;
        rest &= ~f.bit;
    }
    if (rest != 0) {
        char buf[24];
        std::snprintf(buf, sizeof buf, "0x%X", static_cast<unsigned>(rest));
        if (!out.empty()) out += "|";
        out += buf;
    }
    return out;
}

// ---------------------------------------------------------------- Library

std::unique_ptr<Library> Library::Load(const std::string& path, std::string* error) {
    // The constructor is private, which std::make_unique cannot reach. From here on each early
    // return destroys this object, and its destructor unloads whatever was loaded.
    std::unique_ptr<Library> library(new Library());
    library->m_path = path;
    // A module library is a file named by the user: never one found on the
    // system's library search path, which a name without a folder would ask for.
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) {
        if (error) *error = std::filesystem::exists(path, ec) ? "not a file" : "no such file";
        return nullptr;
    }
    std::filesystem::path file(path);
    if (!file.has_parent_path()) file = std::filesystem::path(".") / file;
    const std::string load_path = file.string();
#if defined(_WIN32)
    HMODULE handle = ::LoadLibraryA(load_path.c_str());
    if (handle == nullptr) {
        if (error) *error = "cannot load library (error " + std::to_string(::GetLastError()) + ")";
        return nullptr;
    }
    library->m_handle = handle;
#else
    // RTLD_NOW makes an unresolved symbol fail here and not at a later call. RTLD_LOCAL keeps this
    // module's symbols from resolving references in libraries loaded after it.
    void* handle = ::dlopen(load_path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* reason = ::dlerror();
        if (error) *error = std::string("cannot load library: ") + (reason ? reason : "unknown reason");
        return nullptr;
    }
    library->m_handle = handle;
#endif
    // Symbol reads m_handle, so the handle has to be stored before these lookups.
    library->m_get_properties =
        reinterpret_cast<GetModulePropertiesFunction>(library->Symbol(OT_GET_MODULE_PROPERTIES_NAME));
    library->m_make_module = reinterpret_cast<MakeModuleFunction>(library->Symbol(OT_MAKE_MODULE_NAME));
    if (library->m_get_properties == nullptr || library->m_make_module == nullptr) {
        if (error) {
            *error = std::string("does not export ") +
                     (library->m_get_properties == nullptr ? OT_GET_MODULE_PROPERTIES_NAME : OT_MAKE_MODULE_NAME);
        }
        return nullptr;
    }
    return library;
}

// Unloading can unmap the module's code, so function pointers taken from this object, and
// instances made with them, must no longer be in use.
Library::~Library() {
    if (m_handle == nullptr) return;
#if defined(_WIN32)
    ::FreeLibrary(static_cast<HMODULE>(m_handle));
#else
    ::dlclose(m_handle);
#endif
}

std::string Library::Stem() const { return std::filesystem::path(m_path).stem().string(); }

void* Library::Symbol(const char* name) const {
    if (m_handle == nullptr) return nullptr;
#if defined(_WIN32)
    return reinterpret_cast<void*>(::GetProcAddress(static_cast<HMODULE>(m_handle), name));
#else
    return ::dlsym(m_handle, name);
#endif
}

// Relies on Load having refused a library without this export. On false, *identity is left as the
// caller passed it.
bool Library::ReadIdentity(Identity* identity) const {
    ModuleProperties props{};
    if (m_get_properties(0, &props) == 0) return false;
    identity->name = props.name != nullptr ? props.name : "";
    identity->id = props.id != nullptr ? props.id : "";
    identity->about = props.about != nullptr ? props.about : "";
    identity->sdk_version = props.sdk_version;
    identity->flags = props.flags;
    return true;
}

bool Library::HasGui() const {
    void* record = m_make_module(0, OT_ROLE_GUI, nullptr, nullptr);
    if (record == nullptr) return false;
    GuiRecord* gui = static_cast<GuiRecord*>(record);
    // The panel side made for the question is released by GD_CLOSE; without it, each call would
    // leave one behind.
    if (gui->dispatcher != nullptr) gui->dispatcher(gui, GD_CLOSE, 0, 0, nullptr, 0.0f);
    return true;
}

}  // namespace othost
