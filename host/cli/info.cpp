// othost info: identity, panel side and pin table of module libraries.
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "commands.h"
#include "ot_version.h"
#include "othost/library.h"

namespace {

using othost::cli::Prefix;

// Prints what module libraries declare about themselves, as text or as JSON. The registrar at the
// end adds the command; its runner resolves each argument to a file, has Describe load it into a
// Description, and hands that to PrintText or PrintJson. Describe creates a DSP instance to
// enumerate the pins and closes it again, so the printers need no live module. Descriptions go to
// standard output and failures to standard error, which keeps messages out of the JSON lines.
std::string Quote(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '\n')
            out += "\\n";
        else if (c == '\r')
            out += "\\r";
        else if (c == '"')
            out += "\\\"";
        else
            out += c;
    }
    return out + "\"";
}

// What `info` shows of one library.
struct Description {
    othost::Identity identity;
    bool panel = false;
    std::vector<othost::PinInfo> pins;
};

// Loads a library and reads what it declares; false with a message on `err`.
bool Describe(const std::string& path, Description* d, std::ostream& err) {
    std::string error;
    auto library = othost::Library::Load(path, &error);
    if (!library) {
        err << Prefix("info") << path << ": " << error << "\n";
        return false;
    }
    if (!library->ReadIdentity(&d->identity)) {
        err << Prefix("info") << path << ": getModuleProperties(0) answers 0\n";
        return false;
    }
    // Read from the library itself; no panel instance is created for it.
    d->panel = library->HasGui();
    // Pins are enumerated from a live record, not from the library, so an instance has to exist
    // first. This one is made with the DSP role and two null pointers.
    void* record = library->MakeModule()(0, OT_ROLE_DSP, nullptr, nullptr);
    if (record == nullptr) {
        err << Prefix("info") << path << ": makeModule(0, 1) creates no DSP instance\n";
        return false;
    }
    ModuleRecord* r = static_cast<ModuleRecord*>(record);
    d->pins = othost::EnumeratePins(r);
    // The record has to be closed on this path before the local library handle goes out of scope.
    // The earlier returns leave before a record exists, so they have nothing to close.
    r->dispatcher(r, MD_CLOSE, 0, 0, nullptr, 0.0f);
    return true;
}

void PrintText(const std::string& path, const Description& d, std::ostream& out) {
    out << path << "\n";
    out << "  name:      " << Quote(d.identity.name) << "\n";
    out << "  id:        " << Quote(d.identity.id) << "\n";
    out << "  version:   " << d.identity.sdk_version << "\n";
    // The flags are formatted in a stream of their own because std::hex sticks: set on `out`, it
    // would also turn the pin counts and numbers below into hexadecimal. Flags of 26 print as
    // 0x1a.
    std::ostringstream flags;
    flags << "0x" << std::hex << d.identity.flags;
    out << "  flags:     " << flags.str() << "\n";
    out << "  panel:     " << (d.panel ? "yes" : "no") << "\n";
    out << "  about:\n";
    std::istringstream about(d.identity.about);
    for (std::string line; std::getline(about, line);) {
        // getline splits at the line feed only, so a text with CR LF line ends leaves a CR on each
        // line. "a\r\nb" gives the lines "a" and "b".
        if (!line.empty() && line.back() == '\r') line.pop_back();
        out << "    | " << line << "\n";
    }
    out << "  pins:      " << d.pins.size() << "\n";
    for (const auto& pin : d.pins) {
        // A negative dsp_index marks a pin without a DSP index, printed as "panel"; an index of 0
        // is valid and prints as "dsp 0".
        out << "    " << pin.number << "  " << (pin.dsp_index >= 0 ? "dsp " + std::to_string(pin.dsp_index) : "panel")
            << "  " << Quote(pin.name) << "  " << othost::DirectionName(pin.direction) << "  "
            << othost::DataTypeName(pin.datatype);
        if (pin.has_default) out << "  default " << Quote(pin.default_text);
        // For an enum pin the parsed items are shown and the extra text is not, even when there is
        // one; other pins show their extra text only if has_extra is set.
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
}

// One JSON object on one line.
void PrintJson(const std::string& path, const Description& d, std::ostream& out) {
    // ordered_json keeps the keys in the order they are assigned here; the plain json type would
    // sort them by name.
    nlohmann::ordered_json j;
    j["path"] = path;
    j["othost_version"] = OT_VERSION_STRING;
    j["name"] = d.identity.name;
    j["id"] = d.identity.id;
    j["sdk_version"] = d.identity.sdk_version;
    j["flags"] = d.identity.flags;
    j["panel"] = d.panel;
    j["about"] = d.identity.about;
    j["pins"] = nlohmann::json::array();
    for (const auto& pin : d.pins) {
        nlohmann::ordered_json p;
        p["number"] = pin.number;
        // A default-constructed ordered_json is null. The key stays in the object when there is no
        // value, so a reader can tell a missing default (null) from an empty one ("").
        p["dsp_index"] = pin.dsp_index >= 0 ? nlohmann::ordered_json(pin.dsp_index) : nlohmann::ordered_json();
        p["name"] = pin.name;
        p["direction"] = othost::DirectionName(pin.direction);
        p["datatype"] = othost::DataTypeName(pin.datatype);
        p["flags"] = pin.flags;
        p["flag_names"] = othost::FlagNames(pin.flags);
        p["default"] = pin.has_default ? nlohmann::ordered_json(pin.default_text) : nlohmann::ordered_json();
        if (pin.datatype == DT_ENUM) {
            p["items"] = nlohmann::json::array();
            for (const auto& item : pin.items) p["items"].push_back({{"label", item.label}, {"value", item.value}});
        } else {
            p["extra"] = pin.has_extra ? nlohmann::ordered_json(pin.extra) : nlohmann::ordered_json();
        }
        j["pins"].push_back(std::move(p));
    }
    // Module texts are not always valid UTF-8: replace what is not.
    out << j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
}

// The constructor runs during static initialisation and puts the command into Commands() before
// main starts. The lambda only declares options; the function it returns does the work after
// parsing.
othost::cli::CommandRegistrar info_command(
    "info", "Show the identity, panel side and pins of module libraries", [](CLI::App& command) {
        struct Settings {
            std::vector<std::string> paths;
            std::vector<std::string> plugins;
            bool json = false;
        };
        // The options are bound by reference to these fields and filled during parsing, after this
        // setup function has returned. Shared ownership through the returned function keeps them
        // alive until then; a plain local would leave the options writing to a dead object.
        auto settings = std::make_shared<Settings>();
        command
            .add_option("PLUGIN", settings->paths,
                        "Deliverable names (resonator) or module library files (a path, or a name ending in the "
                        "library suffix: a file in the current folder)")
            ->required();
        command.add_option("--plugins", settings->plugins,
                           "A folder of modules, looked in before the stock deliverables (repeatable)");
        command.add_flag("--json", settings->json, "One JSON object per library, on one line each");
        return std::function<int()>([settings] {
            bool ok = true;
            // Starting as true suppresses the version line in JSON mode, where each object carries
            // othost_version instead. In text mode the line waits for the first library that could
            // be described, so a run in which all fail prints nothing to standard output.
            bool header = settings->json;  // the host's own version, once, above the first library
            const std::vector<std::string> folders = othost::cli::PluginFolders(settings->plugins);
            for (const auto& argument : settings->paths) {
                std::string path, error;
                if (!othost::cli::FindLibrary(argument, folders, &path, &error)) {
                    std::cerr << Prefix("info") << error << "\n";
                    ok = false;
                    // One bad argument does not end the run. With three arguments and the second
                    // missing, the first and third are still printed and the exit code is
                    // kExitInput.
                    continue;
                }
                Description d;
                if (!Describe(path, &d, std::cerr)) {
                    ok = false;
                    continue;
                }
                if (!header) std::cout << "othost " << OT_VERSION_STRING << "\n";
                header = true;
                if (settings->json)
                    PrintJson(path, d, std::cout);
                else
                    PrintText(path, d, std::cout);
            }
            return ok ? othost::cli::kExitOk : othost::cli::kExitInput;
        });
    });

}  // namespace
