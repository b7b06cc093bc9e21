"""Editors and type checkers know the API: mypy reads the package's types, and a wrong use of a
result is an error, where without stubs the compiled core is "missing library stubs"."""
import os
import re
import subprocess
import sys

import pytest

import noisediff

USE = """\
import numpy as np
import noisediff
a = np.zeros((4, 4), np.uint16)
r = noisediff.difference_stats(a, a)
mean: float = r.mean
samples, maxval = noisediff.read_pgm("frame.pgm")
top: int = maxval
wrong: str = r.deviation
"""


def test_mypy_knows_the_api(tmp_path):
    pytest.importorskip("mypy", reason="mypy is not installed (apt-get install mypy)")
    script = tmp_path / "use.py"
    script.write_text(USE)
    package_parent = os.path.dirname(os.path.dirname(os.path.abspath(noisediff.__file__)))
    done = subprocess.run(
        [sys.executable, "-m", "mypy", "--no-incremental", "--cache-dir", str(tmp_path / "cache"),
         "--strict-optional", str(script)],
        capture_output=True, text=True, cwd=tmp_path,
        env=dict(os.environ, MYPYPATH=package_parent))
    lines = [line for line in done.stdout.splitlines() if ": error:" in line]
    assert len(lines) == 1, done.stdout
    assert "use.py:8:" in lines[0] and '"float"' in lines[0], done.stdout


def _mypy(tmp_path, script, *options):
    """mypy's error lines for `script` against this package's types (the package's own
    modules are read for their types, not checked)."""
    pytest.importorskip("mypy", reason="mypy is not installed (apt-get install mypy)")
    package_parent = os.path.dirname(os.path.dirname(os.path.abspath(noisediff.__file__)))
    path = tmp_path / "script.py"
    path.write_text(script)
    done = subprocess.run(
        [sys.executable, "-m", "mypy", "--no-incremental", "--cache-dir", str(tmp_path / "cache"),
         "--follow-imports=silent", *options, str(path)],
        capture_output=True, text=True, cwd=tmp_path,
        env=dict(os.environ, MYPYPATH=package_parent))
    return [line for line in done.stdout.splitlines() if ": error:" in line]


WRONG_OPTIONS = """\
import numpy as np
import noisediff
a = np.zeros((64, 64), np.uint16)
ok = noisediff.gain((a, a), np.stack((a, a)), region=np.s_[0:10, 0:10], bayer="rggb")
r = noisediff.gain((a, a), (a, a), saturation="high")
c = noisediff.photon_transfer((a, a), [(a, a)], bayer="RGBG")
d = noisediff.photon_transfer((a, a), [(a, a)], fit_range=("low", 3))
name: int = noisediff.read_frame("a.pgm").samples
took = noisediff.capture("sim:", "run", dark="lights-off", frame_format="png")
"""


def test_options_outside_their_types_are_mypy_errors(tmp_path):
    lines = _mypy(tmp_path, WRONG_OPTIONS, "--strict")
    assert [line.split(":")[1] for line in lines] == ["5", "6", "7", "8", "9", "9"], lines
    assert '"gain"' in lines[0] and '"photon_transfer"' in lines[1], lines
    assert all('"capture"' in line for line in lines[4:]), lines



def _examples(doc):
    """The Python examples of a page of docs/, each that does not begin with an import joined to
    the one before it, which it continues (a lone synopsis is left out)."""
    with open(os.path.join(os.environ["NOISEDIFF_SOURCE_DIR"], "docs", doc),
              encoding="utf-8") as f:
        blocks = re.findall(r"```python\n(.*?)```", f.read(), re.S)
    examples: list = []
    for block in blocks:
        if block.startswith(("import ", "from ")):
            examples.append(block)
        elif examples:
            examples[-1] += block
    return examples


# NumPy 1.24's masked arrays carry no types, so a call of theirs is untyped in any script.
UNTYPED_ELSEWHERE = re.compile(r'Call to untyped function "(array|MaskedArray)"')


@pytest.mark.parametrize("doc", ["python.md", "electrons.md", "data-sheet.md"])
def test_the_examples_of_the_docs_are_mypy_strict_clean(tmp_path, doc):
    if not os.environ.get("NOISEDIFF_SOURCE_DIR"):
        pytest.skip("NOISEDIFF_SOURCE_DIR names no source tree")
    examples = _examples(doc)
    assert examples
    for example in examples:
        lines = [line for line in _mypy(tmp_path, example, "--strict", "--ignore-missing-imports")
                 if not UNTYPED_ELSEWHERE.search(line)]
        assert lines == [], "\n".join(lines) + "\n" + example


# The modules of the gain and photon-transfer side, the commands' entrance, the data sheet's and
# the capture's that are typed, which --strict checks whole.
STRICT_MODULES = ["__init__", "errors", "frames", "statistics", "layout", "pairs", "conversion",
                  "transfer", "cli/__init__", "cli/emva", "cli/gain", "cli/ptc", "emva/__init__",
                  "emva/camera", "emva/compare", "emva/descriptor", "emva/figures", "emva/fits",
                  "emva/measure", "emva/page", "emva/plots", "emva/schema", "emva/stacks",
                  "emva/typeset", "ptcplot", "inputs",
                  "capture/__init__", "capture/camera", "capture/errors", "capture/plan",
                  "capture/run", "capture/sources/__init__", "capture/sources/aravis",
                  "capture/sources/indi", "writer", "capture/simulator",
                  "capture/sources/sim", "capture/files", "capture/pixel_formats",
                  "cli/capture"]


def test_the_library_is_mypy_strict_clean(tmp_path):
    pytest.importorskip("mypy", reason="mypy is not installed (apt-get install mypy)")
    package = os.path.dirname(os.path.abspath(noisediff.__file__))
    done = subprocess.run(
        [sys.executable, "-m", "mypy", "--no-incremental", "--cache-dir", str(tmp_path / "cache"),
         "--strict", "--follow-imports=silent",
         *[os.path.join(package, m + ".py") for m in STRICT_MODULES]],
        capture_output=True, text=True, cwd=os.path.dirname(package))
    assert done.returncode == 0, done.stdout
