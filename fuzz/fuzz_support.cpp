/*
 * Holds state that outlives single fuzz inputs: the scratch folder and the loaded libraries are
 * created on first request and reused by later calls in the same process. Subfolders are made
 * under that scratch folder, and the first request for it also registers its removal at exit.
 * Failed checks and failed library loads print to stderr and abort, so the fuzzer stops on the
 * current input.
 */
#include "fuzz_support.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>

namespace otfuzz {

namespace {

std::filesystem::path* g_scratch = nullptr;

void RemoveScratch() {
    std::error_code ec;
    if (g_scratch != nullptr) std::filesystem::remove_all(*g_scratch, ec);
}

}  // namespace

const std::filesystem::path& ScratchDir() {
    if (g_scratch == nullptr) {
        g_scratch = new std::filesystem::path(std::filesystem::temp_directory_path() /
                                              ("otfuzz-" + std::to_string(::getpid())));
        // A run that ends in abort skips the exit handler and leaves its folder behind, and a
        // later process can get the same id, so old contents go first.
        std::error_code ec;
        std::filesystem::remove_all(*g_scratch, ec);
        std::filesystem::create_directories(*g_scratch);
        std::atexit(RemoveScratch);
    }
    return *g_scratch;
}

std::filesystem::path FreshDir(const std::string& name) {
    const std::filesystem::path dir = ScratchDir() / name;
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    std::filesystem::create_directories(dir);
    return dir;
}

std::string PluginDir() { return OT_PLUGIN_DIR; }

othost::Library& Deliverable(const std::string& name) {
    // Held for the whole process on purpose (see the header).
    static auto* loaded = new std::map<std::string, std::unique_ptr<othost::Library>>;
    auto found = loaded->find(name);
    if (found != loaded->end()) return *found->second;
    std::string error;
    auto library = othost::Library::Load(PluginDir() + "/" + name + OT_PLUGIN_SUFFIX, &error);
    if (library == nullptr) {
        std::fprintf(stderr, "fuzz: cannot load %s: %s\n", name.c_str(), error.c_str());
        std::abort();
    }
    return *loaded->emplace(name, std::move(library)).first->second;
}

void WriteFile(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    Check(static_cast<bool>(out), "writing a scratch file");
}

// A file that cannot be opened reads as an empty string, the same as an empty file.
std::string ReadFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void Check(bool ok, const char* what) {
    if (ok) return;
    std::fprintf(stderr, "fuzz: check failed: %s\n", what);
    std::abort();
}

}  // namespace otfuzz
