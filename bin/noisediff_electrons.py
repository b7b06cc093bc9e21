# What noisediff-emva still takes from here until it becomes a module of the package: NumPy and
# the noisediff module found, or the reason and the status to end with. noisediff-gain and
# noisediff-ptc are the package's (noisediff.cli.gain, noisediff.cli.ptc).
import os
import sys


class Failure(Exception):
    """The message to print, and the status to end with."""

    def __init__(self, message, status=1):
        super().__init__(message)
        self.status = status


def load_core(me):
    """NumPy and the noisediff module: where Python finds it, else where cmake --install put it
    under the command's prefix, else the build beside a source tree's bin/ (build/python)."""
    global np, core
    try:
        import numpy as np
    except ImportError:
        raise Failure("%s: NumPy is missing (Debian, Ubuntu: apt-get install python3-numpy; "
                      "Fedora: dnf install python3-numpy)" % me, 2)
    prefix = os.path.join(os.path.dirname(os.path.abspath(sys.argv[0])), os.pardir)
    minor = "python%d.%d" % sys.version_info[:2]
    for folder in (os.path.join("lib", "python3", "dist-packages"),
                   os.path.join("lib", minor, "dist-packages"),
                   os.path.join("lib64", minor, "site-packages"),
                   os.path.join("lib", minor, "site-packages"),
                   os.path.join("build", "python")):
        folder = os.path.normpath(os.path.join(prefix, folder))
        if os.path.isdir(folder) and folder not in sys.path:
            sys.path.append(folder)
    try:
        import noisediff as core
    except ImportError as e:
        raise Failure("%s: cannot load the module noisediff (%s): install noisediff, or build "
                      "it in build/ beside bin/" % (me, e), 2)
