#include "render/wav.h"

#include <sndfile.h>

#include <cstdio>
#include <filesystem>
#include <random>

namespace othost::render {

bool ReadWav(const std::string& path, WavData* data, std::string* error) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) {
        if (error) *error = "no WAV file \"" + path + "\"";
        return false;
    }
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (file == nullptr) {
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
        for (sf_count_t f = 0; f < got; ++f)
            for (int c = 0; c < info.channels; ++c)
                data->channels[static_cast<size_t>(c)].push_back(block[static_cast<size_t>(f * info.channels + c)]);
        data->frames += got;
    }
    sf_close(file);
    return true;
}

namespace {
// Samples gathered before one write to the file.
constexpr size_t kBatchSamples = size_t{1} << 16;
}  // namespace

WavWriter::~WavWriter() { Discard(); }

void WavWriter::Discard() {
    m_batch.clear();
    if (m_file != nullptr) {
        sf_close(static_cast<SNDFILE*>(m_file));
        m_file = nullptr;
    }
    if (!m_temporary.empty()) {
        std::error_code ec;
        std::filesystem::remove(m_temporary, ec);
        m_temporary.clear();
    }
}

bool WavWriter::Open(const std::string& path, int32_t channels, double sample_rate, SampleFormat format,
                     std::string* error) {
    Discard();
    m_path = path;
    const std::filesystem::path target(path);
    std::random_device seed;
    std::string name(1, '.');
    name.append(target.filename().string()).append(1, '.');
    name.append(std::to_string(seed() % 1000000000u)).append(".part");
    m_temporary = (target.parent_path() / name).string();
    SF_INFO info{};
    info.samplerate = static_cast<int>(sample_rate + 0.5);
    info.channels = channels;
    info.format = SF_FORMAT_WAV | (format == SampleFormat::kPcm16 ? SF_FORMAT_PCM_16 : SF_FORMAT_FLOAT);
    SNDFILE* file = sf_open(m_temporary.c_str(), SFM_WRITE, &info);
    if (file == nullptr) {
        if (error) *error = "cannot write \"" + path + "\": " + sf_strerror(nullptr);
        m_temporary.clear();
        return false;
    }
    // 16-bit output: values beyond full scale are clipped, not wrapped.
    sf_command(file, SFC_SET_CLIPPING, nullptr, SF_TRUE);
    m_file = file;
    m_channels = channels;
    m_batch.clear();
    m_batch.reserve(kBatchSamples + static_cast<size_t>(channels) * 65536u);
    return true;
}

bool WavWriter::Write(const float* interleaved, int64_t frames, std::string* error) {
    if (m_file == nullptr) return false;
    if (frames <= 0) return true;
    m_batch.insert(m_batch.end(), interleaved, interleaved + frames * m_channels);
    return m_batch.size() < kBatchSamples || Flush(error);
}

bool WavWriter::Flush(std::string* error) {
    const int64_t frames = m_channels > 0 ? static_cast<int64_t>(m_batch.size()) / m_channels : 0;
    if (frames <= 0) return true;
    const bool ok = sf_writef_float(static_cast<SNDFILE*>(m_file), m_batch.data(), frames) == frames;
    m_batch.clear();
    if (!ok && error) *error = "cannot write \"" + m_path + "\": " + sf_strerror(static_cast<SNDFILE*>(m_file));
    return ok;
}

bool WavWriter::Finish(std::string* error) {
    if (m_file == nullptr) return false;
    if (!Flush(error)) {
        Discard();
        return false;
    }
    const int closed = sf_close(static_cast<SNDFILE*>(m_file));
    m_file = nullptr;
    std::error_code ec;
    if (closed == 0) std::filesystem::rename(m_temporary, m_path, ec);
    if (closed != 0 || ec) {
        if (error) *error = "cannot write \"" + m_path + "\": " + (ec ? ec.message() : std::string("close failed"));
        Discard();
        return false;
    }
    m_temporary.clear();
    return true;
}

}  // namespace othost::render
