"""The package noisediff for pip (pyproject.toml holds its metadata): its Python files from
python/noisediff, not its tests, and the compiled core noisediff._core from the core library's
sources that CMakeLists.txt lists, with the options of CMake's Release build, so that it gives the
tool's bits as fast."""
import atexit
import os
import re
import shutil
import sys
import tempfile

try:
    from pybind11.setup_helpers import Pybind11Extension, build_ext
except ImportError:
    # pip --no-build-isolation builds with the environment's own packages: an environment of
    # another interpreter than the one Debian's python3-pybind11 serves sees no pybind11.
    raise SystemExit(
        "setup.py: %s cannot import pybind11, which builds the compiled core. Install it "
        "(apt-get install python3-pybind11) and make the environment with Debian's interpreter: "
        "/usr/bin/python3 -m venv --system-site-packages ENV, then ENV/bin/pip install "
        "--no-build-isolation ." % sys.executable) from None
from setuptools import find_packages, setup

HERE = os.path.dirname(os.path.abspath(__file__))


with open(os.path.join(HERE, "CMakeLists.txt"), encoding="utf-8") as f:
    CMAKE = f.read()


def release():
    """The release that project() in CMakeLists.txt names, the one place where it is given."""
    found = re.search(r"^project\(noisediff\s+VERSION\s+([0-9]+(?:\.[0-9]+)*)\b", CMAKE, re.M)
    if not found:
        raise SystemExit("setup.py: CMakeLists.txt names no release in project(noisediff VERSION ...)")
    return found.group(1)


def core_sources():
    """The sources of the core library, as CMakeLists.txt lists them for the tool and the module."""
    found = re.search(r"^add_library\(noisediff_core\s+STATIC\s+([^)]*)\)", CMAKE, re.M)
    sources = found.group(1).split() if found else []
    if not sources or not all(re.fullmatch(r"[A-Za-z0-9_/]+\.cpp", name) for name in sources):
        raise SystemExit("setup.py: CMakeLists.txt's add_library(noisediff_core STATIC ...) lists no plain sources")
    return sources


VERSION = release()

# Built as CMake's Release build (its default) builds python/: optimised as CMake's -O3 -DNDEBUG,
# without the interpreter's -fwrapv, which keeps the compiler from vectorising some of the passes
# (pybind11's -g0 already drops the interpreter's -g), never fusing a multiply and an add, never
# fast math. These come after the interpreter's own flags, so that none of those can undo them.
RELEASE_FLAGS = ["-O3", "-DNDEBUG", "-fno-wrapv"]
core = Pybind11Extension(
    "noisediff._core",
    ["python/core_module.cpp", "python/frame_binding.cpp"] + core_sources(),
    include_dirs=["."],
    define_macros=[("NOISEDIFF_VERSION", '"%s"' % VERSION)],
    cxx_std=20,
    extra_compile_args=RELEASE_FLAGS + ["-ffp-contract=off", "-fno-fast-math"],
)

# setuptools writes its build folder and the egg-info beside this file unless told otherwise:
# they go to a temporary folder, removed when the build ends, so that the source stays as it was.
scratch = tempfile.mkdtemp(prefix="noisediff-setup-")
atexit.register(shutil.rmtree, scratch, True)

setup(
    version=VERSION,
    packages=find_packages("python", exclude=["noisediff.tests", "noisediff.tests.*"]),
    package_dir={"": "python"},
    package_data={"noisediff": ["py.typed", "*.pyi"], "noisediff.emva": ["*.css"]},
    include_package_data=False,
    ext_modules=[core],
    cmdclass={"build_ext": build_ext},
    options={"build": {"build_base": os.path.join(scratch, "build")}, "egg_info": {"egg_base": scratch}},
    zip_safe=False,
)
