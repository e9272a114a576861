#include "OTFileAccess.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <stdio.h>

#include <atomic>
#include <limits>
#include <string>

namespace otfile {

namespace {

// Closes a handle on every path out of a function.
struct Handle {
    HANDLE h = INVALID_HANDLE_VALUE;
    ~Handle() { close(); }
    bool valid() const { return h != INVALID_HANDLE_VALUE; }
    bool close() {
        if (h == INVALID_HANDLE_VALUE) return true;
        const bool ok = ::CloseHandle(h) != 0;
        h = INVALID_HANDLE_VALUE;
        return ok;
    }
};

// Opens an existing file for reading that nobody else may open meanwhile
// (share mode 0).
HANDLE openUnshared(const char* path) {
    return ::CreateFileA(path, GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

bool writeAll(HANDLE h, const char* data, size_t size) {
    while (size > 0) {
        const DWORD chunk = size > 0x40000000u ? 0x40000000u : static_cast<DWORD>(size);
        DWORD written = 0;
        if (!::WriteFile(h, data, chunk, &written, nullptr) || written == 0) return false;
        data += written;
        size -= written;
    }
    return true;
}

// Creates a new, empty temporary file beside `path` (CREATE_NEW, so an existing
// file of that name is never overwritten), held without sharing.
bool createTemp(const char* path, std::string* temp, Handle* out) {
    static std::atomic<unsigned> counter{0};
    const DWORD pid = ::GetCurrentProcessId();
    for (int attempt = 0; attempt < 64; ++attempt) {
        char suffix[48];
        snprintf(suffix, sizeof suffix, ".%lx-%lx-%x.tmp", static_cast<unsigned long>(pid),
                 static_cast<unsigned long>(::GetTickCount()), counter++);
        try {
            *temp = std::string(path) + suffix;
        } catch (...) {
            return false;
        }
        out->h = ::CreateFileA(temp->c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (out->valid()) return true;
        const DWORD error = ::GetLastError();
        if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) return false;
    }
    return false;
}

}  // namespace

bool ReadableFile::open(const char* path) {
    close();
    if (path == nullptr || path[0] == '\0') return false;
    // A folder cannot be opened this way (that needs FILE_FLAG_BACKUP_SEMANTICS), so it fails like a missing file.
    HANDLE h = ::CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    m_handle = h;
    return true;
}

bool ReadableFile::isOpen() const { return m_handle != nullptr; }

bool ReadableFile::read(void* buffer, uint32_t count, uint32_t* delivered) {
    *delivered = 0;
    if (m_handle == nullptr) return false;
    char* out = static_cast<char*>(buffer);
    while (*delivered < count) {
        DWORD n = 0;
        if (!::ReadFile(static_cast<HANDLE>(m_handle), out + *delivered, count - *delivered, &n, nullptr)) return false;
        if (n == 0) break;  // end of file
        *delivered += n;
    }
    return true;
}

int64_t ReadableFile::seek(int64_t distance, Origin origin) {
    if (m_handle == nullptr) return -1;
    // The 64-bit form: offsets beyond 4 GiB and negative moves never wrap.
    LARGE_INTEGER move;
    move.QuadPart = distance;
    LARGE_INTEGER position;
    if (!::SetFilePointerEx(static_cast<HANDLE>(m_handle), move, &position,
                            origin == Origin::Begin ? FILE_BEGIN : FILE_CURRENT))
        return -1;  // including a position before the start
    return static_cast<int64_t>(position.QuadPart);
}

void ReadableFile::close() {
    if (m_handle != nullptr) ::CloseHandle(static_cast<HANDLE>(m_handle));
    m_handle = nullptr;
}

WholeFileResult readWholeFile(const char* path, std::string* contents) {
    contents->clear();
    if (path == nullptr || path[0] == '\0') return WholeFileResult::CannotOpen;
    Handle file;
    file.h = openUnshared(path);
    if (!file.valid()) return WholeFileResult::CannotOpen;
    LARGE_INTEGER size;
    if (!::GetFileSizeEx(file.h, &size) || size.QuadPart < 0) return WholeFileResult::CannotOpen;
    if (static_cast<uint64_t>(size.QuadPart) > contents->max_size() ||
        static_cast<uint64_t>(size.QuadPart) > std::numeric_limits<size_t>::max())
        return WholeFileResult::TooLarge;
    try {
        contents->resize(static_cast<size_t>(size.QuadPart));
    } catch (...) {  // no memory for it
        contents->clear();
        return WholeFileResult::TooLarge;
    }
    size_t got = 0;
    while (got < contents->size()) {
        const size_t rest = contents->size() - got;
        const DWORD chunk = rest > 0x40000000u ? 0x40000000u : static_cast<DWORD>(rest);
        DWORD n = 0;
        if (!::ReadFile(file.h, &(*contents)[got], chunk, &n, nullptr)) {
            contents->clear();
            return WholeFileResult::ReadFailed;
        }
        if (n == 0) break;  // the file shrank meanwhile: keep what was read
        got += n;
    }
    contents->resize(got);
    return WholeFileResult::Ok;
}

bool writeWholeFile(const char* path, const char* data, size_t size) {
    if (path == nullptr || path[0] == '\0') return false;
    // Hold the old file, if there is one, without sharing while the new bytes
    // are written, so that no other opener reads or replaces it meanwhile. A
    // file that another opener holds, a folder, or a path we may not read
    // fails here and is left alone.
    Handle held;
    held.h = openUnshared(path);
    if (!held.valid() && ::GetLastError() != ERROR_FILE_NOT_FOUND) return false;

    std::string temp;
    Handle out;
    if (!createTemp(path, &temp, &out)) return false;
    bool ok = writeAll(out.h, data, size) && ::FlushFileBuffers(out.h) != 0;
    ok = out.close() && ok;
    // The hold must end before the move: a file cannot be replaced while any
    // handle to it is open, our own included. Between this close and the move
    // another program could open the old file; the move then fails and the old
    // file stays as it was.
    held.close();
    if (ok) ok = ::MoveFileExA(temp.c_str(), path, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
    if (!ok) ::DeleteFileA(temp.c_str());
    return ok;
}

bool deleteFile(const char* path) {
    if (path == nullptr || path[0] == '\0') return false;
    return ::DeleteFileA(path) != 0;
}

}  // namespace otfile
