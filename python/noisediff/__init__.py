"""noisediff for NumPy arrays: the tool's exact reader and statistics (the compiled core), and on
them the conversion gain, the photon transfer curve and the data sheet of a camera sensor."""
import importlib as _importlib
import typing as _typing

from noisediff.errors import (DescriptorError, FrameError, FrameNotFound, MeasurementError,
                              MissingPackage, NoisediffError, OutputError, PgmError,
                              SampleTypeError, UsageError)
from noisediff._core import __version__, diff_offset, max_dimension, read_pgm
from noisediff.frames import Frame, read_frame
from noisediff.statistics import (DifferenceStats, StackStatistics, difference_stats, frame_sum,
                                  stack_add, stack_statistics)

# The measurements' modules load when a name of theirs is first used: each command needs one of
# them, and importing them all would add to every command's start. A name and its module.
_LAZY = {
    "Camera": "emva.camera", "read_camera": "emva.camera",
    "Datasheet": "emva", "Figure": "emva", "OperatingPoint": "emva", "datasheet": "emva",
    "datasheet_from_frames": "emva", "UNCALIBRATED": "emva",
    "GainResult": "conversion", "PlaneGain": "conversion", "gain": "conversion",
    "CurvePoint": "transfer", "PlaneCurve": "transfer", "TransferResult": "transfer",
    "photon_transfer": "transfer",
    "capture": "capture",
}

if _typing.TYPE_CHECKING:  # the names as the lazy map gives them, exported by name
    from noisediff.emva.camera import Camera as Camera, read_camera as read_camera
    from noisediff.conversion import GainResult as GainResult, PlaneGain as PlaneGain, gain as gain
    from noisediff.emva import (UNCALIBRATED as UNCALIBRATED, Datasheet as Datasheet,
                                Figure as Figure, OperatingPoint as OperatingPoint,
                                datasheet as datasheet,
                                datasheet_from_frames as datasheet_from_frames)
    from noisediff.transfer import (CurvePoint as CurvePoint, PlaneCurve as PlaneCurve,
                                    TransferResult as TransferResult,
                                    photon_transfer as photon_transfer)
    # The capture package is callable as its capture(); a type checker knows the call.
    from noisediff.capture.run import capture as capture


def __getattr__(name: str) -> object:
    module = _LAZY.get(name)
    if module is None:
        raise AttributeError("module 'noisediff' has no attribute %r" % name)
    value = getattr(_importlib.import_module("noisediff." + module), name)
    globals()[name] = value
    return value


def __dir__() -> _typing.List[str]:
    return sorted(__all__)


__all__ = [
    "DescriptorError", "DifferenceStats", "Frame", "FrameError", "FrameNotFound",
    "MeasurementError", "MissingPackage", "NoisediffError", "OutputError", "PgmError",
    "SampleTypeError", "StackStatistics", "UsageError", "__version__", "diff_offset",
    "difference_stats", "frame_sum", "max_dimension", "read_frame", "read_pgm", "stack_add",
    "stack_statistics", *_LAZY,
]
