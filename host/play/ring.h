// A single-producer single-consumer ring of plain values: the audio thread
// hands samples and watched values to normal threads through it without a
// lock and without allocating (the storage is made once, up front).
#ifndef OTHOST_PLAY_RING_H
#define OTHOST_PLAY_RING_H

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <vector>

namespace othost::play {

template <typename T>
class SpscRing {
public:
    // Room for at least `capacity` items.
    explicit SpscRing(size_t capacity) {
        size_t size = 1;
        while (size < capacity + 1) size <<= 1;
        m_items.resize(size);
        m_mask = size - 1;
    }

    // Producer side: copies as many of `items` as fit; answers how many did.
    size_t Push(const T* items, size_t count) {
        const size_t head = m_head.load(std::memory_order_relaxed);
        const size_t tail = m_tail.load(std::memory_order_acquire);
        const size_t room = m_mask - ((head - tail) & m_mask);
        count = std::min(count, room);
        for (size_t i = 0; i < count; ++i) m_items[(head + i) & m_mask] = items[i];
        m_head.store((head + count) & m_mask, std::memory_order_release);
        return count;
    }
    bool Push(const T& item) { return Push(&item, 1) == 1; }

    // Consumer side: takes up to `count` items into `out`; answers how many.
    size_t Pop(T* out, size_t count) {
        const size_t tail = m_tail.load(std::memory_order_relaxed);
        const size_t head = m_head.load(std::memory_order_acquire);
        count = std::min(count, (head - tail) & m_mask);
        for (size_t i = 0; i < count; ++i) out[i] = m_items[(tail + i) & m_mask];
        m_tail.store((tail + count) & m_mask, std::memory_order_release);
        return count;
    }
    size_t Capacity() const { return m_mask; }
    size_t Size() const {
        return (m_head.load(std::memory_order_acquire) - m_tail.load(std::memory_order_acquire)) & m_mask;
    }

private:
    std::vector<T> m_items;
    size_t m_mask = 0;
    std::atomic<size_t> m_head{0};  // next slot the producer writes
    std::atomic<size_t> m_tail{0};  // next slot the consumer reads
};

}  // namespace othost::play

#endif  // OTHOST_PLAY_RING_H
