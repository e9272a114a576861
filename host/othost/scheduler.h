// Runs the nodes of a graph once per round on a pool of threads: a node runs
// as soon as every node it depends on has run in the round (a wavefront over
// the graph), and never on two threads at once. The host runs the instances
// of one block this way; which thread runs a node changes nothing a node can
// see, since a node reads only what the nodes before it in the graph wrote.
#ifndef OTHOST_SCHEDULER_H
#define OTHOST_SCHEDULER_H

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

namespace othost {

class Scheduler {
public:
    // What a round runs: node `node` of the plan, on the thread that calls.
    using RunNode = void (*)(void* context, uint32_t node);
    // Told once on each worker thread as it starts, before its first round
    // (real-time priority, counters that are kept per thread).
    using ThreadStart = std::function<void()>;

    // `threads` in all, the thread that calls Run among them (1: no workers).
    explicit Scheduler(int32_t threads, ThreadStart on_start = {});
    ~Scheduler();
    Scheduler(const Scheduler&) = delete;
    Scheduler& operator=(const Scheduler&) = delete;

    int32_t Threads() const { return static_cast<int32_t>(m_workers.size()) + 1; }
    // The worker threads, for a caller that sets their scheduling.
    std::vector<std::thread::native_handle_type> WorkerHandles();

    // The cores this process may run on (its affinity where the system
    // tells it, else the machine's cores); at least 1.
    static int32_t UsableCores();

    // The graph: `dependents[n]` are the nodes that wait for node n (each
    // once). Nodes are numbered in an order the graph allows. Each thread
    // has a share of consecutive nodes: it runs the ready ones of its share
    // first (lower numbers first), then helps with the others'.
    void Plan(std::vector<std::vector<uint32_t>> dependents);

    // [one thread at a time] Runs every node once and returns when all have
    // run. Allocates, locks and blocks nothing: the workers spin while a
    // round runs and between rounds that follow each other closely, and
    // wait on an atomic only after a long pause.
    void Run(RunNode run, void* context);

    // What each thread did in all rounds so far (thread 0: the caller), for
    // reports; read between rounds.
    struct ThreadWork {
        uint64_t nodes = 0;    // nodes run
        double seconds = 0.0;  // from taking part in a round to leaving it
        uint64_t rounds = 0;   // rounds taken part in
        double late = 0.0;     // seconds from a round's start to taking part, summed over those rounds
    };
    std::vector<ThreadWork> Work() const;

private:
    void WorkerLoop(size_t worker);
    void Sleep(uint32_t seen);  // a worker's wait between rounds that come far apart
    // Takes ready nodes and runs them until the round has none left to take.
    void TakePart(size_t thread);
    // A thread's share of the nodes: its slots of m_ready, filled as they
    // get ready (tail) and taken (head), both counted from `base`.
    struct alignas(64) Queue {
        uint32_t base = 0, size = 0;
        std::atomic<uint32_t> head{0}, tail{0};
    };
    void Push(uint32_t node);
    // Takes up to a few ready nodes of `q`: how many, the first one's slot in *first.
    uint32_t Take(Queue& q, uint32_t* first);

    std::vector<std::vector<uint32_t>> m_dependents;
    std::vector<uint32_t> m_waits_for;                     // per node: how many it depends on
    std::unique_ptr<std::atomic<uint32_t>[]> m_remaining;  // per node, this round
    std::unique_ptr<std::atomic<int64_t>[]> m_ready;       // the queues of this round: node + 1, 0 while empty
    std::vector<uint32_t> m_home;                          // per node: the thread whose share it is
    std::unique_ptr<Queue[]> m_queues;                     // per thread
    std::atomic<uint32_t> m_done{0};                       // nodes run this round
    uint32_t m_count = 0;

    RunNode m_run = nullptr;
    void* m_context = nullptr;
    std::atomic<uint32_t> m_round{0};  // a worker takes part in each new round
    std::atomic<uint32_t> m_busy{0};   // workers inside a round, or about to see whether it is open
    std::atomic<bool> m_open{false};   // the round can be joined
    std::atomic<int64_t> m_opened{0};  // when the round began, in steady-clock nanoseconds
    std::atomic<bool> m_stop{false};
    std::vector<std::thread> m_workers;
    struct alignas(64) Counters {  // one cache line per thread
        uint64_t nodes = 0;
        double seconds = 0.0;
        uint64_t rounds = 0;
        double late = 0.0;
    };
    std::unique_ptr<Counters[]> m_counters;
    ThreadStart m_on_start;
};

}  // namespace othost

#endif  // OTHOST_SCHEDULER_H
