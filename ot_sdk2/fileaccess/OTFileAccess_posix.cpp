// Large-file offsets on 32-bit systems too.
#define _FILE_OFFSET_BITS 64

#include "OTFileAccess.h"
#include "OTFileHolds.h"
#include "OTTempName.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <limits>
#include <new>
#include <random>
#include <stdexcept>
#include <utility>

namespace otfile {

namespace {

// Closes a descriptor on every path out of a function.
struct Descriptor {
    int fd = -1;
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
};

// Deletes a temporary file on every path out of a function unless released.
struct TempName {
    std::string path;
    bool armed = false;
    ~TempName() {
        if (armed) ::unlink(path.c_str());
    }
};

constexpr int kMaxLinks = 40;  // as the system's own limit on a chain of symbolic links

bool writeAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// Opens for reading without blocking (a FIFO or a device may block in open and
// in read) and keeps the descriptor only for an ordinary file, which is then
// switched back to blocking reads.
int openOrdinaryForReading(const char* path, struct stat* st) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return -1;
    const int flags = ::fcntl(fd, F_GETFL);
    if (::fstat(fd, st) != 0 || !S_ISREG(st->st_mode) || flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

FileStamp stampOf(const struct stat& st) {
    FileStamp stamp;
    stamp.exists = true;
    stamp.volume = static_cast<uint64_t>(st.st_dev);
    stamp.index = static_cast<uint64_t>(st.st_ino);
    stamp.size = static_cast<int64_t>(st.st_size);
    stamp.modified = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    return stamp;
}

// The folder part of a path ("." when it has none) and its last part.
void splitPath(const std::string& path, std::string* folder, std::string* name) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        folder->assign(1, '.');
        name->assign(path);
    } else {
        folder->assign(path, 0, slash == 0 ? 1 : slash);
        name->assign(path, slash + 1, std::string::npos);
    }
}

// The hold table's key of an existing file.
HoldKey fileKey(const struct stat& st) {
    HoldKey key;
    key.volume = static_cast<uint64_t>(st.st_dev);
    key.index = static_cast<uint64_t>(st.st_ino);
    return key;
}

bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// The hold table's key of a name that no file has yet: its folder's identity
// and the name. False when the folder cannot be examined.
bool entryKey(const std::string& target, HoldKey* key) {
    std::string folder, name;
    splitPath(target, &folder, &name);
    struct stat st;
    if (name.empty() || ::stat(folder.c_str(), &st) != 0) return false;
    *key = fileKey(st);
    key->name = name;
    return true;
}

// Follows symbolic links from `path` to the name that a write must replace.
// `st` describes what is there when `*exists`. False on a loop or an error
// other than a missing file.
bool resolveLinks(const char* path, std::string* target, struct stat* st, bool* exists) {
    *target = path;
    for (int hop = 0; hop <= kMaxLinks; ++hop) {
        if (::lstat(target->c_str(), st) != 0) {
            *exists = false;
            return errno == ENOENT;
        }
        if (!S_ISLNK(st->st_mode)) {
            *exists = true;
            return true;
        }
        std::string link(static_cast<size_t>(st->st_size > 0 ? st->st_size : 255) + 1, '\0');
        const ssize_t n = ::readlink(target->c_str(), &link[0], link.size());
        if (n <= 0 || static_cast<size_t>(n) >= link.size()) return false;  // gone or changed meanwhile
        link.resize(static_cast<size_t>(n));
        if (link[0] != '/') {
            std::string folder, name;
            splitPath(*target, &folder, &name);
            link = folder + "/" + link;
        }
        *target = link;
    }
    return false;
}

// Takes the exclusive flock of a file, waiting within the bound of BusyWait
// for a holder elsewhere (another process; in this process only the writer
// that has just moved its new file into place and not yet closed it).
bool lockWithin(int fd) {
    BusyWait busy;
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
        if (errno != EWOULDBLOCK && errno != EINTR) return false;
        if (errno == EWOULDBLOCK && !busy.again()) return false;
    }
}

// True for an ordinary file whose mode lets someone write it: a file made
// read-only is never replaced, not even by a user whom permissions do not stop.
bool replaceable(const struct stat& st) { return S_ISREG(st.st_mode) && (st.st_mode & 0222) != 0; }

bool isTempName(const char* name) { return IsTempName(name, &strcmp); }

// Deletes the temporary files in `folder` that no writer holds any more.
void sweepTemporaries(const std::string& folder) {
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) return;
    while (const struct dirent* entry = ::readdir(dir)) {
        if (!isTempName(entry->d_name)) continue;
        const std::string path = folder + "/" + entry->d_name;
        Descriptor temp;
        temp.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW);
        if (temp.fd < 0) continue;
        struct stat held, named;
        if (::fstat(temp.fd, &held) != 0 || !S_ISREG(held.st_mode)) continue;
        if (::flock(temp.fd, LOCK_EX | LOCK_NB) != 0) continue;  // its writer is still at work
        if (::lstat(path.c_str(), &named) == 0 && named.st_dev == held.st_dev && named.st_ino == held.st_ino)
            ::unlink(path.c_str());
    }
    ::closedir(dir);
}

uint64_t nextRandom() {
    static std::atomic<uint64_t> counter{0};
    uint64_t seed = static_cast<uint64_t>(::getpid()) << 32;
    struct timespec now;
    if (::clock_gettime(CLOCK_REALTIME, &now) == 0)
        seed ^= static_cast<uint64_t>(now.tv_sec) * 1000000007u + static_cast<uint64_t>(now.tv_nsec);
    try {
        std::random_device device;
        seed ^= (static_cast<uint64_t>(device()) << 32) | device();
    } catch (...) {
        // no random device: the clock and the counter must do
    }
    uint64_t z = seed + (counter++ + 1) * 0x9E3779B97F4A7C15u;  // splitmix64
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
    return z ^ (z >> 31);
}

// Creates a new temporary file beside `target`, locked for as long as it is
// open so that no other writer's sweep takes it for a leftover.
bool createTemp(const std::string& target, TempName* temp, Descriptor* out) {
    for (int attempt = 0; attempt < 64; ++attempt) {
        char hex[kTempHexDigits + 1];
        static const char digits[] = "0123456789abcdef";
        uint64_t bits = nextRandom();
        for (size_t i = 0; i < kTempHexDigits; ++i, bits >>= 4) hex[i] = digits[bits & 15];
        hex[kTempHexDigits] = '\0';
        temp->path = target + "." + hex + kTempSuffix;
        out->fd = ::open(temp->path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (out->fd < 0) {
            if (errno == EEXIST) continue;
            return false;
        }
        temp->armed = true;
        // A sweep may have taken the new file for a leftover before the lock:
        // then its name no longer leads here, and another name is tried.
        struct stat held, named;
        if (::flock(out->fd, LOCK_EX | LOCK_NB) == 0 && ::fstat(out->fd, &held) == 0 &&
            ::lstat(temp->path.c_str(), &named) == 0 && held.st_dev == named.st_dev && held.st_ino == named.st_ino)
            return true;
        ::close(out->fd);
        out->fd = -1;
        temp->armed = false;
    }
    return false;
}

// Copies the whole of `source` (from its start) to `out`.
bool copyAll(int source, int out) {
    char chunk[65536];
    off_t at = 0;
    for (;;) {
        const ssize_t n = ::pread(source, chunk, sizeof chunk, at);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) return true;
        if (!writeAll(out, chunk, static_cast<size_t>(n))) return false;
        at += n;
    }
}

// Gives a file that a write made a modification time later than any other
// that this copy of the layer gave: a store tells by the stamp (identity,
// size, time) whether the file is still the one it read, and a new file may
// get the number of one just deleted and its size, and the system's clock
// may not have moved on between two writes. Best effort: a file system that
// keeps coarser times rounds it.
void setFreshTime(int fd) {
    static std::atomic<int64_t> last{0};
    struct timespec now;
    if (::clock_gettime(CLOCK_REALTIME, &now) != 0) return;
    int64_t t = static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
    int64_t previous = last.load();
    do {
        if (t <= previous) t = previous + 1;
    } while (!last.compare_exchange_weak(previous, t));
    struct timespec times[2];
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_sec = static_cast<time_t>(t / 1000000000);
    times[1].tv_nsec = static_cast<long>(t % 1000000000);
    ::futimens(fd, times);
}

// Writes a complete temporary file beside `target` (the bytes of `data`, or
// those of `source` when it is a descriptor) and moves it onto `target`.
bool replaceWith(const std::string& target, const char* data, size_t size, int source, mode_t mode,
                 FileStamp* written) {
    TempName temp;
    Hold made;  // given back after the descriptor closes
    Descriptor out;
    if (!createTemp(target, &temp, &out)) return false;
    // Once renamed, the new file is what others open by the name, while its
    // lock lasts until the close below: in this process they wait for it
    // here rather than find it locked. Nobody else can hold a file this new.
    struct stat new_file;
    if (::fstat(out.fd, &new_file) != 0) return false;
    made.take(fileKey(new_file));
    const bool complete = source >= 0 ? copyAll(source, out.fd) : writeAll(out.fd, data, size);
    if (!complete) return false;
    setFreshTime(out.fd);
    if (::fsync(out.fd) != 0 || ::fchmod(out.fd, mode) != 0) return false;
    if (::rename(temp.path.c_str(), target.c_str()) != 0) return false;
    temp.armed = false;
    struct stat st;
    if (written != nullptr && ::fstat(out.fd, &st) == 0) *written = stampOf(st);
    // The lock ends with this close, after the rename.
    return ::close(std::exchange(out.fd, -1)) == 0;
}

// What a write may replace at `path`: nothing, or an ordinary file that may be written.
bool replaceableOrMissing(const char* path, std::string* target, struct stat* st, bool* exists) {
    return resolveLinks(path, target, st, exists) && (!*exists || replaceable(*st));
}

// The name of the next backup of a file (see Replacement): the first of
// `base`, "<base>.2", ... that nothing takes, else the oldest of them that is
// an ordinary file. Nothing is followed: the backup is moved onto the name,
// which replaces whatever a link put there meanwhile, never its target.
bool chooseBackup(const char* base, std::string* chosen) {
    std::string oldest;
    int64_t oldest_time = 0;
    for (int n = 1; n <= kBackupGenerations; ++n) {
        std::string name(base);
        if (n > 1) name.append(1, '.').append(std::to_string(n));
        struct stat st;
        if (::lstat(name.c_str(), &st) != 0) {
            if (errno != ENOENT) continue;
            *chosen = name;
            return true;
        }
        if (!replaceable(st)) continue;
        const int64_t time = stampOf(st).modified;
        if (oldest.empty() || time < oldest_time) {
            oldest = name;
            oldest_time = time;
        }
    }
    if (oldest.empty()) return false;
    *chosen = oldest;
    return true;
}

// Reads the whole of a held file described by `st` (see readWholeFile).
WholeFileResult readHeld(int fd, const struct stat& st, std::string* contents, FileStamp* stamp) {
    if (st.st_size < 0 || static_cast<uint64_t>(st.st_size) > contents->max_size() ||
        static_cast<uint64_t>(st.st_size) > static_cast<uint64_t>(std::numeric_limits<ssize_t>::max()))
        return WholeFileResult::TooLarge;
    try {
        contents->resize(static_cast<size_t>(st.st_size));
    } catch (...) {  // no memory for it
        contents->clear();
        return WholeFileResult::TooLarge;
    }
    size_t got = 0;
    while (got < contents->size()) {
        const ssize_t n = ::read(fd, &(*contents)[got], contents->size() - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            contents->clear();
            return WholeFileResult::ReadFailed;
        }
        if (n == 0) break;  // the file shrank meanwhile: keep what was read
        got += static_cast<size_t>(n);
    }
    contents->resize(got);
    if (stamp != nullptr) {
        // Taken after the read, so that a change during it shows as a change.
        struct stat now;
        if (::fstat(fd, &now) == 0)
            *stamp = stampOf(now);
        else
            *stamp = FileStamp();
    }
    return WholeFileResult::Ok;
}

}  // namespace

bool ReadableFile::open(const char* path) {
    close();
    if (path == nullptr || path[0] == '\0') return false;
    struct stat st;
    m_fd = openOrdinaryForReading(path, &st);
    return m_fd >= 0;
}

bool ReadableFile::isOpen() const { return m_fd >= 0; }

bool ReadableFile::read(void* buffer, uint32_t count, uint32_t* delivered) {
    *delivered = 0;
    if (m_fd < 0) return false;
    char* out = static_cast<char*>(buffer);
    while (*delivered < count) {
        const ssize_t n = ::read(m_fd, out + *delivered, count - *delivered);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) break;  // end of file
        *delivered += static_cast<uint32_t>(n);
    }
    return true;
}

int64_t ReadableFile::seek(int64_t distance, Origin origin) {
    if (m_fd < 0) return -1;
    const off_t result = ::lseek(m_fd, static_cast<off_t>(distance), origin == Origin::Begin ? SEEK_SET : SEEK_CUR);
    return result < 0 ? -1 : static_cast<int64_t>(result);
}

void ReadableFile::close() {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
}

WholeFileResult readWholeFile(const char* path, std::string* contents, FileStamp* stamp) {
    contents->clear();
    if (path == nullptr || path[0] == '\0') return WholeFileResult::CannotOpen;
    try {
        for (int attempt = 0; attempt < kHoldAttempts; ++attempt) {
            Hold hold;  // given back after the descriptor closes (OTFileHolds.h)
            Descriptor file;
            struct stat st;
            file.fd = openOrdinaryForReading(path, &st);
            if (file.fd < 0) return WholeFileResult::CannotOpen;
            // Waits while another thread of this process reads or replaces
            // this file; the system's lock then refuses only another process.
            hold.take(fileKey(st));
            if (!lockWithin(file.fd)) return WholeFileResult::CannotOpen;
            // A writer may have replaced the file meanwhile: then the name
            // leads to its new file, which is the one to read.
            struct stat named;
            if (::stat(path, &named) != 0) return WholeFileResult::CannotOpen;  // deleted meanwhile
            if (!sameFile(named, st)) continue;
            if (::fstat(file.fd, &st) != 0) return WholeFileResult::CannotOpen;
            return readHeld(file.fd, st, contents, stamp);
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
        for (int attempt = 0; attempt < kHoldAttempts; ++attempt) {
            std::string target;
            struct stat st;
            bool exists = false;
            if (!replaceableOrMissing(path, &target, &st, &exists)) return false;

            // The old file, if there is one, is opened before its entry is
            // taken, so that the entry names a file that stays (a number the
            // system cannot give to a new file meanwhile). Opening it for
            // writing asks the system whether this user may write it;
            // O_NOFOLLOW keeps it from having become a link since it was
            // resolved.
            Hold hold;  // given back after the descriptors close
            Descriptor held;
            HoldKey key;
            if (exists) {
                held.fd = ::open(target.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW);
                if (held.fd < 0) {
                    if (errno == ENOENT || errno == ELOOP) continue;  // replaced or deleted meanwhile
                    return false;
                }
                struct stat now;
                if (::fstat(held.fd, &now) != 0) return false;
                if (!sameFile(now, st)) continue;  // replaced meanwhile: start again with the new file
                key = fileKey(now);
            } else if (!entryKey(target, &key)) {
                return false;
            }
            // Wait while another thread of this process reads or replaces the
            // file (or creates it, when there is none yet): see OTFileHolds.h.
            hold.take(key);
            if (exists) {
                if (::fstat(held.fd, &st) != 0) return false;
                if (!replaceable(st)) return false;
                // Held so that no other process reads or replaces it meanwhile.
                if (!lockWithin(held.fd)) return false;
                if (::fstat(held.fd, &st) != 0) return false;
                // Replaced by the writer this one waited for: start again with its file.
                struct stat named;
                if (::lstat(target.c_str(), &named) != 0 || !sameFile(named, st)) continue;
            } else {
                struct stat now;
                if (::lstat(target.c_str(), &now) == 0 || errno != ENOENT) continue;  // created while waiting
            }

            std::string folder, name;
            splitPath(target, &folder, &name);
            sweepTemporaries(folder);

            if (exists && how.backup_path != nullptr && (how.known == nullptr || *how.known != stampOf(st))) {
                std::string backup;
                if (!chooseBackup(how.backup_path, &backup)) return false;
                if (!replaceWith(backup, nullptr, 0, held.fd, st.st_mode & 07777, nullptr)) return false;
            }

            // Keep the old file's permissions where there was one; a new file gets the usual ones.
            const mode_t mode = exists ? (st.st_mode & 07777) : 0644;
            return replaceWith(target, data, size, -1, mode, how.written);
        }
        return false;
    } catch (...) {  // no memory for a path or the hold, or no lock for it
        return false;
    }
}

bool writeNewFile(const char* path, const char* data, size_t size) {
    if (path == nullptr || path[0] == '\0') return false;
    Descriptor out;
    out.fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (out.fd < 0) return false;
    const bool ok = writeAll(out.fd, data, size) && ::fsync(out.fd) == 0 && ::close(std::exchange(out.fd, -1)) == 0;
    if (!ok) ::unlink(path);
    return ok;
}

bool fileExists(const char* path) {
    struct stat st;
    return path != nullptr && path[0] != '\0' && ::lstat(path, &st) == 0;
}

bool deleteFile(const char* path) {
    if (path == nullptr || path[0] == '\0') return false;
    try {
        std::string target;
        struct stat st;
        bool exists = false;
        if (!resolveLinks(path, &target, &st, &exists) || !exists || !S_ISREG(st.st_mode)) return false;
        return ::unlink(target.c_str()) == 0;
    } catch (...) {
        return false;
    }
}

bool temporaryFolder(std::string* folder) {
    try {
        // A variable naming a folder that is not there (a removed TMPDIR) is passed over.
        std::string chosen = "/tmp";
        for (const char* name : {"TMPDIR", "TMP", "TEMP", "TEMPDIR"}) {
            const char* value = ::getenv(name);
            struct stat st;
            if (value != nullptr && value[0] != '\0' && ::stat(value, &st) == 0 && S_ISDIR(st.st_mode)) {
                chosen = value;
                break;
            }
        }
        if (chosen[0] != '/') {
            // Relative to the current folder: made full, so that a message names the place.
            std::string here(4096, '\0');
            if (::getcwd(&here[0], here.size()) == nullptr) return false;
            here.resize(strlen(here.c_str()));
            chosen = here + "/" + chosen;
        }
        while (chosen.size() > 1 && chosen.back() == '/') chosen.pop_back();
        *folder = chosen;
        return true;
    } catch (...) {
        return false;
    }
}

}  // namespace otfile
