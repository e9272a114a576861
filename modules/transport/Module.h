// DSP side of transport: turns the host's time information into tempo, play
// status, bar, beat, beat fraction and song time outputs. Asks the host for
// its time record once per call; only outputs connected at open are computed.
#ifndef TRANSPORT_MODULE_H
#define TRANSPORT_MODULE_H

#include <stdint.h>

#include "OTModule_base.h"

class Module : public OTModule_base {
public:
    enum Pin : int32_t {
        kBarStartOffset = 0,
        kPlayStatus,
        kTempo,
        kBar,
        kBeat,
        kBeatFraction,
        kTime,
        kBeatOutputMode,
        kPinCount
    };

    Module(HostCallback host_callback, void* host_data);
    ~Module() override;

    void Open() override;
    bool GetPinProperties(int number, OTPinProperties* p) override;

    void ProcessPosition(int32_t buffer_offset, int32_t sample_frames);

private:
    // Takes over tempo, play state, whole beat and bar from one time record.
    void TakeTimeInfo(VstTimeInfo* info);

    float* m_tempo_out = nullptr;
    float* m_play_out = nullptr;
    float* m_bar_out = nullptr;
    float* m_beat_out = nullptr;
    float* m_fraction_out = nullptr;
    float* m_time_out = nullptr;

    float m_tempo_value = 0.0f;
    float m_play_value = -100.0f;  // also the play state that the ramps use
    float m_bar_value = 0.0f;
    float m_beat_value = 0.0f;
    float m_time_step = 0.0f;  // per-sample step of Time(s), in samples
    double m_last_tempo = -100.0;
    double m_beat_position = 0.0;    // in notes of the time-signature denominator
    double m_fraction_step = 0.0;    // per-sample step of Beat: Fraction, in beats
    double m_offset_beat = -100.0;   // whole beat plus the bar start offset
    double m_sample_position = 0.0;  // where the Time(s) ramp starts
    int32_t m_last_bar = -100;
    int32_t m_last_whole_beat = -100;
    int32_t m_tempo_fill = 0;
    int32_t m_play_fill = 0;
    int32_t m_bar_fill = 0;
    int32_t m_beat_fill = 0;
    int32_t m_block_size = 0;
    int32_t m_tempo_connected = 0;
    int32_t m_play_connected = 0;
    int32_t m_bar_connected = 0;
    int32_t m_beat_connected = 0;
    int32_t m_fraction_connected = 0;
    int32_t m_time_connected = 0;
    OTPin* m_tempo_pin = nullptr;
    OTPin* m_bar_pin = nullptr;
    OTPin* m_fraction_pin = nullptr;
    OTPin* m_play_pin = nullptr;
    OTPin* m_beat_pin = nullptr;
    OTPin* m_time_pin = nullptr;
    int16_t m_bar_start_offset = 0;
    int16_t m_beat_output_mode = 0;
    double m_time_rate = 0.0;      // volts of Time(s) per sample: 0.1 / sample rate
    double m_fraction_rate = 0.0;  // 1 / (240 × sample rate): times tempo and denominator, beats per sample
    double m_fraction_ramp = 0.0;  // where the Beat: Fraction ramp ended, in beats
};

#endif  // TRANSPORT_MODULE_H
