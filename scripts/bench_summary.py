#!/usr/bin/env python3
"""Prints the benchmark ratios against their targets from the JSON results of
scripts/bench.sh (medians of the repetitions). Exit status 0 whatever the
figures: benchmarks report, they do not fail a build."""
import json
import pathlib
import re
import sys

UNITS = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}


def load(folder):
    times, counters = {}, {}
    for path in sorted(pathlib.Path(folder).glob("*.json")):
        for b in json.loads(path.read_text()).get("benchmarks", []):
            if b.get("aggregate_name", "median") != "median" or b.get("error_occurred"):
                continue
            name = re.sub(r"/(manual_time|iterations:\d+)", "", b.get("run_name", b["name"]))
            times[name] = b["real_time"] * UNITS[b.get("time_unit", "ns")]
            counters[name] = {k: v for k, v in b.items() if isinstance(v, (int, float))}
    return times, counters


def main():
    times, counters = load(sys.argv[1] if len(sys.argv) > 1 else "build/release/bench/results")

    def t(name):
        return times.get(name)

    def ratio(a, b):
        return None if a is None or b is None or b <= 0 else a / b

    def overhead(host, direct):
        return None if host is None or direct is None else host - direct

    # The demo patch renders 4 seconds of signal.
    demo = None if t("BM_Demo") is None else 4.0e9 / t("BM_Demo")
    # At 1000x the demo's 176,400 frames have 4 ms. Its resonator and sideband
    # cannot run faster than their chains of fixed operations (per 256-sample
    # block in the chain benchmarks); what that leaves is the budget of the rest.
    budget = 4.0e6
    bounds = None
    if t("BM_ResonatorChain") is not None and t("BM_SidebandChain") is not None:
        bounds = (t("BM_ResonatorChain") + t("BM_SidebandChain")) / 256 * 176400
    rest = None
    if bounds is not None and t("BM_Demo") is not None and bounds < budget:
        rest = (t("BM_Demo") - bounds) / (budget - bounds)
    # The modules' own calls, in ms per render: the time if the host's work,
    # the sources and the recording cost nothing.
    modules_ms = counters.get("BM_Demo", {}).get("modules_ms")
    modules = None if modules_ms is None else modules_ms * 1e6 / budget
    # Everything else of the render (the host, the sources, the recording)
    # against the modules' own calls.
    host_work = None
    if modules_ms and t("BM_Demo") is not None:
        host_work = (t("BM_Demo") / 1e6 - modules_ms) / modules_ms
    # The same without the recording: what is left is the host's block loop
    # and the sources; the difference is the write of the file, most of it
    # the kernel's copy of the samples into the page cache.
    host_work_no_file = file_write = None
    modules_no_file_ms = counters.get("BM_DemoNoFile", {}).get("modules_ms")
    if modules_no_file_ms and t("BM_DemoNoFile") is not None:
        host_work_no_file = (t("BM_DemoNoFile") / 1e6 - modules_no_file_ms) / modules_no_file_ms
        if modules_ms and t("BM_Demo") is not None:
            file_write = (t("BM_Demo") - t("BM_DemoNoFile")) / 1e6 / modules_ms
    # The least the file can cost: the kernel's copy of the same bytes, in
    # the same batches, with nothing else done (BM_RecordingWriteBound).
    write_bound = None
    if modules_ms and t("BM_RecordingWriteBound") is not None:
        write_bound = t("BM_RecordingWriteBound") / 1e6 / modules_ms
    # What timing every process call costs a render at the least: a pair of
    # counter reads (BM_ProcessTimer) for each call the render counted.
    timer_bound = None
    calls = counters.get("BM_Demo", {}).get("timed_calls")
    if modules_ms and calls and t("BM_ProcessTimer") is not None:
        timer_bound = t("BM_ProcessTimer") * calls / 1e6 / modules_ms
    # The demo on 1, 2, 4 and 8 threads: the best of them against one, and
    # the CPU time it takes for that.
    # Each count with its threads spread over each block's modules, and as
    # the default render uses them (stages running ahead).
    demo_runs = {"BM_Demo": t("BM_Demo")}
    for n in (2, 4, 8):
        for name in ("BM_DemoThreads/%d" % n, "BM_DemoAhead/%d" % n):
            demo_runs[name] = t(name)
    demo_runs = {n: v for n, v in demo_runs.items() if v is not None}
    demo_best = demo_cpu = demo_best_factor = None
    demo_best_name = ""
    if "BM_Demo" in demo_runs:
        demo_best_name = min(demo_runs, key=demo_runs.get)
        demo_best = demo_runs["BM_Demo"] / demo_runs[demo_best_name]
        demo_best_factor = 4.0e9 / demo_runs[demo_best_name]
        cpu = lambda name: counters.get(name, {}).get("cpu_ms")
        demo_cpu = ratio(cpu(demo_best_name), cpu("BM_Demo"))
    # Stages running ahead end no sooner than the busiest of them: its own
    # work (its modules, the sources and the host's share of them, the copies
    # of its blocks) bounds the best render that way.
    stage_bound = None
    slowest = counters.get(demo_best_name, {}).get("slowest_stage_ms")
    if slowest:
        stage_bound = 4.0e3 / slowest
    rows = [
        ("demo realtime factor (x)", demo, ">=", 1000.0),
        ("demo: the two filters' latency bounds / its 1000x budget", ratio(bounds, budget), "", None),
        ("demo: all else / what those bounds leave of the budget", rest, "", None),
        ("demo: its modules' process calls alone / its 1000x budget", modules, "", None),
        ("demo: the host's own work / its modules' process calls (1 thread)", host_work, "<=", 0.25),
        ("demo: of that, writing the recording file / the modules' calls", file_write, "", None),
        ("demo: of that, the kernel's copy of the file's bytes alone (a bound) / the modules' calls", write_bound,
         "", None),
        ("demo: of that, timing each call (its counter reads, measured alone) / the modules' calls", timer_bound,
         "", None),
        ("demo: the host's own work without the file / the modules' calls", host_work_no_file, "<=", 0.25),
        ("host: 1000 sleeping / 1000 streaming (host share)",
         ratio(t("BM_HostResonators/1000/0"),
               overhead(t("BM_HostResonators/1000/1"), t("BM_DirectResonators/1000"))), "<=", 0.2),
        ("host: 1 sleeping / 1 streaming (host share)",
         ratio(t("BM_HostResonators/1/0"), overhead(t("BM_HostResonators/1/1"), t("BM_DirectResonators/1"))),
         "", None),
        ("host overhead per block / transport's work (Time(s) only)",
         ratio(overhead(t("BM_HostTransport/1"), t("BM_DirectTransport/1")), t("BM_DirectTransport/1")), "<=", 0.3),
        ("host overhead per block / transport's work (all outputs)",
         ratio(overhead(t("BM_HostTransport/6"), t("BM_DirectTransport/6")), t("BM_DirectTransport/6")), "", None),
        ("host: set-up of 20,000 streaming resonators / of 2,000",
         ratio(t("BM_SetUp/20000"), t("BM_SetUp/2000")), "<=", 15.0),
        ("host: its share of a render of 1000 streaming resonators",
         counters.get("BM_RenderShare/1000", {}).get("host_share"), "<=", 0.12),
        ("host: its share of a render of 10,000 streaming resonators",
         counters.get("BM_RenderShare/10000", {}).get("host_share"), "<=", 0.12),
        ("threads: 1000 streaming resonators, 1 thread / 2 threads", ratio(t("BM_Threads/1000/1"), t("BM_Threads/1000/2")),
         "", None),
        ("threads: 1000 streaming resonators, 1 thread / 4 threads", ratio(t("BM_Threads/1000/1"), t("BM_Threads/1000/4")),
         "", None),
        ("threads: 1000 streaming resonators, 1 thread / 8 threads", ratio(t("BM_Threads/1000/1"), t("BM_Threads/1000/8")),
         ">=", 5.0),
        ("threads: 10,000 streaming resonators, 1 thread / 8 threads",
         ratio(t("BM_Threads/10000/1"), t("BM_Threads/10000/8")), "", None),
        ("threads: the demo at its best thread count (realtime factor; %s)" % (demo_best_name or "-"),
         demo_best_factor, ">=", 1500.0),
        ("threads: the demo at its best thread count / on 1 (realtime factor)", demo_best, ">=", 1.5),
        ("threads: the most its busiest stage allows there (realtime factor)", stage_bound, "", None),
        ("threads: the demo, CPU time at that count / on 1", demo_cpu, "", None),
        ("host: the demo's recording, room set aside / found as the file grows",
         ratio(t("BM_WavWrite/1"), t("BM_WavWrite/0")), "", None),
        ("resonator / plain C++ model", ratio(t("BM_ResonatorModule"), t("BM_ResonatorModel")), "", None),
        ("resonator / its latency bound", ratio(t("BM_ResonatorModule"), t("BM_ResonatorChain")), "", None),
        ("resonator after an impulse / steady input",
         ratio(t("BM_ResonatorAfterImpulse"), t("BM_ResonatorModule")), "<=", 1.02),
        ("sideband (mode 1) / plain C++ model", ratio(t("BM_SidebandModule/1"), t("BM_SidebandModel")), "", None),
        ("sideband (mode 1) / its latency bound", ratio(t("BM_SidebandModule/1"), t("BM_SidebandChain")), "<=", 1.05),
        ("sideband (mode 6) / its latency bound", ratio(t("BM_SidebandModule/6"), t("BM_SidebandChain")), "", None),
        ("diskvoice 5 V / libsndfile + interpolation", ratio(t("BM_Forward5V"), t("BM_PeerForward5V")), "<=", 1.1),
        ("diskvoice 5.5 V / libsndfile + interpolation",
         ratio(t("BM_Forward5_5V"), t("BM_PeerForward5_5V")), "<=", 1.1),
        ("diskvoice, Pitch streaming / libsndfile + interpolation, rate per sample",
         ratio(t("BM_ForwardPitchRamp"), t("BM_PeerForwardPitchRamp")), "", None),
        ("diskvoice backward 5 V / libsndfile forward", ratio(t("BM_Backward5V"), t("BM_PeerForward5V")), "", None),
        ("tempopitch held / streaming input", ratio(t("BM_Tempopitch/1"), t("BM_Tempopitch/0")), "<=", 0.2),
        ("levelgrab first process call / a later one (same children)",
         counters.get("BM_LevelgrabFirstCall", {}).get("first_over_later"), "<=", 2.0),
        ("levelgrab first process call / a send after two host blocks",
         counters.get("BM_LevelgrabFirstCall", {}).get("first_over_after_blocks"), "", None),
    ]
    width = max(len(r[0]) for r in rows)
    print(f"{'measure':<{width}}  {'figure':>10}  {'target':>9}  result")
    for label, value, op, target in rows:
        shown = "-" if value is None else (f"{value:10.1f}" if value >= 100 else f"{value:10.3f}")
        goal = "" if target is None else f"{op} {target:g}"
        if value is None:
            verdict = "no data"
        elif target is None:
            verdict = "(for reference)"
        else:
            verdict = "met" if (value >= target if op == ">=" else value <= target) else "NOT met"
        print(f"{label:<{width}}  {shown:>10}  {goal:>9}  {verdict}")


if __name__ == "__main__":
    main()
