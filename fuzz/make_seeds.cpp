// Writes the seed corpora of the fuzz targets into <folder>/<target>/, using
// the tests' own fixture writers. The patch target's seeds are the example and
// guard patches, copied by the build.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "wav_bytes.h"

namespace {

namespace fs = std::filesystem;

// Returns false when the file cannot be opened or written, since either failure sets the stream's
// state; a folder that cannot be created throws instead.
bool Write(const fs::path& folder, const std::string& name, const std::string& bytes) {
    fs::create_directories(folder);
    std::ofstream out(folder / name, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

std::vector<std::pair<std::string, std::string>> WaveSeeds() {
    using namespace wavbytes;
    // Each header below changes a single field of the default Format, and all but the stereo one
    // are paired with the same data chunk.
    Format stereo;
    stereo.channels = 2;
    Format extended;
    extended.size = 18;
    Format eight_bit;
    eight_bit.bits = 8;
    Format no_channels;
    no_channels.channels = 0;
    Format slow;
    slow.rate = 8000;
    const std::string data = Chunk("data", RampData(300, 1));
    return {
        {"mono.wav", RampWave(1500, 1)},
        {"stereo.wav", RampWave(1200, 2, 22050)},
        {"short.wav", RampWave(2, 1)},
        {"one-frame.wav", RampWave(1, 2)},
        {"empty-data.wav", Riff(FmtChunk(Format{}) + Chunk("data", ""))},
        {"fmt18.wav", Riff(FmtChunk(extended) + data)},
        {"list-first.wav", Riff(Chunk("LIST", "INFOodd") + FmtChunk(Format{}) + data)},
        {"data-overstated.wav", Riff(FmtChunk(Format{}) + ChunkDeclaring("data", 100000, RampData(50, 1)))},
        {"data-before-fmt.wav", Riff(data + FmtChunk(Format{}))},
        {"8-bit.wav", Riff(FmtChunk(eight_bit) + data)},
        {"no-channels.wav", Riff(FmtChunk(no_channels) + data)},
        {"8000hz.wav", Riff(FmtChunk(slow) + data)},
        {"stereo-odd.wav", Riff(FmtChunk(stereo) + Chunk("data", RampData(301, 2) + "x"))},
        {"truncated.wav", RampWave(400, 1).substr(0, 30)},
        {"not-wave.wav", Riff(FmtChunk(Format{}) + data, "AVI ")},
    };
}

// Header of a text store input: capacity, then operations (op, arg).
std::string StoreInput(uint8_t capacity, const std::vector<std::pair<uint8_t, uint8_t>>& ops, const std::string& file) {
    // Braces give a string of exactly these two characters; parentheses would pick the constructor
    // taking a count and a character. The target uses 1 + byte % 40 as capacity, so 19 gives 20
    // slots, and count % 16, so a list of 16 would be read as none and its pairs as file bytes.
    std::string bytes{static_cast<char>(capacity), static_cast<char>(ops.size())};
    for (const auto& [op, arg] : ops) {
        bytes += static_cast<char>(op);
        bytes += static_cast<char>(arg);
    }
    return bytes + file;
}

// In write-past-count, byte 9 gives 10 slots and {0, 9} asks for slot 5, past the file's two
// entries. {1, 3} then writes from offset 3 % 15 with length min(12, 3 % 23), the text "ha;".
std::vector<std::pair<std::string, std::string>> StoreSeeds() {
    // ops: 0 select(arg - 4), 1 and 2 write a cut of the file, 3 clear.
    return {
        {"plain", StoreInput(19, {}, "one;\r\ntwo;\r\nthree;\r\n")},
        {"write-past-count", StoreInput(9, {{0, 9}, {1, 3}, {0, 4}, {2, 10}}, "alpha;\r\nbeta;\r\n")},
        {"multi-line", StoreInput(7, {{0, 5}, {1, 7}}, "first\r\nline;\r\nsecond\nline;\r\n\r;\r\n")},
        {"no-terminator", StoreInput(3, {{1, 2}}, "open entry without end")},
        {"full", StoreInput(1, {{0, 4}, {1, 1}, {0, 200}, {2, 4}}, "a;\r\nb;\r\nc;\r\n")},
        {"clear-then-write", StoreInput(4, {{3, 0}, {0, 6}, {1, 5}}, "x;\r\ny;\r\n")},
        {"nul-bytes", StoreInput(5, {{1, 0}}, std::string("a\0b;\r\nc;\r\n", 10))},
        {"empty-file", StoreInput(2, {{1, 0}, {0, 5}, {2, 0}}, "")},
    };
}

// A message operation: op (see the target), length, bytes.
std::string Op(uint8_t op, const std::string& bytes) {
    // The length must fit one byte: 256 bytes would be stored as length 0 and then read as further
    // operations.
    return std::string{static_cast<char>(op), static_cast<char>(bytes.size())} + bytes;
}

// The s suffix keeps NULs that a plain literal would lose on conversion. In linebank-panel the "s"
// message stops the target from checking the write of "dropped", and "O" turns the check on again
// for "kept". The last levelgrab bytes are the float 1.0 on a little-endian machine, and their
// length, 4, sets linebank's index input to 0.4.
std::vector<std::pair<std::string, std::string>> MessageSeeds() {
    using namespace std::string_literals;
    return {
        {"linebank-dsp", Op(0, "wnew text\0"s) + Op(4, "") + Op(0, "c\0"s) + Op(0, "x") + Op(0, "")},
        {"linebank-panel",
         Op(1, "dshown\0"s) + Op(1, "dno nul") + Op(1, "s\0"s) + Op(5, "dropped") + Op(1, "O\0"s) + Op(5, "kept")},
        {"levelgrab", Op(3, "d1.500000\0"s) + Op(3, "d-1e400") + Op(3, "d  +7.25e-3xyz") + Op(3, "d--1") +
                          Op(2, "d5\0"s) + Op(4, "\x00\x00\x80\x3f"s)},
        {"panel-commands", Op(5, "written") + Op(4, "12345") + Op(6, "") + Op(5, "a\0b"s) + Op(4, "1")},
    };
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: fuzz_make_seeds FOLDER\n");
        return 2;
    }
    const fs::path root(argv[1]);
    const std::pair<const char*, std::vector<std::pair<std::string, std::string>>> sets[] = {
        {"fuzz_diskvoice", WaveSeeds()}, {"fuzz_text_store", StoreSeeds()}, {"fuzz_messages", MessageSeeds()}};
    // The first failed write ends the program with 1 and leaves the seeds already written in
    // place.
    for (const auto& [target, seeds] : sets) {
        for (const auto& [name, bytes] : seeds) {
            if (!Write(root / target, name, bytes)) {
                std::fprintf(stderr, "fuzz_make_seeds: cannot write %s\n", (root / target / name).string().c_str());
                return 1;
            }
        }
    }
    return 0;
}
