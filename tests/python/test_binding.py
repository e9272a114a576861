"""othost from Python: modules on arrays, renders, validation, threads and
every kind of mistake, checked against the othost program itself."""
import json
import os
import shutil
import subprocess
import sys
import threading

import numpy as np
import pytest

import othost
from conftest import run_othost

TEXTS = "".join("%s;\r\n" % t for t in ("(silence)", "one", "two", "three", "four", "five", "six", "seven"))


def make_demo(source_dir, folder):
    """The demo laid out as scripts/demo.sh does, inside `folder`."""
    os.makedirs(os.path.join(folder, "examples"))
    os.makedirs(os.path.join(folder, "build"))
    for name in ("demo.json", "loop.json"):
        shutil.copy(os.path.join(source_dir, "examples", name), os.path.join(folder, "examples", name))
    code, _, err = run_othost("render", os.path.join(folder, "examples", "loop.json"), "-o",
                              os.path.join(folder, "build", "demo-loop.wav"), "--plugins", othost.PLUGIN_DIR, "-q")
    assert code == 0, err
    return os.path.join(folder, "examples", "demo.json")


def write_texts(folder):
    with open(os.path.join(folder, "build", "demo-texts.txt"), "w", newline="") as f:
        f.write(TEXTS)


def test_identity_and_pin_table():
    filt = othost.load("resonator")
    assert filt.identity["name"] == "resonator" and filt.identity["sdk_version"] == 2120
    assert not filt.identity["has_panel"]
    assert [(p["name"], p["direction"], p["type"], p["default"]) for p in filt.pins] == [
        ("Input", "in", "audio", "0"), ("Pitch", "in", "audio", "5"), ("Resonance", "in", "audio", "5"),
        ("Output", "out", "audio", None)]
    band = othost.load("sideband")
    mode = next(p for p in band.pins if p["name"] == "Mode")
    assert mode["type"] == "list" and mode["items"][0] == ("Peak Additive", 1) and len(mode["items"]) == 7
    bank = othost.load("linebank")
    assert bank.identity["has_panel"]
    assert [p["dsp_index"] for p in bank.pins][:3] == [None, 0, None]


def test_demo_render_equals_the_command_line(source_dir, tmp_path):
    demo = make_demo(source_dir, str(tmp_path))
    write_texts(str(tmp_path))
    out = str(tmp_path / "cli.wav")
    code, printed, err = run_othost("render", demo, "-o", out, "--plugins", othost.PLUGIN_DIR)
    assert code == 0, err
    expected, rate = othost.read_wav(out)
    write_texts(str(tmp_path))  # linebank saved its texts at close
    result = othost.render(demo)
    assert rate == 44100 and result.channels.dtype == np.float32
    assert result.channels.shape == expected.shape == (176400, 2)
    assert np.array_equal(result.channels, expected)
    # The watched values are the lines the command line printed, in order.
    lines = [l for l in printed.splitlines() if "] " in l and " = " in l]
    assert len(lines) == len(result.watched) > 10
    for line, (clock, name, value) in zip(lines, result.watched):
        assert "[%d]  %s = " % (clock, name) in line
        shown = line.split(" = ", 1)[1]
        assert shown == ('"%s"' % value if isinstance(value, str) else shown) and (
            isinstance(value, str) or float(shown) == value)
    assert result.report["frames"] == 176400 and "rendered 176400 frames" in result.report["text"]
    # The report's modules are the rows of the printed table (the threads' or stages' follow it).
    table = printed.splitlines()
    first = next(i for i, l in enumerate(table) if l.split()[:2] == ["module", "deliverable"]) + 1
    rows = []
    for line in table[first:]:
        if not line.startswith("  ") or line.split()[0] in ("thread", "stage"):
            break
        rows.append(line.split()[0])
    assert [m["name"] for m in result.report["modules"]] == rows and len(rows) == 10


def test_render_of_a_dict_writes_only_when_asked(tmp_path):
    patch = {"duration": 0.1, "modules": {"tone": {"source": "sine", "hz": 441, "volts": 5},
                                          "filter": {"plugin": "resonator", "set": {"Pitch": 4}}},
             "connect": [["tone", "filter.Input"]], "record": {"channels": ["tone", "filter.Output"]}}
    result = othost.render(patch)
    assert result.channels.shape == (4410, 2)
    assert abs(np.max(result.channels[:, 0]) - 0.5) < 1e-6
    assert result.report["output_file"] == ""
    out = tmp_path / "x.wav"
    again = othost.render(patch, output=str(out), seconds=0.05)
    written, _ = othost.read_wav(str(out))
    assert np.array_equal(written, again.channels) and written.shape == (2205, 2)


def test_render_gives_the_same_samples_on_any_number_of_threads():
    # Wide enough that several threads take part: fan-out, chains and a mix
    # of modules that stream, settle and sleep.
    modules = {"tone": {"source": "sine", "hz": 330, "volts": 4}, "sweep": {"source": "ramp", "from": 1, "to": 6}}
    connect = []
    for k in range(96):
        modules["f%d" % k] = {"plugin": "resonator", "set": {"Resonance": k % 9}}
        modules["b%d" % k] = {"plugin": "sideband", "set": {"Mode": "Pole Shift"}}
        connect += [["tone", "f%d.Input" % k], ["sweep", "f%d.Pitch" % k], ["f%d.Output" % k, "b%d.Signal" % k]]
    patch = {"duration": 0.2, "modules": modules, "connect": connect,
             "record": {"channels": ["b0.Output", "b95.Output", "f50.Output"]}}
    one = othost.render(patch, threads=1)
    assert one.report["threads"] == []
    for threads in (2, 5):
        many = othost.render(patch, threads=threads)
        assert np.array_equal(many.channels, one.channels), threads
        assert len(many.report["threads"]) == threads
        assert sum(t["instance_blocks"] for t in many.report["threads"]) == 194 * many.report["blocks"]
    for wrong in (0, 257, 1.5, "2"):
        with pytest.raises(othost.OthostError, match="threads"):
            othost.render(patch, threads=wrong)


@pytest.mark.parametrize("plugin, settings, calls", [
    ("resonator", {"Pitch": 3.0, "Resonance": 6.0}, [256 * 5, 256 * 7, None]),
    ("sideband", {"Freq1": 3.0, "Freq2": 5.5, "Resonance": 7.0, "Mode": "Pole Shift"}, [256, None]),
])
def test_process_matches_a_render_of_the_same_patch(plugin, settings, calls):
    signal_pin = "Input" if plugin == "resonator" else "Signal"
    patch = {"duration": 0.25, "modules": {"noise": {"source": "noise", "volts": 4, "seed": 7},
                                           "m": {"plugin": plugin, "set": settings}},
             "connect": [["noise", "m." + signal_pin]], "record": {"channels": ["noise", "m.Output"]}}
    rendered = othost.render(patch).channels
    module = othost.load(plugin)
    for pin, value in settings.items():
        module.set(pin, value)
    pieces, start = [], 0
    for n in calls:
        chunk = rendered[start:start + n if n else None, 0]
        pieces.append(module.process({signal_pin: chunk})["Output"])
        start += len(chunk)
    assert module.clock == len(rendered)
    assert np.array_equal(np.concatenate(pieces), rendered[:, 1])


def test_sleep_is_honoured_and_inputs_wake_it():
    filt = othost.load("resonator", block_size=128)
    filt.set("Pitch", 5)
    quiet = filt.process({}, frames=1024)["Output"]
    assert filt.asleep and filt.blocks_slept >= 6 and np.all(quiet == 0)
    loud = filt.process({"Input": np.full(512, 0.5, np.float32)})["Output"]
    assert not filt.asleep and loud[-1] == pytest.approx(0.5, abs=1e-3)
    # A constant (a number) announces one change, and the module goes back to sleep.
    held = filt.process({"Input": 0.5}, frames=1024)["Output"]
    assert filt.asleep and held[-1] == pytest.approx(0.5, abs=1e-3)


def test_panel_values_and_settings_are_readable(tmp_path):
    level = othost.load("levelgrab")
    level.process({"Signal In": 0.25}, frames=512)
    assert level.get("Value") == pytest.approx(2.5)
    band = othost.load("sideband")
    band.set("Mode", "Divergent")
    band.set("Freq1", 2.5)
    assert band.get("Mode") == "Divergent" and band.get("Freq1") == 2.5
    bank = othost.load("linebank")
    bank.set("File Name", str(tmp_path / "texts.txt"))
    bank.set("Input", "hello")  # a panel pin: it reaches the panel side at the first sample
    bank.process({}, frames=256)
    assert bank.get("Input") == "hello" and bank.get("Text Out") == ""


def test_instances_run_in_parallel_threads_and_one_instance_stays_whole():
    x = np.random.default_rng(3).uniform(-0.5, 0.5, 44100).astype(np.float32)

    def run(module):
        module.set("Pitch", 2.0)
        return module.process({"Input": x})["Output"]

    alone = run(othost.load("resonator"))
    results = {}
    threads = [threading.Thread(target=lambda i=i: results.__setitem__(i, run(othost.load("resonator"))))
               for i in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert all(np.array_equal(results[i], alone) for i in range(4))

    shared = othost.load("resonator")
    errors = []

    def hammer():
        try:
            for _ in range(20):
                out = shared.process({"Input": x[:1000]})["Output"]
                assert out.shape == (1000,) and np.all(np.isfinite(out))
                shared.set("Resonance", 3.0)
                shared.get("Resonance")
        except Exception as e:  # collected, so a failure in a thread fails the test
            errors.append(e)

    threads = [threading.Thread(target=hammer) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors and shared.clock == 4 * 20 * 1000


def test_validate_gives_results_as_data():
    results = othost.validate("resonator", quick=True, seed=1)
    assert len(results) > 5 and all(r["outcome"] == "pass" and r["library"] == "resonator" for r in results)
    names = [r["check"] for r in results]
    assert [r["check"] for r in othost.validate("resonator", only=names[:2], quick=True, seed=1)] == names[:2]
    assert names[0] not in [r["check"] for r in othost.validate("resonator", skip=names[:1], quick=True, seed=1)]


def cli_error(tmp_path, patch_text):
    path = tmp_path / "bad.json"
    path.write_text(patch_text)
    code, _, err = run_othost("render", str(path), "--plugins", othost.PLUGIN_DIR)
    assert code != 0
    # The command line names itself first; the message after that is the same.
    message = err.strip()
    prefix = "othost render: "
    assert message.startswith(prefix)
    return str(path), message[len(prefix):]


@pytest.mark.parametrize("text", [
    '{"modules": {"filter": {"plugin": "resonator", "set": {"Pich": 3}}}}',
    '{"modules": {"filter": {"plugin": "resonator", "set": {"Pitch": "high"}}}}',
    '{"modules": {"b": {"plugin": "sideband", "set": {"Mode": "Nope"}}}}',
    '{"modules": {"f": {"plugin": "nosuch"}}}',
    '{"duraton": 1}',
    '{"modules": ',
])
def test_patch_errors_read_as_on_the_command_line(tmp_path, text):
    path, expected = cli_error(tmp_path, text)
    with pytest.raises(othost.OthostError) as e:
        othost.render(path)
    assert str(e.value) == expected
    with pytest.raises(othost.OthostError) as e:
        othost.render(json.loads(text) if text.endswith("}") else path)
    assert str(e.value).split(": ", 1)[1] == expected.split(": ", 1)[1]


def test_render_of_a_missing_file():
    with pytest.raises(othost.OthostError, match="nosuch.json: cannot read the patch file"):
        othost.render("nosuch.json")


def module_errors(tmp_path):
    not_a_library = tmp_path / "fake.so"
    not_a_library.write_text("not a library")
    filt = othost.load("resonator")
    band = othost.load("sideband")
    x = np.zeros(64, np.float32)
    return filt, [
        (lambda: othost.load("nosuch"), 'unknown deliverable "nosuch" in "%s"; the deliverables there: ' % othost.PLUGIN_DIR),
        (lambda: othost.load(str(not_a_library)), 'cannot load "%s": cannot load library' % not_a_library),
        (lambda: othost.load("resonator", sample_rate=0), "sample_rate: expected samples per second"),
        (lambda: othost.load("resonator", block_size=0), "block_size: expected a whole number from 1 to 65536"),
        (lambda: filt.set("Pich", 1), 'set.Pich: "resonator" has no input named "Pich"; its inputs are: "Input", "Pitch", "Resonance"'),
        (lambda: filt.set("Output", 1), 'set.Output: "resonator.Output" is an output; only inputs, settings and panel pins can be set'),
        (lambda: filt.set("Pitch", "x"), 'set.Pitch: "resonator.Pitch" is an audio pin; expected a number of volts, not "x"'),
        (lambda: filt.set("Pitch", None), "set.Pitch: expected a number, true/false or a text"),
        (lambda: filt.set("Pitch", float("nan")), "set.Pitch: expected a finite number"),
        (lambda: filt.set("Pitch", 1, panel=True), 'panel.Pitch: "resonator" has no panel side; give the value under "set"'),
        (lambda: band.set("Mode", "Nope"), 'set.Mode: "sideband.Mode" has no item "Nope"; its items are: "Peak Additive"'),
        (lambda: filt.get("Nope"), '"resonator" has no pin named "Nope"'),
        (lambda: filt.get("Output"), '"resonator.Output" is an audio output'),
        (lambda: filt.process({"Nope": x}), 'process: "resonator" has no audio input named "Nope"; its audio inputs are: "Input", "Pitch", "Resonance"'),
        (lambda: band.process({"Mode": x}), 'process: "sideband.Mode" is not an audio input'),
        (lambda: filt.process({"Input": np.zeros((4, 2), np.float32)}), 'process: "Input": expected a 1-D array of samples, not one of 2 dimensions'),
        (lambda: filt.process({"Input": x, "Pitch": x[:10]}), 'process: "Pitch": the arrays differ in length (10 and 64 samples)'),
        (lambda: filt.process({"Input": "abc"}), 'process: "Input": expected a 1-D array of samples or a number, not abc'),
        (lambda: filt.process({"Input": ["a", "b"]}), 'process: "Input": expected a 1-D array of samples or a number'),
        (lambda: filt.process({"Input": float("inf")}, frames=8), 'process: "Input": expected a finite number'),
        (lambda: filt.process({}), "process: give frames= or at least one array of samples"),
        (lambda: filt.process({}, frames=-1), "process: frames: expected a whole number, 0 or more"),
        (lambda: filt.process({"Input": x}, frames=10), "process: frames: 10 asked, but the arrays hold 64 samples"),
        (lambda: othost.validate("resonator", only=["nope"], quick=True), 'validate: --only/--skip: no check named "nope"; the checks are: loads'),
        (lambda: othost.read_wav(str(not_a_library)), str(not_a_library) + ": "),
    ]


def test_every_mistake_raises_an_error_with_its_message(tmp_path):
    filt, cases = module_errors(tmp_path)
    for call, message in cases:
        with pytest.raises(othost.OthostError) as e:
            call()
        assert str(e.value).startswith(message), (str(e.value), message)
    # The instance is unharmed by its mistakes: nothing ran, nothing changed.
    assert filt.clock == 0 and filt.get("Pitch") == 5.0
    assert filt.process({"Input": np.ones(8, np.float32)})["Output"][-1] > 0


def test_plugins_folders_come_before_the_stock_ones(tmp_path):
    mine = tmp_path / "mine"
    mine.mkdir()
    shutil.copy(os.path.join(othost.PLUGIN_DIR, "resonator.so"), mine / "myfilter.so")
    assert othost.load("myfilter", plugins=mine).identity["name"] == "resonator"
    assert othost.load("sideband", plugins=[str(mine)]).identity["name"] != "resonator"  # the stock one
    assert {"myfilter", "resonator", "sideband"} <= set(othost.deliverables(mine))
    patch = {"duration": 0.01, "modules": {"f": {"plugin": "myfilter"}, "b": {"plugin": "sideband"}},
             "record": {"channels": ["f.Output", "b.Output"]}}
    assert othost.render(patch, plugins=[mine]).channels.shape[1] == 2
    with pytest.raises(othost.OthostError) as e:
        othost.render(patch)
    assert 'modules.f.plugin: unknown deliverable "myfilter"' in str(e.value)


def run_python(code, cwd, **env):
    """Runs `code` in a new interpreter with this package; answers the run."""
    environment = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path), TMPDIR=str(cwd), **env)
    return subprocess.run([sys.executable, "-c", code], cwd=cwd, capture_output=True, text=True, timeout=120,
                          env=environment)


def test_a_module_made_without_init_raises_rather_than_crashes():
    blank = othost.Module.__new__(othost.Module)
    for use in (lambda: blank.name, lambda: blank.pins, lambda: blank.clock, lambda: blank.get("Input"),
                lambda: blank.set("Pitch", 1.0), lambda: blank.process({}, frames=8), lambda: blank.close()):
        with pytest.raises(othost.OthostError, match="the module was never made"):
            use()


def test_close_saves_and_a_closed_module_refuses_every_call(tmp_path):
    texts = tmp_path / "texts.txt"
    with othost.load("linebank") as bank:
        bank.set("File Name", str(texts))
        bank.process({}, frames=64)
        bank.set("Input", "typed", panel=True)
        bank.set("Write", "press", panel=True)
        bank.process({}, frames=64)
    assert texts.read_bytes() == b"typed;\r\n"
    assert bank.closed
    for use in (lambda: bank.process({}, frames=8), lambda: bank.set("Input", "x", panel=True),
                lambda: bank.get("Text Out")):
        with pytest.raises(othost.OthostError, match='"linebank" is closed'):
            use()
    bank.close()  # once closed, closing again does nothing


EXIT_WITH_A_THREAD_IN_PROCESS = r"""
import threading, time, othost
bank = othost.load("linebank")
bank.set("File Name", "texts.txt")
bank.process({}, frames=64)
bank.set("Input", "typed", panel=True)
bank.set("Write", "press", panel=True)
bank.process({}, frames=64)
inside = threading.Event()
def spin():
    while True:
        inside.set()
        bank.process({}, frames=44100 * 20)
threading.Thread(target=spin, daemon=True).start()
inside.wait()
time.sleep(0.05)
"""


def test_interpreter_exit_with_a_thread_inside_process_closes_the_modules(tmp_path):
    # Once "terminate called without an active exception" (exit 134) and the
    # text lost: the exit now waits for the call under way, closes the module
    # (linebank saves), and the thread ends without an abort.
    run = run_python(EXIT_WITH_A_THREAD_IN_PROCESS, tmp_path)
    assert run.returncode == 0, run.stderr
    assert "terminate" not in run.stderr
    assert (tmp_path / "texts.txt").read_bytes() == b"typed;\r\n"


CTRL_C_DURING_A_RENDER = r"""
import os, signal, threading, othost
patch = {"duration": 100000, "sample_rate": 16000, "block_size": 1,
         "modules": {"noise": {"source": "noise"}, "filter": {"plugin": "resonator"},
                     "bank": {"plugin": "linebank", "set": {"File Name": "texts.txt"}}},
         "connect": [["noise", "filter.Input"]],
         "at": [{"time": 0, "panel": {"bank.Input": "typed", "bank.Write": "press"}}]}
threading.Timer(0.2, os.kill, (os.getpid(), signal.SIGINT)).start()
try:
    othost.render(patch)
    print("finished")
except KeyboardInterrupt:
    print("interrupted")
"""


def test_ctrl_c_interrupts_a_render_and_closes_the_modules(tmp_path):
    # Once it took effect only when the render ended: here more than a day
    # of signal in blocks of one sample, far beyond the run's time limit.
    run = run_python(CTRL_C_DURING_A_RENDER, tmp_path)
    assert run.returncode == 0, run.stderr
    assert run.stdout == "interrupted\n", run.stdout
    assert (tmp_path / "texts.txt").read_bytes() == b"typed;\r\n"


def test_a_failed_save_is_a_warning(tmp_path):
    texts = tmp_path / "texts.txt"
    texts.write_bytes(b"old;\r\n")
    texts.chmod(0o444)
    patch = {"duration": 0.01, "modules": {"bank": {"plugin": "linebank", "set": {"File Name": str(texts)}}},
             "at": [{"time": 0, "panel": {"bank.Input": "typed", "bank.Write": "press"}}]}
    recovery = str(texts) + ".recovered.txt"
    with pytest.warns(othost.SaveWarning) as warned:
        othost.render(patch)
    assert [str(w.message) for w in warned] == [
        "bank (linebank): cannot save %s; the texts were saved to %s" % (texts, recovery)]
    assert open(recovery, "rb").read() == b"typed;\r\n"
    bank = othost.load("linebank")
    bank.set("File Name", str(texts))
    bank.process({}, frames=64)
    bank.set("Input", "again", panel=True)
    bank.set("Write", "press", panel=True)
    bank.process({}, frames=64)
    with pytest.warns(othost.SaveWarning, match="linebank.*cannot save"):
        bank.close()
    assert texts.read_bytes() == b"old;\r\n"
