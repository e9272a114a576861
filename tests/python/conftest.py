"""Shared fixtures: the package, the othost program and the repository."""
import os
import subprocess

import pytest

import othost

SOURCE_DIR = os.environ.get("OTHOST_SOURCE_DIR", os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..")))


def run_othost(*args, cwd=None):
    """Runs the othost program; answers (exit code, stdout, stderr)."""
    run = subprocess.run([othost.OTHOST, *args], capture_output=True, text=True, cwd=cwd)
    return run.returncode, run.stdout, run.stderr


def png_size(path):
    """(width, height) from a PNG file's header; fails on anything else."""
    with open(path, "rb") as f:
        head = f.read(24)
    assert head[:8] == b"\x89PNG\r\n\x1a\n" and head[12:16] == b"IHDR", path
    return int.from_bytes(head[16:20], "big"), int.from_bytes(head[20:24], "big")


@pytest.fixture
def source_dir():
    return SOURCE_DIR
