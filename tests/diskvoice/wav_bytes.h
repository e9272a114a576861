// Builds RIFF/WAVE files byte by byte for the tests.
#ifndef DISKVOICE_TEST_WAV_BYTES_H
#define DISKVOICE_TEST_WAV_BYTES_H

#include <stdint.h>

#include <string>
#include <vector>

namespace wavbytes {

inline std::string U16(uint32_t v) {
    return std::string{static_cast<char>(v & 0xFF), static_cast<char>((v >> 8) & 0xFF)};
}

inline std::string U32(uint32_t v) { return U16(v & 0xFFFF) + U16(v >> 16); }

// A chunk: identifier, size field (the body's size unless given), body, and
// the pad byte after an odd-sized body.
inline std::string Chunk(const std::string& id, const std::string& body) {
    std::string out = id + U32(static_cast<uint32_t>(body.size())) + body;
    if (body.size() % 2 != 0) out += '\0';
    return out;
}
// A chunk header that declares `declared` bytes, followed by `body` as it is.
inline std::string ChunkDeclaring(const std::string& id, uint32_t declared, const std::string& body) {
    return id + U32(declared) + body;
}

inline std::string Riff(const std::string& chunks, const std::string& form = "WAVE") {
    return "RIFF" + U32(static_cast<uint32_t>(4 + chunks.size())) + form + chunks;
}

struct Format {
    uint16_t tag = 1;
    uint16_t channels = 1;
    uint32_t rate = 44100;
    uint16_t bits = 16;
    int32_t block_align = -1;  // -1: channels * bits / 8
    uint32_t size = 16;        // 16, 18, 40...; bytes past 16 are zero
};

inline std::string FmtChunk(const Format& f) {
    const uint32_t align = f.block_align >= 0 ? static_cast<uint32_t>(f.block_align) : f.channels * f.bits / 8u;
    std::string body = U16(f.tag) + U16(f.channels) + U32(f.rate) + U32(f.rate * align) + U16(align) + U16(f.bits);
    body.resize(f.size, '\0');
    return Chunk("fmt ", body);
}

inline std::string Pcm16(const std::vector<int16_t>& samples) {
    std::string out;
    for (int16_t s : samples) out += U16(static_cast<uint16_t>(s));
    return out;
}

// A recognisable sample for frame k: left rises, right is its negative.
inline int16_t RampSample(int32_t frame, int32_t channel) {
    const int16_t v = static_cast<int16_t>((frame % 4000 + 1) * 8);
    return channel == 0 ? v : static_cast<int16_t>(-v);
}
// The float that a ramp sample reads as.
inline float RampValue(int32_t frame, int32_t channel) {
    return static_cast<float>(RampSample(frame, channel)) / 32768.0f;
}

inline std::string RampData(int32_t frames, int32_t channels) {
    std::vector<int16_t> samples;
    for (int32_t k = 0; k < frames; ++k)
        for (int32_t c = 0; c < channels; ++c) samples.push_back(RampSample(k, c));
    return Pcm16(samples);
}

// A plain 16-bit file of interleaved `data` bytes.
inline std::string PlainWave(const std::string& data, uint16_t channels, uint32_t rate) {
    Format f;
    f.channels = channels;
    f.rate = rate;
    return Riff(FmtChunk(f) + Chunk("data", data));
}

// A plain file of `frames` ramp frames.
inline std::string RampWave(int32_t frames, uint16_t channels = 1, uint32_t rate = 44100) {
    return PlainWave(RampData(frames, channels), channels, rate);
}

}  // namespace wavbytes

#endif  // DISKVOICE_TEST_WAV_BYTES_H
