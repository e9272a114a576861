"""Sweeps: a patch rendered at every point of a grid of settings, each point
into its own WAV file, with an index of what was rendered.

    python3 -m othost.sweeps patch.json --set filter.Pitch=1:9:0.5 --set filter.Resonance=0,5,10 --out DIR
    othost.sweep("patch.json", ["filter.Pitch=1:9:0.5", "filter.Resonance=0,5,10"], "DIR")

`othost sweep ...` runs the same. Points render on threads of this process
(engine "local") or as tasks on a Dask cluster (engine "dask"; Dask is
imported only then). DIR/index.jsonl holds one JSON object per point; a
second run renders only the points whose output is missing or differs from
the index.
"""
import argparse
import concurrent.futures
import hashlib
import itertools
import json
import math
import os
import re
import signal
import stat
import sys
import tempfile
import time

from . import OthostError, PLUGIN_DIR, _folders, _othost, _watched_value

INDEX = "index.jsonl"
PREFIX = "othost sweep: "
MAX_POINTS = 1000000
CHUNK = 64  # at most this many points in one Dask task

# The exit codes of every othost subcommand.
EXIT_FAILED, EXIT_USAGE, EXIT_INPUT = 1, 2, 3


class SweepError(OthostError):
    """A mistake that stops a sweep before it starts, with its exit code."""

    def __init__(self, code, message):
        super().__init__(message)
        self.code = code


# --- The grid -----------------------------------------------------------------

def _number_text(value):
    """A number as a setting's text: 12 significant digits, so that 0.1 steps
    give 0.3, not 0.30000000000000004."""
    text = "%.12g" % value
    return "0" if text == "-0" else text


def _float(text):
    try:
        value = float(text)
    except ValueError:
        return None
    return value if math.isfinite(value) else None


def _range(text, place):
    """START:STOP[:STEP], STOP included; None when `text` is no range."""
    parts = text.split(":")
    if len(parts) not in (2, 3):
        return None
    numbers = [_float(p) for p in parts]
    if any(n is None for n in numbers):
        return None
    start, stop = numbers[0], numbers[1]
    step = numbers[2] if len(parts) == 3 else 1.0
    if step == 0 or (stop - start) * step < 0:
        raise SweepError(EXIT_USAGE, "%s: expected START:STOP:STEP with a step that leads from START to STOP, not %s"
                         % (place, text))
    count = int(math.floor((stop - start) / step + 1e-9)) + 1
    if count > MAX_POINTS:
        raise SweepError(EXIT_USAGE, "%s: %s gives %d values; at most %d" % (place, text, count, MAX_POINTS))
    return [_number_text(start + i * step) for i in range(count)]


def _value_text(value):
    """A Python value as a setting's text, as render's --set reads it."""
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, (int, float)):
        if not math.isfinite(value):
            raise SweepError(EXIT_USAGE, "expected a finite number, not %r" % value)
        return _number_text(value)
    return json.dumps(str(value))  # a text, even one that looks like a number


def parse_setting(setting):
    """("MODULE.PIN", [value texts]) from "MODULE.PIN=VALUES" (a range
    START:STOP:STEP, a list A,B,C or one value), or from (target, values)."""
    if isinstance(setting, str):
        target, eq, values = setting.partition("=")
        place = "--set " + target
        if eq:
            texts = _range(values, place)
            if texts is None:
                texts = values.split(",")
    else:
        target, values = setting
        place, eq = "--set " + target, "="
        if isinstance(values, (list, tuple, range)):
            texts = [_value_text(v) for v in values]
        elif isinstance(values, str):
            texts = _range(values, place) or values.split(",")
        else:
            texts = [_value_text(values)]
    module, dot, pin = target.partition(".")
    if not eq or not dot or not module or not pin:
        raise SweepError(EXIT_USAGE, "--set: expected MODULE.PIN=VALUES, not \"%s\"" % setting)
    if not texts or any(t == "" for t in texts):
        raise SweepError(EXIT_USAGE, "%s: expected values (START:STOP:STEP, A,B,C or one value), not \"%s\""
                         % (place, setting if isinstance(setting, str) else values))
    return target, texts


def _shown(text):
    """A setting's text as the value it stands for (as --set reads it)."""
    try:
        value = json.loads(text)
    except ValueError:
        return text
    return value if isinstance(value, (bool, int, float, str)) else text


def grid(settings):
    """Every point of the grid: the product of all settings, the last one
    varying fastest; each point a list of (target, value text)."""
    if isinstance(settings, dict):
        settings = list(settings.items())
    axes = [parse_setting(s) for s in settings]
    if not axes:
        raise SweepError(EXIT_USAGE, "--set: give at least one MODULE.PIN=VALUES to sweep over")
    targets = [t for t, _ in axes]
    for t in targets:
        if targets.count(t) > 1:
            raise SweepError(EXIT_USAGE, "--set %s: given twice; give its values in one --set" % t)
    count = math.prod(len(v) for _, v in axes)
    if count > MAX_POINTS:
        raise SweepError(EXIT_USAGE, "--set: the grid has %d points; at most %d" % (count, MAX_POINTS))
    return [list(zip(targets, values)) for values in itertools.product(*(v for _, v in axes))]


def _settings_of(point):
    return {target: _shown(text) for target, text in point}


def point_names(points):
    """A file name (without .wav) for each point, made from its settings:
    "filter.Pitch=3_filter.Resonance=6". Characters a file name should not
    hold become "-"; a name that would be shared or overlong gets a short hash
    of the settings, so every point has its own."""
    def plain(point):
        parts = []
        for target, text in point:
            value = _shown(text)
            shown = text if not isinstance(value, str) else value
            parts.append(re.sub(r"[^A-Za-z0-9.=+-]", "-", "%s=%s" % (target, shown)))
        return "_".join(parts)

    def hashed(point, name):
        digest = hashlib.sha256(json.dumps(point).encode()).hexdigest()[:10]
        return name[:150] + "_" + digest

    names = [plain(p) for p in points]
    seen = {}
    for n in names:
        seen[n.lower()] = seen.get(n.lower(), 0) + 1
    return [hashed(p, n) if seen[n.lower()] > 1 or len(n) > 180 else n for p, n in zip(points, names)]


# --- One point ----------------------------------------------------------------

def _file_sha256(path):
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


def _report(report):
    kept = {k: v for k, v in report.items() if k not in ("text", "output_file")}
    return kept


def render_point(task):
    """Renders one point (run on a thread or a Dask worker). Answers a dict:
    "frames", "report", "watched", "sha256" and, when collected, "data" (the
    WAV file's bytes); or "error" for a point that cannot be rendered. A
    mistake in the patch or the setting is an answer, not an exception, so
    Dask does not retry it; a worker that dies has its task given to another."""
    folder = None
    try:
        output = ""
        if task["record"]:
            if task["collect"]:
                folder = tempfile.mkdtemp(prefix="othost-sweep-")
                output = os.path.join(folder, task["name"] + ".wav")
            else:
                output = task["output"]
        # The render writes a temporary file beside the output and renames it
        # when complete, so no partial file ever has the output's name.
        _, watched, report = _othost.render(
            task["text"], "", task["label"], task["folder"], PLUGIN_DIR,
            task["seconds"], task["sample_rate"], task["block_size"], output, task["settings"],
            None, task["plugins"])
        result = {"frames": report["frames"], "report": _report(report),
                  "watched": [[c, n, _watched_value(v)] for c, n, v in watched]}
        if output:
            result["sha256"] = _file_sha256(output)
            if task["collect"]:
                with open(output, "rb") as f:
                    result["data"] = f.read()
        return result
    except OthostError as e:
        return {"error": str(e)}
    except OSError as e:
        return {"error": "%s: %s" % (e.filename or "output", e.strerror or e)}
    finally:
        if folder is not None:
            for name in os.listdir(folder):
                os.unlink(os.path.join(folder, name))
            os.rmdir(folder)


def render_points(tasks):
    """render_point for each of a few points: one Dask task for several
    short points, so that the cost of a task is shared among them."""
    return [render_point(t) for t in tasks]


def _mode_for(path):
    """The permission bits for a file that replaces `path`: its own, or for a
    new file the usual ones from the umask."""
    try:
        return stat.S_IMODE(os.stat(path).st_mode)
    except FileNotFoundError:
        umask = os.umask(0)
        os.umask(umask)
        return 0o666 & ~umask


def _write_collected(path, data):
    """Writes a collected WAV file as a render does: a temporary file beside
    it, renamed when complete; a replaced file keeps its mode, a link its
    target."""
    target = os.path.realpath(path)
    if os.path.lexists(target) and not os.path.isfile(target):
        raise OSError(0, "is not an ordinary file; it is left as it is", path)
    fd, temporary = tempfile.mkstemp(dir=os.path.dirname(target), prefix=os.path.basename(target) + ".",
                                     suffix=".collect-part")
    try:
        with os.fdopen(fd, "wb") as f:
            f.write(data)
        os.chmod(temporary, _mode_for(target))
        os.replace(temporary, target)
    except BaseException:
        os.unlink(temporary)
        raise


# --- The index ----------------------------------------------------------------

def read_index(path):
    """The entries of an index by point, the last one of each point winning
    (a sweep appends as it goes); a line cut short by a crash is skipped."""
    entries = {}
    try:
        with open(path, encoding="utf-8") as f:
            for line in f:
                try:
                    entry = json.loads(line)
                except ValueError:
                    continue
                if isinstance(entry, dict) and isinstance(entry.get("point"), str):
                    entries[entry["point"]] = entry
    except FileNotFoundError:
        pass
    return entries


def _up_to_date(entry, wanted, out):
    """Whether a point's earlier entry stands: rendered without error from the
    same patch, settings and options, and its output as the index says."""
    if entry is None or "error" in entry:
        return False
    if any(entry.get(k) != wanted[k] for k in ("settings", "patch_sha256", "options", "output")):
        return False
    if wanted["output"] is None:
        return True
    path = os.path.join(out, wanted["output"])
    try:
        return os.path.isfile(path) and _file_sha256(path) == entry.get("sha256")
    except OSError:
        return False


def _write_index(path, entries):
    fd, temporary = tempfile.mkstemp(dir=os.path.dirname(path) or ".", prefix=INDEX + ".", suffix=".part")
    try:
        with os.fdopen(fd, "w", encoding="utf-8") as f:
            for entry in entries:
                f.write(json.dumps(entry) + "\n")
        os.chmod(temporary, _mode_for(path))
        os.replace(temporary, path)
    except BaseException:
        os.unlink(temporary)
        raise


# --- The engines --------------------------------------------------------------

def _local(tasks, jobs):
    """Answers (task, result) as the points finish, on `jobs` threads."""
    with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
        futures = {pool.submit(render_point, t): t for t in tasks}
        try:
            for future in concurrent.futures.as_completed(futures):
                yield futures.pop(future), future.result()  # not kept: a long sweep's results add up
        finally:
            for future in futures:
                future.cancel()


def _dask(tasks, jobs, client, scheduler):
    """The same on a Dask cluster: the one of `client`, the scheduler at
    `scheduler`, or a cluster of `jobs` worker processes on this machine."""
    try:
        import distributed
    except ImportError:
        raise SweepError(EXIT_USAGE, "--engine dask needs Dask (Debian's python3-distributed)")
    own = []
    try:
        if client is None:
            if scheduler:
                try:
                    client = distributed.Client(scheduler, timeout="10s")
                except (OSError, TimeoutError) as e:
                    raise SweepError(EXIT_INPUT, "--scheduler %s: cannot reach the scheduler: %s" % (scheduler, e))
            else:
                import logging
                cluster = distributed.LocalCluster(n_workers=jobs, threads_per_worker=1, processes=True,
                                                   host="127.0.0.1", dashboard_address=None,
                                                   silence_logs=logging.ERROR)
                own.append(cluster)
                client = distributed.Client(cluster)
            own.insert(0, client)
        # A task costs the cluster a few milliseconds: short points go in
        # groups, still some for every worker's thread to keep it busy.
        slots = sum(client.nthreads().values()) or jobs
        size = max(1, min(CHUNK, len(tasks) // (slots * 4)))
        chunks = [tasks[i:i + size] for i in range(0, len(tasks), size)]
        futures = client.map(render_points, chunks, pure=False)
        by_key = {f.key: c for f, c in zip(futures, chunks)}
        pending = {f.key: f for f in futures}
        finished = distributed.as_completed(futures)
        del futures
        try:
            for future in finished:
                chunk = by_key.pop(future.key)
                pending.pop(future.key)
                try:
                    results = future.result()
                except distributed.client.FutureCancelledError:
                    results = [{"error": "cancelled"}] * len(chunk)
                except Exception as e:  # the workers that ran it died, too often
                    results = [{"error": "%s: %s" % (type(e).__name__, e)}] * len(chunk)
                future.release()  # the cluster need not keep the answer (with --collect, the files)
                for task, result in zip(chunk, results):
                    yield task, dict(result)
        finally:
            if pending:
                client.cancel(list(pending.values()))
    finally:
        for thing in own:
            thing.close()


# --- The sweep ----------------------------------------------------------------

def sweep(patch, settings, out, seconds=None, sample_rate=None, block_size=None, plugins=None, jobs=None,
          engine=None, client=None, scheduler=None, collect=False, force=False, progress=None):
    """Renders `patch` (a patch file) at every point of the grid `settings`
    (a list of "MODULE.PIN=VALUES" texts, or a dict {"MODULE.PIN": [values]
    or "START:STOP:STEP"}) into the folder `out`, one WAV file per point, and
    records each point in out/index.jsonl. Points already rendered, whose
    outputs match the index, are skipped unless `force`.

    `engine` "local" renders on `jobs` threads; "dask" (the default when a
    `client` or a `scheduler` address is given) on a Dask cluster, a local one
    of `jobs` worker processes when neither is given. With `collect`, Dask
    workers send the WAV files back instead of writing into `out`.
    `progress(done, failed, total)` is called as points finish.

    Answers a dict: "points", "rendered", "skipped", "failed", "index" and
    "errors" ({point: message})."""
    engine = engine or ("dask" if client is not None or scheduler else "local")
    if engine not in ("local", "dask"):
        raise SweepError(EXIT_USAGE, "--engine: expected local or dask, not %s" % engine)
    jobs = jobs or os.cpu_count() or 1
    patch = os.fspath(patch)
    try:
        with open(patch, encoding="utf-8") as f:
            text = f.read()
        parsed = json.loads(text)
    except IsADirectoryError:
        raise SweepError(EXIT_INPUT, "%s: is a folder, not a patch file" % patch)
    except OSError as e:
        raise SweepError(EXIT_INPUT, "%s: cannot read the patch file: %s" % (patch, e.strerror or e))
    except ValueError as e:
        raise SweepError(EXIT_INPUT, "%s: not JSON: %s" % (patch, e))
    modules = parsed.get("modules", {}) if isinstance(parsed, dict) else {}
    points = grid(settings)
    for target, _ in points[0]:
        module = target.partition(".")[0]
        if not isinstance(modules, dict) or module not in modules:
            names = ", ".join('"%s"' % m for m in modules) if isinstance(modules, dict) else ""
            raise SweepError(EXIT_USAGE, '--set %s: no module named "%s" in %s; the modules are: %s'
                             % (target, module, patch, names or "none"))
    out = os.path.abspath(os.fspath(out))
    if os.path.lexists(out) and not os.path.isdir(out):
        raise SweepError(EXIT_USAGE, '--out: "%s" is not a folder' % out)
    os.makedirs(out, exist_ok=True)
    record = isinstance(parsed, dict) and bool(parsed.get("record"))
    options = {"seconds": seconds, "sample_rate": sample_rate, "block_size": block_size}
    patch_sha256 = hashlib.sha256(text.encode("utf-8")).hexdigest()
    index_path = os.path.join(out, INDEX)
    earlier = read_index(index_path)

    wanted, tasks = {}, []
    for point, name in zip(points, point_names(points)):
        entry = {"point": name, "settings": _settings_of(point), "output": name + ".wav" if record else None,
                 "patch": os.path.abspath(patch), "patch_sha256": patch_sha256, "options": options}
        wanted[name] = entry
        if not force and _up_to_date(earlier.get(name), entry, out):
            continue
        tasks.append({"name": name, "settings": ["%s=%s" % p for p in point], "text": text, "label": patch,
                      "folder": os.path.dirname(os.path.abspath(patch)),
                      "plugins": _folders(plugins),
                      "seconds": None if seconds is None else float(seconds),
                      "sample_rate": None if sample_rate is None else float(sample_rate),
                      "block_size": None if block_size is None else int(block_size),
                      "output": os.path.join(out, name + ".wav") if record else None,
                      "record": record, "collect": bool(collect and engine == "dask")})

    done = {}
    errors = {}
    if tasks:
        run = _local(tasks, jobs) if engine == "local" else _dask(tasks, jobs, client, scheduler)
        with open(index_path, "a", encoding="utf-8") as log:
            for task, result in run:
                entry = dict(wanted[task["name"]])
                data = result.pop("data", None)
                if data is not None and "error" not in result:
                    try:
                        _write_collected(task["output"], data)
                    except OSError as e:
                        result = {"error": "%s: %s" % (task["output"], e.strerror or e)}
                entry.update(result)
                if "error" in entry:
                    errors[task["name"]] = entry["error"]
                done[task["name"]] = entry
                log.write(json.dumps(entry) + "\n")  # the record so far, should the sweep stop
                log.flush()
                if progress:
                    progress(len(done), len(errors), len(tasks))
    # The index in grid order, followed by the points of earlier sweeps into
    # the same folder that this grid does not hold.
    entries = [done.get(n) or earlier[n] for n in wanted]
    errors = {n: done[n]["error"] for n in wanted if "error" in done.get(n, {})}  # in grid order
    entries += [e for n, e in earlier.items() if n not in wanted]
    _write_index(index_path, entries)
    return {"points": len(wanted), "rendered": len(done) - len(errors), "skipped": len(wanted) - len(done),
            "failed": len(errors), "errors": errors, "index": index_path}


# --- The command line ---------------------------------------------------------

class _Progress:
    """"12/81 done, 1 failed, 35.2 points/s, 2 s left" on a terminal."""

    def __init__(self, stream):
        self.stream = stream
        self.start = time.monotonic()
        self.last = 0.0
        self.shown = False

    def __call__(self, done, failed, total):
        now = time.monotonic()
        if now - self.last < 0.2 and done < total:
            return
        self.last = now
        rate = done / max(now - self.start, 1e-9)
        left = (total - done) / rate if rate > 0 else 0.0
        self.stream.write("\r\033[K%s%d/%d done, %d failed, %.1f points/s, %.0f s left"
                          % (PREFIX, done, total, failed, rate, left))
        self.stream.flush()
        self.shown = True

    def clear(self):
        if self.shown:
            self.stream.write("\r\033[K")
            self.stream.flush()


def _number(what, low, high, above=False):
    def parse(text):
        value = _float(text)
        if value is None or not ((value > low if above else value >= low) and value <= high):
            raise argparse.ArgumentTypeError("expected %s, not %s" % (what, text))
        return value
    return parse


def _whole(what, low, high):
    def parse(text):
        try:
            value = int(text)
        except ValueError:
            value = None
        if value is None or not low <= value <= high:
            raise argparse.ArgumentTypeError("expected %s, not %s" % (what, text))
        return value
    return parse


class _Stopped(BaseException):
    """SIGTERM or SIGHUP, raised where the sweep is, so that it stops as for
    Ctrl-C: the index kept, a cluster of its own closed."""

    def __init__(self, code):
        super().__init__(code)
        self.code = code


def _stop(signum, frame):
    raise _Stopped(128 + signum)


class _Parser(argparse.ArgumentParser):
    """Mistakes on the command line as one line with the prefix, exit 2."""

    def error(self, message):
        raise SweepError(EXIT_USAGE, message + "\nRun 'othost sweep --help' for the options.")


def main(argv=None):
    parser = _Parser(prog="othost sweep", description="Renders a patch at every point of a grid of settings.",
                     epilog="VALUES is START:STOP:STEP (STOP included), A,B,C or one value. "
                     "Exit codes: 0 every point rendered; 1 a point failed; 2 usage error; "
                     "3 the patch cannot be read; 130 interrupted.")
    parser.add_argument("patch", help="the patch file (JSON)")
    parser.add_argument("--set", action="append", default=[], metavar="MODULE.PIN=VALUES",
                        help="a setting to sweep over (repeatable; the grid is the product of all)")
    parser.add_argument("--out", required=True, metavar="DIR", help="the folder of the outputs and the index")
    parser.add_argument("--seconds", type=_number("a time in seconds above 0, at most 3600", 0.0, 3600.0, True),
                        help="duration to render (replaces the patch's)")
    parser.add_argument("--rate", type=_number("a sample rate from 1000 to 1000000", 1000.0, 1e6),
                        help="sample rate (replaces the patch's)")
    parser.add_argument("--block", type=_whole("a block size from 1 to 65536", 1, 65536),
                        help="block size (replaces the patch's)")
    parser.add_argument("-j", "--jobs", type=_whole("a number of jobs from 1 to 1024", 1, 1024),
                        help="threads, or worker processes of a local Dask cluster (default: the processors)")
    parser.add_argument("--engine", choices=["local", "dask"], help="local threads (default) or Dask")
    parser.add_argument("--scheduler", metavar="ADDRESS", help="the Dask scheduler, e.g. tcp://10.0.0.5:8786")
    parser.add_argument("--collect", action="store_true",
                        help="Dask workers send the outputs back rather than writing into DIR")
    parser.add_argument("--force", action="store_true", help="render every point, also those up to date")
    parser.add_argument("--plugins", metavar="DIR", action="append", default=[],
                        help="a folder where deliverable names are looked up before the stock ones (repeatable)")
    parser.add_argument("--json", action="store_true", help="print the summary as one JSON object")
    parser.add_argument("--quiet", action="store_true", help="print nothing but errors")
    progress = None
    for signum in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(signum, _stop)
    try:
        args = parser.parse_args(argv)
        for folder in args.plugins:
            if not os.path.isdir(folder):
                raise SweepError(EXIT_USAGE, '--plugins: "%s" is not a folder' % folder)
        if args.engine == "local" and (args.scheduler or args.collect):
            raise SweepError(EXIT_USAGE, "--scheduler and --collect are for --engine dask")
        if args.collect and not (args.engine == "dask" or args.scheduler):
            raise SweepError(EXIT_USAGE, "--collect is for --engine dask or --scheduler")
        if sys.stderr.isatty() and not args.quiet:
            progress = _Progress(sys.stderr)
        summary = sweep(args.patch, args.set, args.out, seconds=args.seconds, sample_rate=args.rate,
                        block_size=args.block, plugins=args.plugins, jobs=args.jobs, engine=args.engine,
                        scheduler=args.scheduler, collect=args.collect, force=args.force, progress=progress)
    except SweepError as e:
        print(PREFIX + str(e), file=sys.stderr)
        return e.code
    except (KeyboardInterrupt, _Stopped) as e:
        if progress:
            progress.clear()
        print(PREFIX + "interrupted; the index holds the points rendered so far", file=sys.stderr)
        return e.code if isinstance(e, _Stopped) else 130
    except Exception as e:  # a fault of the sweep itself: one line, not a traceback
        print(PREFIX + "failed: %s: %s" % (type(e).__name__, e), file=sys.stderr)
        return EXIT_FAILED
    if progress:
        progress.clear()
    for point, message in summary["errors"].items():
        print("%s%s: %s" % (PREFIX, point, message), file=sys.stderr)
    if args.json:
        print(json.dumps(summary))
    elif not args.quiet:
        print("%d points: %d rendered, %d up to date, %d failed; the index is %s"
              % (summary["points"], summary["rendered"], summary["skipped"], summary["failed"], summary["index"]))
    return EXIT_FAILED if summary["failed"] else 0


if __name__ == "__main__":
    # The functions sent to Dask workers are named by the package's module,
    # not by __main__.
    from othost.sweeps import main as package_main
    sys.exit(package_main())
