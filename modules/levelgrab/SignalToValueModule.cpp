#include "SignalToValueModule.h"

#include <charconv>
#include <initializer_list>

#include "LevelText.h"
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

// The level of sample x as the message's text, from `out` on (room for
// kMessageCapacity - 2 characters); answers its end. Formatted without the C
// library's locale, so the point stays a point whatever locale the host
// process has chosen. One copy of the code, out of line, so that Open warms
// the very code a process call runs.
[[gnu::noinline]] char* FormatLevel(float x, char* out) {
    char* end = levelgrab::LevelText(x, out);
    if (end != nullptr) return end;
    const std::to_chars_result r =
        std::to_chars(out, out + kMessageCapacity - 2, static_cast<double>(x) * 10.0, std::chars_format::fixed, 6);
    return r.ec == std::errc() ? r.ptr : nullptr;
}

}  // namespace

SignalToValueModule::SignalToValueModule(HostCallback host_callback, void* host_data)
    : OTModule_base(host_callback, host_data) {}

SignalToValueModule::~SignalToValueModule() = default;

void SignalToValueModule::Open() {
    // The first message's formatting runs here once for each of its two ways,
    // so that the first process call that sends finds its code and the
    // library's tables in memory.
    char scratch[kMessageCapacity];
    volatile char sink = 0;
    for (float x : {-0.1234567f, 3.4028235e38f})
        if (FormatLevel(x, scratch) != nullptr) sink = static_cast<char>(sink + scratch[0]);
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

    char text[kMessageCapacity];
    text[0] = 'd';
    char* end = FormatLevel(x, text + 1);
    if (end == nullptr) return;  // cannot happen within the capacity
    *end = '\0';
    SendToGui(static_cast<int32_t>(end - text) + 1, text);
}

void SignalToValueModule::ProcessSignalStatic(int32_t buffer_offset, int32_t sample_frames) {
    ProcessSignal(buffer_offset, sample_frames);
    CountDownToSleep(m_sleep_countdown, sample_frames);
}
