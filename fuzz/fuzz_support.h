// Shared pieces of the fuzz targets: a scratch folder, deliverables loaded
// once for the life of the process, and checks that stop the run.
#ifndef OT_FUZZ_SUPPORT_H
#define OT_FUZZ_SUPPORT_H

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "othost/library.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace otfuzz {

// A folder of this process, removed at exit.
const std::filesystem::path& ScratchDir();
// A fresh, empty subfolder of the scratch folder (emptied when it exists).
std::filesystem::path FreshDir(const std::string& name);

// The folder of the built deliverables.
std::string PluginDir();
// A deliverable, loaded on first use and never unloaded: instrumented code
// must stay mapped while the fuzzer reads its coverage counters, so later
// loads of the same file by a host only add a reference.
othost::Library& Deliverable(const std::string& name);

void WriteFile(const std::filesystem::path& path, const std::string& bytes);
std::string ReadFile(const std::filesystem::path& path);

// Stops the run with a message when `ok` is false: a broken invariant is a
// finding like a crash.
void Check(bool ok, const char* what);

}  // namespace otfuzz

#endif  // OT_FUZZ_SUPPORT_H
