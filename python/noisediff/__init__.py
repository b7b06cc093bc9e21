"""noisediff for NumPy arrays: the tool's exact reader and statistics (the compiled core), and on
them the conversion gain, the photon transfer curve and the data sheet of a camera sensor."""
from noisediff.errors import (DescriptorError, FrameError, MeasurementError, MissingPackage,
                              NoisediffError, OutputError, PgmError, UsageError)
from noisediff._core import (__version__, diff_offset, frame_sum, max_dimension, read_pgm,
                             stack_add, stack_statistics)
from noisediff.statistics import DifferenceStats, difference_stats
from noisediff.camera import Camera, read_camera
from noisediff.emva import Datasheet, Figure, OperatingPoint, datasheet, datasheet_from_frames
from noisediff.conversion import GainResult, PlaneGain, gain
from noisediff.transfer import CurvePoint, PlaneCurve, TransferResult, photon_transfer

__all__ = [
    "Camera", "Datasheet", "DescriptorError", "DifferenceStats", "Figure", "FrameError",
    "MeasurementError", "MissingPackage", "NoisediffError", "OperatingPoint", "OutputError",
    "PgmError", "UsageError", "__version__", "datasheet", "datasheet_from_frames", "diff_offset",
    "difference_stats", "frame_sum", "max_dimension", "read_camera", "read_pgm", "stack_add",
    "stack_statistics",
    "CurvePoint", "GainResult", "PlaneCurve", "PlaneGain", "TransferResult", "gain",
    "photon_transfer",
]
