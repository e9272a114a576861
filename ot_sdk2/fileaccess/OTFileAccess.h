// The one place that touches the operating system's file calls. Used only by
// the modules that read or write files (the wave reader and the text store).
// One interface, two backends: Win32 file functions on Windows, POSIX elsewhere.
#ifndef OT_FILE_ACCESS_H
#define OT_FILE_ACCESS_H

#include <stdint.h>

#include <string>

namespace otfile {

// A file opened for reading by its path, shared with other readers and
// writers, read sequentially with an explicit file pointer.
class ReadableFile {
public:
    enum class Origin { Begin, Current };

    ReadableFile() = default;
    ~ReadableFile() { close(); }
    ReadableFile(const ReadableFile&) = delete;
    ReadableFile& operator=(const ReadableFile&) = delete;

    // Opens an existing file; false when it cannot be opened (no such file, no access, empty path).
    bool open(const char* path);
    bool isOpen() const;
    // Reads up to `count` bytes at the file pointer. False when the read call
    // failed; at the end of the file it succeeds with *delivered == 0.
    bool read(void* buffer, uint32_t count, uint32_t* delivered);
    // Moves the file pointer and answers the new offset from the start, or -1
    // on failure (including a position before the start). Positions past the
    // end are allowed.
    int64_t seek(int64_t distance, Origin origin);
    void close();

private:
#if defined(_WIN32)
    void* m_handle = nullptr;  // INVALID_HANDLE_VALUE or nullptr when closed
#else
    int m_fd = -1;
#endif
};

enum class WholeFileResult { Ok, CannotOpen, TooLarge, ReadFailed };

// Reads a whole existing file with one read while holding it without sharing:
// on Windows share mode 0, on POSIX an exclusive non-blocking flock, so that a
// second reader or writer of the same file through this layer fails meanwhile.
WholeFileResult readWholeFile(const char* path, std::string* contents);

// Replaces the file at `path` by `size` bytes of `data` without ever leaving
// it partly written: the bytes go to a new temporary file in the same folder,
// which replaces the old file only once it is complete and closed. False when
// anything failed; the old file is then untouched. Fails too while another
// user of this layer holds the file.
bool writeWholeFile(const char* path, const char* data, size_t size);

// Deletes a file; false when it could not be deleted.
bool deleteFile(const char* path);

}  // namespace otfile

#endif  // OT_FILE_ACCESS_H
