"""Where the statistics of a pair are taken: a region of the frames, and the colour planes of a
2 x 2 pattern in it."""
from typing import List, Optional, Sequence, Tuple, Union

import numpy as np

from noisediff.errors import MeasurementError, UsageError

BAYER = ("RGGB", "GRBG", "GBRG", "BGGR")
# A plane of fewer pixels can never show a flat's shot noise above three of V's statistical
# errors (3 sqrt(2 / (N - 1)) >= 1): every flat would pass for saturated, or for identical frames.
MIN_PIXELS = 20

Region = Tuple[int, int, int, int]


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


def region_of(region: Union[None, str, Sequence[int]]) -> Optional[Region]:
    """A region as the API takes it: None, "X,Y,W,H", or four whole numbers."""
    if region is None or isinstance(region, str):
        return None if region is None else parse_region(region)
    try:
        fields = [int(v) for v in region]
        exact = all(int(v) == v for v in region)
    except (TypeError, ValueError):
        raise UsageError("a region is X,Y,W,H in whole pixels, not %r" % (region,)) from None
    if len(fields) != 4 or not exact:
        raise UsageError("a region is X,Y,W,H in whole pixels, not %r" % (region,))
    return _checked_region((fields[0], fields[1], fields[2], fields[3]),
                           ",".join(str(v) for v in fields))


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

    def views(self, name: str, samples: np.ndarray) -> List[Tuple[str, np.ndarray]]:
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
