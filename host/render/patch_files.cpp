/*
 * Lists the files a patch reads or writes as normalised paths, so that two patches can be compared
 * for a shared one. The walk goes over the module entries: a wav source gives its own file, while
 * another module is traced to its library, whose pin table tells which settings are file texts.
 * The table cache handed in by the caller is the one state that lasts between calls.
 */
#include "render/patch_files.h"

#include <filesystem>
#include <system_error>

namespace othost::render {

namespace {

namespace fs = std::filesystem;

// As the host resolves a DSP text pin's value (HC_RESOLVE_FILE_NAME).
std::string Resolve(const std::string& folder, const std::string& text) {
    fs::path path(text);
    // With folder "/p", the text "../a.wav" becomes "/a.wav"; an absolute text skips the folder.
    if (!path.is_absolute()) {
        std::error_code ec;
        path = (folder.empty() ? fs::current_path(ec) : fs::path(folder)) / path;
    }
    return path.lexically_normal().string();
}

// The pin table of a library (empty when it cannot be read), read once.
const std::vector<PinInfo>& PinsOf(const std::string& path, PinTables* tables) {
    auto found = tables->find(path);
    if (found != tables->end()) return found->second;
    // The empty entry goes in before anything can fail, so a library that cannot be read is
    // remembered as having no pins and is not tried again. Adding to a std::map leaves references
    // to its other entries valid.
    std::vector<PinInfo>& pins = (*tables)[path];
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) return pins;
    std::string error;
    auto library = Library::Load(path, &error);
    if (!library) return pins;
    // This record serves to list the pins and gets no open call. It must be closed below while
    // `library` is still in scope, since its code lives there.
    void* record = library->MakeModule()(0, OT_ROLE_DSP, nullptr, nullptr);
    if (record == nullptr) return pins;
    ModuleRecord* r = static_cast<ModuleRecord*>(record);
    pins = EnumeratePins(r);
    r->dispatcher(r, MD_CLOSE, 0, 0, nullptr, 0.0f);
    return pins;
}

}  // namespace

std::string FindDeliverable(const std::string& name, const std::vector<std::string>& folders) {
    for (const std::string& folder : folders) {
        const fs::path path = fs::path(folder) / (name + OT_PLUGIN_SUFFIX);
        std::error_code ec;
        if (fs::is_regular_file(path, ec)) return path.string();
    }
    return "";
}

std::string LibraryPath(const Patch& patch, const ModuleEntry& entry, const std::vector<std::string>& plugin_dirs) {
    const std::string& name = entry.plugin;
    const bool is_path = name.find('/') != std::string::npos || fs::path(name).extension() == OT_PLUGIN_SUFFIX;
    fs::path path;
    if (is_path) {
        path = fs::path(name);
        if (path.is_relative()) path = fs::path(patch.folder) / path;
    } else {
        path = FindDeliverable(name, plugin_dirs);
    }
    // An empty path stays empty when normalised, which callers use as the sign that no folder had
    // the deliverable.
    return path.lexically_normal().string();
}

std::vector<std::string> PatchFiles(const Patch& patch, const std::vector<std::string>& plugin_dirs,
                                    const std::string& output, PinTables* tables) {
    std::vector<std::string> files;
    auto relative_to_patch = [&](const std::string& name) {
        fs::path file(name);
        if (file.is_relative()) file = fs::path(patch.folder) / file;
        files.push_back(file.lexically_normal().string());
    };
    for (const ModuleEntry& entry : patch.modules) {
        if (entry.is_source) {
            if (entry.source.kind == SourceKind::kWav && !entry.source.file.empty())
                relative_to_patch(entry.source.file);
            continue;
        }
        for (const PinInfo& pin : PinsOf(LibraryPath(patch, entry, plugin_dirs), tables)) {
            if (pin.datatype != DT_TEXT || pin.dsp_index < 0) continue;
            bool set_before_open = false;
            auto add = [&](const Setting& s) {
                if (s.pin.pin != pin.name || s.value.kind != PatchValue::kText) return;
                if (!s.value.text.empty()) files.push_back(Resolve(patch.folder, s.value.text));
            };
            for (const Setting& s : entry.settings) {
                add(s);
                // A panel value does not count here: the pin still has its default at open, so
                // both files are listed.
                if (s.pin.pin == pin.name && !s.panel) set_before_open = true;
            }
            for (const TimedChange& change : patch.changes)
                for (const Setting& s : change.settings)
                    if (s.pin.module == entry.name) add(s);
            if (!set_before_open && pin.has_default && !pin.default_text.empty())
                files.push_back(Resolve(patch.folder, pin.default_text));
        }
    }
    // An output of "-" still displaces the record file, yet adds no name itself.
    if (!output.empty()) {
        if (output != "-") files.push_back(fs::path(output).lexically_normal().string());
    } else if (!patch.record.file.empty()) {
        relative_to_patch(patch.record.file);
    }
    return files;
}

}  // namespace othost::render
