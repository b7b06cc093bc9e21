"""Where the statistics of a pair are taken: a region of the frames, and the colour planes of a
2 x 2 pattern in it."""
from __future__ import annotations

from typing import TYPE_CHECKING, Any, List, Literal, Optional, Sequence, Tuple, TypeVar, Union

import numpy as np

from noisediff.errors import MeasurementError, UsageError

if TYPE_CHECKING:
    from noisediff.statistics import Array

BAYER = ("RGGB", "GRBG", "GBRG", "BGGR")
# The patterns as the functions take them, in either case.
Bayer = Literal["RGGB", "GRBG", "GBRG", "BGGR", "rggb", "grbg", "gbrg", "bggr"]
# A plane of fewer pixels can never show a flat's shot noise above three of V's statistical
# errors (3 sqrt(2 / (N - 1)) >= 1): every flat would pass for saturated, or for identical frames.
MIN_PIXELS = 20

Region = Tuple[int, int, int, int]
# The whole region's figures of a result: floats without a Bayer pattern, None with one.
Whole = TypeVar("Whole", bound=Optional[float], covariant=True)


def parse_region(text: str) -> Region:
    """X,Y,W,H in pixels, or UsageError."""
    fields = text.split(",")
    if len(fields) != 4:
        raise UsageError("not X,Y,W,H: %s" % text)
    try:
        x, y, w, h = (int(f) for f in fields)
    except ValueError:
        raise UsageError("not X,Y,W,H in whole pixels: %s" % text) from None
    return _checked_region((x, y, w, h), text)


def _checked_region(region: Region, shown: str) -> Region:
    x, y, w, h = region
    if x < 0 or y < 0 or w < 1 or h < 1:
        raise UsageError("X and Y must be 0 or more, W and H 1 or more: %s" % shown)
    return region


# A region as the functions take it: "X,Y,W,H", (x, y, w, h), or rows and columns as NumPy
# slices them (numpy.s_[y0:y1, x0:x1]).
RegionLike = Union[str, Sequence[int], Tuple[slice, slice]]


def region_of(region: Optional[RegionLike]) -> Optional[Region]:
    """A region as the API takes it: None, "X,Y,W,H", four whole numbers (x, y, w, h), or a
    slice of rows and one of columns, as numpy.s_[y0:y1, x0:x1] gives them."""
    if region is None or isinstance(region, str):
        return None if region is None else parse_region(region)
    if isinstance(region, tuple) and len(region) == 2 and all(
            isinstance(s, slice) for s in region):
        return _sliced(region[0], region[1])
    wrong = ("region= is x, y, w, h in whole pixels, \"X,Y,W,H\" or numpy.s_[y0:y1, x0:x1], "
             "not %r" % (region,))
    values: Sequence[Any] = region
    try:
        fields = [int(v) for v in values]
        exact = all(int(v) == v for v in values)
    except (TypeError, ValueError):
        raise UsageError(wrong) from None
    if len(fields) != 4 or not exact:
        raise UsageError(wrong)
    return _checked_region((fields[0], fields[1], fields[2], fields[3]),
                           ",".join(str(v) for v in fields))


def _sliced(rows: slice, columns: slice) -> Region:
    """The region of numpy.s_[rows, columns]: slices of whole pixels from 0 on, with their ends
    and a step of 1."""
    bounds = []
    for s in (columns, rows):
        start = 0 if s.start is None else s.start
        if (s.stop is None or s.step not in (None, 1) or
                not all(isinstance(v, (int, np.integer)) and v >= 0 for v in (start, s.stop))):
            raise UsageError("region= as slices is numpy.s_[y0:y1, x0:x1], each of whole pixels "
                             "from 0 on, with its end and no step: not %r" % ((rows, columns),))
        bounds.append((int(start), int(s.stop) - int(start)))
    (x, w), (y, h) = bounds
    return _checked_region((x, y, w, h), "numpy.s_[%d:%d, %d:%d]" % (y, y + h, x, x + w))


def parse_bayer(text: str) -> str:
    """One of BAYER, in any case, or UsageError."""
    if not isinstance(text, str) or text.upper() not in BAYER:
        raise UsageError("not one of %s: %s" % (", ".join(BAYER), text))
    return text.upper()


class Layout:
    """A region of the frames (or all of them) and, with a pattern, its colour planes."""

    def __init__(self, region: Optional[Region] = None, bayer: Optional[str] = None):
        self.region, self.bayer = region, bayer

    def names(self) -> List[str]:
        """The planes' names: "" for the whole region, else R, Gr, Gb, B in the pattern's order."""
        if self.bayer is None:
            return [""]
        return [name for name, _, _ in self._planes()]

    def _planes(self) -> List[Tuple[str, int, int]]:
        # The pattern's phase is the frame's, so that a region at an odd corner keeps its colours.
        assert self.bayer is not None
        planes = []
        for dy in (0, 1):
            for dx in (0, 1):
                colour = self.bayer[2 * dy + dx]
                if colour == "G":
                    colour = "Gr" if "R" in self.bayer[2 * dy:2 * dy + 2] else "Gb"
                planes.append((colour, dy, dx))
        return planes

    def views(self, name: str, samples: Array) -> List[Tuple[str, Array]]:
        """(plane name, 2-D view) of the samples of the frame called `name`; MeasurementError
        where the region leaves the frame or a plane holds too few pixels."""
        height, width = samples.shape
        x, y = 0, 0
        if self.region is not None:
            x, y, w, h = self.region
            if x + w > width or y + h > height:
                raise MeasurementError("the region %d,%d,%d,%d does not lie inside %s (%d x %d)" %
                                       (x, y, w, h, name, width, height))
            samples = samples[y:y + h, x:x + w]
        if self.bayer is None:
            views = [("", samples)]
        else:
            views = [(colour, samples[(dy - y) % 2::2, (dx - x) % 2::2])
                     for colour, dy, dx in self._planes()]
        plane, smallest = min(views, key=lambda v: v[1].size)
        if smallest.size < MIN_PIXELS:
            where = ("the region %d,%d,%d,%d" % self.region if self.region is not None else
                     "the frame %s (%d x %d)" % (name, width, height))
            raise MeasurementError(
                "%s holds %d pixel%s%s: too few to tell a flat's shot noise from its statistical "
                "error (%d at the least%s)" %
                (where, smallest.size, "" if smallest.size == 1 else "s",
                 " in its %s plane" % plane if plane else "", MIN_PIXELS,
                 " in each plane" if plane else ""))
        return views
