"""othost from Python: module libraries and patches on numpy arrays.

    import numpy as np, othost
    filt = othost.load("resonator")             # a deliverable by name, or a path
    filt.set("Pitch", 3.0)                     # volts, list labels, switches, ...
    out = filt.process({"Input": np.zeros(4410, np.float32)})["Output"]

Samples are in sample units (1.0 is 10 V) as in WAV files; values given to
set() follow the patch file (audio inputs in volts). Audio is processed with
the interpreter's lock released, so instances run in parallel in threads.
"""
import json
import os
import subprocess

import numpy as np

from . import _paths
from ._othost import Module, OthostError, SaveWarning, read_wav
from . import _othost

__all__ = ["load", "render", "sweep", "validate", "read_wav", "Module", "OthostError", "SaveWarning", "PLUGIN_DIR",
           "deliverables"]

PLUGIN_DIR = os.environ.get("OTHOST_PLUGIN_DIR", _paths.PLUGIN_DIR)
OTHOST = os.environ.get("OTHOST", _paths.OTHOST)
_SUFFIX = ".so"


def _folders(plugins):
    """`plugins` (a folder or a list of them) as a list of absolute paths."""
    if plugins is None:
        return []
    if isinstance(plugins, (str, bytes, os.PathLike)):
        plugins = [plugins]
    return [os.path.abspath(os.fspath(p)) for p in plugins]


def deliverables(plugins=None):
    """The names of the deliverables in the `plugins` folders (one or a list)
    and in the stock plugin folder."""
    names = set()
    for folder in _folders(plugins) + [PLUGIN_DIR]:
        try:
            names.update(n[: -len(_SUFFIX)] for n in os.listdir(folder) if n.endswith(_SUFFIX))
        except OSError:
            pass
    return sorted(names)


def _library_path(path_or_name, plugins=None):
    """A deliverable by path, or by name: looked up in the `plugins` folders
    in their order, then in the stock plugin folder."""
    name = os.fspath(path_or_name)
    if "/" in name or name.endswith(_SUFFIX):
        if not os.path.isfile(name):
            raise OthostError('no deliverable at "%s"' % name)
        return os.path.abspath(name)
    folders = _folders(plugins) + [PLUGIN_DIR]
    for folder in folders:
        path = os.path.join(folder, name + _SUFFIX)
        if os.path.isfile(path):
            return path
    known = ", ".join('"%s"' % n for n in deliverables(plugins)) or "none"
    raise OthostError('unknown deliverable "%s" in %s; the deliverables there: %s'
                      % (name, ", ".join('"%s"' % f for f in folders), known))


def load(path_or_name, sample_rate=44100, block_size=256, plugins=None):
    """A module instance in a host of its own (see Module)."""
    return Module(_library_path(path_or_name, plugins), float(sample_rate), int(block_size))


class Render:
    """What a render gives: `channels`, a (frames, channels) float32 array in
    sample units; `watched`, a list of (sample, name, value) with numbers as
    floats and texts as str; `report`, a dict (its "text" as printed)."""

    def __init__(self, channels, watched, report):
        self.channels = channels
        self.watched = watched
        self.report = report

    def __iter__(self):  # channels, watched, report = othost.render(...)
        return iter((self.channels, self.watched, self.report))

    @property
    def sample_rate(self):
        return self.report["sample_rate"]


def _watched_value(text):
    if len(text) >= 2 and text[0] == '"' and text[-1] == '"':
        return text[1:-1]
    try:
        return float(text)
    except ValueError:
        return text


def _threads(value):
    if isinstance(value, bool) or not isinstance(value, int) or not 1 <= value <= 256:
        raise OthostError("threads: expected a number of threads from 1 to 256, not %r" % (value,))
    return value


def render(patch, seconds=None, sample_rate=None, block_size=None, plugins=None, output=None, folder=None,
           settings=None, threads=None):
    """Runs a patch as `othost render` does: `patch` is a dict (file names in
    it relative to `folder`, by default the current folder) or a patch file.
    A WAV file is written only when `output` is given. `settings` are
    "MODULE.PIN=VALUE" texts, as render's --set. `threads` run the modules
    of a block (default: every core, one for every 64 modules at most); the
    samples are the same whatever the number. `plugins` (a folder or a list)
    is looked in for deliverable names before the stock folder."""
    if isinstance(patch, dict):
        text, path, label = json.dumps(patch), "", "<patch>"
    else:
        text, path, label = "", os.fspath(patch), os.fspath(patch)
    channels, watched, report = _othost.render(
        text, path, label, folder or os.getcwd(), PLUGIN_DIR,
        None if seconds is None else float(seconds),
        None if sample_rate is None else float(sample_rate),
        None if block_size is None else int(block_size),
        "" if output is None else os.fspath(output), list(settings or []),
        None if threads is None else _threads(threads), _folders(plugins))
    return Render(channels, [(c, n, _watched_value(v)) for c, n, v in watched], report)




def validate(path, only=None, skip=None, seed=None, quick=False):
    """The validator's checks on one library (a path or a deliverable name), as
    a list of dicts: library, check, outcome ("pass", "fail", "skip"), detail,
    seconds. `only` and `skip` are lists of check names.

    The checks run in the othost program, not in this interpreter: counting
    a module's allocations needs the program's own allocation functions."""
    library = _library_path(path)
    args = [OTHOST, "validate", library, "--json"]
    if seed is not None:
        args += ["--seed", str(int(seed))]
    if quick:
        args.append("--quick")
    for flag, names in (("--only", only), ("--skip", skip)):
        if names:
            args += [flag, ",".join(names)]
    run = subprocess.run(args, capture_output=True, text=True)
    results = []
    for line in run.stdout.splitlines():
        try:
            record = json.loads(line)
        except ValueError:
            continue
        if "check" in record:
            results.append({"library": record["library"], "check": record["check"],
                            "outcome": record["result"], "detail": record["detail"],
                            "seconds": record.get("seconds", 0.0)})
    if run.returncode not in (0, 1) or not results:
        message = (run.stderr or run.stdout).strip() or "othost validate gave no results"
        raise OthostError(message[len("othost "):] if message.startswith("othost validate: ") else message)
    return results



def sweep(patch, settings, out, **options):
    """Renders a patch at every point of a grid of settings into the folder
    `out`, one WAV file per point, with an index: see othost.sweeps.sweep."""
    from . import sweeps  # not at import: `python3 -m othost.sweeps` runs it as the program
    return sweeps.sweep(patch, settings, out, **options)
