#include "render/writer_thread.h"

#include <algorithm>
#include <cstring>

namespace othost::render {

WriterThread::WriterThread(WavWriter& writer, int32_t block_frames, int32_t channels)
    : m_writer(writer),
      m_channels(std::max(channels, 1)),
      m_slots(kSlots,
              std::vector<float>(static_cast<size_t>(std::max(block_frames, 1)) * static_cast<size_t>(m_channels))),
      m_frames(kSlots, 0) {
    m_thread = std::thread([this] { Loop(); });
}

WriterThread::~WriterThread() {
    std::string ignored;
    if (!m_finished) Finish(&ignored);
}

// The pusher's count and the writer's wish are each stored, then the other
// read, both in sequential order: either the writer sees the new count, or
// the pusher sees that the writer waits and wakes it (under the mutex, so
// that the wake cannot come between the writer's check and its wait).
void WriterThread::Publish(const float* interleaved, int32_t frames) {
    const uint64_t pushed = m_pushed.load(std::memory_order_relaxed);
    if (pushed - m_written.load(std::memory_order_acquire) >= kSlots) {  // every slot taken: wait for one
        std::unique_lock<std::mutex> lock(m_mutex);
        m_pusher_waits.store(true);
        m_changed.wait(lock, [&] { return pushed - m_written.load() < kSlots; });
        m_pusher_waits.store(false);
    }
    const size_t slot = static_cast<size_t>(pushed % kSlots);
    if (frames > 0)
        std::memcpy(m_slots[slot].data(), interleaved,
                    static_cast<size_t>(frames) * static_cast<size_t>(m_channels) * sizeof(float));
    m_frames[slot] = frames;
    m_pushed.store(pushed + 1);
    // The end wakes the writer whatever it waits for.
    const uint64_t wants = m_writer_wants.load();
    if (wants != 0 && (pushed + 1 >= wants || frames < 0)) {
        { const std::lock_guard<std::mutex> lock(m_mutex); }
        m_changed.notify_all();
    }
}

bool WriterThread::Push(const float* interleaved, int32_t frames) {
    if (m_failed.load(std::memory_order_acquire)) return false;
    Publish(interleaved, frames);
    return true;
}

bool WriterThread::Finish(std::string* error) {
    if (!m_finished) {
        m_finished = true;
        Publish(nullptr, -1);
        m_thread.join();
    }
    if (!m_failed.load()) return true;
    if (error) *error = m_error;
    return false;
}

void WriterThread::Loop() {
    for (uint64_t next = 0;; ++next) {
        if (m_pushed.load(std::memory_order_acquire) <= next) {
            // Nothing to write: wait for a batch of blocks, or the end.
            std::unique_lock<std::mutex> lock(m_mutex);
            m_writer_wants.store(next + kWakeEvery);
            m_changed.wait(lock, [&] {
                const uint64_t pushed = m_pushed.load();
                return pushed >= next + kWakeEvery || (pushed > next && m_frames[(pushed - 1) % kSlots] < 0);
            });
            m_writer_wants.store(0);
        }
        const size_t slot = static_cast<size_t>(next % kSlots);
        const int32_t frames = m_frames[slot];
        // After a failure the blocks are taken and dropped, so that the
        // render's thread never waits for a slot.
        bool ok = true;
        std::string why;
        if (!m_failed.load(std::memory_order_relaxed))
            ok = frames < 0 ? m_writer.Flush(&why) : m_writer.Write(m_slots[slot].data(), frames, &why);
        if (!ok) {
            m_error = why;
            m_failed.store(true, std::memory_order_release);
        }
        m_written.store(next + 1);
        if (m_pusher_waits.load()) {
            { const std::lock_guard<std::mutex> lock(m_mutex); }
            m_changed.notify_all();
        }
        if (frames < 0) return;
    }
}

}  // namespace othost::render
