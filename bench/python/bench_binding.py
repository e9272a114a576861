"""Speed of the Python binding, side by side with the host core in one run:
Module.process over 10 s of audio against the host core's own time for the
same work, and two threads driving two instances against one thread driving
both. Run by `make bench`:
    PYTHONPATH=build/release/python /usr/bin/python3 bench/python/bench_binding.py
"""
import concurrent.futures
import time

import numpy as np

import othost

RATE = 44100
SECONDS = 10
REPEATS = 7


def best(fn):
    times = []
    for _ in range(REPEATS):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return min(times)


def main():
    signal = np.random.default_rng(1).uniform(-0.5, 0.5, RATE * SECONDS).astype(np.float32)
    path = othost.load("resonator").identity["path"]
    print("%-44s %10s %10s %7s" % ("10 s of audio through resonator", "binding", "core", "ratio"))
    for block in (64, 256, 1024):
        core = min(othost._othost.core_seconds(path, "Input", signal, RATE, block) for _ in range(REPEATS))
        module = othost.load("resonator", block_size=block)
        binding = best(lambda: module.process({"Input": signal}))
        print("%-44s %8.2f ms %8.2f ms %6.2fx   (at most 1.1x)"
              % ("process, block %d" % block, binding * 1e3, core * 1e3, binding / core))

    pair = [othost.load("sideband"), othost.load("sideband")]

    def drive(module):
        module.process({"Signal": signal})

    def one_thread():
        for m in pair:
            drive(m)

    # Two threads that are already running, so that starting a thread is not
    # part of what is measured.
    with concurrent.futures.ThreadPoolExecutor(2) as pool:
        list(pool.map(drive, pair))

        def two_threads():
            list(pool.map(drive, pair))

        sequential = best(one_thread)
        parallel = best(two_threads)
    print("%-44s %8.2f ms %8.2f ms %6.2fx   (at most 0.6x)"
          % ("two sideband instances: two threads / one", parallel * 1e3, sequential * 1e3, parallel / sequential))


if __name__ == "__main__":
    main()
