"""Memory of long runs, side by side in one run: the peak resident size of
`othost render` of one levelgrab fed by a sine (its value watched) for 60 s
and for 14,400 s of audio, the same for 2000 levelgrabs for 10 s and 60 s,
and the growth of a Python `process` loop from 1,000 to 400,000 blocks.
Run by `make bench`:
    /usr/bin/python3 bench/memory/bench_memory.py build/release
"""
import json
import os
import subprocess
import sys
import tempfile

LOOP = r"""
import sys
import numpy as np
import othost

def rss_kb():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])

level = othost.load("levelgrab")
# A level that changes every block, so that every block sends the panel a value.
blocks = [np.full(256, (k % 97) / 100.0, dtype=np.float32) for k in range(97)]
for i in range(1000):
    level.process({"Signal In": blocks[i % 97]})
after_first = rss_kb()
for i in range(1000, int(sys.argv[1])):
    level.process({"Signal In": blocks[i % 97]})
print(rss_kb() - after_first)
"""


def patch(levels, folder):
    modules = {"sig": {"source": "sine", "hz": 3, "volts": 4}}
    connect = []
    for k in range(levels):
        modules["level%d" % k] = {"plugin": "levelgrab"}
        connect.append(["sig", "level%d.Signal In" % k])
    path = os.path.join(folder, "levels%d.json" % levels)
    with open(path, "w") as f:
        json.dump({"sample_rate": 44100, "block_size": 256, "duration": 1, "modules": modules,
                   "connect": connect, "watch": ["level0.Value"]}, f)
    return path


def peak_kb(command):
    """The peak resident size of one child, in KB."""
    with open(os.devnull, "w") as quiet:
        child = subprocess.Popen(command, stdout=quiet, stderr=subprocess.PIPE)
        _, status, usage = os.wait4(child.pid, 0)
    if status != 0:
        raise SystemExit("bench_memory: %s failed: %s" % (command[0], child.stderr.read().decode().strip()))
    return usage.ru_maxrss


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build/release"
    othost = os.path.join(build, "othost")
    rows = []
    with tempfile.TemporaryDirectory() as folder:
        one, many = patch(1, folder), patch(2000, folder)
        render = lambda path, seconds: peak_kb([othost, "render", path, "--seconds", str(seconds), "-q"])
        short, long = render(one, 60), render(one, 14400)
        rows.append(("render, 1 levelgrab: peak RSS 14,400 s / 60 s", long / short, "<=", 1.25,
                     "%.1f / %.1f MB" % (long / 1024, short / 1024)))
        short, long = render(many, 10), render(many, 60)
        rows.append(("render, 2000 levelgrabs: peak RSS 60 s / 10 s", long / short, "<=", 1.25,
                     "%.1f / %.1f MB" % (long / 1024, short / 1024)))
    env = dict(os.environ, PYTHONPATH=os.path.join(build, "python"))
    growth = subprocess.run([sys.executable, "-c", LOOP, "400000"], env=env, check=True, capture_output=True,
                            text=True).stdout
    rows.append(("Python process loop: RSS growth 1,000 -> 400,000 blocks (MB)", int(growth) / 1024, "<=", 5.0, ""))
    width = max(len(r[0]) for r in rows)
    print(f"{'memory':<{width}}  {'figure':>10}  {'target':>9}  result")
    for label, value, op, target, detail in rows:
        verdict = "met" if value <= target else "NOT met"
        print(f"{label:<{width}}  {value:10.3f}  {op + ' ' + format(target, 'g'):>9}  {verdict}  {detail}")


if __name__ == "__main__":
    main()
