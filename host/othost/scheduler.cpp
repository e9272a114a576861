#include "othost/scheduler.h"

#if defined(__linux__)
#include <sched.h>
#endif

#include <algorithm>
#include <chrono>

namespace othost {

namespace {

// One step of a busy wait. After many steps the thread gives its core away,
// so that on a machine with fewer cores than threads the one it waits for
// gets to run.
inline void Pause(uint32_t& spins) {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
    if (++spins % 4096 == 0) std::this_thread::yield();
}

// How long a worker spins for the next round before it waits on the round
// counter: long enough to span the gap between the blocks of a render, short
// enough not to burn a core between the callbacks of a live run.
constexpr auto kSpinBeforeWait = std::chrono::microseconds(200);

// The most ready nodes a thread takes at once.
constexpr uint32_t kMostTaken = 16;

int64_t Nanos(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

}  // namespace

Scheduler::Scheduler(int32_t threads, ThreadStart on_start)
    : m_counters(std::make_unique<Counters[]>(static_cast<size_t>(threads < 1 ? 1 : threads))),
      m_on_start(std::move(on_start)) {
    for (int32_t w = 1; w < threads; ++w) m_workers.emplace_back([this, w] { WorkerLoop(static_cast<size_t>(w)); });
}

Scheduler::~Scheduler() {
    m_stop.store(true);
    m_round.fetch_add(1);
    m_round.notify_all();
    for (std::thread& t : m_workers) t.join();
}

std::vector<std::thread::native_handle_type> Scheduler::WorkerHandles() {
    std::vector<std::thread::native_handle_type> handles;
    for (std::thread& t : m_workers) handles.push_back(t.native_handle());
    return handles;
}

int32_t Scheduler::UsableCores() {
#if defined(__linux__)
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return CPU_COUNT(&set);
#endif
    const unsigned cores = std::thread::hardware_concurrency();
    return cores > 0 ? static_cast<int32_t>(cores) : 1;
}

void Scheduler::Plan(std::vector<std::vector<uint32_t>> dependents) {
    m_dependents = std::move(dependents);
    m_count = static_cast<uint32_t>(m_dependents.size());
    m_waits_for.assign(m_count, 0);
    for (const auto& list : m_dependents)
        for (uint32_t d : list) ++m_waits_for[d];
    m_remaining = std::make_unique<std::atomic<uint32_t>[]>(m_count);
    m_ready = std::make_unique<std::atomic<int64_t>[]>(m_count);
    // Each thread's share: a run of consecutive nodes, and the slots of its
    // queue (as many as the nodes it holds), one share after another.
    const size_t threads = static_cast<size_t>(Threads());
    m_home.assign(m_count, 0);
    m_queues = std::make_unique<Queue[]>(threads);
    for (uint32_t n = 0; n < m_count; ++n) {
        m_home[n] = static_cast<uint32_t>(uint64_t{n} * threads / m_count);
        ++m_queues[m_home[n]].size;
    }
    for (size_t t = 1; t < threads; ++t) m_queues[t].base = m_queues[t - 1].base + m_queues[t - 1].size;
}

std::vector<Scheduler::ThreadWork> Scheduler::Work() const {
    std::vector<ThreadWork> work;
    for (int32_t t = 0; t < Threads(); ++t) {
        const Counters& c = m_counters[static_cast<size_t>(t)];
        work.push_back({c.nodes, c.seconds, c.rounds, c.late});
    }
    return work;
}

void Scheduler::Push(uint32_t node) {
    Queue& q = m_queues[m_home[node]];
    const uint32_t slot = q.base + q.tail.fetch_add(1, std::memory_order_relaxed);
    m_ready[slot].store(static_cast<int64_t>(node) + 1, std::memory_order_release);
}

uint32_t Scheduler::Take(Queue& q, uint32_t* first) {
    uint32_t head = q.head.load(std::memory_order_relaxed);
    if (head >= q.size) return 0;
    const uint32_t queued = q.tail.load(std::memory_order_acquire) - head;
    const uint32_t want = std::clamp<uint32_t>(queued / 2, 1, kMostTaken);
    uint32_t taken = 0;
    while (taken < want && head + taken < q.size && m_ready[q.base + head + taken].load(std::memory_order_acquire) != 0)
        ++taken;
    if (taken == 0 || !q.head.compare_exchange_weak(head, head + taken, std::memory_order_relaxed)) return 0;
    *first = q.base + head;
    return taken;
}

void Scheduler::TakePart(size_t thread) {
    Counters& mine = m_counters[thread];
    const auto started = std::chrono::steady_clock::now();
    ++mine.rounds;
    mine.late +=
        1e-9 * static_cast<double>(std::max<int64_t>(0, Nanos(started) - m_opened.load(std::memory_order_relaxed)));
    const size_t threads = static_cast<size_t>(Threads());
    auto all_taken = [&] {
        for (size_t t = 0; t < threads; ++t)
            if (m_queues[t].head.load(std::memory_order_relaxed) < m_queues[t].size) return false;
        return true;
    };
    uint32_t spins = 0;
    for (;;) {
        // Takes the next ready nodes of its own share, else of another's,
        // never a slot that is still empty: a thread that took some always
        // has work, so that a thread the system set aside holds up only the
        // nodes that wait for what it runs. A node kept to one thread from
        // block to block finds its state and buffers in that core's cache.
        // With many queued it takes a few at once, so that a wide patch
        // does not pass every node through the same two counters.
        uint32_t first = 0, taken = 0;
        for (size_t k = 0; taken == 0 && k < threads; ++k) taken = Take(m_queues[(thread + k) % threads], &first);
        if (taken == 0) {
            if (all_taken()) break;
            Pause(spins);
            continue;
        }
        for (uint32_t i = 0; i < taken; ++i) {
            const uint32_t node = static_cast<uint32_t>(m_ready[first + i].load(std::memory_order_relaxed) - 1);
            m_run(m_context, node);
            for (uint32_t d : m_dependents[node])
                if (m_remaining[d].fetch_sub(1, std::memory_order_acq_rel) == 1) Push(d);
        }
        mine.nodes += taken;
        m_done.fetch_add(taken, std::memory_order_release);
    }
    mine.seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
}

void Scheduler::WorkerLoop(size_t worker) {
    if (m_on_start) m_on_start();
    uint32_t seen = 0;
    for (;;) {
        // Spin for the next round, then wait for it.
        const auto spin_until = std::chrono::steady_clock::now() + kSpinBeforeWait;
        uint32_t spins = 0;
        uint32_t round;
        while ((round = m_round.load()) == seen) {
            Pause(spins);
            if (spins % 256 == 0 && std::chrono::steady_clock::now() > spin_until) Sleep(seen);
        }
        seen = round;
        if (m_stop.load()) return;
        // A round is joined while it is open; one that closed (or gave way to
        // the next) before this worker came is left alone: the caller waits
        // only for the workers inside, never for one still waking up.
        m_busy.fetch_add(1);
        if (m_open.load() && m_round.load() == seen) TakePart(worker);
        m_busy.fetch_sub(1);
    }
}

// Waits until the round counter moves on from `seen`: on the kernel's wait
// for a word where there is one; elsewhere (the Windows build, which only the
// tests run) in short sleeps, as the library's portable wait is not to be
// trusted there.
void Scheduler::Sleep(uint32_t seen) {
#if defined(__linux__)
    m_round.wait(seen);
#else
    while (m_round.load() == seen) std::this_thread::sleep_for(std::chrono::microseconds(200));
#endif
}

void Scheduler::Run(RunNode run, void* context) {
    if (m_count == 0) return;
    m_run = run;
    m_context = context;
    for (uint32_t n = 0; n < m_count; ++n) {
        m_remaining[n].store(m_waits_for[n], std::memory_order_relaxed);
        m_ready[n].store(0, std::memory_order_relaxed);
    }
    m_done.store(0, std::memory_order_relaxed);
    for (int32_t t = 0; t < Threads(); ++t) {
        m_queues[static_cast<size_t>(t)].head.store(0, std::memory_order_relaxed);
        m_queues[static_cast<size_t>(t)].tail.store(0, std::memory_order_relaxed);
    }
    for (uint32_t n = 0; n < m_count; ++n)
        if (m_waits_for[n] == 0) Push(n);
    m_opened.store(Nanos(std::chrono::steady_clock::now()), std::memory_order_relaxed);
    m_open.store(true);
    if (!m_workers.empty()) {
        m_round.fetch_add(1);
        m_round.notify_all();
    }
    TakePart(0);
    uint32_t spins = 0;
    while (m_done.load(std::memory_order_acquire) < m_count) Pause(spins);
    // Closed: a worker that comes now stays out, and those inside leave
    // (every node has run) before the next round resets what they read.
    m_open.store(false);
    while (m_busy.load() != 0) Pause(spins);
}

}  // namespace othost
