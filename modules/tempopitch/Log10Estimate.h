// A fast estimate of log10 with a known bound on its error, for a caller that
// rounds the result further: where the whole interval around the estimate
// rounds to one value, that value is the one the C library's log10 gives too,
// and only where it does not is the library called.
#ifndef TEMPOPITCH_LOG10_ESTIMATE_H
#define TEMPOPITCH_LOG10_ESTIMATE_H

#include <stdint.h>
#include <string.h>

#include <array>
#include <limits>

namespace tempopitch {

// The estimate lies within this distance of log10(y), and of what the C
// library gives for it. Over the whole normal range its own error stays below
// 2e-13 (the series cut after r⁴ below 1e-13, e·log10 2 and the final sum a
// few units in the last place of at most 308); a library that is off by a few
// units in the last place adds below 3e-13. The rest is margin.
constexpr double kLog10EstimateError = 1e-11;

namespace detail {

constexpr double kLog10Of2 = 0.30102999566398119521;
constexpr double kOneOverLn10 = 0.43429448190325182765;

// ln(v) for v near 1, from 2·atanh((v − 1)/(v + 1)); for v in [0.5, 1] the
// series has converged to the last bit long before its 40 terms.
constexpr double LnNear1(double v) {
    const double s = (v - 1.0) / (v + 1.0);
    const double s2 = s * s;
    double sum = 0.0;
    double power = s;
    for (int k = 0; k < 40; ++k) {
        sum += power / (2 * k + 1);
        power *= s2;
    }
    return 2.0 * sum;
}

// For the 128 stretches of the mantissa [1, 2) that its top seven bits name:
// the reciprocal of the stretch's centre, rounded, and log10 of the number
// that reciprocal is the exact reciprocal of, so that the two agree.
struct Log10Entry {
    double reciprocal;
    double log10_centre;
};
constexpr int kLog10Bits = 7;
constexpr std::array<Log10Entry, 1 << kLog10Bits> MakeLog10Table() {
    std::array<Log10Entry, 1 << kLog10Bits> table{};
    for (int i = 0; i < (1 << kLog10Bits); ++i) {
        const double centre = 1.0 + (i + 0.5) / (1 << kLog10Bits);
        const double reciprocal = 1.0 / centre;
        table[static_cast<size_t>(i)] = {reciprocal, -LnNear1(reciprocal) * kOneOverLn10};
    }
    return table;
}
inline constexpr std::array<Log10Entry, 1 << kLog10Bits> kLog10Table = MakeLog10Table();

}  // namespace detail

// The two steps of the estimate, shared by the one-value and the run forms.
// First, y = 2^exponent · mantissa with the mantissa in [1, 2), and the index
// of the table stretch the mantissa lies in; the exponent is worked out as a
// double exactly (2^52 plus the biased exponent, less 2^52 + 1023), so that
// a loop of these needs no integer-to-double conversion.
inline void SplitForLog10(double y, uint32_t& index, double& mantissa, double& exponent) {
    uint64_t bits;
    memcpy(&bits, &y, sizeof bits);
    const uint64_t fraction = bits & ((uint64_t{1} << 52) - 1);
    index = static_cast<uint32_t>(fraction >> (52 - detail::kLog10Bits));
    const uint64_t mantissa_bits = fraction | (uint64_t{1023} << 52);
    memcpy(&mantissa, &mantissa_bits, sizeof mantissa);
    const uint64_t exponent_bits = (bits >> 52) | (uint64_t{0x433} << 52);
    double shifted;
    memcpy(&shifted, &exponent_bits, sizeof shifted);
    exponent = shifted - (4503599627370496.0 + 1023.0);
}

// Then, with the stretch's table entry: mantissa = centre · (1 + r) with |r|
// below 1/256, and ln(1 + r) from its series to r⁴ (the next term is below
// 2e-13).
inline double Log10FromSplit(double mantissa, double exponent, double reciprocal, double log10_centre) {
    const double r = mantissa * reciprocal - 1.0;
    const double ln1p = r * (1.0 + r * (-0.5 + r * (1.0 / 3.0 + r * -0.25)));
    return exponent * detail::kLog10Of2 + (log10_centre + ln1p * detail::kOneOverLn10);
}

// Estimates log10(y) within kLog10EstimateError for a finite, positive, normal
// y; for any other y the result means nothing.
inline double Log10EstimateOfNormal(double y) {
    uint32_t index;
    double mantissa, exponent;
    SplitForLog10(y, index, mantissa, exponent);
    const detail::Log10Entry& entry = detail::kLog10Table[index];
    return Log10FromSplit(mantissa, exponent, entry.reciprocal, entry.log10_centre);
}

// Log10EstimateOfNormal for each of `count` values (at most kLog10RunMax), the
// same estimates, in passes without a branch that a compiler can work on
// several values at a time: the split of each value, the table entries, then
// the series.
constexpr int32_t kLog10RunMax = 64;
inline void Log10EstimatesOfNormal(const double* y, double* estimate, int32_t count) {
    uint32_t index[kLog10RunMax];
    double mantissa[kLog10RunMax];
    double exponent[kLog10RunMax];
    for (int32_t n = 0; n < count; ++n) SplitForLog10(y[n], index[n], mantissa[n], exponent[n]);
    double reciprocal[kLog10RunMax];
    double centre[kLog10RunMax];
    for (int32_t n = 0; n < count; ++n) {
        reciprocal[n] = detail::kLog10Table[index[n]].reciprocal;
        centre[n] = detail::kLog10Table[index[n]].log10_centre;
    }
    for (int32_t n = 0; n < count; ++n)
        estimate[n] = Log10FromSplit(mantissa[n], exponent[n], reciprocal[n], centre[n]);
}

// Whether y is finite, positive and normal: what Log10EstimateOfNormal needs.
// Both comparisons are made (`&`, not `&&`), so that there is no branch.
inline bool IsPositiveNormal(double y) {
    return static_cast<int>(y >= std::numeric_limits<double>::min()) &
           static_cast<int>(y <= std::numeric_limits<double>::max());
}

// Estimates log10(y) within kLog10EstimateError for a finite, positive, normal
// y; false for any other y (zero, subnormal, negative, infinite, not a number).
inline bool EstimateLog10(double y, double* estimate) {
    if (!IsPositiveNormal(y)) return false;
    *estimate = Log10EstimateOfNormal(y);
    return true;
}

}  // namespace tempopitch

#endif  // TEMPOPITCH_LOG10_ESTIMATE_H
