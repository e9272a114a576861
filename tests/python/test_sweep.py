"""Sweeps over grids of settings: the local engine and a real Dask cluster on
this machine (loopback only), the index, resuming, failures."""
import hashlib
import json
import logging
import os
import re
import shutil
import signal
import subprocess
import sys

import distributed
import pytest

import othost
from othost import sweeps

from conftest import SOURCE_DIR, run_othost

PATCH = {
    "duration": 0.1,
    "modules": {
        "saw": {"source": "saw", "hz": 110, "volts": 4},
        "filter": {"plugin": "resonator", "set": {"Pitch": 3.0}},
        "level": {"plugin": "levelgrab"},
    },
    "connect": [["saw", "filter.Input"], ["filter.Output", "level.Signal In"]],
    "record": {"channels": ["filter.Output"], "format": "float32"},
    "watch": ["level.Value"],
}
GRID = ["filter.Pitch=1:3:1", "filter.Resonance=0,5,10"]
POINTS = [(p, r) for p in ("1", "2", "3") for r in ("0", "5", "10")]


def sha256(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def index_of(out):
    with open(os.path.join(out, "index.jsonl")) as f:
        return [json.loads(line) for line in f]


@pytest.fixture
def patch(tmp_path):
    path = tmp_path / "patch.json"
    path.write_text(json.dumps(PATCH))
    return str(path)


@pytest.fixture(scope="module")
def serial(tmp_path_factory):
    """The SHA-256 of each point rendered alone by `othost render --set`."""
    folder = tmp_path_factory.mktemp("serial")
    path = folder / "patch.json"
    path.write_text(json.dumps(PATCH))
    hashes = {}
    for pitch, resonance in POINTS:
        out = str(folder / ("%s-%s.wav" % (pitch, resonance)))
        code, _, err = run_othost("render", str(path), "--set", "filter.Pitch=" + pitch,
                                  "--set", "filter.Resonance=" + resonance, "-o", out, "--quiet")
        assert code == 0, err
        hashes[(pitch, resonance)] = sha256(out)
    assert len(set(hashes.values())) == len(POINTS)  # the settings do change the sound
    return hashes


@pytest.fixture(scope="module")
def client():
    cluster = distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, host="127.0.0.1",
                                       dashboard_address=None, silence_logs=logging.ERROR)
    client = distributed.Client(cluster)
    yield client
    client.close()
    cluster.close()


def check_against_serial(out, serial):
    entries = index_of(out)
    assert [(str(e["settings"]["filter.Pitch"]), str(e["settings"]["filter.Resonance"])) for e in entries] == POINTS
    for e in entries:
        key = (str(e["settings"]["filter.Pitch"]), str(e["settings"]["filter.Resonance"]))
        assert "error" not in e, e
        assert e["sha256"] == serial[key] == sha256(os.path.join(out, e["output"]))
        assert e["frames"] == 4410 and e["report"]["sample_rate"] == 44100
        assert e["watched"] and e["watched"][0][1] == "level.Value"
    # Nothing but the outputs and the index: no temporary file is left.
    assert sorted(os.listdir(out)) == sorted([e["output"] for e in entries] + ["index.jsonl"])


@pytest.mark.parametrize("engine", ["local", "dask", "dask-collect", "cli"])
def test_grid_equals_serial_renders(engine, patch, serial, client, tmp_path):
    out = str(tmp_path / "out")
    if engine == "local":
        summary = othost.sweep(patch, GRID, out, jobs=2)
    elif engine == "cli":
        code, _, err = run_othost("sweep", patch, "--set", GRID[0], "--set", GRID[1], "--out", out, "-j", "2")
        assert code == 0, err
        summary = {"rendered": len(index_of(out))}
    else:
        summary = othost.sweep(patch, GRID, out, client=client, collect=engine == "dask-collect")
    assert summary["rendered"] == 9
    check_against_serial(out, serial)


def test_cli_local_cluster(patch, serial, tmp_path):
    out = str(tmp_path / "out")
    code, stdout, err = run_othost("sweep", patch, "--set", GRID[0], "--set", GRID[1], "--out", out,
                                   "--engine", "dask", "-j", "2", "--json")
    assert code == 0, err
    assert json.loads(stdout)["rendered"] == 9
    check_against_serial(out, serial)


@pytest.mark.parametrize("change", ["delete", "alter"])
def test_resume_renders_only_what_is_missing_or_differs(change, patch, serial, tmp_path):
    out = str(tmp_path / "out")
    assert othost.sweep(patch, GRID, out, jobs=2)["rendered"] == 9
    names = [e["output"] for e in index_of(out)]
    touched = [names[1], names[6]]
    for name in touched:
        path = os.path.join(out, name)
        if change == "delete":
            os.unlink(path)
        else:
            with open(path, "r+b") as f:
                f.seek(-4, os.SEEK_END)
                f.write(b"\0\1\2\3")
    kept = {n: os.stat(os.path.join(out, n)).st_ino for n in names if n not in touched}
    summary = othost.sweep(patch, GRID, out, jobs=2)
    assert (summary["rendered"], summary["skipped"]) == (2, 7)
    assert {n: os.stat(os.path.join(out, n)).st_ino for n in kept} == kept  # the others were not rewritten
    check_against_serial(out, serial)
    assert othost.sweep(patch, GRID, out, jobs=2, force=True)["rendered"] == 9


class KillOnce(distributed.WorkerPlugin):
    """Kills the worker process that starts the first task of the sweep."""

    def __init__(self, marker):
        self.marker = marker

    def transition(self, key, start, finish, **kwargs):
        if finish != "executing":
            return
        try:
            os.close(os.open(self.marker, os.O_CREAT | os.O_EXCL | os.O_WRONLY))
        except FileExistsError:
            return
        with open(self.marker, "w") as f:
            f.write(str(os.getpid()))
        os.kill(os.getpid(), signal.SIGKILL)


def test_killed_worker_task_is_retried(patch, serial, client, tmp_path):
    out = str(tmp_path / "out")
    marker = str(tmp_path / "killed")
    client.register_worker_plugin(KillOnce(marker), name="kill-once")
    try:
        summary = othost.sweep(patch, GRID, out, client=client)
    finally:
        client.unregister_worker_plugin("kill-once")
    with open(marker) as f:
        pid = int(f.read())
    with pytest.raises(ProcessLookupError):
        os.kill(pid, 0)  # that worker is gone
    assert summary["rendered"] == 9 and summary["failed"] == 0
    check_against_serial(out, serial)


@pytest.mark.parametrize("engine", ["local", "dask"])
def test_bad_setting_is_recorded_and_the_rest_render(engine, patch, serial, client, tmp_path):
    out = str(tmp_path / "out")
    summary = othost.sweep(patch, ["filter.Pitch=1,2", "filter.Resonance=0,abc"], out, jobs=2,
                           client=client if engine == "dask" else None)
    assert (summary["rendered"], summary["failed"]) == (2, 2)
    entries = index_of(out)
    assert len(entries) == 4
    for e in entries:
        if e["settings"]["filter.Resonance"] == "abc":
            assert "error" in e and "sha256" not in e
            assert 'expected a number of volts, not "abc"' in e["error"]
            assert not os.path.exists(os.path.join(out, e["output"]))
        else:
            key = (str(e["settings"]["filter.Pitch"]), "0")
            assert e["sha256"] == serial[key]


def test_cli_reports_a_failed_point(patch, tmp_path):
    out = str(tmp_path / "out")
    code, _, err = run_othost("sweep", patch, "--set", "filter.Resonance=0,abc", "--out", out)
    assert code == 1
    assert err.startswith('othost sweep: filter.Resonance=abc: --set filter.Resonance: ')


@pytest.mark.parametrize("args, code, message", [
    ([], 2, "give at least one MODULE.PIN=VALUES"),
    (["--set", "nothing.Pitch=1,2"], 2, 'no module named "nothing"'),
    (["--set", "filter.Pitch=1:9:-1"], 2, "a step that leads from START to STOP"),
    (["--set", "filter.Pitch=1,2", "--set", "filter.Pitch=3"], 2, "given twice"),
    (["--set", "filter.Pitch"], 2, "expected MODULE.PIN=VALUES"),
    (["--set", "filter.Pitch=1,,2"], 2, "expected values"),
    (["--set", "filter.Pitch=1", "--collect"], 2, "--collect is for --engine dask"),
    (["--set", "filter.Pitch=1", "-j", "0"], 2, "expected a number of jobs"),
])
def test_cli_usage_errors(args, code, message, patch, tmp_path):
    out = str(tmp_path / "out")
    got, _, err = run_othost("sweep", patch, "--out", out, *args)
    assert got == code and err.startswith("othost sweep: ") and message in err, err
    assert not os.path.exists(out)  # nothing started


def test_cli_unreadable_patch(tmp_path):
    broken = tmp_path / "broken.json"
    broken.write_text("{ not json")
    for patch in (str(broken), str(tmp_path / "missing.json"), str(tmp_path)):
        code, _, err = run_othost("sweep", patch, "--set", "filter.Pitch=1", "--out", str(tmp_path / "out"))
        assert code == 3 and err.startswith("othost sweep: " + patch), err


@pytest.mark.parametrize("settings, names", [
    (["m.A=0:0.3:0.1"], ["m.A=0", "m.A=0.1", "m.A=0.2", "m.A=0.3"]),
    (["m.A=2:1:-0.5"], ["m.A=2", "m.A=1.5", "m.A=1"]),
    (["m.Wave File in=a b.wav,c"], ["m.Wave-File-in=a-b.wav", "m.Wave-File-in=c"]),
    ({"m.A": [1, 2.5], "m.B": ["x"]}, ["m.A=1_m.B=x", "m.A=2.5_m.B=x"]),
])
def test_grid_and_names(settings, names):
    assert sweeps.point_names(sweeps.grid(settings)) == names


def test_names_that_would_be_shared_get_a_hash():
    names = sweeps.point_names(sweeps.grid(["m.T=a/b,a:b"]))
    assert len(set(names)) == 2 and all(n.startswith("m.T=a-b_") for n in names)


def test_the_docs_example_runs(tmp_path):
    with open(os.path.join(SOURCE_DIR, "docs", "sweeps.md")) as f:
        blocks = re.findall(r"```python\n(.*?)```", f.read(), re.S)
    assert len(blocks) == 1
    (tmp_path / "examples").mkdir()
    shutil.copy(os.path.join(SOURCE_DIR, "examples", "loop.json"), tmp_path / "examples")
    run = subprocess.run([sys.executable, "-c", blocks[0]], cwd=tmp_path, capture_output=True, text=True)
    assert run.returncode == 0, run.stderr
    assert run.stdout.startswith("21 0 ")
    assert len(os.listdir(tmp_path / "sweep")) == 22  # the outputs and the index


def test_local_engine_needs_nothing_of_dask(patch, tmp_path):
    script = """
import sys
sys.modules["distributed"] = None  # as if Dask were not installed
import othost
print(othost.sweep(sys.argv[1], ["filter.Pitch=1,2"], sys.argv[2], jobs=2)["rendered"])
try:
    othost.sweep(sys.argv[1], ["filter.Pitch=1,2"], sys.argv[2], engine="dask", force=True)
except othost.OthostError as e:
    print(e)
"""
    run = subprocess.run([sys.executable, "-c", script, patch, str(tmp_path / "out")], capture_output=True, text=True)
    assert run.returncode == 0, run.stderr
    assert run.stdout.splitlines() == ["2", "--engine dask needs Dask (Debian's python3-distributed)"]


def test_cli_help():
    code, printed, _ = run_othost("sweep", "--help")
    assert code == 0 and printed.startswith("usage: othost sweep") and "--scheduler" in printed
