"""Pictures from measurements on the built libraries (matplotlib, no display).

    python3 -m othost.plot response resonator --set Pitch=3 --set Resonance=2,6,10 -o resonator.png
    python3 -m othost.plot response sideband --grid Mode -o sideband.png
    python3 -m othost.plot render examples/demo.json -o view.png

`othost plot ...` runs the same.
"""
import argparse
import os
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402

from . import OthostError, load, render  # noqa: E402
from . import measure  # noqa: E402

DPI = 100


def _figure(size):
    width, height = size
    return plt.figure(figsize=(width / DPI, height / DPI), dpi=DPI)


def _save(fig, output):
    fig.savefig(output, dpi=DPI)
    plt.close(fig)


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
            raise OthostError('--set %s: expected PIN=VALUE or PIN=VALUE,VALUE,...' % item)
        values = [parse_value(v) for v in values.split(",")]
        if len(values) == 1:
            fixed.append((pin, values[0]))
        elif swept is not None:
            raise OthostError("--set %s: only one setting can take several values (%s already does)" % (item, swept[0]))
        else:
            swept = (pin, values)
    return fixed, swept


def _value_text(value):
    if isinstance(value, float):
        return "%g V" % value if value == value else str(value)
    return str(value)


def _draw_response(ax_gain, ax_phase, curves, title):
    for label, r in curves:
        ax_gain.semilogx(r.freqs, r.gain_db, label=label, linewidth=1.2)
        if r.phase_deg is not None:
            ax_phase.semilogx(r.freqs, r.phase_deg, label=label, linewidth=1.2)
    top = max(float(np.max(r.gain_db)) for _, r in curves)
    ax_gain.set_ylim(max(top - 90, min(float(np.min(r.gain_db)) for _, r in curves) - 3), top + 6)
    ax_gain.set_title(title, fontsize=10)
    ax_gain.set_ylabel("magnitude (dB)")
    ax_gain.grid(True, which="both", alpha=0.3)
    ax_phase.set_xlabel("frequency (Hz)")
    ax_phase.grid(True, which="both", alpha=0.3)
    if any(r.phase_deg is not None for _, r in curves):
        ax_phase.set_ylabel("phase (degrees)")
    else:
        ax_phase.text(0.5, 0.5, "no phase: not linear\n(" + curves[0][1].method + ")", ha="center", va="center",
                      transform=ax_phase.transAxes, fontsize=8)
        ax_phase.set_yticks([])
    ax_phase.set_xlim(ax_gain.get_xlim())
    if len(curves) > 1:
        ax_gain.legend(fontsize=8, loc="lower left")


def response_plot(module, settings=(), swept=None, grid=None, output="response.png", size=(1000, 700),
                  input_pin=None, output_pin=None, level=0.1, sample_rate=44100.0, plugins=None):
    """Measures and draws; answers the measured curves as a list of
    (panel title, [(curve label, measure.Response)])."""
    probe = load(module, sample_rate=sample_rate, plugins=plugins)
    name = probe.identity["name"]
    panels = []
    grid_items = [None]
    if grid:
        pins = [p for p in probe.pins if p["name"] == grid and p["type"] == "list"]
        if not pins:
            lists = [p["name"] for p in probe.pins if p["type"] == "list"]
            raise OthostError('--grid %s: "%s" has no list named "%s"; its lists are: %s'
                              % (grid, name, grid, ", ".join('"%s"' % n for n in lists) or "none"))
        grid_items = [label for label, _ in pins[0]["items"]]
    for item in grid_items:
        curves = []
        for value in (swept[1] if swept else [None]):
            s = list(settings)
            if item is not None:
                s.append((grid, item))
            if value is not None:
                s.append((swept[0], value))
            r = measure.response(module, s, input_pin, output_pin, level=level, sample_rate=sample_rate,
                                 plugins=plugins)
            curves.append(("%s %s" % (swept[0], _value_text(value)) if value is not None else name, r))
        panels.append((item if item is not None else name, curves))

    fig = _figure(size)
    fixed = ", ".join("%s %s" % (p, _value_text(v)) for p, v in settings)
    fig.suptitle("%s: measured response at %g Hz%s" % (name, sample_rate, (" (" + fixed + ")") if fixed else ""),
                 fontsize=12)
    columns = 1 if len(panels) == 1 else 4
    rows = (len(panels) + columns - 1) // columns
    outer = fig.add_gridspec(rows, columns, hspace=0.45, wspace=0.3)
    for i, (title, curves) in enumerate(panels):
        inner = outer[i // columns, i % columns].subgridspec(2, 1, height_ratios=(3, 2), hspace=0.08)
        ax_gain = fig.add_subplot(inner[0])
        ax_phase = fig.add_subplot(inner[1], sharex=ax_gain)
        plt.setp(ax_gain.get_xticklabels(), visible=False)
        _draw_response(ax_gain, ax_phase, curves, title if len(panels) > 1 else curves[0][1].method)
    if len(panels) > 1:
        for j in range(len(panels), rows * columns):  # an empty cell says how the curves were measured
            ax = fig.add_subplot(outer[j // columns, j % columns])
            ax.axis("off")
            ax.text(0.0, 0.5, "linear: impulse of %g V and its transform\nnot linear: %s"
                    % (level * 10, next((c[0][1].method for _, c in panels if not c[0][1].linear), "none")),
                    fontsize=8, va="center", wrap=True)
    _save(fig, output)
    return panels


def render_plot(patch, output="view.png", size=(1400, 1000), seconds=None, plugins=None):
    """Renders `patch` and draws each recorded channel's waveform and
    spectrogram with the watched values on a time line under them; answers
    the render (othost.Render)."""
    result = render(patch, seconds=seconds, plugins=plugins)
    channels, watched, report = result.channels, result.watched, result.report
    rate = report["sample_rate"]
    frames = channels.shape[0]
    duration = frames / rate if rate else 0.0
    names = list(dict.fromkeys(n for _, n, _ in watched))
    fig = _figure(size)
    fig.suptitle("render of %s: %d channel(s), %.3g s at %g Hz"
                 % (os.path.basename(patch) if isinstance(patch, str) else "a patch", channels.shape[1], duration, rate),
                 fontsize=12)
    heights = [3] * channels.shape[1] + [1] * len(names)
    grid = fig.add_gridspec(max(len(heights), 1), 2, height_ratios=heights or [1], hspace=0.6, wspace=0.25)
    t = np.arange(frames) / rate
    first = None
    for c in range(channels.shape[1]):
        samples = channels[:, c].astype(np.float64)
        ax = fig.add_subplot(grid[c, 0], sharex=first)
        first = first or ax
        ax.plot(t, samples * 10.0, linewidth=0.4)
        ax.set_title("channel %d: waveform" % (c + 1), fontsize=9)
        ax.set_ylabel("level (V)")
        ax.grid(True, alpha=0.3)
        ax_s = fig.add_subplot(grid[c, 1], sharex=first)
        if frames >= 256:
            _, _, _, image = ax_s.specgram(samples, NFFT=1024 if frames >= 4096 else 256, Fs=rate, noverlap=512 if frames >= 4096 else 128,
                                           cmap="magma", vmin=-160)
            fig.colorbar(image, ax=ax_s, label="power (dB)", pad=0.01)
        ax_s.set_title("channel %d: spectrogram" % (c + 1), fontsize=9)
        ax_s.set_ylabel("frequency (Hz)")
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
            ax.step(xs, ys, where="post", linewidth=1.0)
            ax.set_ylabel(name, rotation=0, ha="right", va="center", fontsize=8)
        else:
            ax.set_yticks([])
            ax.set_ylabel(name, rotation=0, ha="right", va="center", fontsize=8)
            for x, value in points:
                ax.axvline(x, color="0.6", linewidth=0.6)
                ax.text(x, 0.5, " " + str(value), fontsize=7, va="center", transform=ax.get_xaxis_transform())
        ax.tick_params(labelsize=7)
        ax.grid(True, axis="x", alpha=0.3)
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
        raise argparse.ArgumentTypeError("expected WIDTHxHEIGHT in pixels, e.g. 1200x800")
    if not (100 <= width <= 8000 and 100 <= height <= 8000):
        raise argparse.ArgumentTypeError("expected 100 to 8000 pixels each way")
    return width, height


def main(argv=None):
    parser = argparse.ArgumentParser(prog="othost plot", description="Pictures measured on the built libraries.")
    commands = parser.add_subparsers(dest="command", required=True)
    r = commands.add_parser("response", help="a module's magnitude and phase, measured")
    r.add_argument("module", help="a deliverable name or a library path")
    r.add_argument("--set", action="append", default=[], metavar="PIN=VALUE[,VALUE...]",
                   help="a pin value as in a patch; several values draw one curve each")
    r.add_argument("--grid", metavar="LIST", help="one panel per item of this list pin (e.g. Mode)")
    r.add_argument("--input", help="the audio input driven (default: the first)")
    r.add_argument("--output", help="the audio output measured (default: the first)")
    r.add_argument("--level", type=float, default=1.0, help="drive level in volts (default 1)")
    r.add_argument("--rate", type=float, default=44100.0, help="sample rate (default 44100)")
    r.add_argument("--plugins", help="folder of the deliverables")
    r.add_argument("-o", "--out", default="response.png", help="PNG file to write")
    r.add_argument("--size", type=_size, default=None, help="picture size in pixels, WIDTHxHEIGHT")
    v = commands.add_parser("render", help="a patch's recorded channels, spectrograms and watched values")
    v.add_argument("patch", help="the patch file (JSON)")
    v.add_argument("--seconds", type=float, help="duration to render (replaces the patch's)")
    v.add_argument("--plugins", help="folder of the deliverables")
    v.add_argument("-o", "--out", default="view.png", help="PNG file to write")
    v.add_argument("--size", type=_size, default=(1400, 1000), help="picture size in pixels, WIDTHxHEIGHT")
    args = parser.parse_args(argv)
    try:
        if args.command == "response":
            fixed, swept = parse_settings(args.set)
            size = args.size or ((1800, 900) if args.grid else (1000, 700))
            response_plot(args.module, fixed, swept, args.grid, args.out, size, args.input, args.output,
                          args.level / 10.0, args.rate, args.plugins)
        else:
            render_plot(args.patch, args.out, args.size, args.seconds, args.plugins)
    except OthostError as e:
        print("othost: plot: %s" % e, file=sys.stderr)
        return 1
    except OSError as e:
        print("othost: plot: %s" % e, file=sys.stderr)
        return 1
    print("wrote %s" % args.out)
    return 0


if __name__ == "__main__":
    sys.exit(main())
