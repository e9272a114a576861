#include "render/wav.h"

#include <sndfile.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

// Built where libsndfile is, on POSIX systems (the Windows build renders into
// memory only, wav_none.cpp).
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace othost::render {

// Decodes in blocks of 4096 frames and splits them into one vector per channel. *data is reset
// only once the file has opened, so an earlier failure leaves it as it was.
bool ReadWav(const std::string& path, WavData* data, std::string* error) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) {
        if (error) *error = "no WAV file \"" + path + "\"";
        return false;
    }
    // libsndfile wants the format field zero when it opens a file for reading, hence the empty
    // braces.
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (file == nullptr) {
        // There is no handle after a failed open; passing null asks libsndfile for the error of
        // that last open.
        if (error) *error = std::string("cannot read WAV file \"") + path + "\": " + sf_strerror(nullptr);
        return false;
    }
    *data = WavData{};
    data->sample_rate = info.samplerate;
    data->channels.assign(static_cast<size_t>(info.channels), {});
    std::vector<float> block(static_cast<size_t>(4096 * info.channels));
    for (;;) {
        const sf_count_t got = sf_readf_float(file, block.data(), 4096);
        if (got <= 0) break;
        // Sample c of frame f lies at f * channels + c: in stereo, frame 3 of the second channel
        // is block[7].
        for (sf_count_t f = 0; f < got; ++f)
            for (int c = 0; c < info.channels; ++c)
                data->channels[static_cast<size_t>(c)].push_back(block[static_cast<size_t>(f * info.channels + c)]);
        data->frames += got;
    }
    sf_close(file);
    return true;
}

namespace {
// Samples gathered before one write to the file. The batches end where the
// file's bytes reach a multiple of what this many samples take in the file,
// so that every write after the first starts on such a boundary: the kernel
// can then keep the bytes in large pages, which costs it less than the same
// bytes written across the boundaries.
constexpr size_t kBatchSamples = size_t{1} << 16;

std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

// A process-wide count, so that two writers of one process never share a name.
std::atomic<unsigned> g_part_count{0};

constexpr const char* kPartMark = ".othost-part-";

long ThisProcess() { return static_cast<long>(::getpid()); }

// What a render may not replace: a file whose mode lets nobody write it is
// protected by its owner, also from a user (root) whom permissions do not stop.
bool WriteProtected(const struct stat& st) { return (st.st_mode & 0222) == 0; }

// Why `target` may not be replaced now, or empty when it may: it must still
// be an ordinary file that is not write-protected, or nothing. Asked again
// just before the recording is moved there, since the start of a render is
// long before its end.
std::string ReplaceProblem(const std::string& target) {
    struct stat st;
    if (::lstat(target.c_str(), &st) != 0) return errno == ENOENT ? "" : std::strerror(errno);
    if (S_ISDIR(st.st_mode)) return "is a folder; expected a file name";
    if (S_ISFIFO(st.st_mode)) return "is a FIFO, not an ordinary file (use -o - to write to a pipe)";
    if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) return "is a device, not an ordinary file";
    if (!S_ISREG(st.st_mode)) return "is not an ordinary file";
    if (WriteProtected(st) || ::access(target.c_str(), W_OK) != 0) return "is write-protected; it is left as it is";
    return "";
}

// The folder for temporary files: TMPDIR when it names a folder, else /tmp.
std::string TemporaryFolder() {
    const char* value = std::getenv("TMPDIR");
    std::error_code ec;
    if (value != nullptr && value[0] != '\0' && std::filesystem::is_directory(value, ec)) return value;
    return "/tmp";
}

// An unnamed temporary file in the temporary folder, readable and writable,
// gone when closed; -1 with errno set when none can be made.
int UnnamedTemporary() {
    const std::string folder = TemporaryFolder();
#if defined(O_TMPFILE)
    const int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) return fd;
#endif
    std::string name = folder + "/othost-stdout-XXXXXX";
    const int named = ::mkstemp(&name[0]);
    if (named >= 0) ::unlink(name.c_str());
    return named;
}

}  // namespace

bool CheckOutputPath(const std::string& path, std::string* target, std::string* error) {
    namespace fs = std::filesystem;
    auto fail = [&](const std::string& why) {
        if (error) *error = Quoted(path) + " " + why;
        return false;
    };
    if (path == "-") {
        *target = path;
        return true;
    }
    if (path.empty()) return fail("is no file name");
    std::error_code ec;
    fs::path file(path);
    const fs::file_status link = fs::symlink_status(file, ec);
    if (fs::is_symlink(link)) {
        const fs::file_status status = fs::status(file, ec);
        if (!fs::exists(status)) return fail("is a symbolic link to nothing");
        if (!fs::is_regular_file(status)) return fail("is a symbolic link to something that is not an ordinary file");
        file = fs::canonical(file, ec);
        if (ec) return fail("is a symbolic link that cannot be followed: " + ec.message());
    } else if (fs::exists(link)) {
        if (fs::is_directory(link)) return fail("is a folder; expected a file name");
        if (fs::is_fifo(link)) return fail("is a FIFO, not an ordinary file (use -o - to write to a pipe)");
        if (fs::is_character_file(link) || fs::is_block_file(link)) return fail("is a device, not an ordinary file");
        if (!fs::is_regular_file(link)) return fail("is not an ordinary file");
    }
    std::string extension = fs::path(path).extension().string();
    for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (extension != ".wav") return fail("does not end in .wav; the recording is a WAV file (-o - writes to a pipe)");
    fs::path folder = file.parent_path();
    if (folder.empty()) folder = ".";
    if (!fs::is_directory(folder, ec)) return fail("cannot be written: there is no folder " + Quoted(folder.string()));
    if (::access(folder.c_str(), W_OK) != 0) return fail("cannot be written: the folder is not writable");
    const std::string problem = ReplaceProblem(file.string());
    if (!problem.empty()) return fail(problem);
    *target = file.string();
    return true;
}

int RemoveStaleParts(const std::string& folder) {
    namespace fs = std::filesystem;
    int removed = 0;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder.empty() ? "." : folder, ec)) {
        const std::string name = entry.path().filename().string();
        const size_t mark = name.rfind(kPartMark);
        if (mark == std::string::npos || mark == 0) continue;
        // A writer at work holds its file's lock, whatever its process id
        // looks like from here (another PID namespace shares the folder).
        const std::string path = entry.path().string();
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW);
        if (fd < 0) continue;
        struct stat held, named;
        if (::fstat(fd, &held) == 0 && S_ISREG(held.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
            ::lstat(path.c_str(), &named) == 0 && named.st_dev == held.st_dev && named.st_ino == held.st_ino &&
            ::unlink(path.c_str()) == 0)
            ++removed;
        ::close(fd);
    }
    return removed;
}

namespace {

// Locks a temporary file just made, for as long as the render runs: the
// lock, not the process id, tells another writer's clearing of stale files
// that this one is at work. Between the file's making and its lock such a
// clearing may have taken it for stale (and holds its lock for a moment
// while it removes it). Answers 1 when held, 0 when the name no longer leads
// to this file (make another), -1 when the file cannot be locked (it is
// removed).
int HoldNewPart(int fd, const std::string& path) {
    if (::flock(fd, LOCK_EX) != 0) {
        const int lock_error = errno;
        ::unlink(path.c_str());
        errno = lock_error;
        return -1;
    }
    struct stat held, named;
    return ::fstat(fd, &held) == 0 && ::lstat(path.c_str(), &named) == 0 && named.st_dev == held.st_dev &&
                   named.st_ino == held.st_ino
               ? 1
               : 0;
}

}  // namespace

WavWriter::~WavWriter() { Discard(); }

void WavWriter::Discard() {
    m_batch.clear();
    m_reserved = false;
    if (m_file != nullptr) {
        sf_close(static_cast<SNDFILE*>(m_file));
        m_file = nullptr;
    }
    if (m_unnamed != nullptr) {
        std::fclose(static_cast<FILE*>(m_unnamed));
        m_unnamed = nullptr;
    }
    if (!m_temporary.empty()) {
        ::unlink(m_temporary.c_str());  // while still held, so no sweep can take a new file of that name meanwhile
        m_temporary.clear();
    }
    if (m_lock >= 0) {
        ::close(m_lock);
        m_lock = -1;
    }
}

bool WavWriter::Open(const std::string& path, int32_t channels, double sample_rate, SampleFormat format,
                     std::string* error) {
    Discard();
    m_path = path;
    if (!CheckOutputPath(path, &m_target, error)) return false;
    SF_INFO info{};
    info.samplerate = static_cast<int>(sample_rate + 0.5);
    info.channels = channels;
    info.format = SF_FORMAT_WAV | (format == SampleFormat::kPcm16 ? SF_FORMAT_PCM_16 : SF_FORMAT_FLOAT);
    SNDFILE* file = nullptr;
    if (m_target == "-") {
        // The whole recording waits in the temporary folder (TMPDIR) until it is complete.
        const int fd = UnnamedTemporary();
        FILE* unnamed = fd >= 0 ? ::fdopen(fd, "w+b") : nullptr;
        if (unnamed == nullptr) {
            if (error)
                *error = "cannot make a temporary file for standard output in " + Quoted(TemporaryFolder()) + ": " +
                         std::strerror(errno);
            if (fd >= 0) ::close(fd);
            return false;
        }
        m_unnamed = unnamed;
        file = sf_open_fd(fileno(unnamed), SFM_WRITE, &info, SF_FALSE);
    } else {
        const std::filesystem::path target(m_target);
        RemoveStaleParts(target.parent_path().string());
        // A replaced file's permission bits pass to the recording, from the
        // start, so that a private file is never readable by others; a new
        // one gets the usual mode from the umask.
        struct stat old;
        const mode_t mode = ::stat(m_target.c_str(), &old) == 0 ? (old.st_mode & 0666) : 0666;
        for (int attempt = 0; attempt < 100 && m_lock < 0; ++attempt) {
            const std::string name = target.filename().string() + kPartMark + std::to_string(ThisProcess()) + "-" +
                                     std::to_string(g_part_count.fetch_add(1));
            m_temporary = (target.parent_path() / name).string();
            m_lock = ::open(m_temporary.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
            if (m_lock < 0 && errno != EEXIST) break;
            const int held = m_lock >= 0 ? HoldNewPart(m_lock, m_temporary) : 1;
            if (held != 1) {
                const int lock_error = errno;
                ::close(m_lock);
                m_lock = -1;
                errno = lock_error;
                if (held < 0) break;
            }
        }
        if (m_lock < 0) {
            if (error) *error = "cannot write " + Quoted(path) + ": " + std::strerror(errno);
            m_temporary.clear();
            return false;
        }
        const int fd = ::dup(m_lock);
        if (fd < 0 || (file = sf_open_fd(fd, SFM_WRITE, &info, SF_TRUE)) == nullptr) {
            if (fd >= 0) ::close(fd);
            file = nullptr;
        }
    }
    if (file == nullptr) {
        if (error) *error = "cannot write " + Quoted(path) + ": " + sf_strerror(nullptr);
        Discard();
        return false;
    }
    // No PEAK chunk: it carries the time of writing, and the same render must
    // give the same bytes.
    sf_command(file, SFC_SET_ADD_PEAK_CHUNK, nullptr, SF_FALSE);
    // 16-bit output: values beyond full scale are clipped, not wrapped.
    sf_command(file, SFC_SET_CLIPPING, nullptr, SF_TRUE);
    m_file = file;
    m_channels = channels;
    m_sample_bytes = format == SampleFormat::kPcm16 ? 2 : 4;
    // The header is in the file now; the frames follow it.
    std::error_code ec;
    const auto header = m_temporary.empty() ? 0 : std::filesystem::file_size(m_temporary, ec);
    m_file_bytes = ec ? 0 : static_cast<int64_t>(header);
    m_batch.clear();
    m_batch.reserve(kBatchSamples + static_cast<size_t>(channels) * 65536u);
    return true;
}

bool WavWriter::Reserve(int64_t frames, std::string* error) {
#if defined(__linux__)
    if (m_file == nullptr || m_temporary.empty() || frames <= 0) return true;
    // The header and any chunk beside the data fit in the page on top; what
    // is not used is given back at Finish.
    const int64_t bytes = frames * m_channels * m_sample_bytes + 4096;
    if (m_lock < 0) return true;
    const int reserved = ::fallocate(m_lock, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(bytes));
    const int why = errno;
    if (reserved == 0) {
        m_reserved = true;
        return true;
    }
    if (why == ENOSPC || why == EDQUOT) {
        if (error)
            *error = "not enough room on the disk for " + Quoted(m_path) + " (" + std::to_string(bytes) + " bytes)";
        return false;
    }
#else
    (void)frames;
    (void)error;
#endif
    return true;  // a file system that cannot reserve room writes as it goes
}

// Appends the frames, then writes as many batches as are complete. The batch size is worked out
// anew each time, since each write moves the file's end.
bool WavWriter::Write(const float* interleaved, int64_t frames, std::string* error) {
    if (m_file == nullptr) return false;
    if (frames <= 0) return true;
    m_batch.insert(m_batch.end(), interleaved, interleaved + frames * m_channels);
    for (size_t batch = SamplesToBoundary(); m_batch.size() >= batch; batch = SamplesToBoundary())
        if (!WriteFront(batch, error)) return false;
    return true;
}

// With nothing gathered this succeeds without touching the file. Otherwise the file may end off a
// boundary, and SamplesToBoundary makes the next batch shorter or longer to match.
bool WavWriter::Flush(std::string* error) { return m_batch.empty() || WriteFront(m_batch.size(), error); }

size_t WavWriter::SamplesToBoundary() const {
    const int64_t batch_bytes = static_cast<int64_t>(kBatchSamples) * m_sample_bytes;
    const int64_t frame_bytes = int64_t{m_channels} * m_sample_bytes;
    // With 44 bytes in a 16-bit stereo file, a batch is 131072 bytes and the room is 131028: 32757
    // frames or 65514 samples, which end exactly on the boundary.
    const int64_t room = batch_bytes - m_file_bytes % batch_bytes;
    // A boundary closer than one frame is passed for the next one.
    const int64_t frames = room >= frame_bytes ? room / frame_bytes : (room + batch_bytes) / frame_bytes;
    return static_cast<size_t>(frames * m_channels);
}

bool WavWriter::WriteFront(size_t samples, std::string* error) {
    const int64_t frames = m_channels > 0 ? static_cast<int64_t>(samples) / m_channels : 0;
    const bool ok = sf_writef_float(static_cast<SNDFILE*>(m_file), m_batch.data(), frames) == frames;
    m_batch.erase(m_batch.begin(), m_batch.begin() + static_cast<std::ptrdiff_t>(frames * m_channels));
    m_file_bytes += frames * m_channels * m_sample_bytes;
    if (!ok && error) *error = "cannot write " + Quoted(m_path) + ": " + sf_strerror(static_cast<SNDFILE*>(m_file));
    return ok;
}

// Runs after sf_close, when the header holds its final lengths.
bool WavWriter::CopyToStandardOutput(std::string* error) {
    FILE* in = static_cast<FILE*>(m_unnamed);
    std::rewind(in);
    // Text already waiting in stdout goes out ahead of the file.
    std::fflush(stdout);
    char buffer[1 << 16];
    for (;;) {
        const size_t got = std::fread(buffer, 1, sizeof buffer, in);
        if (got == 0) break;
        if (std::fwrite(buffer, 1, got, stdout) != got) {
            if (error) *error = std::string("cannot write to standard output: ") + std::strerror(errno);
            return false;
        }
    }
    // fread answers 0 both at the end and on an error; ferror tells them apart.
    if (std::fflush(stdout) != 0 || std::ferror(in)) {
        if (error) *error = std::string("cannot write to standard output: ") + std::strerror(errno);
        return false;
    }
    return true;
}

bool WavWriter::Finish(std::string* error) {
    if (m_file == nullptr) return false;
    if (!Flush(error)) {
        Discard();
        return false;
    }
    const int closed = sf_close(static_cast<SNDFILE*>(m_file));
    m_file = nullptr;
    if (closed != 0) {
        if (error) *error = "cannot write " + Quoted(m_path) + ": " + sf_error_number(closed);
        Discard();
        return false;
    }
    if (m_unnamed != nullptr) {
        const bool ok = CopyToStandardOutput(error);
        Discard();
        return ok;
    }
    std::error_code ec;
    if (m_reserved) {
        // Gives back the reserved room that the file did not use.
        const auto size = std::filesystem::file_size(m_temporary, ec);
        if (!ec) std::filesystem::resize_file(m_temporary, size, ec);
        ec.clear();
    }
    // What is at the target now, not at the start: a device put there
    // meanwhile, or a file made read-only, is left alone.
    const std::string problem = ReplaceProblem(m_target);
    if (!problem.empty()) {
        if (error) *error = Quoted(m_path) + " " + problem + "; the recording was not written";
        Discard();
        return false;
    }
    struct stat old;
    if (::stat(m_target.c_str(), &old) == 0 && ::fchmod(m_lock, old.st_mode & 07777) != 0) {
        if (error) *error = "cannot write " + Quoted(m_path) + ": " + std::strerror(errno);
        Discard();
        return false;
    }
    if (::rename(m_temporary.c_str(), m_target.c_str()) != 0) {
        if (error) *error = "cannot write " + Quoted(m_path) + ": " + std::strerror(errno);
        Discard();
        return false;
    }
    m_temporary.clear();
    ::close(m_lock);  // after the rename: the lock held the file until it had its name
    m_lock = -1;
    return true;
}

}  // namespace othost::render
