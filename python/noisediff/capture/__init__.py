"""Capturing a camera's whole measurement series and its data sheet (noisediff-capture)."""
from noisediff.capture.camera import Camera, CameraInfo, Grabbed
from noisediff.capture.errors import (CameraLost, CameraTimeout, CaptureError, ExposureRefused,
                                      FrameRefused)
from noisediff.capture.sources import open_source

__all__ = ["Camera", "CameraInfo", "CameraLost", "CameraTimeout", "CaptureError",
           "ExposureRefused", "FrameRefused", "Grabbed", "open_source"]
