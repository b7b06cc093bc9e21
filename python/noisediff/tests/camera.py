"""The simulated camera of known truth (examples/simulated_camera.py of the source tree, which
users run as a script) for the data sheet's tests: loaded from its source without writing a
byte-code file beside it, as nothing may be written into the source tree."""
import os
import types

import pytest


def load(name="simulated_camera"):
    """The example's module (examples/NAME.py), or a skip where NOISEDIFF_SOURCE_DIR names no
    source tree."""
    source = os.environ.get("NOISEDIFF_SOURCE_DIR")
    path = os.path.join(source or "", "examples", name + ".py")
    if not source or not os.path.isfile(path):
        pytest.skip("NOISEDIFF_SOURCE_DIR names no source tree with examples/%s.py" % name)
    module = types.ModuleType(name)
    module.__file__ = path
    with open(path, encoding="utf-8") as f:
        exec(compile(f.read(), path, "exec"), module.__dict__)
    return module


def simulate(folder, **options):
    """A set of the camera in FOLDER (set.txt, images/, truth.json): its truth."""
    if options.get("fmt", "png") in ("png", "mixed"):
        pytest.importorskip("PIL", reason="Pillow is not installed (apt-get install python3-pil)")
    if options.get("fmt") in ("tiff", "mixed"):
        pytest.importorskip("tifffile",
                            reason="tifffile is not installed (apt-get install python3-tifffile)")
    return load().simulate(str(folder), **options)
