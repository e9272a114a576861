// WAV files in a build without libsndfile (the Windows build of the host
// core for the tests): the patch runner works in memory; a WAV source or an
// output file is refused with a reason.
#include "render/wav.h"

namespace othost::render {

namespace {
const char kNoWavFiles[] = "WAV files are not available in this build (it has no libsndfile)";
}

bool ReadWav(const std::string& path, WavData*, std::string* error) {
    if (error) *error = "cannot read \"" + path + "\": " + kNoWavFiles;
    return false;
}

bool CheckOutputPath(const std::string& path, std::string*, std::string* error) {
    if (error) *error = "cannot write \"" + path + "\": " + kNoWavFiles;
    return false;
}

int RemoveStaleParts(const std::string&) { return 0; }

WavWriter::~WavWriter() = default;

void WavWriter::Discard() {}

bool WavWriter::Open(const std::string& path, int32_t, double, SampleFormat, std::string* error) {
    if (error) *error = "cannot write \"" + path + "\": " + kNoWavFiles;
    return false;
}

bool WavWriter::Reserve(int64_t, std::string*) { return false; }

bool WavWriter::Write(const float*, int64_t, std::string*) { return false; }

bool WavWriter::Flush(std::string*) { return false; }

bool WavWriter::Finish(std::string*) { return false; }

}  // namespace othost::render
