// Measures how far two C runtimes' tan and log10 differ over every input the
// modules can give them: sideband's 1/tan(hz / rate * pi) for every float
// frequency between its clamps, tempopitch's log10(t * scale) for every
// positive float time (or every n-th). One build emits its results as raw
// doubles, another compares them with its own, in units in the last place
// (ULP) of the double result and in the float values the modules keep.
//
//   wine libm_probe.exe emit tan | libm_probe compare tan
//   wine libm_probe.exe emit log10 [STRIDE] | libm_probe compare log10 [STRIDE]
//
// See scripts/measure-libm-ulp.sh.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#endif

namespace {

// The modules' own constants, as they are written there.
const double kPrewarpPi = 3.14159;        // sideband
const double kLog10Of13_75 = 1.1383027f;  // tempopitch
const double kVoltsPerDecade = 0.33219281f;
const double kSmallestTime = 1e-8f;
const float kSidebandRates[] = {22050.0f, 44100.0f, 48000.0f, 96000.0f, 192000.0f};
const double kTempopitchScales[] = {10.0f, 0.01f};  // seconds and milliseconds

uint64_t Bits(double v) {
    uint64_t b;
    std::memcpy(&b, &v, sizeof b);
    return b;
}

double FromBits(uint64_t b) {
    double v;
    std::memcpy(&v, &b, sizeof v);
    return v;
}

// Distance in ULP between two finite doubles of the same sign.
uint64_t UlpDistance(double a, double b) {
    const uint64_t x = Bits(a), y = Bits(b);
    return x > y ? x - y : y - x;
}

// One sweep: a name, and for each input the argument and the function's
// input as the module holds it (for reports).
struct Input {
    double argument;
    float source;  // the module's float: a frequency or a time
};

// Calls `visit` for every input of one sweep, in order.
using Visitor = std::function<void(const Input&)>;

void SweepSideband(float rate, const Visitor& visit) {
    const float max_hz = rate * 0.25f;
    for (float hz = 40.0f; hz <= max_hz; hz = std::nextafter(hz, 1e30f))
        visit({static_cast<double>(hz) / rate * kPrewarpPi, hz});
}

void SweepTempopitch(double scale, uint32_t stride, const Visitor& visit) {
    visit({kSmallestTime * scale, 0.0f});  // a time that is not above 0
    const uint32_t infinity = 0x7F800000u;
    for (uint32_t bits = 1; bits < infinity; bits += stride) {
        float t;
        std::memcpy(&t, &bits, sizeof t);
        visit({static_cast<double>(t) * scale, t});
    }
}

struct Sweep {
    std::string name;
    std::function<void(const Visitor&)> run;
};

std::vector<Sweep> Sweeps(const std::string& function, uint32_t stride) {
    std::vector<Sweep> sweeps;
    if (function == "tan") {
        for (float rate : kSidebandRates)
            sweeps.push_back({"sideband at " + std::to_string(static_cast<int>(rate)) + " Hz",
                              [rate](const Visitor& v) { SweepSideband(rate, v); }});
    } else if (function == "log10") {
        for (double scale : kTempopitchScales)
            sweeps.push_back({std::string("tempopitch ") + (scale > 1.0 ? "(s)" : "(ms)"),
                              [scale, stride](const Visitor& v) { SweepTempopitch(scale, stride, v); }});
    }
    return sweeps;
}

double Evaluate(const std::string& function, double argument) {
    return function == "tan" ? std::tan(argument) : std::log10(argument);
}

// The float values the module keeps from one result: sideband's cot and its
// b0 for 1001 dampings from one clamp to the other (a1 and a2 follow from
// those two floats); tempopitch's output. Only called where results differ.
std::vector<float> Kept(const std::string& function, double result) {
    if (function == "tan") {
        const double g = 1.0 / result;
        std::vector<float> kept{static_cast<float>(g)};
        for (int k = 0; k <= 1000; ++k) {
            const float damping = k == 1000 ? 0.9f : 0.01f + static_cast<float>(k) * (0.89f / 1000.0f);
            const double d = damping;
            kept.push_back(static_cast<float>(1.0 / (g * (g + d) + 1.0)));
        }
        return kept;
    }
    return {static_cast<float>((-result - kLog10Of13_75) * kVoltsPerDecade)};
}

int Emit(const std::string& function, uint32_t stride) {
#if defined(_WIN32)
    _setmode(_fileno(stdout), _O_BINARY);
#endif
    std::vector<uint64_t> buffer;
    buffer.reserve(1 << 16);
    for (const Sweep& sweep : Sweeps(function, stride)) {
        sweep.run([&](const Input& in) {
            buffer.push_back(Bits(Evaluate(function, in.argument)));
            if (buffer.size() == buffer.capacity()) {
                std::fwrite(buffer.data(), sizeof buffer[0], buffer.size(), stdout);
                buffer.clear();
            }
        });
    }
    std::fwrite(buffer.data(), sizeof buffer[0], buffer.size(), stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
}

int Compare(const std::string& function, uint32_t stride) {
    bool short_input = false;
    std::vector<uint64_t> buffer(1 << 16);
    size_t have = 0, at = 0;
    for (const Sweep& sweep : Sweeps(function, stride)) {
        uint64_t inputs = 0, differ = 0, max_ulp = 0, kept_differ = 0;
        double worst_argument = 0.0, first_kept_argument = 0.0;
        float first_kept_source = 0.0f;
        size_t first_kept_value = 0;  // which of the kept values differed first
        sweep.run([&](const Input& in) {
            if (at == have) {
                have = std::fread(buffer.data(), sizeof buffer[0], buffer.size(), stdin);
                at = 0;
                if (have == 0) {
                    short_input = true;
                    return;
                }
            }
            const double theirs = FromBits(buffer[at++]);
            const double ours = Evaluate(function, in.argument);
            ++inputs;
            if (Bits(theirs) == Bits(ours)) return;
            ++differ;
            const uint64_t ulp = UlpDistance(theirs, ours);
            if (ulp > max_ulp) {
                max_ulp = ulp;
                worst_argument = in.argument;
            }
            const std::vector<float> kept_theirs = Kept(function, theirs), kept_ours = Kept(function, ours);
            if (kept_theirs != kept_ours) {
                if (kept_differ++ == 0) {
                    first_kept_argument = in.argument;
                    first_kept_source = in.source;
                    for (size_t k = 0; k < kept_ours.size(); ++k) {
                        if (kept_theirs[k] != kept_ours[k]) {
                            first_kept_value = k;
                            break;
                        }
                    }
                }
            }
        });
        if (short_input) {
            std::fprintf(stderr, "libm_probe: the other side's results ended early\n");
            return 2;
        }
        std::printf("%s(x), %s: %llu inputs, %llu results differ (%.6f%%), at most %llu ULP", function.c_str(),
                    sweep.name.c_str(), static_cast<unsigned long long>(inputs),
                    static_cast<unsigned long long>(differ), inputs ? 100.0 * differ / inputs : 0.0,
                    static_cast<unsigned long long>(max_ulp));
        if (max_ulp > 0) std::printf(" (x = %.17g)", worst_argument);
        std::printf("; kept float values differ for %llu inputs", static_cast<unsigned long long>(kept_differ));
        if (kept_differ > 0) {
            std::printf(" (first x = %.17g, from %.9g", first_kept_argument, static_cast<double>(first_kept_source));
            if (function == "tan") {
                if (first_kept_value == 0)
                    std::printf(" Hz: cot");
                else
                    std::printf(" Hz: b0 at damping number %zu of 0..1000", first_kept_value - 1);
            }
            std::printf(")");
        }
        std::printf("\n");
    }
    if (at != have || std::fgetc(stdin) != EOF) {
        std::fprintf(stderr, "libm_probe: the other side gave more results than expected\n");
        return 2;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    const std::string function = argc > 2 ? argv[2] : "";
    const long stride = argc > 3 ? std::strtol(argv[3], nullptr, 10) : 1;
    if ((mode != "emit" && mode != "compare") || (function != "tan" && function != "log10") || stride < 1) {
        std::fprintf(stderr, "usage: libm_probe emit|compare tan|log10 [STRIDE]\n");
        return 2;
    }
    return mode == "emit" ? Emit(function, static_cast<uint32_t>(stride))
                          : Compare(function, static_cast<uint32_t>(stride));
}
