"""The tool's statistics of a pair of frames, the one-pass figures of a single frame and the
exact sums of a stack of frames, for NumPy arrays (masked ones too, and frames that carry a mask
as astropy's CCDData does)."""
from __future__ import annotations

import contextlib
import operator
from dataclasses import dataclass, field
from typing import TYPE_CHECKING, Any, Iterator, NamedTuple, Optional, Tuple, Type

import numpy as np

from noisediff import _core
from noisediff.errors import FrameError, NoisediffError, SampleTypeError, UsageError

if TYPE_CHECKING:  # for type checkers alone: importing numpy.typing takes about 10 ms
    import numpy.typing as npt

    Array = npt.NDArray[Any]
# NumPy's masked arrays carry no types: their functions are reached through this name alone.
_ma: Any = np.ma


class DifferenceStats(NamedTuple):
    """What noisediff prints for a pair: the mean of (first + 1000) - second in DN (ADU), and the
    sample deviation of that difference (divisor N - 1) over sqrt(2), the noise of one frame in
    DN. Unpacks as (mean, deviation)."""
    mean: float
    deviation: float

    def __repr__(self) -> str:
        return "DifferenceStats(mean=%r DN, deviation=%r DN)" % (self.mean, self.deviation)


class FrameSummary(NamedTuple):
    """What one pass over a frame's samples says of them: their exact sum, the largest and the
    smallest sample, the OR of all of them (the bits in use) and how many equal the largest. An
    empty frame gives all five 0."""
    total: int
    top: int
    bottom: int
    bits: int
    at_top: int


@contextlib.contextmanager
def _refusals(mismatch: Type[NoisediffError] = FrameError) -> Iterator[None]:
    """The core's refusals of frames as the package's, in the core's words: a frame of another
    type or shape is a SampleTypeError (a TypeError), frames that do not match a FrameError (or
    `mismatch`; a ValueError)."""
    try:
        yield
    except TypeError as e:
        raise SampleTypeError(str(e)) from None
    except ValueError as e:
        raise mismatch(str(e)) from None


def _row_ordered(frame: Array) -> Array:
    """The frame as the core reads it fastest. A transposed or Fortran-order frame is copied by
    the core tile by tile along its memory, several times faster than NumPy's copy and than the
    statistics' own copy of such a view, which walks it across the cache; views whose rows are in
    order (a region, a Bayer plane, another byte order) go to the core as they are."""
    if (frame.ndim == 2 and frame.dtype.kind == "u" and frame.dtype.itemsize == 2 and
            frame.shape[0] > 1 and frame.shape[1] > 1 and
            abs(frame.strides[0]) < abs(frame.strides[1])):
        return _core.c_order(frame)
    return frame


def difference_stats(first: npt.ArrayLike,
                     second: Optional[npt.ArrayLike] = None) -> DifferenceStats:
    """The statistics that noisediff prints for two frames: DifferenceStats(mean, deviation).

    The frames are 2-D uint16 arrays of one shape, in either byte order and any view (a region,
    a Bayer plane, a reversed or transposed frame), taken row by row; or, without `second`, the
    two frames of one array of shape (2, height, width). The doubles are the tool's, bit for
    bit. For numpy.ma masked arrays, a pixel masked in either frame is left out: the result is
    that of the unmasked pixels of both, in row order, as one row; a frame with a `.mask` beside
    its `.data` (astropy's CCDData) is taken as such a masked array."""
    if second is None:
        pair = masked_or_plain(first)
        if pair.ndim != 3 or pair.shape[0] != 2:
            raise UsageError("difference_stats takes two frames, or one array of shape (2, "
                             "height, width), not one array of shape %s" % (pair.shape,))
        first, second = pair[0], pair[1]
    first, second = masked_or_plain(first), masked_or_plain(second)
    if is_masked(first) or is_masked(second):
        first, second = _unmasked(first, second)
    with _refusals():
        mean, deviation = _core.difference_stats(_row_ordered(first), _row_ordered(second))
    return DifferenceStats(mean, deviation)


def masked_or_plain(frame: Any) -> Array:
    """The frame as an array: a masked array where some pixel is masked, else the plain samples
    (a mask of nothing costs no pass beyond the look at it). An object with `.data` and `.mask`
    (astropy's NDData and CCDData) is a masked array of those."""
    if not isinstance(frame, np.ndarray) and hasattr(frame, "data") and hasattr(frame, "mask"):
        mask = frame.mask
        frame = _ma.masked_array(np.asarray(frame.data),
                                 mask=_ma.nomask if mask is None else np.asarray(mask, bool))
    if is_masked(frame):
        mask = _ma.getmask(frame)
        if mask is _ma.nomask or not mask.any():
            plain: Array = _ma.getdata(frame)
            return plain
        masked: Array = frame
        return masked
    return np.asarray(frame)


def is_masked(frame: object) -> bool:
    """Whether the frame is a numpy.ma masked array."""
    return bool(_ma.isMaskedArray(frame))


def mask_of(frame: Array) -> Array:
    """The mask of a masked array, one bool a pixel."""
    mask: Array = _ma.getmaskarray(frame)
    return mask


def _unmasked(first: Array, second: Array) -> Tuple[Array, Array]:
    """The pixels that neither frame masks, in row order, as two frames of one row."""
    a, b = _ma.asarray(first), _ma.asarray(second)
    data: Tuple[Array, Array] = (_ma.getdata(a), _ma.getdata(b))
    if a.ndim != 2 or b.ndim != 2 or a.shape != b.shape:
        return data  # the core says what is wrong with the frames themselves
    keep = ~(mask_of(a) | mask_of(b))
    return (data[0][keep].reshape(1, -1), data[1][keep].reshape(1, -1))


def _samples_of(frame: Any) -> Array:
    """The frame as the core's passes take it; for a masked array, its unmasked samples in row
    order as one row."""
    samples = masked_or_plain(frame)
    if is_masked(samples):
        data: Array = _ma.getdata(samples)
        if samples.ndim != 2:
            return data  # the core says what is wrong with it
        return data[~mask_of(samples)].reshape(1, -1)
    return samples


def frame_sum(frame: npt.ArrayLike) -> int:
    """The exact sum of a 2-D uint16 array's samples, in DN, as an int: any view, either byte
    order; for a masked array (or a frame with a `.mask`), of its unmasked samples, the pixels
    that difference_stats keeps. TypeError for another type or shape."""
    with _refusals():
        return _core.frame_sum(_samples_of(frame))


def stack_add(sum: npt.NDArray[np.uint64], square_sum: npt.NDArray[np.uint64],
              frame: npt.ArrayLike) -> int:
    """Adds a frame to per-pixel sums of y and y^2 (2-D uint64 arrays of the frame's shape,
    C-contiguous, changed in place), and returns the frame's sum in DN. A masked frame is taken
    where nothing is masked; a masked pixel is refused (SampleTypeError, a TypeError): it would
    be missing from some frames of its pixel's sums alone."""
    samples = masked_or_plain(frame)
    if is_masked(samples):
        raise SampleTypeError(
            "stack_add takes no masked pixels (%d are masked): each pixel's sums need every "
            "frame of the stack; give the frame's data to add all of its pixels" %
            int(np.count_nonzero(mask_of(samples))))
    with _refusals():
        return _core.stack_add(sum, square_sum, samples)


@dataclass(frozen=True)
class StackStatistics:
    """The figures of a stack of L frames from its exact sums (stack_add), each the double
    nearest the exact value:

    mean: of all samples, in DN; temporal_variance: the mean over pixels of each pixel's
    variance across the frames (divisor L - 1), in DN^2; spatial_variance: of the average frame
    (divisor MN - 1), in DN^2; column_variance, row_variance: of its column and row means
    (divisors N and M), in DN^2; column_means, row_means: those means, in DN, as arrays."""
    mean: float
    temporal_variance: float
    spatial_variance: float
    column_variance: float
    row_variance: float
    column_means: Array = field(compare=False)
    row_means: Array = field(compare=False)

    def __getitem__(self, name: str) -> Any:
        """The figure `name`, as the figures were once given in a dict: stack["mean"]."""
        if name not in _STACK_FIGURES:
            raise KeyError(name)
        return getattr(self, name)

    def __repr__(self) -> str:
        return ("StackStatistics(mean=%r DN, temporal_variance=%r DN^2, spatial_variance=%r "
                "DN^2,\n    column_variance=%r DN^2, row_variance=%r DN^2, %d column_means, "
                "%d row_means)" % (self.mean, self.temporal_variance, self.spatial_variance,
                                   self.column_variance, self.row_variance,
                                   len(self.column_means), len(self.row_means)))


_STACK_FIGURES = ("mean", "temporal_variance", "spatial_variance", "column_variance",
                  "row_variance", "column_means", "row_means")


def stack_statistics(sum: npt.NDArray[np.uint64], square_sum: npt.NDArray[np.uint64],
                     frames: int) -> StackStatistics:
    """StackStatistics of the per-pixel sums of `frames` frames, formed in exact 128-bit
    arithmetic and divided once. ValueError for fewer than 2 frames or pixels, or more than
    2^32 frames or 2^47 samples in all."""
    with _refusals(UsageError):
        figures = _core.stack_statistics(sum, square_sum, frames)
    return StackStatistics(**{name: figures[name] for name in _STACK_FIGURES})


def frame_summary(frame: npt.ArrayLike) -> FrameSummary:
    """FrameSummary(total, top, bottom, bits, at_top) of a 2-D uint16 array, in one pass and
    without a temporary array: the figures of frame_sum, frame.max(), frame.min(),
    numpy.bitwise_or.reduce and count_nonzero(frame == frame.max()) at once. Any view and either
    byte order; for a masked array, of its unmasked samples. TypeError for another type or shape."""
    with _refusals():
        return FrameSummary(*_core.frame_summary(_samples_of(frame)))


def count_samples(frame: npt.ArrayLike, low: int, high: int = 65535) -> int:
    """How many samples y of a 2-D uint16 array lie in low <= y <= high, in one pass and without
    a temporary array: count_nonzero(frame == level) is count_samples(frame, level, level),
    count_nonzero(frame >= level) is count_samples(frame, level). The bounds are whole numbers
    (TypeError for 3.7); outside 0 ... 65535 they are those of the samples' range, and a range
    that holds no uint16 value counts 0. Any view and either byte order; for a masked array, its
    unmasked samples."""
    # A level of 3.7 is no sample's value: refused (TypeError), not truncated.
    low, high = max(operator.index(low), 0), min(operator.index(high), 65535)
    samples = _samples_of(frame)
    with _refusals():
        if low > high:
            _core.count_samples(samples, 0, 0)  # the frame is checked all the same
            return 0
        return _core.count_samples(samples, low, high)
