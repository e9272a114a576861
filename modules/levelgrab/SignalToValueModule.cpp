#include "SignalToValueModule.h"

#include <charconv>
#include <initializer_list>

#include "OTPinTable.h"

namespace {

const OTPinDeclaration kPins[SignalToValueModule::kPinCount] = {
    {"Signal In", DR_IN, DT_AUDIO, nullptr, nullptr, IO_LEVEL_INPUT},
    {"Value", DR_OUT, DT_FLOAT, nullptr, nullptr, IO_UI_COMMUNICATION | IO_DSP_ALSO},
};

// Smallest change of the input sample that is sent, as a single-precision value.
constexpr float kThreshold = 1e-6f;

// "d", the level in fixed notation with six decimals, NUL: the sign, 40 digits
// for the largest float times ten, the point and the decimals fit with room.
constexpr int kMessageCapacity = 64;

}  // namespace

SignalToValueModule::SignalToValueModule(HostCallback host_callback, void* host_data)
    : OTModule_base(host_callback, host_data) {}

SignalToValueModule::~SignalToValueModule() = default;

void SignalToValueModule::Open() {
    // The formatter's first use brings its tables and code into memory; do it
    // here rather than in the first process call. Values from the smallest to
    // the largest level touch every part that a message can need.
    char scratch[kMessageCapacity];
    volatile char sink = 0;
    for (double v : {0.0, -1.0e-7, 0.123456789, 5.5, 123456.789, 1.0e12, 3.4028234663852886e39}) {
        const std::to_chars_result r =
            std::to_chars(scratch, scratch + kMessageCapacity - 1, v, std::chars_format::fixed, 6);
        if (r.ec == std::errc()) sink = static_cast<char>(sink + scratch[0]);
    }
    OTModule_base::Open();
    SetProcessFunction<&SignalToValueModule::ProcessSignal>();
}

bool SignalToValueModule::GetPinProperties(int number, OTPinProperties* p) {
    void* const fields[kPinCount] = {&m_signal_in, &m_value};
    return OTDeclarePin(kPins, number, fields, p);
}

void SignalToValueModule::OnPinUpdate(OTPin* pin) {
    if (pin->Status() == PS_STREAMING) {
        SetProcessFunction<&SignalToValueModule::ProcessSignal>();
    } else {
        m_sleep_countdown = BlockSize();
        SetProcessFunction<&SignalToValueModule::ProcessSignalStatic>();
    }
}

void SignalToValueModule::ProcessSignal(int32_t buffer_offset, int32_t) {
    const float x = m_signal_in[buffer_offset];
    const float d = x - m_last_sent;
    // A sample that is not a number fails both comparisons and is never sent.
    if (!(d > kThreshold || d < -kThreshold)) return;
    m_last_sent = x;

    // Formatted without the C library's locale, so the point stays a point
    // whatever locale the host process has chosen.
    char text[kMessageCapacity];
    text[0] = 'd';
    const std::to_chars_result end = std::to_chars(text + 1, text + kMessageCapacity - 1, static_cast<double>(x) * 10.0,
                                                   std::chars_format::fixed, 6);
    if (end.ec != std::errc()) return;  // cannot happen within the capacity
    *end.ptr = '\0';
    SendToGui(static_cast<int32_t>(end.ptr - text) + 1, text);
}

void SignalToValueModule::ProcessSignalStatic(int32_t buffer_offset, int32_t sample_frames) {
    ProcessSignal(buffer_offset, sample_frames);
    CountDownToSleep(m_sleep_countdown, sample_frames);
}
