"""Capturing a camera's whole measurement series and its data sheet (noisediff-capture).

The package is also the call itself: noisediff.capture(source, out, **options) is
noisediff.capture.run.capture, and returns what it captured (a Captured)."""
import sys
import types
from typing import Any

from noisediff.capture.camera import Camera, CameraInfo, Grabbed
from noisediff.capture.errors import (CameraLost, CameraTimeout, CaptureError, ExposureRefused,
                                      FrameRefused)
from noisediff.capture.run import Captured, Record, capture as _capture
from noisediff.capture.plan import Plan, Setting, Shot
from noisediff.capture.sources import open_source


class _CallablePackage(types.ModuleType):
    """The package, callable as its capture(): noisediff.capture(...) whether the name was
    reached as the package or as the call."""

    def __call__(self, *args: Any, **options: Any) -> Captured:
        return _capture(*args, **options)


sys.modules[__name__].__class__ = _CallablePackage
# noisediff's lazy names are looked up in their module by their own name: here, the package.
capture = sys.modules[__name__]

__all__ = ["Camera", "CameraInfo", "CameraLost", "CameraTimeout", "CaptureError", "Captured",
           "ExposureRefused", "FrameRefused", "Grabbed", "Plan", "Record", "Setting", "Shot",
           "open_source"]
