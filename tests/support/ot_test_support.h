// Helpers shared by the tests: where the built libraries are, and scratch
// folders that are removed again.
#ifndef OT_TEST_SUPPORT_H
#define OT_TEST_SUPPORT_H

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "othost/host.h"
#include "othost/library.h"
#include "othost/recorder.h"

namespace ottest {

// A path baked in at build time (a Unix path), as this program must name it:
// on Windows under Wine, on drive Z: with backslashes.
std::string BuildPath(const std::string& path);
// Full path of a built deliverable, e.g. PluginPath("resonator").
std::string PluginPath(const std::string& name);
// Full path of a module built only for the tests.
std::string TestPluginPath(const std::string& name);
// Loads a library, failing the current test (and answering null) when it cannot.
std::unique_ptr<othost::Library> LoadPlugin(const std::string& path);

// A host whose instances are all heard by a recorder of its own, for tests
// that look at what a module told the host.
class RecordingHost : public othost::Host {
public:
    explicit RecordingHost(float sample_rate = 44100.0f, int32_t block_size = 256) : Host(sample_rate, block_size) {
        SetListener(&m_recorder);
    }
    ~RecordingHost() { Close(); }  // while the recorder is still there to hear it
    othost::Recorder& Recorder() { return m_recorder; }

private:
    othost::Recorder m_recorder;
};

// The record of an instance whose listener is a recorder (a RecordingHost's
// instances); fails the current test when it has none.
othost::InstanceRecord& Record(const othost::Instance* instance);
inline othost::InstanceRecord& Record(const othost::Instance& instance) { return Record(&instance); }

// A fresh empty folder, removed with everything in it when the object goes.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& Path() const { return m_path; }
    std::string File(const std::string& name) const { return (m_path / name).string(); }

private:
    std::filesystem::path m_path;
};

// Holds an existing file the way another user of the file-access layer does
// during a whole-file read or write: on Windows opened with share mode 0,
// elsewhere under an exclusive flock. Released when the object goes.
class FileHolder {
public:
    explicit FileHolder(const std::string& path);
    ~FileHolder() { Release(); }
    FileHolder(const FileHolder&) = delete;
    FileHolder& operator=(const FileHolder&) = delete;
    bool Held() const { return m_held; }
    void Release();

private:
#if defined(_WIN32)
    void* m_handle = nullptr;  // the handle, when held
#else
    int m_fd = -1;  // the descriptor, when held
#endif
    bool m_held = false;
};

// Writes bytes to a file (created or replaced).
void WriteFile(const std::string& path, const std::string& bytes);
// Reads a whole file; empty when it cannot be read.
std::string ReadFile(const std::string& path);

// The names in a folder, sorted.
std::vector<std::string> FolderEntries(const std::filesystem::path& folder);

#if !defined(_WIN32)
// Makes a FIFO; false where the system refuses.
bool MakeFifo(const std::string& path);
// Runs `work` on a thread and answers whether it finished within two seconds.
// If not, it is taken to be stuck opening the FIFO at `fifo`: the FIFO is then
// opened for writing, which releases such an opener, and the thread is joined.
bool FinishesWithoutBlocking(const std::string& fifo, const std::function<void()>& work);
// Runs `work` in a forked child as an unprivileged user (nobody, 65534) when
// this process runs as root, else as this user. True when the child ran to
// its end without a failed expectation.
bool RunInChildAsUser(const std::function<void()>& work);
#endif

}  // namespace ottest

#endif  // OT_TEST_SUPPORT_H
