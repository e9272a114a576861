"""The example in docs/python.md runs as written."""
import os
import re
import subprocess
import sys

from conftest import SOURCE_DIR, png_size


def test_the_python_example_runs(tmp_path):
    with open(os.path.join(SOURCE_DIR, "docs", "python.md")) as f:
        blocks = re.findall(r"```python\n(.*?)```", f.read(), re.S)
    assert len(blocks) == 1
    run = subprocess.run([sys.executable, "-c", blocks[0]], cwd=tmp_path, capture_output=True, text=True)
    assert run.returncode == 0, run.stderr
    assert re.match(r"peak of the filtered saw: \d+\.\d\d V", run.stdout)
    assert png_size(tmp_path / "resonator.png") == (1000, 700)
