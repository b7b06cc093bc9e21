"""What a capture raises when a camera cannot give the series: each a CaptureError, so that a
command says it in one line and the frames taken so far stay as they are."""
from noisediff.errors import NoisediffError


class CaptureError(NoisediffError):
    """A camera or a run that cannot go on: the message names the camera and what happened."""


class CameraLost(CaptureError):
    """The camera went away (unplugged, its server or process ended, the network dropped)."""


class CameraTimeout(CaptureError):
    """The camera sent no frame, or no answer, in the time it had."""


class FrameRefused(CaptureError):
    """A frame that is not the one asked for: of another size or pixel format, or a frame the
    camera's own counter shows was dropped before it."""


class ExposureRefused(CaptureError):
    """An exposure time or a gain that the camera does not take."""
