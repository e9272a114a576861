"""The data behind each picture, measured on the built libraries, against an
independent computation or the shape each mode names; and the pictures are
PNG files of the size asked for."""
import os
import subprocess

import numpy as np
import pytest

import othost
from othost import measure, plot
from conftest import png_size, run_othost

RATE = 44100.0


def resonator_transfer(pitch_volts, resonance_volts, freqs):
    """The resonator's recurrence as a transfer function:
        s1[n] = s1[n-1] + c((x[n] - s1[n-1]) + F(s1[n-1] - s2[n-1]))
        s2[n] = s2[n-1] + c(s1[n] - s2[n-1]),  y = s2,
    with c and r clamped and F = r + r / (1 - c) in single precision."""
    c = np.float32(min(max(pitch_volts / 10.0, 0.0), 0.99))
    r = np.float32(min(resonance_volts / 10.0, 0.99))
    f = float(np.float32(float(r) + float(r) / (1.0 - float(c))))
    c = float(c)
    zi = np.exp(-2j * np.pi * freqs / RATE)  # z^-1
    second = c / (1 - (1 - c) * zi)          # S2 / S1
    first = c / (1 - (1 - c + c * f) * zi + c * f * zi * second)  # S1 / X
    return first * second


def test_resonator_response_agrees_with_its_recurrence(tmp_path):
    out = tmp_path / "resonator.png"
    panels = plot.response_plot("resonator", [("Pitch", 3.0)], ("Resonance", [2.0, 6.0, 10.0]), output=str(out),
                                size=(900, 600))
    assert png_size(out) == (900, 600)
    (_, curves), = panels
    assert [label for label, _ in curves] == ["Resonance 2 V", "Resonance 6 V", "Resonance 10 V"]
    peaks = []
    for (label, r), resonance in zip(curves, (2.0, 6.0, 10.0)):
        assert r.linear and r.freqs[0] >= 10.0 and r.freqs[-1] == RATE / 2
        h = resonator_transfer(3.0, resonance, r.freqs)
        assert np.max(np.abs(r.gain_db - 20 * np.log10(np.abs(h)))) < 0.1, label
        phase_error = np.angle(np.exp(1j * np.radians(r.phase_deg)) / (h / np.abs(h)))
        assert np.max(np.abs(np.degrees(phase_error))) < 1.0, label
        peaks.append(np.max(r.gain_db))
    assert peaks[0] < peaks[1] < peaks[2] and peaks[2] > 30


@pytest.fixture(scope="module")
def sideband_modes(tmp_path_factory):
    out = tmp_path_factory.mktemp("plots") / "sideband.png"
    settings = [("Freq1", 3.0), ("Freq2", 5.0), ("Resonance", 6.0)]
    panels = plot.response_plot("sideband", settings, grid="Mode", output=str(out), size=(1600, 800))
    assert png_size(out) == (1600, 800)
    return {title: curves[0][1] for title, curves in panels}


def test_sideband_modes_are_measured_as_linear_or_not(sideband_modes):
    assert list(sideband_modes) == ["Peak Additive", "Peak Subtractive", "Phase Inversion", "Differential",
                                    "Divergent", "Pole Shift", "Pole Swop"]
    linear = {name for name, r in sideband_modes.items() if r.linear}
    assert linear == {"Peak Additive", "Peak Subtractive", "Divergent"}
    assert all(sideband_modes[n].phase_deg is None for n in sideband_modes if n not in linear)


def test_sideband_modes_have_the_shapes_their_names_say(sideband_modes):
    f1, f2 = 0.3 * RATE / 4, 0.5 * RATE / 4  # the two sections' tuning
    add, sub, inv, diff, div, shift, swop = (sideband_modes[n] for n in sideband_modes)
    # Peak Additive: two low-passes summed, each a quarter at zero frequency;
    # peaks at the two tunings, falling above them.
    assert add.gain_at(50) == pytest.approx(20 * np.log10(0.5), abs=0.05)
    assert add.gain_at(f1) > add.gain_at(50) + 3 and add.gain_at(f2) > add.gain_at(50) + 3
    assert add.gain_at(20000) < add.gain_at(50) - 15
    # Peak Subtractive: the difference cancels low frequencies; a band between the tunings.
    assert sub.gain_at(50) < sub.gain_at(4000) - 40
    assert f1 / 2 < sub.freqs[np.argmax(sub.gain_db)] < f2 * 2
    # Divergent: half the sum, inverted.
    assert np.max(np.abs(div.gain_db - (add.gain_db + 20 * np.log10(0.5)))) < 0.01
    assert div.phase_deg[0] == pytest.approx(-180, abs=1) and add.phase_deg[0] == pytest.approx(0, abs=1)
    # Phase Inversion, the product of two low-passes: falls above its cutoff.
    assert inv.gain_at(18000) < inv.gain_at(100) - 20
    # Differential, (s1 + s2)(s1 - s2): small where the sections agree (low frequencies).
    assert diff.gain_at(100) < np.max(diff.gain_db) - 30
    # Pole Shift, (x - s1)(x - s2): more above the tunings, where the sections let go of x.
    assert shift.gain_at(18000) > shift.gain_at(100) + 3
    # Pole Swop, (x + s1)(x + s2): more below them, where both add to x.
    assert swop.gain_at(100) > swop.gain_at(18000) + 3


def test_render_view_draws_what_the_render_gives(tmp_path):
    patch = {"duration": 0.5, "modules": {
        "tone": {"source": "saw", "hz": 220, "volts": 3},
        "sweep": {"source": "ramp", "from": 1, "to": 6},
        "filter": {"plugin": "resonator", "set": {"Resonance": 6}},
        "level": {"plugin": "levelgrab"}},
        "connect": [["tone", "filter.Input"], ["sweep", "filter.Pitch"], ["sweep", "level.Signal In"]],
        "record": {"channels": ["filter.Output", "tone"]}, "watch": ["level.Value"]}
    out = tmp_path / "view.png"
    result = plot.render_plot(patch, output=str(out), size=(1000, 700))
    assert png_size(out) == (1000, 700)
    assert np.array_equal(result.channels, othost.render(patch).channels)
    assert result.channels.shape == (22050, 2)
    values = [v for _, name, v in result.watched if name == "level.Value"]
    assert len(values) > 10 and values[:2] == [0.0, pytest.approx(1.0)] and values[-1] == pytest.approx(6.0, abs=0.05)


def test_othost_plot_command(tmp_path):
    out = tmp_path / "r.png"
    # A folder of one's own is looked in first; the stock deliverables stay found.
    (tmp_path / "mine").mkdir()
    code, printed, err = run_othost("plot", "response", "resonator", "--set", "Pitch=4", "--size", "640x480",
                                    "--plugins", str(tmp_path / "mine"), "-o", str(out))
    assert code == 0, err
    assert png_size(out) == (640, 480) and "wrote" in printed
    code, printed, _ = run_othost("plot", "--help")
    assert code == 0 and "response" in printed and "render" in printed


def test_every_mistake_gets_one_line_and_its_exit_code(tmp_path):
    """What `othost plot` answers to mistakes: one line with its prefix and
    the exit code every subcommand uses (2 usage, 3 an input that cannot be
    read), no traceback and no picture."""
    (tmp_path / "folder.png").mkdir()
    bad = tmp_path / "bad.json"
    bad.write_text('{ "modules": { "f": { "plugin": "resonator", "set": { "Pich": 3 } } } }')
    picture = str(tmp_path / "x.png")
    cases = [
        (["response", "resonator", "--set", "Pich=3"], 2, 'set.Pich: "resonator" has no input named "Pich"'),
        (["response", "resonator", "--set", "Pitch"], 2, "--set Pitch: expected PIN=VALUE"),
        (["response", "resonator", "--set", "Pitch=1,2", "--set", "Resonance=1,2"], 2,
         "only one setting can take several values"),
        (["response", "sideband", "--grid", "Nope"], 2, '--grid Nope: "JTX SB Filter v1.0" has no list named "Nope"'),
        # --output names the measured pin, -o the picture.
        (["response", "resonator", "--output", "r.png"], 2,
         '--output r.png: "resonator" has no audio output named "r.png"; its audio outputs are: "Output" '
         "(-o names the picture file)"),
        (["response", "resonator", "--input", "Nope"], 2, '--input Nope: "resonator" has no audio input named "Nope"'),
        (["response", "resonator", "--level", "0"], 2, "argument --level: expected a drive level in volts above 0"),
        (["response", "resonator", "--level", "nan"], 2, "argument --level: expected a drive level"),
        (["response", "resonator", "--rate", "0"], 2, "argument --rate: expected a sample rate from 1000"),
        (["response", "resonator", "--size", "5x5"], 2, "argument --size: expected 100 to 8000 pixels each way"),
        (["response"], 2, "the following arguments are required: module"),
        (["bogus"], 2, "invalid choice: 'bogus'"),
        # Modules with nothing a frequency response could show, and what to draw instead.
        (["response", "transport"], 2,
         'transport ("RZ_Host_Position") has no audio input to drive, so no response to measure; '
         "`othost plot render PATCH`"),
        (["response", "levelgrab"], 2, 'levelgrab has no audio output to measure (its outputs are panel values: '
         '"Value"); `othost plot render PATCH`'),
        (["response", "linebank"], 2, 'linebank: "Index" takes only 2 values under a sine on "Index" (a stepped '
         "control, not a filtered signal)"),
        (["response", "diskvoice"], 2, 'diskvoice: "Output L" stays constant under a sine on "Gate"'),
        (["response", "nosuch"], 3, 'unknown deliverable "nosuch"'),
        (["render", str(tmp_path / "nosuch.json")], 3, "nosuch.json: cannot read the patch file"),
        (["render", str(tmp_path)], 3, "is a folder, not a patch file"),
        (["render", str(bad)], 3, 'bad.json: modules.f.set.Pich: "f" has no input named "Pich"'),
        (["render", str(bad), "--seconds", "0"], 2, "argument --seconds: expected a time in seconds above 0"),
    ]
    for args, expected_code, message in cases:
        code, printed, err = run_othost("plot", *args, "-o", picture)
        assert (code, err.count("\n")) == (expected_code, 1), (args, code, err)
        assert err.startswith("othost plot: ") and message in err, (args, err)
        assert printed == ""
    assert not os.path.exists(picture)
    # The picture's file is checked before anything is measured.
    for output, message in [
        (str(tmp_path / "missing" / "x.png"), 'cannot be written: there is no folder "%s"' % (tmp_path / "missing")),
        (str(tmp_path / "folder.png"), "is a folder; expected a file name"),
        (str(tmp_path / "x.mp3"), "expected a picture file name ending in .png"),
    ]:
        code, _, err = run_othost("plot", "response", "resonator", "-o", output)
        assert code == 2 and err.startswith("othost plot: -o: ") and message in err, (output, err)
