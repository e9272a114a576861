// WAV files for the renderer: reading a whole file into float channels (for
// wav sources and for checks), and writing a recording so that the named file
// appears only once it is complete.
#ifndef OTHOST_RENDER_WAV_H
#define OTHOST_RENDER_WAV_H

#include <cstdint>
#include <string>
#include <vector>

#include "render/patch.h"

namespace othost::render {

struct WavData {
    double sample_rate = 0.0;
    int64_t frames = 0;
    std::vector<std::vector<float>> channels;  // one vector per channel, full scale 1.0
};

// Reads every frame of a sound file. False with a reason in *error.
bool ReadWav(const std::string& path, WavData* data, std::string* error);

// Where a recording may be written: a path that names an ordinary file or
// nothing yet, in an existing folder this process may write to. A symbolic
// link to an ordinary file stands for its target (the target is replaced,
// the link kept). "-" is standard output. False with a reason in *error for a
// folder, a device, a FIFO, a socket, a link to nothing, a missing or
// unwritable folder, a name that does not end in .wav (in any case); *target
// is the file that will be replaced.
bool CheckOutputPath(const std::string& path, std::string* target, std::string* error);

// The temporary files of writers live beside their target as
// "NAME.othost-part-PID-N", each locked (flock) by its writer for as long as
// it is at work. Removes those in `folder` that nobody holds (left by a
// render that was killed); answers how many it removed.
int RemoveStaleParts(const std::string& folder);

// Writes interleaved frames to a temporary file beside the target; Finish()
// renames it to the target, and a writer that is destroyed unfinished removes
// it, so no partial file is ever left under the target's name. The target "-"
// is standard output: the file is written to an unnamed temporary file and
// copied out when complete (a WAV header needs the final length). Files hold
// no time stamp: the same samples give the same bytes.
class WavWriter {
public:
    WavWriter() = default;
    ~WavWriter();
    WavWriter(const WavWriter&) = delete;
    WavWriter& operator=(const WavWriter&) = delete;

    bool Open(const std::string& path, int32_t channels, double sample_rate, SampleFormat format, std::string* error);
    // Sets room aside on the disk for `frames` frames, so that a disk without
    // the room fails here, before the work, and the file's blocks are found in
    // one go rather than page by page. False (with the reason) only for a disk
    // without the room; where room cannot be set aside the file is written as
    // it goes.
    bool Reserve(int64_t frames, std::string* error);
    // `frames` frames of `channels` interleaved samples in sample units
    // (1.0 is full scale; 16-bit output clips beyond it). The frames are
    // gathered and handed to the file in large batches; a failure shows at
    // the Write or the Finish that writes the batch.
    bool Write(const float* interleaved, int64_t frames, std::string* error);
    // Hands the frames gathered so far to the file now; Finish does so too.
    bool Flush(std::string* error);
    bool Finish(std::string* error);
    // Removes the temporary file at once (also safe after a failed Open).
    void Abandon() { Discard(); }
    const std::string& TemporaryPath() const { return m_temporary; }

private:
    void Discard();
    bool CopyToStandardOutput(std::string* error);
    // Samples (whole frames) from the file's end to the next batch boundary.
    size_t SamplesToBoundary() const;
    // Writes the first `samples` samples of the batch (whole frames) and
    // keeps the rest.
    bool WriteFront(size_t samples, std::string* error);
    void* m_file = nullptr;     // SNDFILE*
    void* m_unnamed = nullptr;  // FILE* of an unnamed temporary file, for standard output
    int m_lock = -1;            // the temporary file, held locked while the writer is at work
    int32_t m_channels = 0;
    int32_t m_sample_bytes = 0;  // in the file
    std::vector<float> m_batch;  // interleaved frames not yet written
    int64_t m_file_bytes = 0;    // where the next frames land in the file
    bool m_reserved = false;     // room was set aside, and what is left of it goes at Finish
    std::string m_path, m_target, m_temporary;
};

}  // namespace othost::render

#endif  // OTHOST_RENDER_WAV_H
