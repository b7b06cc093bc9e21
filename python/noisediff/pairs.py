"""Pairs of frames measured against each other: the flat pair's signal and temporal variance above
its reference pair (the bias pair, or a dark pair of the flats' exposure), and the per-pixel
checks that say whether a pair can give a gain at all (clipping, the converter's bits, two light
levels, identical frames, the parts of a plane that may have gains of their own).

The statistics of a difference are the tool's own (noisediff.difference_stats): the same bits as
the noisediff command prints, var(X1 - X2) = 2 deviation^2. Means are exact integer sums."""
from __future__ import annotations

import concurrent.futures
import functools
import math
import os
import queue
import threading
from typing import (TYPE_CHECKING, Any, Callable, Dict, List, Optional, Sequence, Tuple, TypeVar,
                    Union, cast)

import numpy as np

from noisediff import _core
from noisediff.errors import (FrameError, Hint, MeasurementError, NoisediffError, Said,
                              SampleTypeError, UsageError, keyword, said)
from noisediff.frames import Frame, integer_samples, same_file
from noisediff.layout import Layout, RegionLike, parse_bayer, region_of
from noisediff.statistics import (count_samples, difference_stats, frame_summary, is_masked,
                                  mask_of, masked_or_plain)

if TYPE_CHECKING:
    import numpy.typing as npt

    from noisediff.statistics import Array

# A flat with more than this share of its pixels clipped gives no gain: clipped pixels carry no
# noise, and V falls faster than S.
CLIP_SHARE = 0.001
# Two flats of one pair may differ in level by this share at most, whatever their pattern.
LEVEL_SHARE = 0.05
# The quantisation's correction is given for a measured read noise of at least this many steps;
# below, the rounding error is no longer uniform and independent of the signal.
QUANTISATION_FLOOR = 0.4
# The correction is shown once the quantisation is this share of the measured read variance.
QUANTISATION_SHOWN = 0.01
# Flats whose brightest block is this much above their mean are said to be unevenly lit.
UNEVEN_SHARE = 0.05
# Samples for the checks of a flat's pattern: a regular subset of at most about this many.
PATTERN_SAMPLES = 1 << 18
# Parts of a plane (its halves, the places of the 2 x 2 cell) whose gains differ by more than this
# many of their combined errors, and by more than this share of the gain, are said to disagree.
PARTS_SIGMAS = 5.0
PARTS_SHARE = 0.02

_pool = None
F = TypeVar("F", bound=Callable[..., Any])
T = TypeVar("T")
# A frame as the functions take it: an array of whole numbers (masked or not, or with a .mask as
# astropy's CCDData), or a Frame as read_frame returns it; a pair, two of them or an array of
# shape (2, height, width).
FrameLike = Any
PairLike = Union[Sequence[FrameLike], "npt.NDArray[Any]"]


def carrying_warnings(function: F) -> F:
    """`function` with every NoisediffError it raises carrying `warnings`: the warnings said
    before the refusal, which may explain it, or none."""
    @functools.wraps(function)
    def wrapped(*args: Any, **kwargs: Any) -> Any:
        try:
            return function(*args, **kwargs)
        except NoisediffError as e:
            if not hasattr(e, "warnings"):
                e.warnings = []  # type: ignore[attr-defined]
            raise
    return cast(F, wrapped)


def figures_repr(result: Any, units: Dict[str, str], counted: Sequence[str] = ()) -> str:
    """A result's repr of a few lines: each figure of `units` that it holds (None left out),
    with its unit, and how many items each field of `counted` holds (a list of points, of
    warnings; the planes by their names)."""
    said = []
    for name, unit in units.items():
        value = getattr(result, name)
        if value is None:
            continue
        if isinstance(value, float):
            said.append("%s=%.6g%s" % (name, value, " " + unit if unit else ""))
        else:
            said.append("%s=%r" % (name, value))
    for name in counted:
        value = getattr(result, name)
        said.append("%s=%r" % (name, list(value)) if isinstance(value, dict) else
                    "%d %s" % (len(value), name))
    lines, line = [], type(result).__name__ + "("
    for words in said:
        if len(line) + len(words) > 94:
            lines.append(line.rstrip())
            line = "    "
        line += words + ", "
    return "\n".join(lines + [line[:-2] + ")"])


def parallel(calls: Sequence[Callable[[], Any]]) -> List[Any]:
    """The results of the calls, in their order, run side by side: reading a frame, its sums and
    the difference statistics let other threads run meanwhile. The first call's failure, in
    order, is raised once every call has ended; an interruption is raised at once."""
    global _pool
    if len(calls) < 2:
        return [call() for call in calls]
    if _pool is None:
        _pool = _Workers(min(8, os.cpu_count() or 1))
    futures = [_pool.submit(call) for call in calls]
    concurrent.futures.wait(futures)
    return [future.result() for future in futures]


def busy() -> bool:
    """Whether a call of parallel() is still running: after an interruption, a read that waits on
    a pipe, which only the process's end stops."""
    return _pool is not None and _pool.running > 0


class _Workers:
    """Threads that run the calls, and that an ending process does not wait for: a read that
    blocks on a pipe that delivers nothing must not keep an interrupted command running."""

    def __init__(self, count: int):
        self.count, self.started, self.running = count, 0, 0
        self.lock = threading.Lock()
        self.work: "queue.SimpleQueue[Any]" = queue.SimpleQueue()

    def submit(self, call: Callable[[], Any]) -> "concurrent.futures.Future[Any]":
        future: "concurrent.futures.Future[Any]" = concurrent.futures.Future()
        with self.lock:
            self.running += 1
        self.work.put((future, call))
        if self.started < self.count:
            threading.Thread(target=self._run, daemon=True).start()
            self.started += 1
        return future

    def _run(self) -> None:
        while True:
            future, call = self.work.get()
            try:
                if future.set_running_or_notify_cancel():
                    try:
                        result = call()
                    except BaseException as e:  # noqa: B036 - the caller's to raise
                        future.set_exception(e)
                    else:
                        future.set_result(result)
            finally:
                with self.lock:
                    self.running -= 1


class Image:
    """One frame, named as messages name it (its path, or the argument it came in), with what the
    bit checks need of all of its samples: the largest sample and every bit that any sets."""

    def __init__(self, name: str, samples: Array, maxval: int):
        self.name, self.samples, self.maxval = name, samples, maxval
        self.height, self.width = samples.shape
        # The sum, the top, the bits and the count at the top in one pass over the frame.
        self.summary = frame_summary(samples)
        self.top, self.bits = self.summary.top, self.summary.bits

    def release(self) -> None:
        """Drops the samples once measured; the bit checks keep what they need."""
        self.samples = None  # type: ignore[assignment]


def image_of(name: str, data: Any) -> Image:
    """An Image of a frame given to the API: a 2-D array of whole numbers 0 ... 65535 (its
    maxval that of its type: 255 for 8 bits, else 65535), a noisediff.frames.Frame (its maxval
    kept), or an Image. A masked array (or a frame with a `.mask`, as astropy's CCDData) is
    taken where nothing is masked, and refused where a pixel is: the measurements take whole
    planes, their halves and their 2 x 2 cells, and cannot leave pixels out."""
    if isinstance(data, Image):
        return data
    if isinstance(data, Frame):
        samples, maxval = data
        frame = integer_samples(name, unmasked_samples(name, samples), "a frame")
        return Image(name, frame.samples, int(maxval))
    frame = integer_samples(name, unmasked_samples(name, data), "a frame given as an array")
    return Image(name, frame.samples, frame.maxval)


def unmasked_samples(name: str, data: Any,
                     functions: str = "gain and photon_transfer",
                     measured: str = "measure every pixel of their planes (and their halves and "
                     "2 x 2 cells), and leave none out",
                     part: Optional[str] = None) -> Array:
    """The samples of a frame with nothing masked; SampleTypeError for a frame with masked
    pixels, which `functions` (their names, in the message) measure whole planes of, their
    halves and 2 x 2 cells, and cannot leave out: `measured` says what they measure, `part`
    how to give them a part without the masked pixels (by default their region=)."""
    samples = masked_or_plain(data)
    if is_masked(samples):
        raise SampleTypeError(said(
            "%s masks %d pixels: %s %s; measure a part without them (%s), or give the frame's "
            "data to measure them too", name, int(np.count_nonzero(mask_of(samples))),
            functions, measured, keyword("region") if part is None else part))
    return samples


def pair_of(what: str, pair: Any) -> Tuple[Any, Any]:
    """The two frames of a pair given to the API: two frames, or one array of two stacked
    (shape (2, height, width)); else UsageError."""
    if isinstance(pair, np.ndarray) and pair.ndim == 3 and pair.shape[0] == 2:
        return pair[0], pair[1]
    if isinstance(pair, np.ndarray) and pair.ndim == 3:
        raise UsageError("%s is a stack of %d frames: a pair is two frames, (first, second), or "
                         "an array of shape (2, height, width)" % (what, pair.shape[0]))
    if isinstance(pair, (np.ndarray, Frame, Image)):
        raise UsageError("%s is one frame: a pair is two frames, (first, second)" % what)
    try:
        first, second = pair
    except (TypeError, ValueError):
        raise UsageError("%s is not a pair of frames, (first, second)" % what) from None
    return first, second


def frames_match(images: Sequence[Image]) -> None:
    """FrameError unless the frames share one size and one maxval."""
    first = images[0]
    for other in images[1:]:
        if (other.width, other.height) != (first.width, first.height):
            raise FrameError("the frames %s (%d x %d) and %s (%d x %d) differ in size" %
                             (first.name, first.width, first.height, other.name, other.width,
                              other.height))
        if other.maxval != first.maxval:
            raise FrameError("the frames %s (maxval %d) and %s (maxval %d) differ in maxval" %
                             (first.name, first.maxval, other.name, other.maxval))


# The words of a pair of one file twice, by the kind of its frames.
_TAKE = {"bias": "two bias frames", "flat": "two flats", "dark": "two dark frames"}


def refuse_one_file_twice(kind: str, first: str, second: str) -> None:
    """MeasurementError where the two paths of a pair name one file: its difference is nought."""
    if same_file(first, second):
        raise MeasurementError("the %s pair is one frame twice: %s; take %s" %
                               (kind, first, _TAKE[kind]))


def parse_level(text: str) -> int:
    """A clip level in ADU: a whole number 1 ... 65535, or UsageError."""
    try:
        level = int(text)
    except ValueError:
        raise UsageError("not a whole number of ADU: %s" % text) from None
    checked = level_of(level)
    assert checked is not None
    return checked


def level_of(level: Any) -> Optional[int]:
    """A clip level as the API takes it: None, or a whole number 1 ... 65535."""
    if level is None:
        return None
    try:
        whole = int(level)
        exact = whole == level
    except (TypeError, ValueError):
        exact = False
    if not exact:
        raise UsageError("not a whole number of ADU: %s" % (level,))
    if not 1 <= whole <= 65535:
        raise UsageError("not within 1 ... 65535: %s" % (level,))
    return whole


def keyword_value(name: str, parse: Callable[[Any], T], value: Any) -> T:
    """`parse(value)`, the value of a function's keyword `name`; its UsageError names the
    keyword and the value given ("saturation=0: not within 1 ... 65535")."""
    try:
        return parse(value)
    except UsageError as e:
        if str(e).startswith(name + "="):
            raise
        raise UsageError("%s=%r: %s" % (name, value, e)) from None


def where_of(saturation: Optional[int], region: Optional[RegionLike],
             bayer: Optional[str]) -> Tuple[Optional[int], Layout]:
    """The clip level and the Layout of the functions' keywords saturation=, region= and
    bayer=, or UsageError naming the keyword."""
    level = keyword_value("saturation", level_of, saturation)
    where = keyword_value("region", region_of, region)
    pattern = None if bayer is None else keyword_value("bayer", parse_bayer, bayer)
    return level, Layout(where, pattern)


def _stride(view: Array) -> int:
    """The step of rows and columns of a regular subset of about PATTERN_SAMPLES samples."""
    h, w = view.shape
    return max(1, int(math.ceil(math.sqrt(h * w / PATTERN_SAMPLES))))


class Plane:
    """One plane of one frame (the whole frame, a region, or a colour of it): its samples, their
    exact sum, and the counts at its top that tell clipping. A count takes a pass over the
    samples: it is made only where it can matter, at a top that could be the clip level (a
    saturation named, the file's bits all set, the maxval) or at a pile-up that a regular subset
    of the samples shows."""

    def __init__(self, image: Image, view: Array, saturation: Optional[int]):
        self.name: str = image.name
        self.view: Array = view
        self.n = view.size
        whole = view.shape == image.samples.shape
        summary = image.summary if whole else frame_summary(view)
        self.total, self.top = summary.total, summary.top
        shift = ((image.bits & -image.bits).bit_length() - 1) if image.bits else 0
        self.at_top: Optional[int] = None
        self.below_top: Optional[int] = None
        self.at_saturation: Optional[int] = None
        if saturation is not None:
            self.at_saturation = count_samples(view, saturation) if self.top >= saturation else 0
            if self.top >= saturation:
                return
            # Below a named level a pile-up is still looked for: a level named above the
            # converter's own clip would hide its clipped pixels.
        bits_set = (((1 << self.top.bit_length()) - 1) >> shift) << shift
        if self.top not in (bits_set, image.maxval):
            stride = _stride(view)
            subset = view[::stride, ::stride]
            if np.count_nonzero(subset == self.top) < max(1, CLIP_SHARE * subset.size / 2):
                return
        self.at_top = summary.at_top
        step = 1 << shift
        self.below_top = (count_samples(view, self.top - step, self.top - step)
                          if self.top >= step else 0)

    def release(self) -> None:
        """Drops the view once the pair is measured; the clip checks keep their counts."""
        self.view = None  # type: ignore[assignment]


# Where the gain in the converter's units is found: the results' converter_step, the commands'
# option.
_CONVERTER_STEP = said("the result's converter_step gives the converter's", hints=[
    Hint("the result's converter_step gives the converter's", "converter_units",
         "gives the converter's")])


class Converter:
    """What all the frames of a measurement say of the converter: the bits in use, the step of
    the file's units (2^shift of its ADU), and the clip level."""

    def __init__(self, images: Sequence[Image], saturation: Optional[int]):
        maxval = images[0].maxval
        top = max(f.top for f in images)
        bits = 0
        for f in images:
            bits |= f.bits
        self.maxval = maxval
        self.container_bits = maxval.bit_length()
        self.shift = ((bits & -bits).bit_length() - 1) if bits else 0
        self.step = 1 << self.shift
        self.used_bits = top.bit_length()
        self.saturation = saturation
        if saturation is not None:
            self.level = saturation
        else:
            self.level = (min(maxval, (1 << self.used_bits) - 1) >> self.shift) << self.shift
        self.piled = False  # set once a flat piles up at a level below the maxval

    def clipped(self, plane: Plane) -> Tuple[float, int]:
        """(share of the plane's pixels clipped, the level they are clipped at)."""
        if self.saturation is not None:
            assert plane.at_saturation is not None
            return plane.at_saturation / plane.n, self.saturation
        if plane.at_top is None:
            return 0.0, self.level
        assert plane.below_top is not None
        if plane.top >= self.level:
            share, level = plane.at_top / plane.n, self.level
        elif plane.at_top >= max(3, CLIP_SHARE * plane.n) and plane.at_top > 4 * plane.below_top:
            # A pile-up at the top of a flat's values: a clip level the bits do not show.
            share, level = plane.at_top / plane.n, plane.top
        else:
            return 0.0, self.level
        if share > CLIP_SHARE and level < self.maxval:
            self.piled = True
        return share, level

    def piled_below_named(self, plane: Plane) -> Optional[Tuple[float, int]]:
        """(share, level) of a pile-up at the top of a plane below the named clip level, or
        None where no level is named or the plane shows none."""
        if self.saturation is None or plane.at_top is None or plane.top >= self.saturation:
            return None
        assert plane.below_top is not None
        if plane.at_top >= max(3, CLIP_SHARE * plane.n) and plane.at_top > 4 * plane.below_top:
            return plane.at_top / plane.n, plane.top
        return None

    def notes(self, converter_units: bool = False) -> List[str]:
        """What the samples say of the converter, in plain words; none if they use the file's
        bits as they are. `converter_units`: the gain in the converter's units is shown beside
        the file's, so the note on shifted samples does not point to it."""
        notes: List[str] = []
        if self.shift:
            notes.append(said(
                "every sample is a multiple of %d: the converter's values are shifted up by %d "
                "bits in the file, so one step of the converter is %d of the file's ADU; the "
                "gain is given in the file's ADU%s", self.step, self.shift, self.step,
                "" if converter_units else said(" (%s)", _CONVERTER_STEP)))
        if self.saturation is None and self.piled and self.used_bits < self.container_bits:
            notes.append(said(
                "no sample is above %d, and flats pile up there: the data use %d of the file's "
                "%d bits (maxval %d), and clipping is looked for at %d ADU (%s sets the level)",
                (1 << self.used_bits) - 1, self.used_bits, self.container_bits, self.maxval,
                self.level, keyword("saturation", "ADU")))
        return notes


def signal_pattern(f1: Plane, f2: Plane, r1: Plane, r2: Plane,
                   brightest: bool = False) -> Tuple[float, float, Optional[float]]:
    """The flats' signal above the reference pair, per pixel, on a regular subset: its spatial
    variance, the unevenness of its light (brightest of 4 x 4 blocks over the mean, less 1) and,
    if `brightest` is asked for, how far above the mean its brightest pixels lie: the level that
    CLIP_SHARE of them reach, over the mean, less 1 (None where the signal is not above 0). The
    pixels' noise only raises that level: it bounds the pattern's own from above."""
    stride = _stride(f1.view)
    picks = [p.view[::stride, ::stride].astype(np.float64) for p in (f1, f2, r1, r2)]
    s = (picks[0] + picks[1] - picks[2] - picks[3]) / 2.0
    spread = float(s.var()) if s.size > 1 else 0.0
    mean = float(s.mean()) if s.size else 0.0
    uneven = 0.0
    if s.shape[0] >= 4 and s.shape[1] >= 4 and mean > 0:
        bh, bw = s.shape[0] // 4, s.shape[1] // 4
        blocks = s[:4 * bh, :4 * bw].reshape(4, bh, 4, bw).mean(axis=(1, 3))
        uneven = float(blocks.max()) / mean - 1.0
    top = None
    if brightest and mean > 0:
        k = s.size - max(1, int(CLIP_SHARE * s.size))
        top = float(np.partition(s.reshape(-1), k)[k]) / mean - 1.0
    return spread, uneven, top


class Reference:
    """A pair without light (the bias pair, or the dark pair of the flats' exposure) in one
    plane: its difference's variance and deviation, its planes. `kind` is "bias" or "dark"."""

    def __init__(self, kind: str, planes: Sequence[Plane]):
        self.kind = kind
        self.planes = list(planes)
        a, b = self.planes
        _, self.deviation = difference_stats(a.view, b.view)
        if math.isnan(self.deviation):
            raise MeasurementError("%s and %s give no statistics: frames of fewer than two "
                                   "pixels" % (a.name, b.name))
        if self.deviation == 0.0:
            raise MeasurementError("the %s frames %s and %s are identical: their difference "
                                   "holds no noise; take two frames" % (kind, a.name, b.name))
        self.variance = 2.0 * self.deviation * self.deviation


def shot_variance(flat_variance: float, ref_variance: float, n: int) -> Tuple[float, float]:
    """V of one flat's shot noise from var(F1 - F2) and var(R1 - R2) over n pixels, and its
    statistical error: the variance of a sample variance of n values is about 2 var^2 / (n - 1),
    and the two differences are independent."""
    variance = (flat_variance - ref_variance) / 2.0
    return variance, math.sqrt(2.0 / (n - 1)) * math.hypot(flat_variance, ref_variance) / 2.0


PartGains = Dict[str, List[Tuple[float, float]]]


class Point:
    """One flat pair in one plane, against its reference pair (dark or bias): signal S, temporal
    variance V with its statistical error, the noise of one flat, the flats' signals, their
    clipped shares (once clip() knows the converter) and the pattern of their light
    (`brightest`: how far above the mean the brightest pixels lie, where asked for)."""

    def __init__(self, flats: Sequence[Plane], ref: Reference, label: str = "", plane: str = "",
                 statistics: Optional[Tuple[float, float]] = None,
                 pattern: Optional[Tuple[float, float, Optional[float]]] = None,
                 brightest: bool = False):
        f1, f2 = flats
        r1, r2 = ref.planes
        self.label, self.plane = label, plane
        self.flats = list(flats)
        self.paths = (f1.name, f2.name)
        self.dark = ref.kind == "dark"
        self.ref_paths = (r1.name, r2.name)
        self.pixels = n = f1.n
        self.signal_1 = (f1.total - r1.total) / n
        self.signal_2 = (f2.total - r2.total) / n
        self.signal = (self.signal_1 + self.signal_2) / 2.0
        _, deviation = statistics or difference_stats(f1.view, f2.view)
        if math.isnan(deviation):
            raise MeasurementError("%s and %s give no statistics: frames of fewer than two "
                                   "pixels" % self.paths)
        # Flats of one value throughout are clipped or saturated, said below; flats of a pattern
        # but no difference are one frame copied.
        if deviation == 0.0 and int(f1.view.min()) != int(f1.view.max()):
            raise MeasurementError("the flat frames %s and %s are identical: their difference "
                                   "holds no noise; take two flats" % self.paths)
        self.noise = deviation
        self.flat_variance = 2.0 * deviation * deviation
        self.ref_variance = ref.variance
        self.variance, self.variance_error = shot_variance(self.flat_variance, ref.variance, n)
        self.spread, self.uneven, self.brightest = (
            pattern or signal_pattern(f1, f2, r1, r2, brightest))
        # The signal's own noise: the sd of a mean of N differences.
        self.signal_error = math.sqrt((self.flat_variance + ref.variance) / (2.0 * n))
        self.clipped: List[Tuple[float, int]] = [(0.0, 0), (0.0, 0)]
        self.piled: List[Optional[Tuple[float, int]]] = [None, None]
        self.parts: PartGains = {}

    def measure_parts(self, ref: Reference, samples: int = PATTERN_SAMPLES) -> PartGains:
        """The gains of the plane's parts (part_gains), kept with the point."""
        self.parts = part_gains(self.flats, ref.planes, samples)
        return self.parts

    def release(self) -> None:
        """Drops the flats' views; what the point says of them stays."""
        for plane in self.flats:
            plane.release()

    def clip(self, samples: Converter) -> None:
        """The clipped shares, once the clip level of all the frames is known."""
        self.clipped = [samples.clipped(f) for f in self.flats]
        self.piled = [samples.piled_below_named(f) for f in self.flats]

    def piled_words(self, saturation: Optional[int]) -> Optional[Said]:
        """What a pile-up below a named clip level says, or None."""
        piles = [(path, p) for path, p in zip(self.paths, self.piled) if p is not None]
        if not piles:
            return None
        level = max(p[1] for _, p in piles)
        return said("%s up at %d ADU, below the clip level named, %s ADU (%s): if the converter "
                    "clips there, those pixels carry no noise and the gain comes out too high; "
                    "name that level (%s)",
                    "the flats pile" if len(piles) > 1 else "the flat %s piles" % piles[0][0],
                    level, saturation, " and ".join("%.3f%% of %s's pixels" % (100 * share, path)
                                                    for path, (share, _) in piles),
                    keyword("saturation", str(level), str(level)))

    @property
    def clipped_share(self) -> float:
        return max(s for s, _ in self.clipped)

    def clip_words(self) -> str:
        (s1, l1), (s2, l2) = self.clipped
        if s1 == 0 and s2 == 0:
            piled = self.piled_words(l1)
            if piled:
                return said("no pixel is at %d ADU, but %s", l1, piled)
            return "no pixel is clipped at %d ADU: the pixels are at their full well" % l1
        if l1 == l2:
            return ("%.3f%% of %s's pixels and %.3f%% of %s's are at the clip level %d ADU" %
                    (100 * s1, self.paths[0], 100 * s2, self.paths[1], l1))
        return ("%.3f%% of %s's pixels are at %d ADU and %.3f%% of %s's at %d ADU" %
                (100 * s1, self.paths[0], l1, 100 * s2, self.paths[1], l2))

    def level_mismatch(self) -> Optional[str]:
        """Why the two flats are not of one light level, or None. The level difference dS leaves
        the pattern of the light (spatial variance P) in F1 - F2, adding (dS / S)^2 P / 2 to V:
        it may add no more than V's statistical error, nor exceed LEVEL_SHARE of the signal;
        a difference within four of its own noise always passes."""
        gap = abs(self.signal_1 - self.signal_2)
        floor = 4.0 * math.sqrt(self.flat_variance / self.pixels)
        pattern = self.spread - (self.flat_variance + self.ref_variance) / 4.0
        allowed = LEVEL_SHARE * abs(self.signal)
        if pattern > 0 and self.signal > 0:
            allowed = min(allowed, self.signal * math.sqrt(2.0 * self.variance_error / pattern))
        allowed = max(allowed, floor)
        if gap <= allowed:
            return None
        return ("the flats %s and %s are at different levels: %.6f ADU and %.6f ADU above the "
                "%s, %.6f ADU apart where their noise and pattern allow %.6f ADU; the two flats "
                "of a pair must be of one exposure and one light" %
                (self.paths[0], self.paths[1], self.signal_1, self.signal_2,
                 "dark pair" if self.dark else "bias", gap, allowed))

    def saturated(self) -> bool:
        """Signal without shot noise: every pixel at the full well (or the converter's end)."""
        return (self.variance < 3.0 * self.variance_error and
                self.signal > 4.0 * self.signal_error)


# Per split of a plane, per part: (samples, the sum of both frames' samples, the variance of
# their difference), on the part's regular subset.
PartStatistics = Dict[str, List[Tuple[int, int, float]]]


def part_statistics(first: Array, second: Array,
                    samples: int = PATTERN_SAMPLES) -> PartStatistics:
    """The pair statistics of the parts of a plane that a readout or a colour filter may set
    apart, each on a regular subset of about `samples` samples: "left and right" and "top and
    bottom" halves (two amplifiers, each with a gain of its own), and the four places of the
    2 x 2 "cell" (a gain for each colour). A pair's alone, so that a flat pair's and its
    reference's may be taken apart, as a data sheet reads its points one by one."""
    h, w = first.shape
    every = slice(None)
    splits: List[Tuple[str, List[Tuple[slice, slice]]]] = []
    if w >= 16:
        splits.append(("left and right", [(every, slice(None, w // 2)),
                                          (every, slice(w // 2, None))]))
    if h >= 16:
        splits.append(("top and bottom", [(slice(None, h // 2), every),
                                          (slice(h // 2, None), every)]))
    if h >= 8 and w >= 8:
        splits.append(("cell", [(slice(dy, None, 2), slice(dx, None, 2))
                                for dy, dx in ((0, 0), (0, 1), (1, 0), (1, 1))]))
    found = {}
    for name, parts in splits:
        measured = []
        for part in parts:
            cut = [first[part], second[part]]
            # Whole rows, every so many: a subset that reads only the memory of its own samples.
            stride = max(1, int(math.ceil(cut[0].size / samples)))
            cut = [v[::stride, :] for v in cut]
            measured.append((cut[0].size, _core.frame_sum(cut[0]) + _core.frame_sum(cut[1]),
                             2.0 * difference_stats(*cut)[1] ** 2))
        found[name] = measured
    return found


def gains_of_parts(flats: PartStatistics, refs: PartStatistics) -> PartGains:
    """The (gain, statistical error) of each part of a flat pair against its reference pair,
    from the two pairs' part statistics. A split with a part that gives no gain is left out."""
    found = {}
    for name, parts in flats.items():
        if name not in refs:
            continue
        gains = []
        for (n, flat_sum, flat_variance), (_, ref_sum, ref_variance) in zip(parts, refs[name]):
            signal = (flat_sum - ref_sum) / (2.0 * n)
            variance, error = shot_variance(flat_variance, ref_variance, n)
            if variance <= 0.0 or signal <= 0.0:
                break
            gain = signal / variance
            gains.append((gain, gain * error / variance))
        else:
            found[name] = gains
    return found


def part_gains(flats: Sequence[Plane], refs: Sequence[Plane],
               samples: int = PATTERN_SAMPLES) -> PartGains:
    """The gains of the parts of a plane (part_statistics) of a flat pair against its reference
    pair, each (gain, error)."""
    return gains_of_parts(part_statistics(flats[0].view, flats[1].view, samples),
                          part_statistics(refs[0].view, refs[1].view, samples))


def combined_part_gains(measured: Sequence[PartGains]) -> PartGains:
    """The part gains of several pairs, each part's the weighted mean of its pairs' (weights
    1 / error^2), for the splits that every pair gives."""
    names = set.intersection(*(set(m) for m in measured)) if measured else set()
    found = {}
    for name in names:
        parts = []
        for k in range(len(measured[0][name])):
            weights = [1.0 / m[name][k][1] ** 2 for m in measured]
            mean = sum(w * m[name][k][0] for w, m in zip(weights, measured)) / sum(weights)
            parts.append((mean, 1.0 / math.sqrt(sum(weights))))
        found[name] = parts
    return found


def disagreeing_parts(found: PartGains,
                      cells: bool = True) -> List[Tuple[str, List[Tuple[float, float]]]]:
    """The splits, in the order halves then cell, whose parts differ by more than PARTS_SIGMAS
    of their combined errors and by more than PARTS_SHARE of the gain, with their gains."""
    out = []
    for name in ("left and right", "top and bottom", "cell"):
        if name not in found or (name == "cell" and not cells):
            continue
        gains = found[name]
        (lo, lo_error), (hi, hi_error) = min(gains), max(gains)
        if hi - lo > PARTS_SIGMAS * math.hypot(lo_error, hi_error) and \
                hi - lo > PARTS_SHARE * (hi + lo) / 2:
            out.append((name, gains))
    return out


def part_disagreements(found: PartGains, cells: bool = True) -> List[str]:
    """What the part gains say, in plain words: a split whose parts differ by more than
    PARTS_SIGMAS of their combined errors and by more than PARTS_SHARE of the gain."""
    words: List[str] = []
    for name, gains in disagreeing_parts(found, cells):
        if name == "cell":
            words.append(said(
                "the four places of the 2 x 2 cell (rows and columns even and odd) give gains of "
                "%s e-/ADU, as the colour planes of a sensor with a gain for each colour do, and "
                "the whole frame's is a mixture of theirs; measure each plane with %s",
                ", ".join("%.4f" % g for g, _ in gains), keyword("bayer", "PATTERN")))
        else:
            (g1, e1), (g2, e2) = gains
            words.append(said(
                "the %s halves of the frame give gains of %.4f and %.4f e-/ADU (statistical "
                "errors %.4f and %.4f): a sensor read out by two amplifiers has a gain for each, "
                "and the whole frame's lies between them; measure each half with %s",
                name, g1, g2, e1, e2, keyword("region")))
    return words


def quantisation(read_noise: float, step: int) -> Tuple[float, Optional[float]]:
    """The share q^2/12 / r^2 of the measured read variance that rounding to the samples' step q
    makes, and the read noise corrected for it, sqrt(r^2 - q^2/12), where the correction is worth
    giving and can be trusted (else None)."""
    share = step * step / 12.0 / (read_noise * read_noise)
    if share < QUANTISATION_SHOWN or read_noise < QUANTISATION_FLOOR * step:
        return share, None
    return share, math.sqrt(read_noise * read_noise - step * step / 12.0)


def read_noise_lines(prefix: str, read_noise: float, gain: float, step: int) -> List[str]:
    """The read noise, measured and, where the quantisation is a notable share of it, corrected
    for the step q of the samples: sqrt(r^2 - q^2 / 12)."""
    share, corrected = quantisation(read_noise, step)
    line = "%sRead noise = %.6f ADU = %.6f e-" % (prefix, read_noise, read_noise * gain)
    if share < QUANTISATION_SHOWN:
        return [line]
    if corrected is None:
        return [line + " (%.1f%% of its variance is the quantisation's %s/12 ADU^2; too far "
                "below one step for a correction)" %
                (100 * share, "1" if step == 1 else "%d^2" % step)]
    return [line, "%sRead noise corrected for quantisation = %.6f ADU = %.6f e- (the "
            "quantisation is %.1f%% of the measured variance)" %
            (prefix, corrected, corrected * gain, 100 * share)]
