"""noisediff for NumPy arrays: the tool's exact reader and statistics (the compiled core), and on
them the conversion gain, the photon transfer curve and the data sheet of a camera sensor."""
import importlib
from typing import TYPE_CHECKING, Any

from noisediff.errors import (DescriptorError, FrameError, MeasurementError, MissingPackage,
                              NoisediffError, OutputError, PgmError, UsageError)
from noisediff._core import (__version__, diff_offset, frame_sum, max_dimension, read_pgm,
                             stack_add, stack_statistics)
from noisediff.statistics import DifferenceStats, difference_stats

# The measurements' modules load when a name of theirs is first used: each command needs one of
# them, and importing them all would add to every command's start.
_LAZY = {
    "Camera": "emva.camera", "read_camera": "emva.camera",
    "Datasheet": "emva", "Figure": "emva", "OperatingPoint": "emva", "datasheet": "emva",
    "datasheet_from_frames": "emva",
    "GainResult": "conversion", "PlaneGain": "conversion", "gain": "conversion",
    "CurvePoint": "transfer", "PlaneCurve": "transfer", "TransferResult": "transfer",
    "photon_transfer": "transfer",
    "capture": "capture",
}

if TYPE_CHECKING:
    from noisediff.emva.camera import Camera, read_camera
    from noisediff.conversion import GainResult, PlaneGain, gain
    from noisediff.emva import Datasheet, Figure, OperatingPoint, datasheet, datasheet_from_frames
    from noisediff.transfer import CurvePoint, PlaneCurve, TransferResult, photon_transfer


def __getattr__(name: str) -> Any:
    module = _LAZY.get(name)
    if module is None:
        raise AttributeError("module 'noisediff' has no attribute %r" % name)
    value = getattr(importlib.import_module("noisediff." + module), name)
    globals()[name] = value
    return value


def __dir__() -> list:
    return sorted(list(globals()) + list(_LAZY))


__all__ = [
    "DescriptorError", "DifferenceStats", "FrameError", "MeasurementError", "MissingPackage",
    "NoisediffError", "OutputError", "PgmError", "UsageError", "__version__", "diff_offset",
    "difference_stats", "frame_sum", "max_dimension", "read_pgm", "stack_add",
    "stack_statistics", *_LAZY,
]
