// Writes the blocks of a recording on a thread of its own, in the order they
// come, so that a render's block loop does not wait for the file: the same
// calls to the same WavWriter as on the render's thread, so the same bytes.
#ifndef OTHOST_RENDER_WRITER_THREAD_H
#define OTHOST_RENDER_WRITER_THREAD_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "render/wav.h"

namespace othost::render {

class WriterThread {
public:
    // Blocks of up to `block_frames` frames of `channels` channels.
    WriterThread(WavWriter& writer, int32_t block_frames, int32_t channels);
    ~WriterThread();  // Finish, when it was not called
    WriterThread(const WriterThread&) = delete;
    WriterThread& operator=(const WriterThread&) = delete;

    // [render thread] Hands on one block of `frames` interleaved frames; waits
    // while every slot is taken. False once a write has failed.
    bool Push(const float* interleaved, int32_t frames);
    // [render thread] Waits until every block is written and flushed to the
    // file; false with *error when a write failed.
    bool Finish(std::string* error);

private:
    static constexpr uint64_t kSlots = 64;
    // The writer wakes for this many blocks at a time (or for the end), so
    // that handing on a block costs no lock and no system call as a rule.
    static constexpr uint64_t kWakeEvery = 16;
    void Loop();
    // Puts one slot in line: `frames` frames, or -1 for the end.
    void Publish(const float* interleaved, int32_t frames);

    WavWriter& m_writer;
    const int32_t m_channels;
    std::vector<std::vector<float>> m_slots;
    std::vector<int32_t> m_frames;  // per slot; -1: the end
    // The counts pass the slots between the two threads; the mutex and the
    // condition are only for a thread that has to wait for the other.
    std::atomic<uint64_t> m_pushed{0}, m_written{0};
    std::atomic<uint64_t> m_writer_wants{0};  // the writer waits until m_pushed reaches this (0: it does not wait)
    std::atomic<bool> m_pusher_waits{false};  // the render's thread waits for a free slot
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::atomic<bool> m_failed{false};
    std::string m_error;  // written by the writer thread, read after the join
    bool m_finished = false;
    std::thread m_thread;
};

}  // namespace othost::render

#endif  // OTHOST_RENDER_WRITER_THREAD_H
