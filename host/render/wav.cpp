/*
 * Loads whole sound files into per-channel float vectors and writes recordings through libsndfile.
 * A writer goes through Open, an optional Reserve, any number of Write calls and then Finish.
 * Frames collect in m_batch, WriteFront moves them to the file, and Finish closes the file before
 * renaming it or copying it to standard output. Failures in Open and Finish after the path check,
 * and the destructor, end in Discard, which releases whatever m_file, m_unnamed and m_temporary
 * still hold.
 */
#include "render/wav.h"

#include <sndfile.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#if !defined(_WIN32)
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>
#endif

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

// Open builds names with this mark and RemoveStaleParts looks for it, so both must use the same
// text.
constexpr const char* kPartMark = ".othost-part-";

#if !defined(_WIN32)
// Signal 0 sends nothing and only tests whether the process exists. EPERM means that it exists but
// belongs to another user, so it counts as alive. Zero and negative numbers would address process
// groups, so they never reach kill.
bool ProcessAlive(long pid) { return pid > 0 && (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM); }
long ThisProcess() { return static_cast<long>(::getpid()); }
#else
bool ProcessAlive(long) { return true; }  // never guess on a system without kill(pid, 0)
long ThisProcess() { return 0; }
#endif

}  // namespace

// Looks at the path itself first, then at what a link leads to, then at the folder. *target is set
// only on success. A path that names nothing yet passes both type branches and is judged by its
// folder alone.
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
    // symlink_status does not follow links, so a link shows up as a link here and can be resolved
    // below.
    const fs::file_status link = fs::symlink_status(file, ec);
    if (fs::is_symlink(link)) {
        const fs::file_status status = fs::status(file, ec);
        if (!fs::exists(status)) return fail("is a symbolic link to nothing");
        if (!fs::is_regular_file(status)) return fail("is a symbolic link to something that is not an ordinary file");
        // With the link resolved, the temporary file is made beside the real file and the final
        // rename replaces that file, not the link.
        file = fs::canonical(file, ec);
        if (ec) return fail("is a symbolic link that cannot be followed: " + ec.message());
    } else if (fs::exists(link)) {
        if (fs::is_directory(link)) return fail("is a folder; expected a file name");
        if (fs::is_fifo(link)) return fail("is a FIFO, not an ordinary file (use -o - to write to a pipe)");
        if (fs::is_character_file(link) || fs::is_block_file(link)) return fail("is a device, not an ordinary file");
        if (!fs::is_regular_file(link)) return fail("is not an ordinary file");
    }
    fs::path folder = file.parent_path();
    // A bare name such as "out.wav" has no parent path; it means the current folder.
    if (folder.empty()) folder = ".";
    if (!fs::is_directory(folder, ec)) return fail("cannot be written: there is no folder " + Quoted(folder.string()));
#if !defined(_WIN32)
    if (::access(folder.c_str(), W_OK) != 0) return fail("cannot be written: the folder is not writable");
    // A rename needs write permission on the folder, not on the file it replaces, so a read-only
    // file would be overwritten without this check.
    if (fs::exists(file, ec) && ::access(file.c_str(), W_OK) != 0)
        return fail("is write-protected; it is left as it is");
#endif
    *target = file.string();
    return true;
}

// A folder that cannot be listed gives an empty iteration and the answer 0. Files that cannot be
// removed are passed over and not counted.
int RemoveStaleParts(const std::string& folder) {
    namespace fs = std::filesystem;
    int removed = 0;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder.empty() ? "." : folder, ec)) {
        const std::string name = entry.path().filename().string();
        // The last mark counts, because the target's own name may contain the same text.
        const size_t mark = name.rfind(kPartMark);
        if (mark == std::string::npos || !entry.is_regular_file(ec)) continue;
        const std::string rest = name.substr(mark + std::strlen(kPartMark));
        char* end = nullptr;
        const long pid = std::strtol(rest.c_str(), &end, 10);
        // For "a.wav.othost-part-123-0" the rest is "123-0": strtol reads 123 and stops at the
        // dash. A name without digits or without that dash is not a writer's file and stays. So do
        // the files of this process, whose other writers may still be using them.
        if (end == rest.c_str() || *end != '-' || pid == ThisProcess() || ProcessAlive(pid)) continue;
        if (fs::remove(entry.path(), ec)) ++removed;
    }
    return removed;
}

WavWriter::~WavWriter() { Discard(); }

// Each member is reset as it is released, so a second call does nothing. Frames still in the batch
// are dropped, not written.
void WavWriter::Discard() {
    m_batch.clear();
    m_reserved = false;
    // The sound file is closed before the stream whose descriptor it writes through, and before
    // its temporary file is removed.
    if (m_file != nullptr) {
        sf_close(static_cast<SNDFILE*>(m_file));
        m_file = nullptr;
    }
    if (m_unnamed != nullptr) {
        std::fclose(static_cast<FILE*>(m_unnamed));
        m_unnamed = nullptr;
    }
    if (!m_temporary.empty()) {
        std::error_code ec;
        std::filesystem::remove(m_temporary, ec);
        m_temporary.clear();
    }
}

bool WavWriter::Open(const std::string& path, int32_t channels, double sample_rate, SampleFormat format,
                     std::string* error) {
    // A writer that is opened again first drops its unfinished recording.
    Discard();
    m_path = path;
    if (!CheckOutputPath(path, &m_target, error)) return false;
    SF_INFO info{};
    // Rounds to the nearest whole rate: 44099.6 becomes 44100.
    info.samplerate = static_cast<int>(sample_rate + 0.5);
    info.channels = channels;
    info.format = SF_FORMAT_WAV | (format == SampleFormat::kPcm16 ? SF_FORMAT_PCM_16 : SF_FORMAT_FLOAT);
    SNDFILE* file = nullptr;
    if (m_target == "-") {
        FILE* unnamed = std::tmpfile();
        if (unnamed == nullptr) {
            if (error)
                *error = std::string("cannot make a temporary file for standard output: ") + std::strerror(errno);
            return false;
        }
        m_unnamed = unnamed;
        // SF_FALSE leaves the descriptor open at sf_close, because the stream in m_unnamed owns it
        // and is still read afterwards.
        file = sf_open_fd(fileno(unnamed), SFM_WRITE, &info, SF_FALSE);
    } else {
        const std::filesystem::path target(m_target);
        RemoveStaleParts(target.parent_path().string());
        // For example "take.wav.othost-part-4321-0". Being in the target's folder keeps the later
        // rename within one folder.
        const std::string name = target.filename().string() + kPartMark + std::to_string(ThisProcess()) + "-" +
                                 std::to_string(g_part_count.fetch_add(1));
        m_temporary = (target.parent_path() / name).string();
        file = sf_open(m_temporary.c_str(), SFM_WRITE, &info);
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
    // The unnamed file has no path to measure, so its batches are counted from zero.
    const auto header = m_temporary.empty() ? 0 : std::filesystem::file_size(m_temporary, ec);
    m_file_bytes = ec ? 0 : static_cast<int64_t>(header);
    m_batch.clear();
    m_batch.reserve(kBatchSamples + static_cast<size_t>(channels) * 65536u);
    return true;
}

// Acts on Linux only, and only for a named target. Other failures than a lack of room or quota
// still answer true.
bool WavWriter::Reserve(int64_t frames, std::string* error) {
#if defined(__linux__)
    if (m_file == nullptr || m_temporary.empty() || frames <= 0) return true;
    // The header and any chunk beside the data fit in the page on top; what
    // is not used is given back at Finish.
    const int64_t bytes = frames * m_channels * m_sample_bytes + 4096;
    // A second descriptor, since the first one belongs to libsndfile. KEEP_SIZE below leaves the
    // visible length alone, so Finish can still read the true size.
    const int fd = ::open(m_temporary.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return true;
    const int reserved = ::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(bytes));
    // Saved at once, because close may change errno.
    const int why = errno;
    ::close(fd);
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
    // The handle is gone whatever sf_close answered, so Discard must not close it again. The
    // message for the same reason uses the returned number.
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
        // Failing to give back the room does not spoil the recording, so the error is dropped.
        ec.clear();
    }
    std::filesystem::rename(m_temporary, m_target, ec);
    if (ec) {
        if (error) *error = "cannot write " + Quoted(m_path) + ": " + ec.message();
        Discard();
        return false;
    }
    // The temporary name no longer exists; clearing it leaves Discard nothing to remove.
    m_temporary.clear();
    return true;
}

}  // namespace othost::render
