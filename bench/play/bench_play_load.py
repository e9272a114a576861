"""The DSP load of `othost play` with 1000 streaming resonators (each fed by
its own sine, so none sleeps) on 1 and on 8 threads, under a JACK server with
the dummy back-end that this script starts and stops itself (48 kHz, a
256-frame buffer). The two thread counts alternate, three runs each; the
figure is the ratio of the medians of the mean DSP load. Run by `make bench`:
    /usr/bin/python3 bench/play/bench_play_load.py build/release
"""
import json
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile

RESONATORS = 1000
SECONDS = 4
RUNS = 3


def patch(folder):
    modules, connect = {}, []
    for k in range(RESONATORS):
        modules["sig%d" % k] = {"source": "sine", "hz": 50 + k % 200, "volts": 2}
        modules["filter%d" % k] = {"plugin": "resonator", "set": {"Pitch": 5.0, "Resonance": 3.0}}
        connect.append(["sig%d" % k, "filter%d.Input" % k])
    path = os.path.join(folder, "resonators.json")
    with open(path, "w") as f:
        json.dump({"sample_rate": 48000, "block_size": 256, "duration": SECONDS, "modules": modules,
                   "connect": connect, "record": {"channels": ["filter0.Output"]}}, f)
    return path


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build/release"
    othost = os.path.abspath(os.path.join(build, "othost"))
    jackd, jack_wait = shutil.which("jackd"), shutil.which("jack_wait")
    if not jackd or not jack_wait or not os.path.exists(othost):
        print("play load: skipped (needs jackd, jack_wait and %s)" % othost)
        return
    with tempfile.TemporaryDirectory() as folder:
        path = patch(folder)
        server = "othost-bench-%d" % os.getpid()
        env = dict(os.environ, JACK_NO_AUDIO_RESERVATION="1", JACK_DEFAULT_SERVER=server, TMPDIR=folder)
        jack = subprocess.Popen([jackd, "-n", server, "--realtime", "-d", "dummy", "-r", "48000", "-p", "256"],
                                env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            if subprocess.run([jack_wait, "-s", server, "-w", "-t", "20"], env=env,
                              stdout=subprocess.DEVNULL).returncode != 0:
                print("play load: skipped (the JACK dummy server did not start)")
                return
            loads = {1: [], 8: []}
            worst = {1: [], 8: []}
            for _ in range(RUNS):
                for threads in (1, 8):
                    r = subprocess.run([othost, "play", path, "--api", "jack", "--seconds", str(SECONDS),
                                        "--threads", str(threads)], env=env, cwd=folder, capture_output=True,
                                       text=True)
                    m = re.search(r"DSP load: mean ([0-9.]+)%, worst ([0-9.]+)%", r.stdout)
                    if r.returncode != 0 or not m:
                        raise SystemExit("play load: othost play failed: " + (r.stderr.strip() or r.stdout))
                    loads[threads].append(float(m.group(1)))
                    worst[threads].append(float(m.group(2)))
        finally:
            jack.terminate()
            jack.wait()
    one, eight = statistics.median(loads[1]), statistics.median(loads[8])
    ratio = eight / one if one > 0 else float("inf")
    label = "play: DSP load of %d streaming resonators, 8 threads / 1 thread" % RESONATORS
    print(f"{'play':<{len(label)}}  {'figure':>10}  {'target':>9}  result")
    print(f"{label}  {ratio:10.3f}  {'<= 0.25':>9}  {'met' if ratio <= 0.25 else 'NOT met'}  "
          f"mean {eight:.1f}% / {one:.1f}%, worst {statistics.median(worst[8]):.1f}% / "
          f"{statistics.median(worst[1]):.1f}%")


if __name__ == "__main__":
    main()
