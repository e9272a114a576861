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

void WriterThread::Publish(const float* interleaved, int32_t frames) {
    std::unique_lock<std::mutex> lock(m_mutex);
    if (m_pushed - m_written >= kSlots) {  // every slot taken: wait for one
        m_pusher_waits = true;
        m_changed.wait(lock, [this] { return m_pushed - m_written < kSlots; });
        m_pusher_waits = false;
    }
    const size_t slot = static_cast<size_t>(m_pushed % kSlots);
    lock.unlock();  // the slot is this thread's until it is published
    if (frames > 0)
        std::memcpy(m_slots[slot].data(), interleaved,
                    static_cast<size_t>(frames) * static_cast<size_t>(m_channels) * sizeof(float));
    m_frames[slot] = frames;
    lock.lock();
    ++m_pushed;
    // The end wakes the writer whatever it waits for.
    const bool wake = m_writer_wants != 0 && (m_pushed >= m_writer_wants || frames < 0);
    lock.unlock();
    if (wake) m_changed.notify_all();
}

bool WriterThread::Push(const float* interleaved, int32_t frames) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_failed) return false;
    }
    Publish(interleaved, frames);
    return true;
}

bool WriterThread::Finish(std::string* error) {
    if (!m_finished) {
        m_finished = true;
        Publish(nullptr, -1);
        m_thread.join();
    }
    if (!m_failed) return true;
    if (error) *error = m_error;
    return false;
}

void WriterThread::Loop() {
    for (uint64_t next = 0;; ++next) {
        bool failed;
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            if (m_pushed <= next) {
                // Nothing to write: wait for a batch of blocks, or the end.
                m_writer_wants = next + kWakeEvery;
                m_changed.wait(lock, [&] {
                    return m_pushed >= m_writer_wants || (m_pushed > next && m_frames[(m_pushed - 1) % kSlots] < 0);
                });
                m_writer_wants = 0;
            }
            failed = m_failed;
        }
        const size_t slot = static_cast<size_t>(next % kSlots);
        const int32_t frames = m_frames[slot];
        // After a failure the blocks are taken and dropped, so that the
        // render's thread never waits for a slot.
        bool ok = true;
        std::string why;
        if (!failed) ok = frames < 0 ? m_writer.Flush(&why) : m_writer.Write(m_slots[slot].data(), frames, &why);
        bool wake;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (!ok) {
                m_failed = true;
                m_error = why;
            }
            ++m_written;
            wake = m_pusher_waits;
        }
        if (wake) m_changed.notify_all();
        if (frames < 0) return;
    }
}

}  // namespace othost::render
