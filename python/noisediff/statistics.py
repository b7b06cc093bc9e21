"""The tool's statistics of a pair of frames, and the one-pass figures of a single frame, for NumPy
arrays (masked ones too)."""
from __future__ import annotations

import operator
from typing import TYPE_CHECKING, NamedTuple, Tuple

import numpy as np

from noisediff import _core

if TYPE_CHECKING:  # for type checkers alone: importing numpy.typing takes about 10 ms
    import numpy.typing as npt


class DifferenceStats(NamedTuple):
    """What noisediff prints for a pair: the mean of (first + 1000) - second, and the sample
    deviation of that difference (divisor N - 1) over sqrt(2). Unpacks as (mean, deviation)."""
    mean: float
    deviation: float


class FrameSummary(NamedTuple):
    """What one pass over a frame's samples says of them: their exact sum, the largest and the
    smallest sample, the OR of all of them (the bits in use) and how many equal the largest. An
    empty frame gives all five 0."""
    total: int
    top: int
    bottom: int
    bits: int
    at_top: int


def _row_ordered(frame: np.ndarray) -> np.ndarray:
    """The frame as the core reads it fastest. A transposed or Fortran-order frame is copied by
    the core tile by tile along its memory, several times faster than NumPy's copy and than the
    statistics' own copy of such a view, which walks it across the cache; views whose rows are in
    order (a region, a Bayer plane, another byte order) go to the core as they are."""
    if (frame.ndim == 2 and frame.dtype.kind == "u" and frame.dtype.itemsize == 2 and
            frame.shape[0] > 1 and frame.shape[1] > 1 and
            abs(frame.strides[0]) < abs(frame.strides[1])):
        return _core.c_order(frame)
    return frame


def difference_stats(first: npt.ArrayLike, second: npt.ArrayLike) -> DifferenceStats:
    """The statistics that noisediff prints for two frames: DifferenceStats(mean, deviation).

    The frames are 2-D uint16 arrays of one shape, in either byte order and any view (a region,
    a Bayer plane, a reversed or transposed frame), taken row by row. The doubles are the tool's,
    bit for bit. For numpy.ma masked arrays, a pixel masked in either frame is left out: the
    result is that of the unmasked pixels of both, in row order, as one row."""
    if np.ma.isMaskedArray(first) or np.ma.isMaskedArray(second):
        first, second = _unmasked(first, second)
    else:
        first, second = np.asarray(first), np.asarray(second)
    mean, deviation = _core.difference_stats(_row_ordered(first), _row_ordered(second))
    return DifferenceStats(mean, deviation)


def _unmasked(first: npt.ArrayLike, second: npt.ArrayLike) -> Tuple[np.ndarray, np.ndarray]:
    """The pixels that neither frame masks, in row order, as two frames of one row."""
    a, b = np.ma.asarray(first), np.ma.asarray(second)
    if a.ndim != 2 or b.ndim != 2 or a.shape != b.shape:
        # The core says what is wrong with the frames themselves.
        return np.ma.getdata(a), np.ma.getdata(b)
    keep = ~(np.ma.getmaskarray(a) | np.ma.getmaskarray(b))
    return (np.ma.getdata(a)[keep].reshape(1, -1), np.ma.getdata(b)[keep].reshape(1, -1))


def _samples_of(frame: npt.ArrayLike) -> np.ndarray:
    """The frame as the core's passes take it; for a masked array, its unmasked samples in row
    order as one row."""
    if np.ma.isMaskedArray(frame):
        a = np.ma.asarray(frame)
        if a.ndim != 2:
            return np.ma.getdata(a)  # the core says what is wrong with it
        return np.ma.getdata(a)[~np.ma.getmaskarray(a)].reshape(1, -1)
    return np.asarray(frame)


def frame_summary(frame: npt.ArrayLike) -> FrameSummary:
    """FrameSummary(total, top, bottom, bits, at_top) of a 2-D uint16 array, in one pass and
    without a temporary array: the figures of frame_sum, frame.max(), frame.min(),
    numpy.bitwise_or.reduce and count_nonzero(frame == frame.max()) at once. Any view and either
    byte order; for a masked array, of its unmasked samples. TypeError for another type or shape."""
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
    if low > high:
        _core.count_samples(samples, 0, 0)  # the frame is checked all the same
        return 0
    return _core.count_samples(samples, low, high)
