#!/usr/bin/env python3
"""Checks every sample of gain.json's render (gain.wav, 32-bit float):
each output is its input times the gain in force at that sample, rounded to
single precision the way the module's float multiply rounds it.

Usage: check_render.py gain.wav
"""
import struct
import sys

RATE = 44100
PANEL_CHANGE = round(0.25 * RATE)  # moving.Gain 0.75 -> 2.0, through the panel
SET_CHANGE = round(0.5 * RATE)     # steady.Gain 1.5 -> -0.5


def read_float_wav(path):
    """The channels of a RIFF/WAVE file of 32-bit floats, as lists."""
    with open(path, "rb") as f:
        data = f.read()
    if data[0:4] != b"RIFF" or data[8:12] != b"WAVE":
        sys.exit(f"{path}: not a RIFF/WAVE file")
    pos, fmt, samples = 12, None, None
    while pos + 8 <= len(data):
        cid, size = data[pos:pos + 4], struct.unpack_from("<I", data, pos + 4)[0]
        body = data[pos + 8:pos + 8 + size]
        if cid == b"fmt ":
            fmt = struct.unpack_from("<HHIIHH", body)
        elif cid == b"data":
            samples = body
        pos += 8 + size + (size & 1)
    if fmt is None or samples is None:
        sys.exit(f"{path}: no fmt or data chunk")
    tag, channels, _, _, _, bits = fmt
    if tag != 3 or bits != 32:
        sys.exit(f"{path}: expected 32-bit float samples, found format {tag} with {bits} bits")
    values = struct.unpack(f"<{len(samples) // 4}f", samples)
    return [list(values[c::channels]) for c in range(channels)]


def f32(x):
    return struct.unpack("<f", struct.pack("<f", x))[0]


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    level, tone, steady, moving = read_float_wav(sys.argv[1])
    if len(level) != RATE:
        sys.exit(f"expected {RATE} frames, found {len(level)}")
    if max(abs(v) for v in tone) < 0.3:
        sys.exit("the sine input is missing")
    bad = 0
    for n in range(RATE):
        # A product of two floats is exact in a double; f32 rounds it once.
        want_steady = f32(level[n] * (1.5 if n < SET_CHANGE else -0.5))
        want_moving = f32(tone[n] * (0.75 if n < PANEL_CHANGE else 2.0))
        for name, got, want in (("steady", steady[n], want_steady), ("moving", moving[n], want_moving)):
            if got != want:
                bad += 1
                if bad <= 5:
                    print(f"sample {n}: {name}.Output is {got!r}, expected {want!r}")
    if bad:
        sys.exit(f"{bad} samples differ")
    print(f"check_render: all {2 * RATE} output samples are input times gain")


if __name__ == "__main__":
    main()
