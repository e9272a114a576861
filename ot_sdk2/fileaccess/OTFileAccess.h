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

    // Opens an existing ordinary file without ever blocking; false when it
    // cannot be opened (no such file, no access, empty path) or is a folder,
    // a device or a FIFO.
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

// Which file a path named at one moment and how it was then: enough to tell
// whether it is still the same file with the same bytes (identity, size and
// modification time). `exists` false: there was no file.
struct FileStamp {
    bool exists = false;
    uint64_t volume = 0;
    uint64_t index = 0;
    int64_t size = 0;
    int64_t modified = 0;
};

inline bool operator==(const FileStamp& a, const FileStamp& b) {
    return a.exists == b.exists && a.volume == b.volume && a.index == b.index && a.size == b.size &&
           a.modified == b.modified;
}
inline bool operator!=(const FileStamp& a, const FileStamp& b) { return !(a == b); }

enum class WholeFileResult { Ok, CannotOpen, TooLarge, ReadFailed };

// Reads a whole existing file with one read while holding it without sharing:
// on Windows share mode 0, on POSIX an exclusive flock, so that a reader or
// writer of the same file through this layer elsewhere keeps off meanwhile.
// Within one process a second user of the file (by identity: hard links and
// other spellings of the path count as the same file) waits until the first
// is done, which takes one whole-file read or write (OTFileHolds.h tells why);
// a user in another process is waited for up to two seconds, and a file
// held longer fails. Other than those waits it never blocks, like
// ReadableFile::open, and it reads only an ordinary file.
// `stamp`, when given, receives the stamp of the file read (Ok only).
WholeFileResult readWholeFile(const char* path, std::string* contents, FileStamp* stamp = nullptr);

// How many backups of one file writeWholeFile keeps at most.
constexpr int kBackupGenerations = 10;

// How writeWholeFile treats the file it replaces.
struct Replacement {
    // With `backup_path` set, an existing file is first copied to a backup
    // unless it is exactly the file that `known` describes: the caller read
    // all of it, or wrote it, and it has not changed since. Null `known`: any
    // existing file is backed up. A backup never replaces another: it goes to
    // `backup_path`, or when that is taken to "<backup_path>.2" up to
    // ".<kBackupGenerations>"; only when every one of those is taken does it
    // replace the oldest of them. A name taken by anything but an ordinary
    // file (a symbolic link, a folder) is passed over, never followed.
    const FileStamp* known = nullptr;
    const char* backup_path = nullptr;
    // Receives the stamp of the new file when the write succeeds.
    FileStamp* written = nullptr;
};

// Replaces the file at `path` by `size` bytes of `data` without ever leaving
// it partly written: the bytes go to a new temporary file in the same folder,
// which replaces the old file only once it is complete and closed. A symbolic
// link is followed and its target replaced. Only an ordinary file that may be
// written is replaced: a read-only file, a folder, a device or a FIFO fails.
// False when anything failed; the old file is then untouched. Users of this
// layer that hold the file are waited for as by readWholeFile; a file held
// elsewhere for longer fails. The new file's modification
// time is later than that of any file this layer wrote before in this
// process, so that its stamp differs from every earlier one.
//
// Temporary files are named "<file name>.<16 hex digits>.ottmp" and held
// locked while in use; each write first deletes the ones left in its folder by
// a writer that died (killed, power lost) before it could remove them.
bool writeWholeFile(const char* path, const char* data, size_t size, const Replacement& how = Replacement());

// Creates a new file holding `size` bytes of `data`; fails when anything
// exists at `path`. A file left partly written by a failure is deleted.
bool writeNewFile(const char* path, const char* data, size_t size);

// True when anything is at `path`: a file, a folder, a device, a link.
bool fileExists(const char* path);

// Deletes an ordinary file (the target of a symbolic link); false when it
// could not be deleted or is not an ordinary file.
bool deleteFile(const char* path);

// The characters that separate folders in a path on this system.
#if defined(_WIN32)
constexpr const char* kPathSeparators = "\\/";
constexpr char kPathSeparator = '\\';
#else
constexpr const char* kPathSeparators = "/";
constexpr char kPathSeparator = '/';
#endif

// The user's folder for temporary files, as a full path without a trailing
// separator: the first of TMPDIR, TMP, TEMP and TEMPDIR that names an
// existing folder, else /tmp (on Windows the system's own choice). False when
// there is none (or no memory for it).
bool temporaryFolder(std::string* folder);

}  // namespace otfile

#endif  // OT_FILE_ACCESS_H
