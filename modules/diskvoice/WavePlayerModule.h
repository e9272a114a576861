// The wave player: plays a 16-bit PCM wave file from disk with gate or
// trigger start, rewind, adjustable start and end, a file position input and
// output, pitch at one octave per volt, forward or reverse play and repeat.
#ifndef DISKVOICE_WAVE_PLAYER_MODULE_H
#define DISKVOICE_WAVE_PLAYER_MODULE_H

#include <stdint.h>

#include "OTModule_base.h"
#include "WaveFile.h"

class WavePlayerModule : public OTModule_base {
public:
    enum Pin : int32_t {
        kGate = 0,
        kRewind,
        kWaveFile,
        kFilePos,
        kStartAdj,
        kEndAdj,
        kPitch,
        kDirection,
        kRepeat,
        kOutputLeft,
        kOutputRight,
        kFilePosOut,
        kRewindMode,
        kGateMode,
        kPinCount
    };

    static const int32_t kWindowSlots = 1024;
    static const int32_t kWindowFrames = 1023;  // frames read per window
    static const int32_t kPitchTableSize = 513;
    static const int32_t kPathCapacity = 300;

    WavePlayerModule(HostCallback host_callback, void* host_data);
    ~WavePlayerModule() override;

    void Open() override;
    bool GetPinProperties(int number, OTPinProperties* p) override;
    void OnPinUpdate(OTPin* pin) override;

    // One routine per combination of Gate Mode and Repeat.
    void ProcessTrigger(int32_t buffer_offset, int32_t sample_frames);
    void ProcessTriggerRepeat(int32_t buffer_offset, int32_t sample_frames);
    void ProcessGate(int32_t buffer_offset, int32_t sample_frames);
    void ProcessGateRepeat(int32_t buffer_offset, int32_t sample_frames);
    // The routine for the current settings, then a sleep request once more
    // than a block of silence has gone by.
    void ProcessSleepCheck(int32_t buffer_offset, int32_t sample_frames);

private:
    struct TriggerRoutine;
    struct TriggerRepeatRoutine;
    struct GateRoutine;
    struct GateRepeatRoutine;

    template <typename Routine>
    void Play(int32_t buffer_offset, int32_t sample_frames);
    template <typename Routine, bool Reverse, bool RewindFull>
    void PlayDirection(int32_t buffer_offset, int32_t sample_frames);
    // Which control inputs a call reads on every sample.
    enum class Streams { kNone, kPitch, kAll };
    template <typename Routine, bool Reverse, bool RewindFull, Streams Streaming>
    void PlayLoop(int32_t buffer_offset, int32_t sample_frames);

    void SelectRoutine();
    void RunSelectedRoutine(int32_t buffer_offset, int32_t sample_frames);
    void openWave(bool trigger_routine);
    bool loadWindow(double position, float increment, float& left, float& right);

    // Pin variables, written by the host.
    float* m_in_gate = nullptr;
    float* m_in_rewind = nullptr;
    const char* m_file_name = nullptr;  // registered for the pin; the path comes resolved from the host
    float* m_in_file_pos = nullptr;
    float* m_in_start_adj = nullptr;
    float* m_in_end_adj = nullptr;
    float* m_in_pitch = nullptr;
    int16_t m_direction = 0;  // 0 Fwd, 1 Rev
    int16_t m_repeat = 0;     // 0 Off, 1 On
    float* m_out_left = nullptr;
    float* m_out_right = nullptr;
    float* m_out_file_pos = nullptr;
    int16_t m_rewind_mode = 0;  // 0 Full, 1 File Pos
    int16_t m_gate_mode = 0;    // 0 Off/On, 1 Trigger
    int32_t m_max_input_status = PS_ONE_CHANGE;

    // Playback state.
    double m_position = 0.0;
    float m_start_frame = 0.0f;
    float m_end_frame = 1.0f;
    float m_increment = 1.0f;
    float m_last_gate = 0.0f;
    float m_last_rewind = 0.0f;
    float m_last_file_pos = 0.0f;
    float m_last_pitch = 0.5f;
    uint8_t m_armed = 0;
    uint8_t m_held = 0;  // Off/On gate, Rewind Full: silent at the end (start) frame it passed
    float m_pitch_table[kPitchTableSize] = {};
    WaveFile* m_wave = nullptr;
    char m_path[kPathCapacity] = {};
    float m_sample_rate = 44100.0f;
    float m_rate_ratio = 1.0f;
    int32_t m_frame_count = 0;
    float m_last_frame = 0.0f;
    float m_position_scale = 0.0f;
    float m_window_left[kWindowSlots] = {};
    float m_window_right[kWindowSlots] = {};
    int32_t m_window_start = 0;
    int32_t m_window_end = 0;
    int32_t m_file_frame = -1;  // the frame the file pointer stands at after a full read; -1 when not known
    int32_t m_silent_count = 0;
    int32_t m_block_size = 0;
};

#endif  // DISKVOICE_WAVE_PLAYER_MODULE_H
