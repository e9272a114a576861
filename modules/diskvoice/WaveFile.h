// Reader for RIFF/WAVE files holding 16-bit PCM with one or two channels:
// finds the format and the sample data, and reads runs of frames as floats.
#ifndef DISKVOICE_WAVE_FILE_H
#define DISKVOICE_WAVE_FILE_H

#include <stdint.h>

#include "OTFileAccess.h"

class WaveFile {
public:
    // Result codes of open().
    enum { kOk = 0, kCannotOpen = 1, kNotRiffWave = 2, kUnsupportedFormat = 3, kMissingChunks = 4, kReadFailed = 5 };

    WaveFile() = default;
    ~WaveFile();
    WaveFile(const WaveFile&) = delete;
    WaveFile& operator=(const WaveFile&) = delete;

    // Opens the file and walks its chunks; leaves the file pointer at the
    // first byte of sample data. Called once per object.
    int32_t open(const char* path);
    // Whole frames in the data chunk as declared.
    int32_t frameCount() const;
    // Places the read position at a frame of the data (no bounds check).
    void seekFrame(int32_t frame);
    // Reads up to `count` frames into left[0..] and right[0..] (a mono file
    // fills both with the same values). Answers the frames delivered; 0 when
    // the read failed, the data has ended or there was no memory.
    int32_t readFrames(float* left, float* right, int32_t count);
    // Makes the read-ahead buffer, large enough for reads of up to `count`
    // frames, ahead of time, so that the reads themselves need not allocate.
    // False when there is no memory (a later read then tries again) or no
    // supported file is open.
    bool reserveFrames(int32_t count);

    // Bytes read from the file at once while play moves on through it.
    static const uint32_t kReadAheadBytes = 65536;

    uint32_t sampleRate() const { return m_header.sample_rate; }
    int32_t channels() const { return m_header.channels; }

private:
    // What the chunk walk found and the reader uses: the format fields and
    // the declared size of the sample data.
    struct Header {
        uint16_t format_tag;
        uint16_t channels;
        uint32_t sample_rate;
        uint16_t block_align;
        uint16_t bits_per_sample;
        int32_t data_size;
    };

    int32_t walkChunks();
    bool formatSupported() const;
    bool skip(int64_t distance);
    void forget();  // the buffer holds nothing
    bool holds(int64_t at, uint32_t needed) const;
    bool fill(int64_t at, uint32_t needed);

    otfile::ReadableFile m_handle;
    Header m_header{};
    int64_t m_data_start = 0;
    int64_t m_data_end = 0;
    int32_t m_frame_bytes = 0;  // block align once open() succeeded; reads need it
    // The read-ahead buffer: the file's bytes from m_held_start on, m_held_bytes of them.
    uint8_t* m_buffer = nullptr;
    uint32_t m_buffer_capacity = 0;
    int64_t m_held_start = 0;
    uint32_t m_held_bytes = 0;
    bool m_held_to_end = false;   // the file ended within the last read: nothing follows what is held
    bool m_pointer_lost = false;  // the file pointer could not be placed where the next read starts
    int64_t m_pointer = -1;       // where the next read starts; -1 when not known (the file pointer's place then)
    int64_t m_file_pointer = -1;  // where the file's own pointer stands; -1 when not known
};

#endif  // DISKVOICE_WAVE_FILE_H
