"""A set's points measured from their frames: each image read once and checked against the
descriptor's n line, a point's pair statistics from its first two frames, and a stack's exact
per-pixel sums from all of them, frame by frame.

Every variance comes from the exact core: a pair's through difference_stats (divisor N - 1), a
stack's through the exact integer sums of stack_add and stack_statistics. The means are exact
too: integer sums divided once, correctly rounded (Python's int division)."""
from __future__ import annotations

import hashlib
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any, Dict, Iterable, Iterator, List, Optional, Sequence, Tuple

import numpy as np

from noisediff import _core, pairs
from noisediff import frames as reading
from noisediff.errors import FrameError, MeasurementError, MissingPackage, SampleTypeError
from noisediff.statistics import difference_stats

if TYPE_CHECKING:
    import numpy.typing as npt

    from noisediff.emva.descriptor import Descriptor, DescriptorPoint
    from noisediff.pairs import PartStatistics
    from noisediff.statistics import Array

    Samples = npt.NDArray[np.uint16]

PART_SAMPLES = pairs.PATTERN_SAMPLES // 16

# What a set's images may be, told apart by their first bytes.
FORMATS = ("png", "tiff", "pgm")
# Why a frame given with masked pixels cannot be measured, and how to measure it.
MASKED = ("measures every pixel of a point's frames (and a pair's halves and 2 x 2 cells, a "
          "stack's sums of each pixel), and leaves none out")
MASKED_PART = "the same slice of every frame: frame[100:200, 50:150]"


def read_frame(descriptor: Descriptor, written: str, number: int) -> Samples:
    """The image WRITTEN of the descriptor's line NUMBER as a 2-D uint16 array (the package's one
    reader: PGM through the core, one byte a sample below maxval 256), checked against the n
    line."""
    path = descriptor.image_path(written)
    where = "%s:%d: %s" % (descriptor.path, number, written)
    bits, width, height = descriptor.size()
    try:
        samples = reading.read_frame(
            path, max_dimension=max(reading.MAX_DIMENSION, width, height),
            formats=FORMATS, others_as_pgm=False).samples
    except reading.UnknownFormat:
        raise FrameError("%s: not a PNG, TIFF or binary PGM image" % where) from None
    except FrameError as e:
        refusal = MissingPackage if isinstance(e, MissingPackage) else FrameError
        # A file that cannot be opened or read is the system's reason alone.
        cause = e.__cause__
        reason = cause.strerror if isinstance(cause, OSError) and cause.strerror else \
            getattr(e, "reason", str(e))
        raise refusal("%s: cannot be read: %s" % (where, reason)) from None
    if samples.shape != (height, width):
        raise FrameError("%s: %d x %d pixels, but the n line says %d x %d" %
                         (where, samples.shape[1], samples.shape[0], width, height))
    top = (1 << bits) - 1
    if samples.size and int(samples.max()) > top:
        raise FrameError("%s: a sample of %d, above the %d-bit range of the n line" %
                         (where, int(samples.max()), bits))
    return samples


def point_frames(descriptor: Descriptor,
                 point: DescriptorPoint) -> Tuple[Iterator[Samples], List[str]]:
    """The point's frames, each image read when it is taken, and the names that a refusal gives
    them (the descriptor's line of each)."""
    places = list(zip(point.images, point.image_lines))
    return ((read_frame(descriptor, written, number) for written, number in places),
            ["%s:%d: %s" % (descriptor.path, number, written) for written, number in places])


@dataclass(eq=False)
class Measured:
    """A point's pair statistics, and a stack's, where it has more than two images."""
    point: DescriptorPoint
    mu: float
    variance: float
    parts: PartStatistics  # the pair's halves and cell places
    stack: Optional[Dict[str, Any]] = None  # stack_statistics' dict, with "frames"
    # A stack's per-pixel sums, for its spatial detail.
    sums: Optional[npt.NDArray[np.uint64]] = None


def _flat(frame: Array) -> bool:
    return frame.size == 0 or int(frame.min()) == int(frame.max())


def _fingerprint(frame: Array) -> bytes:
    """A digest of the frame's samples, whatever their byte order or layout."""
    if frame.dtype != np.uint16 or not frame.flags.c_contiguous:
        frame = np.ascontiguousarray(frame, dtype=np.uint16)
    return hashlib.sha1(frame.data, usedforsecurity=False).digest()


def _twice(names: Optional[Sequence[str]], i: int, j: int) -> MeasurementError:
    """The refusal of frames I and J of a point that hold the same samples."""
    a = names[i] if names else "frame %d" % (i + 1)
    b = names[j] if names else "frame %d" % (j + 1)
    what = "pair" if j == 1 else "stack"
    return MeasurementError("%s and %s hold the same samples: one frame twice%s; take %s" % (
        a, b, ", whose difference holds no noise" if what == "pair" else
        ", which a stack counts twice", "two frames" if what == "pair" else "another frame"))


def measure_point(point: DescriptorPoint, frames: Iterable[Array],
                  names: Optional[Sequence[str]] = None) -> Measured:
    """The point's statistics from FRAMES, an iterable of its 2-D uint16 frames (two or more),
    each taken once: the first two give the pair statistics; a point with more is a stack,
    summed frame by frame, so that a reader's frames are never held together. Two frames of
    the same samples (but flat ones, of one value throughout, which a clipped or noiseless
    sensor gives) are one frame given twice, and refused: NAMES, where given, names the frames
    in that refusal."""
    taken = iter(frames)
    first = next(taken)
    second = next(taken)
    _, deviation = difference_stats(first, second)
    variance = deviation * deviation  # var(A - B) / 2, divisor N - 1
    # On subsets of a quarter of what the photon transfer curve takes of each fitted pair: a
    # data sheet has many more points, and each is measured, in the fit range or not.
    parts = pairs.part_statistics(first, second, PART_SAMPLES)
    stats: Optional[Dict[str, Any]] = None
    total: Optional[npt.NDArray[np.uint64]] = None
    pixels = first.size
    third = next(taken, None)
    if third is not None:
        shape = first.shape
        total = np.zeros(shape, np.uint64)
        squares = np.zeros(shape, np.uint64)
        sum_first = _core.stack_add(total, squares, first)
        sum_second = _core.stack_add(total, squares, second)
        # Each frame's digest, to find one given twice; a flat frame may recur.
        seen: Dict[bytes, int] = {}
        for index, frame in enumerate((first, second)):
            if not _flat(frame):
                seen.setdefault(_fingerprint(frame), index)
        if deviation == 0.0 and sum_first == sum_second and not _flat(first):
            raise _twice(names, 0, 1)
        del first, second
        count = 2
        while third is not None:
            _core.stack_add(total, squares, third)
            if not _flat(third):
                digest = _fingerprint(third)
                if digest in seen:
                    raise _twice(names, seen[digest], count)
                seen[digest] = count
            count += 1
            third = next(taken, None)
        stats = _core.stack_statistics(total, squares, count)
        del squares
        stats["frames"] = count
    else:
        sum_first = _core.frame_sum(first)
        sum_second = _core.frame_sum(second)
        if deviation == 0.0 and sum_first == sum_second and not _flat(first):
            raise _twice(names, 0, 1)
    mu = (sum_first + sum_second) / (2 * pixels)  # exact integers, one rounding
    return Measured(point, mu, variance, parts, stats, total)


def given_frame(d: Descriptor, frame: Any, where: str) -> Array:
    """A frame given as an array (or as read_frame's Frame, or with a `.mask` as astropy's
    CCDData), checked as a descriptor's images are against its n line: the first frame's shape
    stands for the n line's size. A mask of nothing is the plain frame; a masked pixel is
    refused, as every figure takes each pixel of the frame."""
    if isinstance(frame, reading.Frame):
        frame = frame.samples
    a = pairs.unmasked_samples(where, frame, "datasheet_from_frames", MASKED, MASKED_PART)
    if a.ndim != 2:
        raise SampleTypeError("%s: an array of shape %s, not one 2-D frame" % (where, a.shape))
    if a.dtype.kind not in "ui":
        raise SampleTypeError("%s: samples of type %s, not whole numbers" %
                              (where, a.dtype.name))
    # As the readers and gain() refuse it: at once, before a view of 2^40 samples is scanned.
    if max(a.shape) > reading.MAX_DIMENSION:
        raise FrameError("%s: %d x %d pixels: the largest frames read here are %d a side" %
                         (where, a.shape[1], a.shape[0], reading.MAX_DIMENSION))
    if d.width is None:
        if a.size < 2:
            raise FrameError("%s: a frame must hold two pixels or more" % where)
        d.height, d.width = a.shape
    bits, width, height = d.size()
    if a.shape != (height, width):
        raise FrameError("%s: %d x %d pixels, but the first frame has %d x %d" %
                         (where, a.shape[1], a.shape[0], width, height))
    low, high = int(a.min()), int(a.max())
    if low < 0:
        raise FrameError("%s: a sample of %d, below 0" % (where, low))
    if high > (1 << bits) - 1:
        raise FrameError("%s: a sample of %d, above the %d-bit range" % (where, high, bits))
    if a.dtype.kind == "u" and a.dtype.itemsize == 2:
        return a  # the core takes views and either byte order as they are
    return a.astype(np.uint16)
