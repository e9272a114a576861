// othost info: identity, panel side and pin table of module libraries.
#include <iostream>
#include <sstream>

#include "commands.h"
#include "ot_version.h"
#include "othost/library.h"

namespace {

std::string Quote(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '\n') out += "\\n";
        else if (c == '\r') out += "\\r";
        else if (c == '"') out += "\\\"";
        else out += c;
    }
    return out + "\"";
}

// Prints one library; false when it cannot be loaded or answers nothing.
bool PrintInfo(const std::string& path, std::ostream& out, std::ostream& err) {
    std::string error;
    auto library = othost::Library::Load(path, &error);
    if (!library) {
        err << path << ": " << error << "\n";
        return false;
    }
    othost::Identity identity;
    if (!library->ReadIdentity(&identity)) {
        err << path << ": getModuleProperties(0) answers 0\n";
        return false;
    }
    out << path << "\n";
    out << "  name:      " << Quote(identity.name) << "\n";
    out << "  id:        " << Quote(identity.id) << "\n";
    out << "  version:   " << identity.sdk_version << "\n";
    std::ostringstream flags;
    flags << "0x" << std::hex << identity.flags;
    out << "  flags:     " << flags.str() << "\n";
    out << "  panel:     " << (library->HasGui() ? "yes" : "no") << "\n";
    out << "  about:\n";
    std::istringstream about(identity.about);
    for (std::string line; std::getline(about, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        out << "    | " << line << "\n";
    }
    void* record = library->MakeModule()(0, OT_ROLE_DSP, nullptr, nullptr);
    if (record == nullptr) {
        err << path << ": makeModule(0, 1) creates no DSP instance\n";
        return false;
    }
    ModuleRecord* r = static_cast<ModuleRecord*>(record);
    const auto pins = othost::EnumeratePins(r);
    r->dispatcher(r, MD_CLOSE, 0, 0, nullptr, 0.0f);
    out << "  pins:      " << pins.size() << "\n";
    for (const auto& pin : pins) {
        out << "    " << pin.number << "  " << (pin.dsp_index >= 0 ? "dsp " + std::to_string(pin.dsp_index) : "panel")
            << "  " << Quote(pin.name) << "  " << othost::DirectionName(pin.direction) << "  "
            << othost::DataTypeName(pin.datatype);
        if (pin.has_default) out << "  default " << Quote(pin.default_text);
        if (pin.datatype == DT_ENUM) {
            out << "  items";
            for (const auto& item : pin.items) out << " " << Quote(item.label) << "=" << item.value;
        } else if (pin.has_extra) {
            out << "  extra " << Quote(pin.extra);
        }
        const std::string names = othost::FlagNames(pin.flags);
        if (!names.empty()) out << "  " << names;
        out << "\n";
    }
    return true;
}

othost::cli::CommandRegistrar info_command(
    "info", "Show the identity, panel side and pins of module libraries", [](CLI::App& command) {
        auto paths = std::make_shared<std::vector<std::string>>();
        command.add_option("PLUGIN", *paths, "Module library files")->required();
        return std::function<int()>([paths] {
            bool ok = true;
            std::cout << "othost " << OT_VERSION_STRING << "\n";
            for (const auto& path : *paths) ok = PrintInfo(path, std::cout, std::cerr) && ok;
            return ok ? 0 : 1;
        });
    });

}  // namespace
