"""Responses measured on the built libraries.

A module is driven at a small level and its output taken apart: a linear
response (output twice as large for an input twice as large) from an impulse
and its discrete Fourier transform, magnitude and phase; a response that is
not linear (sideband's product modes) from stepped sines, as the level of the
whole output against the input's, with no phase.
"""
import numpy as np

from . import load


class Response:
    """One measured curve: `freqs` in Hz, `gain_db`, `phase_deg` (None when
    not linear), `linear`, `method` and the settings it was measured with."""

    def __init__(self, freqs, gain_db, phase_deg, linear, method, settings):
        self.freqs = freqs
        self.gain_db = gain_db
        self.phase_deg = phase_deg
        self.linear = linear
        self.method = method
        self.settings = settings

    def gain_at(self, hz):
        """The gain in dB at the measured frequency nearest `hz`."""
        return float(self.gain_db[int(np.argmin(np.abs(self.freqs - hz)))])


def audio_pins(module):
    """The names of the module's audio inputs and outputs."""
    ins = [p["name"] for p in module.pins if p["type"] == "audio" and p["direction"] != "out" and p["dsp_index"] is not None]
    outs = [p["name"] for p in module.pins if p["type"] == "audio" and p["direction"] == "out" and p["dsp_index"] is not None]
    return ins, outs


def _instance(name, settings, sample_rate, plugins):
    module = load(name, sample_rate=sample_rate, plugins=plugins)
    for pin, value in settings:
        module.set(pin, value)
    return module


def _run(name, settings, signal, input_pin, output_pin, sample_rate, plugins):
    module = _instance(name, settings, sample_rate, plugins)
    ins, outs = audio_pins(module)
    input_pin = input_pin or ins[0]
    output_pin = output_pin or outs[0]
    return module.process({input_pin: signal})[output_pin].astype(np.float64)


# Fewer distinct values than this under a sine: a stepped control output.
STEPPED_VALUES = 8


def distinct_values(name, settings=(), input_pin=None, output_pin=None, level=0.1, sample_rate=44100.0,
                    plugins=None):
    """How many distinct values the output takes under a 1 kHz sine of
    `level` on the input, once settled (about 0.1 s): 1 for an output that
    stays put, a few for a stepped control, thousands for a filtered signal."""
    settle = int(sample_rate * 0.05)
    t = np.arange(settle + 4096) / sample_rate
    x = (level * np.sin(2 * np.pi * 1000.0 * t)).astype(np.float32)
    y = _run(name, list(settings), x, input_pin, output_pin, sample_rate, plugins)[settle:]
    return int(np.unique(y).size)


def response(name, settings=(), input_pin=None, output_pin=None, level=0.1, frames=65536, sample_rate=44100.0,
             plugins=None, sines=48):
    """Measures `name` (a deliverable or a path) with `settings`, a list of
    (pin, value) as for Module.set. `level` is the drive in sample units
    (0.1 is 1 V)."""
    settings = list(settings)
    impulse = np.zeros(frames, np.float32)
    impulse[0] = level
    y1 = _run(name, settings, impulse, input_pin, output_pin, sample_rate, plugins)
    y2 = _run(name, settings, impulse * 2, input_pin, output_pin, sample_rate, plugins)
    scale = max(np.max(np.abs(2 * y1)), 1e-30)
    linear = bool(np.all(np.isfinite(y1)) and np.max(np.abs(y2 - 2 * y1)) <= 1e-4 * scale)
    if linear:
        spectrum = np.fft.rfft(y1) / level
        freqs = np.fft.rfftfreq(frames, 1.0 / sample_rate)
        keep = freqs >= 10.0
        freqs, spectrum = freqs[keep], spectrum[keep]
        gain = 20 * np.log10(np.maximum(np.abs(spectrum), 1e-12))
        phase = np.degrees(np.unwrap(np.angle(spectrum)))
        return Response(freqs, gain, phase, True, "impulse of %g V, %d-point transform" % (level * 10, frames),
                        settings)
    freqs = np.geomspace(20.0, 0.45 * sample_rate, sines)
    gains = []
    for f in freqs:
        settle = int(sample_rate * 0.05)
        periods = max(4, int(np.ceil(4096 * f / sample_rate)))
        span = int(round(periods * sample_rate / f))
        t = np.arange(settle + span) / sample_rate
        x = (level * np.sin(2 * np.pi * f * t)).astype(np.float32)
        y = _run(name, settings, x, input_pin, output_pin, sample_rate, plugins)[settle:]
        ac = y - np.mean(y)
        x_rms = np.sqrt(np.mean(x[settle:].astype(np.float64) ** 2))
        gains.append(20 * np.log10(max(np.sqrt(np.mean(ac ** 2)), 1e-12) / x_rms))
    return Response(freqs, np.array(gains), None, False,
                    "stepped sines at %g V, output level (AC)" % (level * 10), settings)
