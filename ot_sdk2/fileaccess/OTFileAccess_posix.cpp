// Large-file offsets on 32-bit systems too.
#define _FILE_OFFSET_BITS 64

#include "OTFileAccess.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <limits>
#include <new>
#include <stdexcept>

namespace otfile {

namespace {

// Closes a descriptor on every path out of a function.
struct Descriptor {
    int fd = -1;
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
};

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

}  // namespace

bool ReadableFile::open(const char* path) {
    close();
    if (path == nullptr || path[0] == '\0') return false;
    m_fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (m_fd < 0) return false;
    struct stat st;
    if (::fstat(m_fd, &st) != 0 || !S_ISREG(st.st_mode)) {  // a folder is not a file
        close();
        return false;
    }
    return true;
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

WholeFileResult readWholeFile(const char* path, std::string* contents) {
    contents->clear();
    if (path == nullptr || path[0] == '\0') return WholeFileResult::CannotOpen;
    Descriptor file;
    file.fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (file.fd < 0) return WholeFileResult::CannotOpen;
    if (::flock(file.fd, LOCK_EX | LOCK_NB) != 0) return WholeFileResult::CannotOpen;
    struct stat st;
    if (::fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode)) return WholeFileResult::CannotOpen;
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
        const ssize_t n = ::read(file.fd, &(*contents)[got], contents->size() - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            contents->clear();
            return WholeFileResult::ReadFailed;
        }
        if (n == 0) break;  // the file shrank meanwhile: keep what was read
        got += static_cast<size_t>(n);
    }
    contents->resize(got);
    return WholeFileResult::Ok;
}

bool writeWholeFile(const char* path, const char* data, size_t size) {
    if (path == nullptr || path[0] == '\0') return false;
    // Hold the old file, if there is one, so that no other user of this layer
    // reads or replaces it meanwhile.
    Descriptor held;
    held.fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (held.fd >= 0) {
        struct stat st;
        if (::fstat(held.fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
        if (::flock(held.fd, LOCK_EX | LOCK_NB) != 0) return false;
    } else if (errno != ENOENT) {
        return false;
    }

    std::string temp;
    try {
        temp = std::string(path) + ".XXXXXX";
    } catch (...) {
        return false;
    }
    Descriptor out;
    out.fd = ::mkstemp(&temp[0]);
    if (out.fd < 0) return false;
    bool ok = writeAll(out.fd, data, size) && ::fsync(out.fd) == 0;
    // Keep the old file's permissions where there was one; a new file gets the usual ones.
    if (ok) {
        struct stat st;
        mode_t mode = 0644;
        if (held.fd >= 0 && ::fstat(held.fd, &st) == 0) mode = st.st_mode & 07777;
        ok = ::fchmod(out.fd, mode) == 0;
    }
    ok = (::close(out.fd) == 0) && ok;
    out.fd = -1;
    if (ok) ok = ::rename(temp.c_str(), path) == 0;
    if (!ok) ::unlink(temp.c_str());
    return ok;
}

bool deleteFile(const char* path) {
    if (path == nullptr || path[0] == '\0') return false;
    return ::unlink(path) == 0;
}

}  // namespace otfile
