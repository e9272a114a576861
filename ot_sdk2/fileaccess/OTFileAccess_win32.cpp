#include "OTFileAccess.h"
#include "OTFileHolds.h"
#include "OTTempName.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
// GetFinalPathNameByHandleA, to follow a symbolic link to its target.
#if !defined(_WIN32_WINNT) || _WIN32_WINNT < 0x0600
#undef _WIN32_WINNT
#define _WIN32_WINNT 0x0600
#endif
#include <windows.h>

#include <stdio.h>
#include <string.h>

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

// Deletes a temporary file on every path out of a function unless released.
struct TempName {
    std::string path;
    bool armed = false;
    ~TempName() {
        if (armed) ::DeleteFileA(path.c_str());
    }
};

// Opens an existing file for reading that nobody else may open meanwhile
// (share mode 0).
HANDLE openUnshared(const char* path) {
    return ::CreateFileA(path, GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// True for a handle on a file on a disk: not a device, a pipe or a folder.
bool isDiskFile(HANDLE h, BY_HANDLE_FILE_INFORMATION* info) {
    return ::GetFileType(h) == FILE_TYPE_DISK && ::GetFileInformationByHandle(h, info) != 0 &&
           (info->dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

FileStamp stampOf(const BY_HANDLE_FILE_INFORMATION& info) {
    FileStamp stamp;
    stamp.exists = true;
    stamp.volume = info.dwVolumeSerialNumber;
    stamp.index = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    stamp.size = static_cast<int64_t>((static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow);
    stamp.modified = static_cast<int64_t>((static_cast<uint64_t>(info.ftLastWriteTime.dwHighDateTime) << 32) |
                                          info.ftLastWriteTime.dwLowDateTime);
    return stamp;
}

// The hold table's key of an existing file.
HoldKey fileKey(const BY_HANDLE_FILE_INFORMATION& info) {
    HoldKey key;
    key.volume = info.dwVolumeSerialNumber;
    key.index = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    return key;
}

// Windows refuses an open without sharing, and the move that replaces a file,
// while any other handle to the file is open, and Wine counts there even the
// handles that identityAt opens for a moment to learn which file a name
// leads to. So an open or a move that fails while this process may be the
// one in the way (another of its users holds a file, or looks one up, or
// moves one) is tried again rather than taken for another process's hold.
std::atomic<int> g_lookups{0};            // identityAt and moves at work now
std::atomic<unsigned> g_lookup_count{0};  // those begun so far

struct Lookup {
    Lookup() {
        ++g_lookups;
        ++g_lookup_count;
    }
    ~Lookup() { --g_lookups; }
};

// After a failed open or move begun when g_lookup_count was `before`: true
// when this process may have been in the way, after giving way a moment.
bool mayBeOurs(unsigned before, const HoldKey& mine) {
    const bool ours = g_lookups.load() > 0 || g_lookup_count.load() != before || Holds().othersHold(mine);
    if (ours) ::Sleep(0);
    return ours;
}

// The identity of whatever is at `path` (a file, or with `folder` a folder),
// read through a handle that asks for no access and shares everything, so
// that it keeps no other opener out; closed again at once. False when
// nothing can be opened there, or a file is not a disk file.
bool identityAt(const char* path, bool folder, BY_HANDLE_FILE_INFORMATION* info) {
    Lookup lookup;
    Handle probe;
    probe.h = ::CreateFileA(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                            folder ? FILE_FLAG_BACKUP_SEMANTICS : FILE_ATTRIBUTE_NORMAL, nullptr);
    if (!probe.valid()) return false;
    if (folder) return ::GetFileInformationByHandle(probe.h, info) != 0;
    return isDiskFile(probe.h, info);
}

// After a failed open of `path` by one who holds `key`: true when the name
// no longer leads to that file (a writer of this process replaced or deleted
// it while this one waited, and the new file may be another's to hold now),
// so that the caller starts again.
bool movedOn(const char* path, const HoldKey& key) {
    BY_HANDLE_FILE_INFORMATION info;
    return !identityAt(path, false, &info) || !(fileKey(info) == key);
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

// Copies the whole of `source` (from its start) to `out`.
bool copyAll(HANDLE source, HANDLE out) {
    LARGE_INTEGER start;
    start.QuadPart = 0;
    if (!::SetFilePointerEx(source, start, nullptr, FILE_BEGIN)) return false;
    char chunk[65536];
    for (;;) {
        DWORD n = 0;
        if (!::ReadFile(source, chunk, sizeof chunk, &n, nullptr)) return false;
        if (n == 0) return true;
        if (!writeAll(out, chunk, n)) return false;
    }
}

// The folder part of a path ("." when it has none).
std::string folderOf(const std::string& path) {
    const size_t separator = path.find_last_of(kPathSeparators);
    if (separator == std::string::npos) return ".";
    return path.substr(0, separator == 0 ? 1 : separator);
}

bool isTempName(const char* name) { return IsTempName(name, &_stricmp); }

// The hold table's key of a name that no file has yet: its folder's identity
// and the name, in lower case as the file system compares names. False when
// the folder cannot be examined.
bool entryKey(const std::string& target, HoldKey* key) {
    const size_t separator = target.find_last_of(kPathSeparators);
    std::string name = separator == std::string::npos ? target : target.substr(separator + 1);
    std::string folder = folderOf(target);
    if (folder.size() == 2 && folder[1] == ':') folder += '\\';  // "C:" alone would be the drive's current folder
    BY_HANDLE_FILE_INFORMATION info;
    if (name.empty() || !identityAt(folder.c_str(), true, &info)) return false;
    *key = fileKey(info);
    for (char& c : name)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    key->name = name;
    return true;
}

// Deletes the temporary files in `folder` that no writer holds any more: a
// writer holds its temporary file without sharing, so the delete fails while
// it is at work.
void sweepTemporaries(const std::string& folder) {
    WIN32_FIND_DATAA found;
    HANDLE search = ::FindFirstFileA((folder + "\\*" + kTempSuffix).c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return;
    do {
        if ((found.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) continue;
        if (isTempName(found.cFileName)) ::DeleteFileA((folder + "\\" + found.cFileName).c_str());
    } while (::FindNextFileA(search, &found));
    ::FindClose(search);
}

// Creates a new, empty temporary file beside `path` (CREATE_NEW, so an existing
// file of that name is never overwritten), held without sharing.
bool createTemp(const std::string& path, TempName* temp, Handle* out) {
    static std::atomic<unsigned> counter{0};
    const DWORD pid = ::GetCurrentProcessId();
    for (int attempt = 0; attempt < 64; ++attempt) {
        char hex[kTempHexDigits + 1];
        snprintf(hex, sizeof hex, "%08lx%04lx%04x", static_cast<unsigned long>(pid),
                 static_cast<unsigned long>(::GetTickCount() & 0xFFFFu), (counter++) & 0xFFFFu);
        temp->path = path + "." + hex + kTempSuffix;
        out->h =
            ::CreateFileA(temp->path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (out->valid()) {
            temp->armed = true;
            return true;
        }
        const DWORD error = ::GetLastError();
        if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) return false;
    }
    return false;
}

// Follows a symbolic link (or another name-surrogate reparse point) at `path`
// to the name that a write must replace; any other path is its own target.
// `*exists` tells whether anything is there. False when the path cannot be
// examined.
bool resolveTarget(const char* path, std::string* target, bool* exists) {
    *target = path;
    const DWORD attributes = ::GetFileAttributesA(path);
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        const DWORD error = ::GetLastError();
        *exists = false;
        return error == ERROR_FILE_NOT_FOUND;
    }
    *exists = true;
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) return true;
    Handle link;
    link.h = ::CreateFileA(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (!link.valid()) {
        // A link whose target does not exist yet: the write creates that target, unknown here.
        return false;
    }
    char final_path[MAX_PATH + 8];
    const DWORD n = ::GetFinalPathNameByHandleA(link.h, final_path, sizeof final_path, FILE_NAME_NORMALIZED);
    if (n == 0 || n >= sizeof final_path) return false;
    std::string resolved(final_path, n);
    // The answer carries the "\\?\" prefix of long paths; the short form suits the ANSI calls.
    if (resolved.compare(0, 8, "\\\\?\\UNC\\") == 0) {
        resolved = "\\\\" + resolved.substr(8);
    } else if (resolved.compare(0, 4, "\\\\?\\") == 0) {
        resolved = resolved.substr(4);
    }
    *target = resolved;
    return true;
}

// True when nothing is at `target`, or an ordinary disk file that is not read-only.
bool replaceableOrMissing(const std::string& target, bool exists) {
    if (!exists) return true;
    const DWORD attributes = ::GetFileAttributesA(target.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return ::GetLastError() == ERROR_FILE_NOT_FOUND;
    return (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_DEVICE)) == 0;
}

// Gives a file that a write made a last-write time later than any other
// that this copy of the layer gave: a store tells by the stamp (identity,
// size, time) whether the file is still the one it read, and a new file may
// get the index of one just deleted and its size, and the system's clock
// moves in steps of several milliseconds. Best effort.
void setFreshTime(HANDLE h) {
    static std::atomic<uint64_t> last{0};
    FILETIME now;
    ::GetSystemTimeAsFileTime(&now);
    uint64_t t = (static_cast<uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
    uint64_t previous = last.load();
    do {
        if (t <= previous) t = previous + 1;
    } while (!last.compare_exchange_weak(previous, t));
    FILETIME fresh;
    fresh.dwLowDateTime = static_cast<DWORD>(t & 0xFFFFFFFFu);
    fresh.dwHighDateTime = static_cast<DWORD>(t >> 32);
    ::SetFileTime(h, nullptr, nullptr, &fresh);
}

// Writes a complete temporary file beside `target` (the bytes of `data`, or
// those of `source` when it is valid), then moves it onto `target`. `mine`:
// the entry of the hold table that the caller holds. `held`, the
// old file's handle when there is one, is closed just before the move: a file
// cannot be replaced while any handle to it is open, ours included. Between
// that close and the move another program could open the old file; the move
// then fails and the old file stays as it was.
bool replaceWith(const std::string& target, const char* data, size_t size, HANDLE source, Handle* held,
                 FileStamp* written, const HoldKey& mine) {
    TempName temp;
    Handle out;
    if (!createTemp(target, &temp, &out)) return false;
    const bool complete = source != INVALID_HANDLE_VALUE ? copyAll(source, out.h) : writeAll(out.h, data, size);
    if (!complete) return false;
    setFreshTime(out.h);
    if (::FlushFileBuffers(out.h) == 0) return false;
    BY_HANDLE_FILE_INFORMATION info;
    const bool stamped = written != nullptr && ::GetFileInformationByHandle(out.h, &info) != 0;
    if (!out.close()) return false;
    if (held != nullptr) held->close();
    for (int attempt = 0;; ++attempt) {
        const unsigned before = g_lookup_count.load();
        bool moved = false;
        {
            Lookup moving;
            moved = ::MoveFileExA(temp.path.c_str(), target.c_str(),
                                  MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
        }
        if (moved) break;
        if (attempt + 1 >= kHoldAttempts || !mayBeOurs(before, mine)) return false;
    }
    temp.armed = false;
    if (stamped) {
        // A move keeps the file's identity and times; re-read them all the same where the file can be opened.
        Handle now;
        now.h = ::CreateFileA(target.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (now.valid()) ::GetFileInformationByHandle(now.h, &info);
        *written = stampOf(info);
    }
    return true;
}

// The name of the next backup of a file (see Replacement): the first of
// `base`, "<base>.2", ... that nothing takes, else the oldest of them that is
// an ordinary file. Links are passed over, never followed: the backup is
// moved onto the name, which replaces a link put there meanwhile, not its target.
bool chooseBackup(const char* base, std::string* chosen) {
    std::string oldest;
    uint64_t oldest_time = 0;
    for (int n = 1; n <= kBackupGenerations; ++n) {
        std::string name(base);
        if (n > 1) name.append(1, '.').append(std::to_string(n));
        WIN32_FILE_ATTRIBUTE_DATA data;
        if (!::GetFileAttributesExA(name.c_str(), GetFileExInfoStandard, &data)) {
            const DWORD error = ::GetLastError();
            if (error != ERROR_FILE_NOT_FOUND) continue;
            *chosen = name;
            return true;
        }
        if ((data.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_DEVICE |
                                      FILE_ATTRIBUTE_REPARSE_POINT)) != 0)
            continue;
        const uint64_t time =
            (static_cast<uint64_t>(data.ftLastWriteTime.dwHighDateTime) << 32) | data.ftLastWriteTime.dwLowDateTime;
        if (oldest.empty() || time < oldest_time) {
            oldest = name;
            oldest_time = time;
        }
    }
    if (oldest.empty()) return false;
    *chosen = oldest;
    return true;
}

// Reads the whole of a held file (see readWholeFile).
WholeFileResult readHeld(HANDLE h, std::string* contents, FileStamp* stamp) {
    LARGE_INTEGER size;
    if (!::GetFileSizeEx(h, &size) || size.QuadPart < 0) return WholeFileResult::CannotOpen;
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
        if (!::ReadFile(h, &(*contents)[got], chunk, &n, nullptr)) {
            contents->clear();
            return WholeFileResult::ReadFailed;
        }
        if (n == 0) break;  // the file shrank meanwhile: keep what was read
        got += n;
    }
    contents->resize(got);
    if (stamp != nullptr) {
        BY_HANDLE_FILE_INFORMATION info;
        if (::GetFileInformationByHandle(h, &info))
            *stamp = stampOf(info);
        else
            *stamp = FileStamp();
    }
    return WholeFileResult::Ok;
}

}  // namespace

bool ReadableFile::open(const char* path) {
    close();
    if (path == nullptr || path[0] == '\0') return false;
    // A folder cannot be opened this way (that needs FILE_FLAG_BACKUP_SEMANTICS), so it fails like a missing file.
    HANDLE h = ::CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    BY_HANDLE_FILE_INFORMATION info;
    if (!isDiskFile(h, &info)) {  // a device or a pipe, whose reads may block
        ::CloseHandle(h);
        return false;
    }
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

WholeFileResult readWholeFile(const char* path, std::string* contents, FileStamp* stamp) {
    contents->clear();
    if (path == nullptr || path[0] == '\0') return WholeFileResult::CannotOpen;
    try {
        BusyWait busy;  // for a holder in another process
        for (int attempt = 0; attempt < kHoldAttempts; ++attempt) {
            // Waits while another thread of this process reads or replaces
            // this file (OTFileHolds.h); share mode 0 then refuses only
            // another process.
            BY_HANDLE_FILE_INFORMATION info;
            unsigned before = g_lookup_count.load();
            if (!identityAt(path, false, &info)) {
                if (::GetLastError() != ERROR_FILE_NOT_FOUND && mayBeOurs(before, HoldKey())) continue;
                return WholeFileResult::CannotOpen;
            }
            const HoldKey key = fileKey(info);
            Hold hold;  // given back after the handle closes
            hold.take(key);
            Handle file;
            before = g_lookup_count.load();
            file.h = openUnshared(path);
            if (!file.valid()) {
                const bool shared = ::GetLastError() == ERROR_SHARING_VIOLATION;
                if (movedOn(path, key) || mayBeOurs(before, key)) continue;
                if (shared && busy.again()) continue;  // another process holds it: wait within the bound
                return WholeFileResult::CannotOpen;
            }
            if (!isDiskFile(file.h, &info)) return WholeFileResult::CannotOpen;
            // A writer replaced the file while this one waited: its new file is the one to read.
            if (!(fileKey(info) == key)) continue;
            return readHeld(file.h, contents, stamp);
        }
        return WholeFileResult::CannotOpen;
    } catch (...) {  // no memory, or no lock, for the hold
        contents->clear();
        return WholeFileResult::CannotOpen;
    }
}

bool writeWholeFile(const char* path, const char* data, size_t size, const Replacement& how) {
    if (path == nullptr || path[0] == '\0') return false;
    try {
        BusyWait busy;  // for a holder in another process
        for (int attempt = 0; attempt < kHoldAttempts; ++attempt) {
            std::string target;
            bool exists = false;
            if (!resolveTarget(path, &target, &exists) || !replaceableOrMissing(target, exists)) return false;

            // Wait while another thread of this process reads or replaces the
            // file (or creates it, when there is none yet): see OTFileHolds.h.
            BY_HANDLE_FILE_INFORMATION info;
            HoldKey key;
            if (exists) {
                const unsigned before = g_lookup_count.load();
                if (!identityAt(target.c_str(), false, &info)) {
                    if (mayBeOurs(before, HoldKey())) continue;
                    return false;
                }
                key = fileKey(info);
            } else if (!entryKey(target, &key)) {
                return false;
            }
            Hold hold;  // given back after the handles close
            hold.take(key);

            // Hold the old file, if there is one, without sharing while the new
            // bytes are written, so that no other process reads or replaces it
            // meanwhile. A file that another process holds, a device, or a
            // path we may not read fails here and is left alone.
            Handle held;
            if (exists) {
                const unsigned before = g_lookup_count.load();
                held.h = openUnshared(target.c_str());
                if (!held.valid()) {
                    const bool shared = ::GetLastError() == ERROR_SHARING_VIOLATION;
                    if (movedOn(target.c_str(), key) || mayBeOurs(before, key)) continue;
                    if (shared && busy.again()) continue;  // another process holds it: wait within the bound
                    return false;                          // held for longer, or it may not be read
                }
                if (!isDiskFile(held.h, &info)) return false;
                // Replaced by another writer while waiting: start again with its file.
                if (!(fileKey(info) == key)) continue;
                if ((info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0) return false;
            } else if (::GetFileAttributesA(target.c_str()) != INVALID_FILE_ATTRIBUTES) {
                continue;  // created while waiting
            }

            sweepTemporaries(folderOf(target));

            if (exists && how.backup_path != nullptr && (how.known == nullptr || *how.known != stampOf(info))) {
                std::string backup;
                if (!chooseBackup(how.backup_path, &backup)) return false;
                if (!replaceWith(backup, nullptr, 0, held.h, nullptr, nullptr, key)) return false;
            }
            return replaceWith(target, data, size, INVALID_HANDLE_VALUE, &held, how.written, key);
        }
        return false;
    } catch (...) {  // no memory for a path or the hold, or no lock for it
        return false;
    }
}

bool writeNewFile(const char* path, const char* data, size_t size) {
    if (path == nullptr || path[0] == '\0') return false;
    Handle out;
    out.h = ::CreateFileA(path, GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (!out.valid()) return false;
    bool ok = writeAll(out.h, data, size) && ::FlushFileBuffers(out.h) != 0;
    ok = out.close() && ok;
    if (!ok) ::DeleteFileA(path);
    return ok;
}

bool fileExists(const char* path) {
    return path != nullptr && path[0] != '\0' && ::GetFileAttributesA(path) != INVALID_FILE_ATTRIBUTES;
}

bool deleteFile(const char* path) {
    if (path == nullptr || path[0] == '\0') return false;
    try {
        std::string target;
        bool exists = false;
        if (!resolveTarget(path, &target, &exists) || !exists) return false;
        const DWORD attributes = ::GetFileAttributesA(target.c_str());
        if (attributes == INVALID_FILE_ATTRIBUTES ||
            (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) != 0)
            return false;
        return ::DeleteFileA(target.c_str()) != 0;
    } catch (...) {
        return false;
    }
}

bool temporaryFolder(std::string* folder) {
    char buffer[MAX_PATH + 2];
    const DWORD n = ::GetTempPathA(sizeof buffer, buffer);
    if (n == 0 || n >= sizeof buffer) return false;
    try {
        folder->assign(buffer, n);
        while (folder->size() > 3 && (folder->back() == '\\' || folder->back() == '/')) folder->pop_back();
        return true;
    } catch (...) {
        return false;
    }
}

}  // namespace otfile
