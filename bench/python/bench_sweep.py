"""Throughput of sweeps: 2000 short points (0.2 s each) on N threads of the
local engine against a local Dask cluster of N worker processes, for N = 4
and 8, and what a point costs on Dask beyond its render. The cluster's start
is timed apart and left out of its throughput. Run:
    PYTHONPATH=build/release/python /usr/bin/python3 bench/python/bench_sweep.py
"""
import json
import logging
import os
import shutil
import sys
import tempfile
import time

import distributed

import othost

PATCH = {
    "duration": 0.2,
    "modules": {
        "saw": {"source": "saw", "hz": 110, "volts": 4},
        "filter": {"plugin": "resonator"},
        "level": {"plugin": "levelgrab"},
    },
    "connect": [["saw", "filter.Input"], ["filter.Output", "level.Signal In"]],
    "record": {"channels": ["filter.Output"], "format": "pcm16"},
    "watch": ["level.Value"],
}
GRID = ["filter.Pitch=0:4.95:0.05", "filter.Resonance=0:9.5:0.5"]  # 100 x 20 points


def timed(folder, name, **options):
    out = os.path.join(folder, name)
    start = time.perf_counter()
    summary = othost.sweep(os.path.join(folder, "patch.json"), GRID, out, **options)
    seconds = time.perf_counter() - start
    assert summary["rendered"] == summary["points"] == 2000, summary
    shutil.rmtree(out)
    return seconds


def main():
    folder = tempfile.mkdtemp(prefix="othost-bench-sweep-")
    try:
        with open(os.path.join(folder, "patch.json"), "w") as f:
            json.dump(PATCH, f)
        serial = timed(folder, "serial", jobs=1)
        print("%-34s %9s %9s %7s" % ("2000 points of 0.2 s", "-j N", "Dask", "ratio"))
        print("%-34s %7.0f/s" % ("one thread", 2000 / serial))
        for n in (4, 8):
            local = timed(folder, "local%d" % n, jobs=n)
            start = time.perf_counter()
            cluster = distributed.LocalCluster(n_workers=n, threads_per_worker=1, processes=True, host="127.0.0.1",
                                               dashboard_address=None, silence_logs=logging.ERROR)
            client = distributed.Client(cluster)
            started = time.perf_counter() - start
            try:
                timed(folder, "warm%d" % n, client=client)  # the workers import the package once
                dask = timed(folder, "dask%d" % n, client=client)
            finally:
                client.close()
                cluster.close()
            # Worker-seconds a point takes on Dask beyond its render alone.
            overhead = (dask * n - serial) / 2000
            print("%-34s %7.0f/s %7.0f/s %6.2fx   (at least 0.7x)"
                  % ("N = %d" % n, 2000 / local, 2000 / dask, local / dask))
            print("%-34s %6.2f ms; the cluster started in %.1f s"
                  % ("  a point's cost on Dask beyond its render", overhead * 1e3, started))
    finally:
        shutil.rmtree(folder)
    return 0


if __name__ == "__main__":
    sys.exit(main())
