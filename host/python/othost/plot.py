"""Pictures from measurements on the built libraries (matplotlib, no display).

    python3 -m othost.plot response resonator --set Pitch=3 --set Resonance=2,6,10 -o resonator.png
    python3 -m othost.plot response sideband --grid Mode -o sideband.png
    python3 -m othost.plot render examples/demo.json -o view.png

`othost plot ...` runs the same.
"""
import argparse
import json
import math
import os
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
from matplotlib import mlab  # noqa: E402
from matplotlib.ticker import EngFormatter  # noqa: E402

from . import OthostError, load, render  # noqa: E402
from . import measure  # noqa: E402

DPI = 100
PREFIX = "othost plot: "

# The exit codes of every othost subcommand.
EXIT_FAILED, EXIT_USAGE, EXIT_INPUT = 1, 2, 3


class PlotError(OthostError):
    """A mistake or a failure, with the exit code it ends the command with."""

    def __init__(self, code, message):
        super().__init__(message)
        self.code = code


def _figure(size):
    width, height = size
    return plt.figure(figsize=(width / DPI, height / DPI), dpi=DPI)


def _save(fig, output):
    try:
        fig.savefig(output, dpi=DPI)
    except OSError as e:
        raise PlotError(EXIT_FAILED, "-o: cannot write \"%s\": %s" % (output, e.strerror or e))
    finally:
        plt.close(fig)


def check_output(path):
    """Refuses, before any work, a picture file that cannot be written: a
    folder, something that is not an ordinary file, a missing or unwritable
    folder, a name whose extension is no picture format."""
    if os.path.isdir(path):
        raise PlotError(EXIT_USAGE, '-o: "%s" is a folder; expected a file name' % path)
    if os.path.exists(path) and not os.path.isfile(path):
        raise PlotError(EXIT_USAGE, '-o: "%s" is not an ordinary file' % path)
    formats = plt.figure().canvas.get_supported_filetypes()
    plt.close("all")
    extension = os.path.splitext(path)[1][1:].lower()
    if extension not in formats:
        raise PlotError(EXIT_USAGE, '-o: "%s": expected a picture file name ending in .png (or .%s)'
                        % (path, ", .".join(sorted(f for f in formats if f != "png"))))
    folder = os.path.dirname(path) or "."
    if not os.path.isdir(folder):
        raise PlotError(EXIT_USAGE, '-o: "%s" cannot be written: there is no folder "%s"' % (path, folder))
    if not os.access(folder, os.W_OK) or (os.path.exists(path) and not os.access(path, os.W_OK)):
        raise PlotError(EXIT_USAGE, '-o: "%s" cannot be written: %s' % (
            path, "the folder is not writable" if not os.access(folder, os.W_OK) else "it is write-protected"))


def parse_value(text):
    """A --set value as a patch would hold it: a number, true/false or a text."""
    if text in ("true", "false"):
        return text == "true"
    try:
        return float(text)
    except ValueError:
        return text


def parse_settings(items):
    """["Pitch=3", "Resonance=2,6,10"] -> fixed [(pin, value)], and the swept
    (pin, [values]) or None."""
    fixed, swept = [], None
    for item in items:
        pin, sep, values = item.partition("=")
        if not sep or not pin or not values:
            raise PlotError(EXIT_USAGE, '--set %s: expected PIN=VALUE or PIN=VALUE,VALUE,...' % item)
        values = [parse_value(v) for v in values.split(",")]
        if len(values) == 1:
            fixed.append((pin, values[0]))
        elif swept is not None:
            raise PlotError(EXIT_USAGE, "--set %s: only one setting can take several values (%s already does)"
                            % (item, swept[0]))
        else:
            swept = (pin, values)
    return fixed, swept


def _value_text(value):
    if isinstance(value, float):
        return "%g V" % value if value == value else str(value)
    return str(value)


def _hz_axis(axis):
    """A frequency axis in Hz, kHz ('100 Hz', '1 kHz')."""
    axis.set_major_formatter(EngFormatter(unit="Hz", sep=" "))


def _quoted(names):
    return ", ".join('"%s"' % n for n in names) or "none"


def _probe(module, settings, grid, input_pin, output_pin, sample_rate, plugins):
    """Loads the module once and checks everything the measurement will use:
    the settings, the grid's list, the driven input and the measured output.
    Answers (identity name, input pin, output pin, grid items)."""
    try:
        probe = load(module, sample_rate=sample_rate, plugins=plugins)
    except OthostError as e:
        raise PlotError(EXIT_INPUT, str(e))
    name = probe.identity["name"]
    who = module if name == module else '%s ("%s")' % (module, name)
    for pin, value in settings:
        try:
            probe.set(pin, value)
        except OthostError as e:
            raise PlotError(EXIT_USAGE, str(e))
    grid_items = [None]
    if grid:
        pins = [p for p in probe.pins if p["name"] == grid and p["type"] == "list"]
        if not pins:
            lists = [p["name"] for p in probe.pins if p["type"] == "list"]
            raise PlotError(EXIT_USAGE, '--grid %s: "%s" has no list named "%s"; its lists are: %s'
                            % (grid, name, grid, _quoted(lists)))
        grid_items = [label for label, _ in pins[0]["items"]]
    ins, outs = measure.audio_pins(probe)
    instead = "`othost plot render PATCH` draws a patch with it over time"
    if not ins:
        outputs = [p["name"] for p in probe.pins if p["direction"] == "out"]
        raise PlotError(EXIT_USAGE, "%s has no audio input to drive, so no response to measure; %s "
                        "(record or watch its outputs: %s)" % (who, instead, _quoted(outputs)))
    if not outs:
        outputs = [p["name"] for p in probe.pins if p["direction"] == "out"]
        raise PlotError(EXIT_USAGE, "%s has no audio output to measure (its outputs are panel values: %s); "
                        '%s (under "watch")' % (who, _quoted(outputs), instead))
    if input_pin is not None and input_pin not in ins:
        raise PlotError(EXIT_USAGE, '--input %s: "%s" has no audio input named "%s"; its audio inputs are: %s'
                        % (input_pin, name, input_pin, _quoted(ins)))
    if output_pin is not None and output_pin not in outs:
        hint = " (-o names the picture file)" if os.path.splitext(output_pin)[1] else ""
        raise PlotError(EXIT_USAGE, '--output %s: "%s" has no audio output named "%s"; its audio outputs are: %s%s'
                        % (output_pin, name, output_pin, _quoted(outs), hint))
    return name, input_pin or ins[0], output_pin or outs[0], grid_items


def _check_meaningful(module, settings, input_pin, output_pin, level, sample_rate, plugins):
    """Refuses a module whose output under a sine on its input is constant
    or takes a handful of values (a stepped control such as a slot index):
    a frequency response would say nothing true of it."""
    values = measure.distinct_values(module, settings, input_pin, output_pin, level, sample_rate, plugins)
    instead = "`othost plot render PATCH` draws it in a patch over time"
    if values == 1:
        raise PlotError(EXIT_USAGE, '%s: "%s" stays constant under a sine on "%s", so there is no response to '
                        "measure (set what it needs with --set, or choose the input with --input); %s"
                        % (module, output_pin, input_pin, instead))
    if values < measure.STEPPED_VALUES:
        raise PlotError(EXIT_USAGE, '%s: "%s" takes only %d values under a sine on "%s" (a stepped control, not a '
                        "filtered signal), so a frequency response would say nothing true of it; %s"
                        % (module, output_pin, values, input_pin, instead))


def _draw_response(ax_gain, ax_phase, curves, title):
    for label, r in curves:
        ax_gain.semilogx(r.freqs, r.gain_db, label=label, linewidth=1.2)
        if r.phase_deg is not None:
            ax_phase.semilogx(r.freqs, r.phase_deg, label=label, linewidth=1.2)
    ax_gain.set_title(title, fontsize=10)
    ax_gain.set_ylabel("magnitude (dB)")
    ax_gain.grid(True, which="both", alpha=0.3)
    ax_phase.set_xlabel("frequency")
    ax_phase.grid(True, which="both", alpha=0.3)
    _hz_axis(ax_phase.xaxis)
    ax_phase.set_ylabel("phase (degrees)")
    if not any(r.phase_deg is not None for _, r in curves):
        ax_phase.text(0.5, 0.5, "no phase: not linear\n(" + curves[0][1].method + ")", ha="center", va="center",
                      transform=ax_phase.transAxes, fontsize=8)
    if len(curves) > 1:
        ax_gain.legend(fontsize=8, loc="lower left")


def response_plot(module, settings=(), swept=None, grid=None, output="response.png", size=(1000, 700),
                  input_pin=None, output_pin=None, level=0.1, sample_rate=44100.0, plugins=None):
    """Measures and draws; answers the measured curves as a list of
    (panel title, [(curve label, measure.Response)]). Every panel of a grid
    has the same scales, so that panels compare at a glance."""
    name, input_pin, output_pin, grid_items = _probe(module, settings, grid, input_pin, output_pin, sample_rate,
                                                     plugins)
    _check_meaningful(module, list(settings) + ([(grid, grid_items[0])] if grid else []), input_pin, output_pin,
                      level, sample_rate, plugins)
    panels = []
    for item in grid_items:
        curves = []
        for value in (swept[1] if swept else [None]):
            s = list(settings)
            if item is not None:
                s.append((grid, item))
            if value is not None:
                s.append((swept[0], value))
            try:
                r = measure.response(module, s, input_pin, output_pin, level=level, sample_rate=sample_rate,
                                     plugins=plugins)
            except OthostError as e:
                raise PlotError(EXIT_USAGE, str(e))
            curves.append(("%s %s" % (swept[0], _value_text(value)) if value is not None else name, r))
        panels.append((item if item is not None else name, curves))
    every = [r for _, curves in panels for _, r in curves]
    if not all(np.all(np.isfinite(r.gain_db)) for r in every):
        raise PlotError(EXIT_FAILED, "%s: the measured output is not finite (it ran away at these settings)" % module)

    fig = _figure(size)
    fixed = ", ".join("%s %s" % (p, _value_text(v)) for p, v in settings)
    fig.suptitle("%s: measured response at %g Hz, input \"%s\" at %g V, output \"%s\"%s"
                 % (name, sample_rate, input_pin, level * 10, output_pin, (" (" + fixed + ")") if fixed else ""),
                 fontsize=12)
    columns = 1 if len(panels) == 1 else 4
    rows = (len(panels) + columns - 1) // columns
    outer = fig.add_gridspec(rows, columns, hspace=0.45, wspace=0.3)
    top = max(float(np.max(r.gain_db)) for r in every)
    bottom = max(top - 100, min(float(np.min(r.gain_db)) for r in every) - 3)
    phases = [r.phase_deg for r in every if r.phase_deg is not None]
    first_gain = first_phase = None
    for i, (title, curves) in enumerate(panels):
        inner = outer[i // columns, i % columns].subgridspec(2, 1, height_ratios=(3, 2), hspace=0.08)
        ax_gain = fig.add_subplot(inner[0], sharex=first_gain, sharey=first_gain)
        ax_phase = fig.add_subplot(inner[1], sharex=ax_gain, sharey=first_phase)
        first_gain, first_phase = first_gain or ax_gain, first_phase or ax_phase
        plt.setp(ax_gain.get_xticklabels(), visible=False)
        _draw_response(ax_gain, ax_phase, curves, title if len(panels) > 1 else curves[0][1].method)
    first_gain.set_xlim(10.0, sample_rate / 2)
    first_gain.set_ylim(bottom, top + 6)
    if phases:
        low, high = min(float(np.min(p)) for p in phases), max(float(np.max(p)) for p in phases)
        first_phase.set_ylim(low - 10, high + 10)
    if len(panels) > 1:
        for j in range(len(panels), rows * columns):  # an empty cell says how the curves were measured
            ax = fig.add_subplot(outer[j // columns, j % columns])
            ax.axis("off")
            ax.text(0.0, 0.5, "linear: impulse of %g V and its transform\nnot linear: %s\nthe same scales in "
                    "every panel" % (level * 10, next((c[0][1].method for _, c in panels if not c[0][1].linear),
                                                      "none")), fontsize=8, va="center", wrap=True)
    _save(fig, output)
    return panels


def _patch_of(patch):
    """The patch as a dict (a file is read), or None when it cannot be read
    here (rendering then says why)."""
    if isinstance(patch, dict):
        return patch
    try:
        with open(patch, encoding="utf-8") as f:
            return json.load(f)
    except (OSError, ValueError):
        return None


def _units(patch, names, plugins):
    """The unit of each watched pin: "V" for audio pins and sources, "" for
    panel numbers and texts, whose lanes say "value" or "text"."""
    modules = (patch or {}).get("modules", {})
    units = {}
    tables = {}
    for name in names:
        module, _, pin = name.partition(".")
        entry = modules.get(module, {}) if isinstance(modules, dict) else {}
        unit = ""
        if "source" in entry:
            unit = "V"
        elif "plugin" in entry:
            plugin = entry["plugin"]
            if plugin not in tables:
                try:
                    tables[plugin] = load(plugin, plugins=plugins).pins
                except OthostError:
                    tables[plugin] = []
            kinds = {p["type"] for p in tables[plugin] if p["name"] == pin}
            unit = "V" if kinds == {"audio"} else ""
        units[name] = unit
    return units


def _spectrogram(ax, samples, rate, fig):
    """Power over time and a logarithmic frequency axis in Hz, from 20 Hz (or
    the lowest band) to half the sample rate."""
    # Long transforms where there are samples enough: the low bands of a
    # logarithmic axis need the finer resolution.
    nfft = 4096 if samples.size >= 32768 else 1024 if samples.size >= 4096 else 256
    power, freqs, times = mlab.specgram(samples, NFFT=nfft, Fs=rate, noverlap=nfft * 3 // 4)
    keep = freqs > 0
    db = 10 * np.log10(np.maximum(power[keep], 1e-16))
    top = float(np.max(db))
    mesh = ax.pcolormesh(times, freqs[keep], db, shading="nearest", cmap="magma", vmin=top - 120, vmax=top,
                         rasterized=True)
    ax.set_yscale("log")
    ax.set_ylim(max(20.0, float(freqs[keep][0])), rate / 2)
    _hz_axis(ax.yaxis)
    fig.colorbar(mesh, ax=ax, label="power (dBFS)", pad=0.01)


def render_plot(patch, output="view.png", size=(1400, 1000), seconds=None, plugins=None):
    """Renders `patch` and draws each recorded channel's waveform and
    spectrogram, titled by its pin, with the watched values on a time line
    under them; answers the render (othost.Render)."""
    result = render(patch, seconds=seconds, plugins=plugins)
    channels, watched, report = result.channels, result.watched, result.report
    rate = report["sample_rate"]
    frames = channels.shape[0]
    duration = frames / rate if rate else 0.0
    patch_data = _patch_of(patch)
    recorded = list((patch_data or {}).get("record", {}).get("channels", []))
    labels = [recorded[c] if c < len(recorded) else "channel %d" % (c + 1) for c in range(channels.shape[1])]
    names = list(dict.fromkeys(n for _, n, _ in watched))
    units = _units(patch_data, names, plugins)
    fig = _figure(size)
    fig.suptitle("render of %s: %d channel(s), %.3g s at %g Hz"
                 % (os.path.basename(patch) if isinstance(patch, str) else "a patch", channels.shape[1], duration, rate),
                 fontsize=12)
    heights = [3] * channels.shape[1] + [1] * len(names)
    grid = fig.add_gridspec(max(len(heights), 1), 2, height_ratios=heights or [1], hspace=0.7, wspace=0.25)
    t = np.arange(frames) / rate
    first = None
    for c in range(channels.shape[1]):
        samples = channels[:, c].astype(np.float64)
        ax = fig.add_subplot(grid[c, 0], sharex=first)
        first = first or ax
        ax.plot(t, samples * 10.0, linewidth=0.4)
        ax.set_title("%s: waveform" % labels[c], fontsize=10)
        ax.set_ylabel("level (V)")
        ax.grid(True, alpha=0.3)
        ax_s = fig.add_subplot(grid[c, 1], sharex=first)
        if frames >= 256:
            _spectrogram(ax_s, samples, rate, fig)
        ax_s.set_title("%s: spectrogram" % labels[c], fontsize=10)
        ax_s.set_ylabel("frequency")
        if c == channels.shape[1] - 1:
            ax.set_xlabel("time (s)")
            ax_s.set_xlabel("time (s)")
    for i, name in enumerate(names):
        row = channels.shape[1] + i
        ax = fig.add_subplot(grid[row, :], sharex=first)
        first = first or ax
        points = [(clock / rate, value) for clock, n, value in watched if n == name]
        numeric = all(isinstance(v, float) for _, v in points)
        if numeric:
            xs = [p[0] for p in points] + [duration]
            ys = [p[1] for p in points] + [points[-1][1]]
            ax.step(xs, ys, where="post", linewidth=1.2)
            unit = units.get(name, "")
            ax.set_ylabel("%s\n(%s)" % (name, unit or "value"), rotation=0, ha="right", va="center", fontsize=9)
            ax.grid(True, alpha=0.3)
        else:
            ax.set_yticks([])
            ax.set_ylabel("%s\n(text)" % name, rotation=0, ha="right", va="center", fontsize=9)
            for x, value in points:
                ax.axvline(x, color="0.6", linewidth=0.6)
                ax.text(x, 0.5, " " + str(value), fontsize=8, va="center", transform=ax.get_xaxis_transform())
            ax.grid(True, axis="x", alpha=0.3)
        ax.tick_params(labelsize=8)
        if i == len(names) - 1:
            ax.set_xlabel("time (s); watched values as they change")
    if first is not None:
        first.set_xlim(0, max(duration, 1e-9))
    _save(fig, output)
    return result


def _size(text):
    try:
        width, height = (int(v) for v in text.lower().split("x"))
    except ValueError:
        raise argparse.ArgumentTypeError("expected WIDTHxHEIGHT in pixels, e.g. 1200x800, not %s" % text)
    if not (100 <= width <= 8000 and 100 <= height <= 8000):
        raise argparse.ArgumentTypeError("expected 100 to 8000 pixels each way, not %s" % text)
    return width, height


def _number(what, low, high, above=False):
    """An argument type: a finite number in [low, high] (above low when `above`)."""
    def parse(text):
        try:
            value = float(text)
        except ValueError:
            value = math.nan
        if not (math.isfinite(value) and (value > low if above else value >= low) and value <= high):
            raise argparse.ArgumentTypeError("expected %s, not %s" % (what, text))
        return value
    return parse


class _Parser(argparse.ArgumentParser):
    """Mistakes on the command line as one line with the prefix, exit 2."""

    def error(self, message):
        raise PlotError(EXIT_USAGE, message)


def main(argv=None):
    parser = _Parser(prog="othost plot", description="Pictures measured on the built libraries.",
                     epilog="Exit codes: 0 drawn; 1 the drawing failed; 2 usage error (also a module with no "
                     "response to draw); 3 a module, patch or library cannot be read or loaded.")
    commands = parser.add_subparsers(dest="command", required=True, parser_class=_Parser)
    r = commands.add_parser("response", help="a module's magnitude and phase, measured")
    r.add_argument("module", help="a deliverable name or a library path")
    r.add_argument("--set", action="append", default=[], metavar="PIN=VALUE[,VALUE...]",
                   help="a pin value as in a patch; several values draw one curve each")
    r.add_argument("--grid", metavar="LIST", help="one panel per item of this list pin (e.g. Mode)")
    r.add_argument("--input", metavar="PIN", help="the audio input driven (default: the first)")
    r.add_argument("--output", metavar="PIN", help="the audio output measured (default: the first); -o names the file")
    r.add_argument("--level", type=_number("a drive level in volts above 0, at most 100", 0.0, 100.0, True),
                   default=1.0, help="drive level in volts (default 1)")
    r.add_argument("--rate", type=_number("a sample rate from 1000 to 1000000", 1000.0, 1e6), default=44100.0,
                   help="sample rate (default 44100)")
    r.add_argument("--plugins", metavar="DIR", action="append", default=[],
                   help="a folder where deliverable names are looked up before the stock ones (repeatable)")
    r.add_argument("-o", "--out", default="response.png", help="picture file to write (.png)")
    r.add_argument("--size", type=_size, default=None, help="picture size in pixels, WIDTHxHEIGHT")
    v = commands.add_parser("render", help="a patch's recorded channels, spectrograms and watched values")
    v.add_argument("patch", help="the patch file (JSON)")
    v.add_argument("--seconds", type=_number("a time in seconds above 0, at most 3600", 0.0, 3600.0, True),
                   help="duration to render (replaces the patch's)")
    v.add_argument("--plugins", metavar="DIR", action="append", default=[],
                   help="a folder where deliverable names are looked up before the stock ones (repeatable)")
    v.add_argument("-o", "--out", default="view.png", help="picture file to write (.png)")
    v.add_argument("--size", type=_size, default=(1400, 1000), help="picture size in pixels, WIDTHxHEIGHT")
    try:
        args = parser.parse_args(argv)
        check_output(args.out)
        for folder in args.plugins:
            if not os.path.isdir(folder):
                raise PlotError(EXIT_USAGE, '--plugins: "%s" is not a folder' % folder)
        if args.command == "response":
            fixed, swept = parse_settings(args.set)
            size = args.size or ((1800, 900) if args.grid else (1000, 700))
            response_plot(args.module, fixed, swept, args.grid, args.out, size, args.input, args.output,
                          args.level / 10.0, args.rate, args.plugins)
        else:
            if not os.path.isfile(args.patch):
                why = "is a folder, not a patch file" if os.path.isdir(args.patch) else "cannot read the patch file"
                raise PlotError(EXIT_INPUT, "%s: %s" % (args.patch, why))
            try:
                render_plot(args.patch, args.out, args.size, args.seconds, args.plugins)
            except PlotError:
                raise
            except OthostError as e:  # the patch, as `othost render` would say
                raise PlotError(EXIT_INPUT, str(e))
    except PlotError as e:
        print(PREFIX + str(e), file=sys.stderr)
        return e.code
    except OthostError as e:
        print(PREFIX + str(e), file=sys.stderr)
        return EXIT_FAILED
    except KeyboardInterrupt:
        print(PREFIX + "interrupted", file=sys.stderr)
        return 130
    except Exception as e:  # a fault of the plotting itself: one line, not a traceback
        print(PREFIX + "failed: %s: %s" % (type(e).__name__, e), file=sys.stderr)
        return EXIT_FAILED
    print("wrote %s" % args.out)
    return 0


if __name__ == "__main__":
    sys.exit(main())
