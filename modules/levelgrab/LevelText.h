// The text of a level: ten times a sample, in fixed notation with six
// decimals, exactly as std::to_chars(first, last, 10.0 * x, fixed, 6) writes
// it. For the levels a signal has this is worked out in a few integer
// steps, with none of the general formatter's tables and code to bring into
// memory: a message costs little, the first one included.
#ifndef LEVELGRAB_LEVEL_TEXT_H
#define LEVELGRAB_LEVEL_TEXT_H

#include <stdint.h>
#include <string.h>

namespace levelgrab {

// Room LevelText needs: a sign, 13 integer digits, the point and six decimals.
constexpr int kLevelTextMax = 21;

// Writes the level of sample x from `out` on and answers the end, or nullptr
// (writing nothing) for a sample that is not finite or at or above 2^39 in
// size: those are left to the library's formatter.
inline char* LevelText(float x, char* out) {
    uint32_t bits;
    memcpy(&bits, &x, sizeof bits);
    const uint32_t biased = (bits >> 23) & 0xFFu;
    // x = m * 2^e exactly, m below 2^24.
    uint32_t m = bits & 0x7FFFFFu;
    int32_t e = -149;
    if (biased != 0) {
        m |= 0x800000u;
        e = static_cast<int32_t>(biased) - 150;
    }
    if (biased == 0xFFu || e > 15) return nullptr;

    // 10 * x as a double is exact (27 significant bits at most), so the
    // decimals are those of m * 10^7 * 2^e, rounded to an integer, ties to
    // the even one.
    const uint64_t scaled = static_cast<uint64_t>(m) * 10000000u;  // below 2^48
    uint64_t n;
    if (e >= 0) {
        n = scaled << e;  // below 2^63
    } else if (e <= -50) {
        n = 0;  // below a quarter
    } else {
        const int32_t shift = -e;
        n = scaled >> shift;
        const uint64_t rest = scaled & ((uint64_t{1} << shift) - 1);
        const uint64_t half = uint64_t{1} << (shift - 1);
        if (rest > half || (rest == half && (n & 1u) != 0)) ++n;
    }

    char* p = out;
    if ((bits >> 31) != 0) *p++ = '-';
    uint64_t whole = n / 1000000u;
    uint32_t fraction = static_cast<uint32_t>(n % 1000000u);
    char digits[14];
    int32_t count = 0;
    do {
        digits[count++] = static_cast<char>('0' + whole % 10u);
        whole /= 10u;
    } while (whole != 0);
    while (count > 0) *p++ = digits[--count];
    *p++ = '.';
    for (int32_t k = 5; k >= 0; --k) {
        p[k] = static_cast<char>('0' + fraction % 10u);
        fraction /= 10u;
    }
    return p + 6;
}

}  // namespace levelgrab

#endif  // LEVELGRAB_LEVEL_TEXT_H
