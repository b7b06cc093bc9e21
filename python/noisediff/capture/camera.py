"""The camera as a capture sees it: what it is (CameraInfo), what it sends (Grabbed), and the few
things asked of it (Camera). Each source (sim, aravis, indi) gives an object with these methods."""
from dataclasses import dataclass
from typing import Any, Iterator, Optional, Protocol, Tuple

import numpy
import numpy.typing as npt


@dataclass(frozen=True)
class CameraInfo:
    """What a camera says of itself. Strings a camera does not give are None."""
    vendor: Optional[str]
    model: Optional[str]
    serial: Optional[str]
    firmware: Optional[str]
    width: int
    height: int
    bits: int                                 # significant bits of a sample: 8, 10, 12, 14, 16
    pixel_format: str                         # the camera's own name: "Mono8", "Mono12p", ...
    pixel_size_um: Optional[float]
    has_shutter: bool                         # dark frames without covering the sensor
    exposure_range_s: Tuple[float, float]
    gain_range: Optional[Tuple[float, float]]  # None: the camera has no gain setting
    has_temperature: bool


@dataclass(frozen=True)
class Grabbed:
    """One frame as it arrived, with what the camera reported for it."""
    frame: "npt.NDArray[Any]"          # 2-D uint16 (8-bit samples widened)
    exposure_s: float             # read back from the camera for this frame
    gain: Optional[float]
    temperature_c: Optional[float]
    time_s: float                 # time.time() when the frame arrived
    frame_id: Optional[int]       # the camera's own counter: a gap is a dropped frame


class Camera(Protocol):
    """A camera opened by a source. set_exposure and set_gain return the value the camera took
    (read back: a camera rounds to its own step); set_dark closes or opens the shutter and raises
    CaptureError where there is none; grab yields COUNT frames in order."""

    def describe(self) -> CameraInfo: ...

    def set_exposure(self, seconds: float) -> float: ...

    def set_gain(self, gain: float) -> float: ...

    def set_dark(self, dark: bool) -> None: ...

    def grab(self, count: int) -> Iterator[Grabbed]: ...

    def close(self) -> None: ...
