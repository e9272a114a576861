// A diskvoice instance in the host core, with its fixtures in a temporary
// folder and its three outputs recorded sample by sample.
#ifndef DISKVOICE_TEST_PLAYER_HARNESS_H
#define DISKVOICE_TEST_PLAYER_HARNESS_H

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "diskvoice_pins.h"
#include "ot_test_support.h"
#include "wav_bytes.h"

namespace diskvoice_test {

class Player {
public:
    explicit Player(float rate = 44100.0f, int32_t block = 64) : m_host(rate, block) {
        m_library = ottest::LoadPlugin(ottest::PluginPath("diskvoice"));
        m_host.SetBaseFolder(m_dir.Path().string());
        if (m_library == nullptr) return;
        std::string error;
        dv = m_host.Add(*m_library, "dv", &error);
        EXPECT_NE(dv, nullptr) << error;
    }

    void WriteWave(const std::string& name, const std::string& bytes) { ottest::WriteFile(m_dir.File(name), bytes); }
    std::string File(const std::string& name) const { return m_dir.File(name); }
    // A file written and chosen before the host opens.
    void Load(const std::string& name, const std::string& bytes) {
        WriteWave(name, bytes);
        dv->SetText(kWaveFile, name);
    }
    void Open() {
        std::string error;
        ASSERT_TRUE(m_host.Open(&error)) << error;
    }
    // An audio input or setting that changes at sample `clock`.
    void AudioAt(int32_t clock, int32_t pin, float value) {
        othost::Instance* instance = dv;
        dv->At(clock, [instance, pin, value] { instance->SetAudio(pin, value); });
    }
    void EnumAt(int32_t clock, int32_t pin, int16_t value) {
        othost::Instance* instance = dv;
        dv->At(clock, [instance, pin, value] { instance->SetEnumValue(pin, value); });
    }
    void FileAt(int32_t clock, const std::string& name) {
        othost::Instance* instance = dv;
        dv->At(clock, [instance, name] { instance->SetText(kWaveFile, name); });
    }

    // Feeds an input from a streaming source that holds `value`, so that the
    // player picks a routine that only sleeps after silence it did not play.
    void Stream(int32_t pin, float value) {
        othost::Instance* source =
            m_host.AddSource("stream" + std::to_string(pin),
                             [value](float* out, int32_t frames, int32_t) { std::fill(out, out + frames, value); });
        std::string error;
        EXPECT_TRUE(m_host.Connect(*source, 0, *dv, pin, &error)) << error;
    }

    // Runs whole blocks (the last one shorter) and records the outputs.
    void Run(int64_t frames) {
        while (frames > 0) {
            const int32_t n = static_cast<int32_t>(std::min<int64_t>(frames, m_host.BlockSize()));
            m_host.RunBlock(n);
            const float* l = dv->Buffer(kOutputLeft);
            const float* r = dv->Buffer(kOutputRight);
            const float* p = dv->Buffer(kFilePosOut);
            left.insert(left.end(), l, l + n);
            right.insert(right.end(), r, r + n);
            pos.insert(pos.end(), p, p + n);
            frames -= n;
        }
    }

    othost::Host& Host() { return m_host; }

    othost::Instance* dv = nullptr;
    std::vector<float> left, right, pos;

private:
    ottest::TempDir m_dir;
    std::unique_ptr<othost::Library> m_library;  // outlives the host, which closes the instance
    ottest::RecordingHost m_host;
};

}  // namespace diskvoice_test

#endif  // DISKVOICE_TEST_PLAYER_HARNESS_H
