#include "ot_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <iterator>
#include <random>
#include <thread>

#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace ottest {

othost::InstanceRecord& Record(const othost::Instance* instance) {
    auto* recorder = dynamic_cast<othost::Recorder*>(instance->Listener());
    if (recorder == nullptr) {
        ADD_FAILURE() << "instance \"" << instance->Name() << "\" is heard by no recorder";
        static othost::InstanceRecord none;
        none = {};
        return none;
    }
    return recorder->Of(instance);
}

namespace {

// A path under a folder baked in at build time, as this program must name it. A Windows
// build made on a Unix machine bakes in Unix paths; under Wine the Unix root
// is drive Z:, and Windows paths take backslashes.
std::string BuildFolder(const char* folder) {
    std::string path(folder);
#if defined(_WIN32)
    // The drive goes on before the slashes turn, so "/out/a" becomes "Z:/out/a" and then
    // "Z:\out\a"; a path that already starts with a drive letter only has its slashes turned.
    if (!path.empty() && path[0] == '/') path = "Z:" + path;
    for (char& c : path) {
        if (c == '/') c = '\\';
    }
#endif
    return path;
}

}  // namespace

std::string BuildPath(const std::string& path) { return BuildFolder(path.c_str()); }

std::string PluginPath(const std::string& name) {
    return BuildFolder((std::string(OT_PLUGIN_DIR) + '/' + name + OT_PLUGIN_SUFFIX).c_str());
}

std::string TestPluginPath(const std::string& name) {
    return BuildFolder((std::string(OT_TEST_PLUGIN_DIR) + '/' + name + OT_PLUGIN_SUFFIX).c_str());
}

std::unique_ptr<othost::Library> LoadPlugin(const std::string& path) {
    std::string error;
    auto library = othost::Library::Load(path, &error);
    // This expectation does not stop the test, so the caller must check for null before using the
    // library.
    EXPECT_NE(library, nullptr) << error;
    return library;
}

TempDir::TempDir() {
    static std::atomic<unsigned> counter{0};
    std::random_device seed;
    const auto base = std::filesystem::temp_directory_path();
    for (;;) {
        auto candidate = base / ("ottest-" + std::to_string(seed()) + "-" + std::to_string(counter++));
        std::error_code ec;
        // True only when this call made the folder, so a name already taken leads to another
        // candidate and two tests never share one.
        if (std::filesystem::create_directory(candidate, ec)) {
            m_path = candidate;
            return;
        }
    }
}

TempDir::~TempDir() {
    std::error_code ec;
    // The error_code form keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(m_path, ec);
}

FileHolder::FileHolder(const std::string& path) {
#if defined(_WIN32)
    HANDLE handle = CreateFileA(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    m_held = handle != INVALID_HANDLE_VALUE;
    // A failed open gives INVALID_HANDLE_VALUE, which is not null; m_handle then stays null, the
    // value Release tests for.
    if (m_held) m_handle = handle;
#else
    m_fd = ::open(path.c_str(), O_RDONLY);
    // LOCK_NB makes a lock held elsewhere fail at once instead of waiting. The descriptor stays
    // open even then, until Release closes it.
    m_held = m_fd >= 0 && ::flock(m_fd, LOCK_EX | LOCK_NB) == 0;
#endif
}

void FileHolder::Release() {
#if defined(_WIN32)
    if (m_handle != nullptr) CloseHandle(static_cast<HANDLE>(m_handle));
    m_handle = nullptr;
#else
    if (m_fd >= 0) ::close(m_fd);
    // Resetting lets the destructor call Release again after an explicit call without closing a
    // reused descriptor number.
    m_fd = -1;
#endif
}

void WriteFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<std::string> FolderEntries(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    // Directory iteration has no set order, so sorting makes the result comparable.
    std::sort(names.begin(), names.end());
    return names;
}

#if !defined(_WIN32)
bool MakeFifo(const std::string& path) { return ::mkfifo(path.c_str(), 0666) == 0; }

bool FinishesWithoutBlocking(const std::string& fifo, const std::function<void()>& work) {
    std::promise<void> done;
    std::future<void> finished = done.get_future();
    std::thread worker([&] {
        work();
        done.set_value();
    });
    // Taken before any release, so work that ends only with the help below still counts as late.
    const bool in_time = finished.wait_for(std::chrono::seconds(2)) == std::future_status::ready;
    while (finished.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
        // With O_NONBLOCK this open fails at once while no reader is there, so the loop retries
        // until the work is done, even if it opens the FIFO several times.
        const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        if (writer >= 0) ::close(writer);
    }
    worker.join();
    return in_time;
}

bool RunInChildAsUser(const std::function<void()>& work) {
    const pid_t child = ::fork();
    if (child < 0) return false;
    if (child == 0) {
        // The group goes first, because after setuid the process may no longer change it. Status 2
        // makes the parent answer false.
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(2);
        work();
        ::_exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    int status = 0;
    if (::waitpid(child, &status, 0) != child) return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}
#endif

}  // namespace ottest
