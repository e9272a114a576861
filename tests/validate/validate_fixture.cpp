// A small gain module built in several variants for the validator's tests:
// one that follows every rule, and others that each break one rule on purpose.
// The variant is chosen by a FIXTURE_* definition.
#include <stdint.h>

#include <atomic>
#include <new>
#include <thread>

#include "OTModuleExport.h"
#include "OTModule_base.h"

class FixtureGain : public OTModule_base {
public:
    enum Pin { PIN_INPUT = 0, PIN_GAIN = 1, PIN_OUTPUT = 2, PIN_COUNT = 3 };

    FixtureGain(HostCallback host_callback, void* host_data) : OTModule_base(host_callback, host_data) {}
    ~FixtureGain() override { delete[] m_scratch; }

    void Open() override {
        OTModule_base::Open();
        SetProcessFunction<&FixtureGain::ProcessGain>();
    }

    bool GetPinProperties(int number, OTPinProperties* p) override {
        if (number < 0 || number >= PIN_COUNT) return false;
        static const char* const kNames[PIN_COUNT] = {"Input", "Gain", "Output"};
        float** const fields[PIN_COUNT] = {&m_input, &m_gain, &m_output};
        p->variable_address = fields[number];
        p->direction = number == PIN_OUTPUT ? DR_OUT : DR_IN;
        p->datatype = DT_AUDIO;
        p->name = kNames[number];
        p->default_value = number == PIN_GAIN ? "5" : number == PIN_INPUT ? "0" : nullptr;
#if defined(FIXTURE_PINS_CHANGE)
        // The second input is renamed on every other enumeration.
        if (number == 0) ++m_enumerations;
        if (number == PIN_GAIN && m_enumerations % 2 == 0) p->name = "Level";
#endif
        return true;
    }

    void OnPinUpdate(OTPin*) override {
        const PinStatus status = GetPin(PIN_INPUT)->Status() == PS_STREAMING ? PS_STREAMING : PS_ONE_CHANGE;
        GetPin(PIN_OUTPUT)->TransmitStatus(SampleClock(), status);
        if (status == PS_STREAMING) {
            SetProcessFunction<&FixtureGain::ProcessGain>();
        } else {
            m_countdown = BlockSize();
            SetProcessFunction<&FixtureGain::ProcessGainCountdown>();
        }
    }

    void ProcessGain(int32_t buffer_offset, int32_t sample_frames) {
        const float gain = m_gain[buffer_offset];
#if defined(FIXTURE_CRASH)
        // Falls over as soon as the gain leaves its default.
        if (gain != 0.5f) {
            volatile int* nowhere = nullptr;
            *nowhere = 1;
        }
#endif
#if defined(FIXTURE_ALLOCATES)
        // A fresh scratch buffer on every call.
        float* fresh = new (std::nothrow) float[sample_frames > 0 ? sample_frames : 1];
        delete[] m_scratch;
        m_scratch = fresh;
#endif
        const float* in = m_input + buffer_offset;
        float* out = m_output + buffer_offset;
#if defined(FIXTURE_NONFINITE)
        // Divides by zero whatever the input: infinities and NaNs.
        for (int32_t n = 0; n < sample_frames; ++n) out[n] = gain / (in[n] - in[n]);
#elif defined(FIXTURE_SHARED_STATE)
        // A count shared by every instance of the library leaks into the output.
        static int32_t shared_calls = 0;
        const float offset = static_cast<float>(++shared_calls % 3) * 0.001f;
        for (int32_t n = 0; n < sample_frames; ++n) out[n] = in[n] * gain + offset;
#elif defined(FIXTURE_SHARED_BUFFER)
        // The samples go through one scratch buffer shared by every instance:
        // sound while instances run one after another, mixed up when two run
        // at once. (Atomic, so that the mix-up is the only fault.)
        static std::atomic<float> shared_scratch[4096];
        for (int32_t done = 0; done < sample_frames; done += 4096) {
            const int32_t count = sample_frames - done < 4096 ? sample_frames - done : 4096;
            for (int32_t n = 0; n < count; ++n) shared_scratch[n].store(in[done + n] * gain, std::memory_order_relaxed);
            // Gives way between writing and reading, so that another instance
            // that runs at the same time, or only now gets its core, writes in
            // between on a busy machine too.
            for (int k = 0; k < 4; ++k) std::this_thread::yield();
            for (int32_t n = 0; n < count; ++n) out[done + n] = shared_scratch[n].load(std::memory_order_relaxed);
        }
#else
        for (int32_t n = 0; n < sample_frames; ++n) out[n] = in[n] * gain;
#endif
    }

    void ProcessGainCountdown(int32_t buffer_offset, int32_t sample_frames) {
        ProcessGain(buffer_offset, sample_frames);
        if (m_countdown > 0) m_countdown -= sample_frames;
#if !defined(FIXTURE_NO_SLEEP)
        if (m_countdown <= 0) RequestSleep();
#endif
    }

private:
    float* m_input = nullptr;
    float* m_gain = nullptr;
    float* m_output = nullptr;
    int32_t m_countdown = 0;
    [[maybe_unused]] int32_t m_enumerations = 0;  // counted with FIXTURE_PINS_CHANGE only
    float* m_scratch = nullptr;
};

namespace {

const OTModuleIdentity kIdentity = {
    "validate fixture",
    "validate fixture gain",
    nullptr,
    "validate fixture\nA gain stage for checking the checker.",
    2230,
    static_cast<int32_t>(0x0BADF00Du),
    false,
    0,
    false,
};

}  // namespace

OT_EXPORT_MODULE(kIdentity, FixtureGain, ot::NoGui)

#if defined(FIXTURE_EXTRA_EXPORT)
OT_EXPORT int32_t fixtureExtraEntry(int32_t x) { return x + 1; }
#endif
