"""The package noisediff for pip (pyproject.toml holds its metadata): its Python files from
python/noisediff, not its tests, and the compiled core noisediff._core from the core library's
sources that CMakeLists.txt lists, with the tool's floating-point options, so that it gives the
tool's bits."""
import atexit
import os
import re
import shutil
import tempfile

from pybind11.setup_helpers import Pybind11Extension, build_ext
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

# Built as CMake builds python/: never fuse a multiply and an add, never fast math; these come
# after the interpreter's own flags, so that none of those can undo them.
core = Pybind11Extension(
    "noisediff._core",
    ["python/module.cpp", "python/stack_binding.cpp"] + core_sources(),
    include_dirs=["."],
    define_macros=[("NOISEDIFF_VERSION", '"%s"' % VERSION)],
    cxx_std=20,
    extra_compile_args=["-ffp-contract=off", "-fno-fast-math"],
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
