"""The tool's statistics of a pair of frames, for NumPy arrays (masked ones too)."""
from typing import NamedTuple, Tuple

import numpy as np
import numpy.typing as npt

from noisediff import _core


class DifferenceStats(NamedTuple):
    """What noisediff prints for a pair: the mean of (first + 1000) - second, and the sample
    deviation of that difference (divisor N - 1) over sqrt(2). Unpacks as (mean, deviation)."""
    mean: float
    deviation: float


def _row_ordered(frame: np.ndarray) -> np.ndarray:
    """The frame as the core reads it fastest. A transposed or Fortran-order frame is copied by
    NumPy, which walks the source in its own memory order; the core's copy of such a view walks
    it across the cache, about 30 times slower on large frames. Views whose rows are in order (a
    region, a Bayer plane, another byte order) go to the core as they are."""
    if frame.ndim == 2 and frame.shape[0] > 1 and frame.shape[1] > 1 and (
            abs(frame.strides[0]) < abs(frame.strides[1])):
        return np.ascontiguousarray(frame)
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
