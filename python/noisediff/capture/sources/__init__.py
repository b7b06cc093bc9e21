"""The sources a capture reads from, each in its own module and imported when it is asked for:
"sim:KEY=VALUE,...", "aravis:DEVICE_ID", "indi:HOST:PORT/DEVICE"."""
import importlib

from noisediff.capture.camera import Camera
from noisediff.errors import UsageError

KINDS = ("sim", "aravis", "indi")


def open_source(text: str) -> Camera:
    """The camera that TEXT names, opened; UsageError for a source of no known kind."""
    kind, colon, rest = text.partition(":")
    if not colon or kind not in KINDS:
        raise UsageError("the source %r is not one of %s" % (
            text, ", ".join(("sim:KEY=VALUE,...", "aravis:DEVICE_ID", "indi:HOST:PORT/DEVICE"))))
    name = "noisediff.capture.sources." + kind
    try:
        module = importlib.import_module(name)
    except ModuleNotFoundError as e:
        if e.name != name:
            raise
        raise UsageError("the %s: source is not in this release of noisediff" % kind) from None
    camera: Camera = module.open_camera(rest)
    return camera
