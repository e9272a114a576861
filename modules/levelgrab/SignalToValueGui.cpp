#include "SignalToValueGui.h"

#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <system_error>

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// For a number too large or too small for a double: true when it is too large.
// Decided by its decimal magnitude, the count of integer digits (or minus the
// zeros after the point) plus the exponent.
bool IsTooLarge(const char* first, const char* last) {
    const char* p = first;
    long long magnitude = 0;
    bool nonzero = false;
    for (; p < last && IsDigit(*p); ++p) {
        if (*p != '0') nonzero = true;
        if (nonzero) ++magnitude;
    }
    if (p < last && *p == '.') {
        for (++p; p < last && IsDigit(*p); ++p) {
            if (*p != '0') nonzero = true;
            if (!nonzero) --magnitude;
        }
    }
    if (p < last && (*p == 'e' || *p == 'E')) {
        ++p;
        long long exponent = 0;
        const bool negative = p < last && *p == '-';
        if (p < last && (*p == '-' || *p == '+')) ++p;
        const std::from_chars_result r = std::from_chars(p, last, exponent);
        // Any exponent this far out decides alone; the clamp keeps the sum in range.
        const long long limit = 1LL << 40;
        if (r.ec == std::errc::result_out_of_range || exponent > limit) exponent = limit;
        magnitude += negative ? -exponent : exponent;
    }
    return magnitude > 0;
}

// Reads a decimal number from bytes [first, last) by the C locale's rules:
// leading blanks, an optional sign, digits with an optional point and fraction,
// an optional exponent, stopping at the first character that does not fit.
// No number gives 0. Independent of the locale the process has set.
double ParseDecimal(const char* first, const char* last) {
    while (first < last && IsBlank(*first)) ++first;
    bool negative = false;
    if (first < last && (*first == '+' || *first == '-')) {
        negative = *first == '-';
        ++first;
        if (first < last && (*first == '+' || *first == '-')) return 0.0;  // one sign only
    }
    double value = 0.0;
    const std::from_chars_result r = std::from_chars(first, last, value, std::chars_format::general);
    if (r.ptr == first) return 0.0;
    if (r.ec == std::errc::result_out_of_range) value = IsTooLarge(first, r.ptr) ? HUGE_VAL : 0.0;
    return negative ? -value : value;
}

}  // namespace

SignalToValueGui::SignalToValueGui(HostCallback host_callback, void* host_data)
    : OTGUI_base(host_callback, host_data) {}

SignalToValueGui::~SignalToValueGui() = default;

void SignalToValueGui::OnDspMessage(int, int byte_count, const char* bytes) {
    // Read only within the byte count, and only up to the text's end.
    if (bytes == nullptr || byte_count < 1 || bytes[0] != 'd') return;
    const void* nul = std::memchr(bytes, '\0', static_cast<size_t>(byte_count));
    const char* last = nul != nullptr ? static_cast<const char*>(nul) : bytes + byte_count;
    const double level = ParseDecimal(bytes + 1, last);
    Pin(kValue).SetFloatValue(static_cast<float>(level));
}
