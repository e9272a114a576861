#include "WaveFile.h"

#include <string.h>

#include <algorithm>
#include <new>

namespace {

// Chunk identifiers as little-endian 32-bit words.
const uint32_t kRiff = 0x46464952;  // "RIFF"
const uint32_t kWave = 0x45564157;  // "WAVE"
const uint32_t kFmt = 0x20746D66;   // "fmt "
const uint32_t kData = 0x61746164;  // "data"
const uint32_t kSmpl = 0x6C706D73;  // "smpl"

const float kSampleScale = 0.000030517578125f;  // 2^-15

uint16_t Read16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

uint32_t Read32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

int16_t Sample(const uint8_t* p) { return static_cast<int16_t>(Read16(p)); }

// A chunk of odd size is followed by one pad byte.
int64_t Padded(int32_t size) { return static_cast<int64_t>(size) + (size & 1); }

}  // namespace

WaveFile::~WaveFile() { delete[] m_buffer; }

int32_t WaveFile::open(const char* path) {
    m_header = Header{};
    if (!m_handle.open(path)) return kCannotOpen;

    uint8_t bytes[12] = {};
    uint32_t got = 0;
    m_handle.read(bytes, sizeof bytes, &got);  // a short or failed read leaves zeros, which cannot match
    if (Read32(bytes) != kRiff || Read32(bytes + 8) != kWave) return kNotRiffWave;  // the RIFF size is not needed

    const int32_t result = walkChunks();
    m_file_pointer = m_handle.seek(m_data_start, otfile::ReadableFile::Origin::Begin);
    m_pointer = m_file_pointer;
    if (result == kOk) m_frame_bytes = m_header.block_align;
    return result;
}

int32_t WaveFile::walkChunks() {
    bool have_fmt = false;
    bool have_data = false;
    bool have_smpl = false;
    // Where the chunks run out (or the file pointer cannot be moved on).
    auto ended = [&]() { return have_fmt && have_data ? kOk : kMissingChunks; };

    for (;;) {
        if (have_fmt && have_data && have_smpl) return kOk;

        uint8_t chunk[8] = {};
        uint32_t got = 0;
        if (!m_handle.read(chunk, sizeof chunk, &got)) return kReadFailed;
        const uint32_t id = Read32(chunk);
        const int32_t size = static_cast<int32_t>(Read32(chunk + 4));
        if (got == 0 || static_cast<int32_t>(id) <= 0 || size <= 0) return ended();

        if (id == kFmt) {
            uint8_t fmt[16] = {};
            uint32_t read = 0;
            if (!m_handle.read(fmt, sizeof fmt, &read)) return kReadFailed;
            // Only the bytes delivered replace the fields.
            if (read >= 2) m_header.format_tag = Read16(fmt);
            if (read >= 4) m_header.channels = Read16(fmt + 2);
            if (read >= 8) m_header.sample_rate = Read32(fmt + 4);
            // bytes 8 to 11 hold the byte rate, which follows from the rest
            if (read >= 14) m_header.block_align = Read16(fmt + 12);
            if (read >= 16) m_header.bits_per_sample = Read16(fmt + 14);
            have_fmt = true;
            const bool moved = skip(Padded(size) - read);
            if (!formatSupported()) return kUnsupportedFormat;
            if (!moved) return ended();
        } else if (id == kData) {
            if (!have_fmt) return kMissingChunks;
            m_header.data_size = size;
            const int64_t start = m_handle.seek(0, otfile::ReadableFile::Origin::Current);
            if (start < 0) return kReadFailed;
            m_data_start = start;
            m_data_end = start + size;
            have_data = true;
            if (!skip(Padded(size))) return ended();
        } else if (id == kSmpl) {
            // Its first bytes are read (and not used) so that a read error shows as one.
            uint8_t smpl[64];
            uint32_t read = 0;
            if (!m_handle.read(smpl, sizeof smpl, &read)) return kReadFailed;
            have_smpl = true;
            if (have_fmt && have_data) return kOk;
            if (!skip(Padded(size) - read)) return ended();
        } else {
            if (!skip(Padded(size))) return ended();
        }
    }
}

bool WaveFile::formatSupported() const {
    const Header& h = m_header;
    // A frame must be exactly one 16-bit sample per channel: any other block
    // align would make a read deliver more samples than the frames asked for.
    return h.format_tag == 1 && (h.channels == 1 || h.channels == 2) && h.bits_per_sample == 16 &&
           h.block_align == h.channels * 2;
}

bool WaveFile::skip(int64_t distance) { return m_handle.seek(distance, otfile::ReadableFile::Origin::Current) >= 0; }

int32_t WaveFile::frameCount() const {
    if (m_header.block_align == 0) return 0;
    return m_header.data_size / m_header.block_align;
}

void WaveFile::seekFrame(int32_t frame) {
    // Only a read that needs bytes the buffer does not hold asks the file.
    // A place before the start of the file cannot be reached, and the next
    // read must not take bytes from wherever the file pointer stands.
    m_pointer = m_data_start + static_cast<int64_t>(frame) * m_header.block_align;
    m_pointer_lost = m_pointer < 0;
}

bool WaveFile::reserveFrames(int32_t count) {
    const int32_t frame_bytes = m_frame_bytes;  // 0 unless the file opened as supported
    if (frame_bytes == 0 || count <= 0 || count > INT32_MAX / frame_bytes) return false;
    const uint32_t needed = static_cast<uint32_t>(count) * static_cast<uint32_t>(frame_bytes);
    if (m_buffer_capacity >= needed) return true;
    delete[] m_buffer;
    forget();
    const uint32_t capacity = needed > kReadAheadBytes ? needed : kReadAheadBytes;
    m_buffer = new (std::nothrow) uint8_t[capacity];
    m_buffer_capacity = m_buffer != nullptr ? capacity : 0;
    return m_buffer != nullptr;
}

void WaveFile::forget() {
    m_held_bytes = 0;
    m_held_to_end = false;
}

bool WaveFile::holds(int64_t at, uint32_t needed) const {
    const int64_t held_end = m_held_start + m_held_bytes;
    return at >= m_held_start && (at + needed <= held_end || (m_held_to_end && at <= held_end));
}

// Reads into the buffer so that it holds the `needed` bytes from `at` on (or
// what the file has of them). Where play moves on through the file it reads
// a whole buffer: from `at` on when the read starts within what is held or
// less than a buffer behind it, and ending with the read when that lies less
// than a buffer before what is held. A jump farther off reads only what was
// asked for.
bool WaveFile::fill(int64_t at, uint32_t needed) {
    const int64_t capacity = m_buffer_capacity;
    const int64_t held_end = m_held_start + m_held_bytes;
    int64_t start = at;
    uint32_t count = needed;
    if (m_held_bytes == 0 || (at >= m_held_start && at - held_end < capacity)) {
        count = m_buffer_capacity;
    } else if (at < m_held_start && m_held_start - (at + needed) < capacity) {
        start = std::min(at, std::max(m_data_start, at + needed - capacity));
        count = m_buffer_capacity;
    }
    forget();
    if (m_file_pointer != start) {
        m_file_pointer = m_handle.seek(start, otfile::ReadableFile::Origin::Begin);
        if (m_file_pointer != start) {
            m_pointer_lost = true;
            return false;
        }
    }
    uint32_t got = 0;
    if (!m_handle.read(m_buffer, count, &got)) {
        m_file_pointer = -1;
        return false;
    }
    m_file_pointer = start + got;
    m_held_start = start;
    m_held_bytes = got;
    m_held_to_end = got < count;
    return true;
}

int32_t WaveFile::readFrames(float* left, float* right, int32_t count) {
    if (m_pointer_lost || !reserveFrames(count)) return 0;
    const uint32_t needed = static_cast<uint32_t>(count) * static_cast<uint32_t>(m_frame_bytes);

    if (m_pointer < 0) {
        // After a failed read or seek at open: on from wherever the file pointer stands.
        m_pointer = m_handle.seek(0, otfile::ReadableFile::Origin::Current);
        m_file_pointer = m_pointer;
        if (m_pointer < 0) return 0;
    }
    const int64_t at = m_pointer;
    if (!holds(at, needed) && !fill(at, needed)) {
        m_pointer = -1;
        return 0;
    }
    // What the file holds of the bytes asked for: fewer at its end.
    const int64_t held_after = m_held_start + m_held_bytes - at;
    const int64_t got = std::max<int64_t>(0, std::min<int64_t>(needed, held_after));
    m_pointer = at + got;
    const int64_t position = m_pointer;
    int64_t usable = got;
    if (position >= m_data_end) {
        // Bytes behind the data chunk are not samples.
        usable -= position - m_data_end;
        if (usable < 0) usable = 0;
    }
    const int32_t samples = static_cast<int32_t>(usable / 2);

    const uint8_t* raw = m_buffer + (got > 0 ? at - m_held_start : 0);
    if (m_header.channels == 2) {
        const int32_t frames = samples / 2;
        for (int32_t k = 0; k < frames; ++k) {
            left[k] = static_cast<float>(Sample(raw + 4 * k)) * kSampleScale;
            right[k] = static_cast<float>(Sample(raw + 4 * k + 2)) * kSampleScale;
        }
        // A trailing half frame gives its left sample only; the right one
        // would come from bytes that were not read as sample data.
        if ((samples & 1) != 0) left[frames] = static_cast<float>(Sample(raw + 4 * frames)) * kSampleScale;
    } else {
        for (int32_t k = 0; k < samples; ++k) {
            const float value = static_cast<float>(Sample(raw + 2 * k)) * kSampleScale;
            left[k] = value;
            right[k] = value;
        }
    }
    return samples / m_header.channels;
}
