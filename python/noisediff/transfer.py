"""The photon transfer curve of a sensor: one bias pair and flat pairs at rising exposure, each
measured as conversion measures its pair, and on them the gain fitted along the shot-noise
region (V = S / K through the origin), the read noise, the full well where the curve turns over,
and the dynamic range; the curves' table."""
import csv
import io
import math
from dataclasses import dataclass, field
from functools import partial
from typing import (Any, Callable, Dict, Generic, Iterable, Iterator, List, Optional, Sequence,
                    Tuple, overload)

from noisediff.errors import MeasurementError, UsageError, keyword, said
from noisediff.layout import Bayer, Layout, RegionLike, Whole
from noisediff.pairs import (CLIP_SHARE, PATTERN_SAMPLES, UNEVEN_SHARE, Converter, Image,
                             PairLike, PartGains, Plane, Point, Reference, carrying_warnings,
                             combined_part_gains, figures_repr, frames_match, image_of,
                             keyword_value, pair_of, parallel, part_disagreements, quantisation,
                             where_of)

# Signal (ADU) of the shot-noise region by default: the shot noise at least twice the read noise,
# and below this share of the signal where the curve turns over.
FLOOR_FACTOR = 2.0
TURN_SHARE = 0.8
# The steps of the exposures are coarse at the full well when the pair above it has a signal
# higher by more than this share: the full well is then given as the range between the two.
FULL_WELL_STEP = 0.05
# A full well given as a range holds it in electrons too: its ends in ADU times the gain, less
# and plus this many of the gain's errors.
FULL_WELL_GAIN_ERRORS = 3.0
# The fit's points disagree with one line when chi^2 exceeds its degrees of freedom D by this
# many of its standard deviations, sqrt(2 D).
CHI2_SIGMAS = 4.0
# The table's columns, in their order: CurvePoint's fields.
COLUMNS = ("label", "first", "second", "signal_adu", "noise_adu", "signal_variance_adu2", "snr",
           "fitted", "plane", "signal_1_adu", "signal_2_adu", "variance_error_adu2", "v_over_s",
           "residual", "clipped_1", "clipped_2", "dark_first", "dark_second", "flag")


@dataclass
class CurvePoint:
    """One flat pair in one plane, a row of the table.

    signal_adu: S; noise_adu: the temporal noise of one flat, sd(F1 - F2) / sqrt(2), read noise
    included; signal_variance_adu2: V, without it; snr: S / noise_adu (None for no noise);
    fitted: in the fit; signal_1_adu, signal_2_adu: each flat's own signal;
    variance_error_adu2: V's statistical error; v_over_s: V / S (None for no signal);
    residual: (V - S/K) over V's error, for the fitted K; clipped_1, clipped_2: the share of each
    flat's pixels at the clip level; dark_first, dark_second: the pair's dark frames, if any;
    flag: why the pair was left out of the fit ("clipped", "saturated", "past the turn-over",
    "dark"), else "". Signals and noises are in ADU, variances in ADU^2, v_over_s in ADU/e- (the
    inverse gain); snr, residual and the clipped shares are ratios."""
    label: str
    first: str
    second: str
    signal_adu: float
    noise_adu: float
    signal_variance_adu2: float
    snr: Optional[float]
    fitted: bool
    plane: str
    signal_1_adu: float
    signal_2_adu: float
    variance_error_adu2: float
    v_over_s: Optional[float]
    residual: float
    clipped_1: float
    clipped_2: float
    dark_first: Optional[str]
    dark_second: Optional[str]
    flag: str

    def __repr__(self) -> str:
        return figures_repr(self, POINT_UNITS)


@dataclass
class ConverterEnd:
    """Where the converter ends before the pixels fill: the first pair above the unclipped ones
    that is clipped (its label), the clip level in ADU, and the pair's signal."""
    label: str
    level_adu: int
    signal_adu: float
    signal_e: float

    def __repr__(self) -> str:
        return figures_repr(self, {"label": "", "level_adu": "ADU", "signal_adu": "ADU",
                                   "signal_e": "e-"})


@dataclass
class PlaneCurve:
    """The curve of one plane (the whole frame or region, or one colour) and what it gives.

    gain, gain_error: K in e-/ADU fitted along the shot-noise region, and its error (scaled up by
    the scatter of the pairs where they lie further from the line than their errors say);
    fit_signal: the signals (ADU) of the first and last pair of the fit; chi2 and
    degrees_of_freedom of the fit; read_noise_adu, read_noise_e, quantisation_share,
    read_noise_corrected_adu, read_noise_corrected_e: as conversion.PlaneGain's;
    full_well_adu, full_well_e: the signal where the curve turns over (or, without a turn-over,
    the brightest pair below one that is saturated at the full well), or, where neither is
    found (full_well_reached False), the brightest pair's, which bounds it from below;
    full_well_upper_adu, full_well_upper_e: where the steps of the exposures are coarse there
    (the next pair more than FULL_WELL_STEP higher), the next pair's signal, or a saturated
    pair's level above it less the dark below: the full well lies between the two, else None;
    the electrons' ends of such a range are FULL_WELL_GAIN_ERRORS of the gain's errors wider;
    dynamic_range (the full well over the read noise, in
    electrons), dynamic_range_db, dynamic_range_stops: likewise a lower bound without a full
    well, and dynamic_range_upper that of the upper end where there is one; converter_end: where
    no full well is reached and pairs above are clipped at the converter, the first of them (the
    converter ends first), else None; points: a CurvePoint for each pair, in their order;
    part_gains: the fitted pairs' halves and cell places combined; warnings: this plane's, in
    plain words."""
    plane: str
    gain: float
    gain_error: float
    fit_signal: Tuple[float, float]
    chi2: float
    degrees_of_freedom: int
    read_noise_adu: float
    read_noise_e: float
    quantisation_share: float
    read_noise_corrected_adu: Optional[float]
    read_noise_corrected_e: Optional[float]
    full_well_adu: float
    full_well_e: float
    full_well_reached: bool
    dynamic_range: float
    dynamic_range_db: float
    dynamic_range_stops: float
    points: List[CurvePoint]
    part_gains: PartGains
    warnings: List[str] = field(default_factory=list)
    full_well_upper_adu: Optional[float] = None
    full_well_upper_e: Optional[float] = None
    dynamic_range_upper: Optional[float] = None
    converter_end: Optional[ConverterEnd] = None

    @property
    def fitted(self) -> List[CurvePoint]:
        return [p for p in self.points if p.fitted]

    def __repr__(self) -> str:
        return figures_repr(self, CURVE_UNITS, ("points", "part_gains", "warnings"))


# The figures of a curve and a point and their units, in the order the reprs give them.
CURVE_UNITS = {"plane": "", "gain": "e-/ADU", "gain_error": "e-/ADU", "chi2": "",
               "degrees_of_freedom": "", "read_noise_adu": "ADU", "read_noise_e": "e-",
               "read_noise_corrected_adu": "ADU", "read_noise_corrected_e": "e-",
               "full_well_adu": "ADU", "full_well_e": "e-", "full_well_reached": "",
               "full_well_upper_adu": "ADU", "full_well_upper_e": "e-", "dynamic_range": "",
               "dynamic_range_db": "dB", "dynamic_range_stops": "stops",
               "dynamic_range_upper": "", "converter_end": ""}
POINT_UNITS = {"label": "", "plane": "", "signal_adu": "ADU", "noise_adu": "ADU",
               "signal_variance_adu2": "ADU^2", "variance_error_adu2": "ADU^2", "snr": "",
               "fitted": "", "flag": ""}
# The figures that TransferResult repeats from its one plane, without a Bayer pattern.
_FIGURES = ("gain", "gain_error", "read_noise_adu", "read_noise_e", "read_noise_corrected_adu",
            "read_noise_corrected_e", "full_well_adu", "full_well_e", "full_well_reached",
            "dynamic_range", "dynamic_range_db", "dynamic_range_stops", "full_well_upper_adu",
            "full_well_upper_e", "dynamic_range_upper", "converter_end")


@dataclass
class TransferResult(Generic[Whole]):
    """What photon_transfer() measures. `planes` holds a PlaneCurve for each plane: one named ""
    without a Bayer pattern, whose figures are also the ones here; with a pattern, one for each
    colour (R, Gr, Gb, B), and the figures here are None. `points`: every plane's points, plane
    by plane, as the table lists them. converter_step, notes: as conversion.GainResult's;
    warnings: each plane's (after "R: " and the like with a pattern), then the notes."""
    gain: Whole
    gain_error: Whole
    read_noise_adu: Whole
    read_noise_e: Whole
    read_noise_corrected_adu: Optional[float]
    read_noise_corrected_e: Optional[float]
    full_well_adu: Whole
    full_well_e: Whole
    full_well_reached: Optional[bool]
    dynamic_range: Whole
    dynamic_range_db: Whole
    dynamic_range_stops: Whole
    planes: Dict[str, PlaneCurve]
    points: List[CurvePoint]
    converter_step: int
    notes: List[str]
    warnings: List[str]
    converter: Converter = field(repr=False, compare=False)
    full_well_upper_adu: Optional[float] = None
    full_well_upper_e: Optional[float] = None
    dynamic_range_upper: Optional[float] = None
    converter_end: Optional[ConverterEnd] = None

    def __repr__(self) -> str:
        return figures_repr(self, {n: u for n, u in CURVE_UNITS.items() if n in _FIGURES} |
                            {"converter_step": ""}, ("planes", "points", "notes", "warnings"))


# The signals in ADU of the pairs to fit, either side None for no bound.
FitRange = Tuple[Optional[float], Optional[float]]


class Entry:
    """One flat pair to measure: its two frames, its label, and the dark pair of its exposure
    (or None), frames named and read."""

    def __init__(self, flats: Sequence[Image], label: str, darks: Optional[Sequence[Image]]):
        self.flats, self.label, self.darks = list(flats), label, darks


@overload
def photon_transfer(bias: PairLike, pairs: Iterable[PairLike], *,
                    darks: Optional[Iterable[Optional[PairLike]]] = ...,
                    saturation: Optional[int] = ..., region: Optional[RegionLike] = ...,
                    bayer: None = ..., fit_range: Optional[FitRange] = ...,
                    labels: Optional[Iterable[Optional[str]]] = ...) -> TransferResult[float]: ...
@overload
def photon_transfer(bias: PairLike, pairs: Iterable[PairLike], *,
                    darks: Optional[Iterable[Optional[PairLike]]] = ...,
                    saturation: Optional[int] = ..., region: Optional[RegionLike] = ...,
                    bayer: Bayer, fit_range: Optional[FitRange] = ...,
                    labels: Optional[Iterable[Optional[str]]] = ...) -> TransferResult[None]: ...
@overload
def photon_transfer(bias: PairLike, pairs: Iterable[PairLike], *,
                    darks: Optional[Iterable[Optional[PairLike]]] = ...,
                    saturation: Optional[int] = ..., region: Optional[RegionLike] = ...,
                    bayer: Optional[Bayer] = ..., fit_range: Optional[FitRange] = ...,
                    labels: Optional[Iterable[Optional[str]]] = ...
                    ) -> TransferResult[Optional[float]]: ...


@carrying_warnings
def photon_transfer(bias: PairLike, pairs: Iterable[PairLike], *,
                    darks: Optional[Iterable[Optional[PairLike]]] = None,
                    saturation: Optional[int] = None, region: Optional[RegionLike] = None,
                    bayer: Optional[Bayer] = None, fit_range: Optional[FitRange] = None,
                    labels: Optional[Iterable[Optional[str]]] = None) -> TransferResult[Any]:
    """The photon transfer curve of a bias pair and flat pairs at rising exposure.

    bias: a pair (first, second) of frames; pairs: an iterable of flat pairs, each of one light
    level, read one at a time (a generator may read each pair when it is asked for, so that
    only one pair is held at once); frames as for noisediff.gain(). darks: None, or an iterable
    of one entry a pair: None or the dark pair of that pair's exposure. labels: None, or a label
    a pair (None or "" for the default, "pair N"). saturation, region, bayer: as for gain().
    fit_range: (lo, hi), the signals in ADU of the pairs to fit (either may be None), in place of
    the shot-noise region found.

    Raises MeasurementError where the pairs cannot give a curve (a pair refused as gain() refuses
    its pair, every pair saturated or clipped, none above the bias, none in the fit's range),
    and FrameError and UsageError as gain() does; each with `.warnings`, those said before it."""
    saturation, layout = where_of(saturation, region, bayer)
    bounds = keyword_value("fit_range", fit_bounds, fit_range)
    bias_images = [image_of("bias[%d]" % i, f) for i, f in enumerate(pair_of("bias", bias))]
    return measure(bias_images, _entries(pairs, darks, labels), saturation, layout, bounds)


def fit_bounds(fit_range: Optional[FitRange]) -> Optional[Tuple[float, float]]:
    """(lo, hi) of a fit range as the API takes it, a missing side unbounded; or None."""
    if fit_range is None:
        return None
    try:
        lo, hi = fit_range
        bounds = (-math.inf if lo is None else float(lo), math.inf if hi is None else float(hi))
    except (TypeError, ValueError):
        raise UsageError("a fit range is (lo, hi) in signal ADU, not %r" % (fit_range,)) from None
    if not bounds[0] < bounds[1]:
        raise UsageError("LO must be below HI: %r" % (fit_range,))
    return bounds


_END = object()


def _entries(pairs: Iterable[PairLike], darks: Optional[Iterable[Optional[PairLike]]],
             labels: Optional[Iterable[Optional[str]]]) -> Iterator[Entry]:
    """The API's pairs, dark pairs and labels as entries, one at a time."""
    dark_iter = iter(darks) if darks is not None else None
    label_iter = iter(labels) if labels is not None else None
    count = 0
    for i, pair in enumerate(pairs):
        count += 1
        flats = [image_of("pairs[%d][%d]" % (i, k), f)
                 for k, f in enumerate(pair_of("pairs[%d]" % i, pair))]
        label = next(label_iter, _END) if label_iter is not None else None
        dark = next(dark_iter, _END) if dark_iter is not None else None
        for what, got in (("labels", label), ("darks", dark)):
            if got is _END:
                raise UsageError("%s holds fewer entries than the pairs" % what)
        dark_images = None if dark is None else [
            image_of("darks[%d][%d]" % (i, k), f)
            for k, f in enumerate(pair_of("darks[%d]" % i, dark))]
        yield Entry(flats, str(label) if label else "pair %d" % (i + 1), dark_images)
    for what, rest in (("labels", label_iter), ("darks", dark_iter)):
        if rest is not None and next(rest, _END) is not _END:
            raise UsageError("%s holds more entries than the %d pairs" % (what, count))


def _refused(earlier: List[str], message: str) -> MeasurementError:
    """A refusal that carries the warnings said before it."""
    error = MeasurementError(message)
    error.warnings = list(earlier)  # type: ignore[attr-defined]
    return error


@carrying_warnings
def measure(bias: Sequence[Image], entries: Iterable[Entry], saturation: Optional[int],
            layout: Layout, bounds: Optional[Tuple[float, float]],
            converter_units: bool = False) -> TransferResult[Any]:
    """photon_transfer() on frames already named and read: each entry's frames are measured and
    their samples dropped before the next entry is taken. `converter_units` as for
    conversion.measure."""
    frames_match(bias)
    infos = list(bias)
    bias_views = [layout.views(f.name, f.samples) for f in bias]
    names = layout.names()
    biases = [Reference("bias", [Plane(f, v[i][1], saturation) for f, v in zip(bias, bias_views)])
              for i in range(len(names))]
    points: List[List[Point]] = [[] for _ in names]
    # Each dark-referenced pair's dark level above the bias, in ADU: what its flats hold besides
    # the light, which the subtracted signal no longer shows.
    dark_levels: List[Dict[int, float]] = [{} for _ in names]
    for e in entries:
        pair_darks = list(e.darks or ())
        frames_match([bias[0]] + e.flats + pair_darks)
        infos += e.flats + pair_darks
        flat_views = [layout.views(f.name, f.samples) for f in e.flats]
        dark_views = [layout.views(f.name, f.samples) for f in pair_darks]
        flat_planes = parallel([partial(Plane, f, v[i][1], saturation)
                                for i in range(len(names)) for f, v in zip(e.flats, flat_views)])
        for i, name in enumerate(names):
            ref = biases[i]
            if pair_darks:
                ref = Reference("dark", [Plane(f, v[i][1], saturation)
                                         for f, v in zip(pair_darks, dark_views)])
            point = Point(flat_planes[2 * i:2 * i + 2], ref, e.label, name, brightest=True)
            if pair_darks:
                dark_levels[i][id(point)] = (
                    sum(p.total for p in ref.planes) - sum(p.total for p in biases[i].planes)
                ) / (2 * point.pixels)
            # Smaller subsets than for one pair: the fitted pairs' part gains are combined.
            point.measure_parts(ref, PATTERN_SAMPLES // 4)
            point.release()
            points[i].append(point)
        for f in e.flats:
            f.release()
    if not points[0]:
        raise UsageError("no flat pairs")
    samples = Converter(infos, saturation)
    for plane_points in points:
        for p in plane_points:
            p.clip(samples)
    for name, plane_points in zip(names, points):
        for p in plane_points:
            mismatch = p.level_mismatch()
            if mismatch:
                raise MeasurementError("%s%s: %s" % (_where(name), p.label, mismatch))
    earlier: List[str] = []
    curves = {name: _curve(name, plane_points, bias_ref, bounds, samples, earlier, darks)
              for name, plane_points, bias_ref, darks in zip(names, points, biases, dark_levels)}
    notes = samples.notes(converter_units)
    earlier += notes
    whole = curves.get("")
    figures = {name: getattr(whole, name, None) for name in _FIGURES}
    return TransferResult(planes=curves, points=[p for c in curves.values() for p in c.points],
                          converter_step=samples.step, notes=notes, warnings=earlier,
                          converter=samples, **figures)


def _where(plane: str) -> str:
    return "%s: " % plane if plane else ""


def turn_over(points: Sequence[Point],
              level: Callable[[Point], float] = lambda p: p.signal) -> Optional[Point]:
    """The point of the largest temporal variance, if a point of more light (a higher `level`)
    has a variance lower by more than three statistical errors: the full well or the converter's
    end."""
    peak = max(points, key=lambda p: p.variance)
    for p in points:
        if level(p) > level(peak) and clearly_below(p, peak):
            return peak
    return None


def clearly_below(p: Point, peak: Point) -> bool:
    """Whether p's temporal variance is below the peak's by more than three statistical errors:
    p lies past the turn-over, not merely beside it."""
    return p.variance < peak.variance - 3.0 * math.hypot(peak.variance_error, p.variance_error)


def full_well_of(lit: Sequence[Point], points: Sequence[Point], flags: Dict[int, str],
                 turned: Optional[Point], level: Callable[[Point], float] = lambda p: p.signal
                 ) -> Tuple[Optional[Point], Optional[Point], Optional[Point]]:
    """(the pair of the full well, the first pair above it that is past the turn-over, the
    first pair clipped at the converter's end before any full well), each None where there is
    none. The full well is the turn-over, or, without one, the brightest lit pair where the
    first pair above it is saturated (its pixels at their full well, with no shot noise left);
    where that pair is clipped instead, the converter ends first. The pair above is the first
    whose temporal variance is clearly below the full well's (or that is saturated or clipped):
    pairs beside the peak, within its errors, may lie before the true turn-over, which this one
    lies past. `lit`: by signal. Above and below are in the light's order, `level`: with a dark
    pair for each exposure, a saturated pair's signal falls as its dark rises."""
    higher = sorted((p for p in points
                     if flags[id(p)] in ("past the turn-over", "saturated", "clipped")),
                    key=level)
    well = turned
    if well is None:
        brightest = sorted(lit, key=level)[-1]
        first = next((p for p in higher if level(p) > level(brightest)), None)
        if first is None:
            return None, None, None
        if flags[id(first)] == "clipped":
            return None, None, first
        well = brightest
    return well, next((p for p in higher if level(p) > level(well) and (
        flags[id(p)] != "past the turn-over" or clearly_below(p, well))), None), None


def coarse(well: Optional[Point], bound: Optional[float]) -> bool:
    """Whether the exposures step too far at the full well to give it as one figure: the bound
    above it is more than FULL_WELL_STEP higher."""
    return (well is not None and bound is not None and
            bound > (1.0 + FULL_WELL_STEP) * well.signal)


def bound_above(well: Optional[Point], above: Optional[Point], points: Sequence[Point],
                flags: Dict[int, str], level: Callable[[Point], float],
                darks: Dict[int, float]) -> Optional[float]:
    """The signal that bounds the full well from above: the pair above's, or, where a saturated
    pair lies at or above it, every pixel full, that pair's level within three of its errors,
    less the dark of the well's pair, which comes before the pixels fill. A pair past the
    turn-over is part full, and its signal below the full well's."""
    if well is None or above is None:
        return None
    full = sorted((p for p in points if flags[id(p)] == "saturated" and level(p) >= level(above)),
                  key=level)
    if not full:
        return above.signal
    return (level(full[0]) + 3.0 * full[0].signal_error) - darks.get(id(well), 0.0)


def uneven_words(lit: Sequence[Point], well: Point, bound: Optional[float]) -> str:
    """The warning of flats whose light is uneven: their brightest pixels fill first, and the
    mean signal where the curve turns over is below the full well by up to their share above the
    mean. That share is measured on the brightest lit pair well below the full well (TURN_SHARE
    of it), where none of them is clipped yet. The full well lies below the pair above, which is
    past the turn-over and so has its brightest pixels full, by up to that share; where that pair
    is within one figure's step, the step adds to the bound of the figure."""
    below = [p for p in lit if p.signal <= TURN_SHARE * well.signal]
    measured = max(below, key=lambda p: p.signal) if below else well
    share = max(measured.brightest or 0.0, well.uneven)
    region = keyword("region", "X,Y,W,H", "(X, Y, W, H)")
    if coarse(well, bound):
        return said("the flats are unevenly lit: their brightest part is %.1f%% above their mean, "
                    "and fills first, so the full well lies up to that much above the range "
                    "found; measure it in the evenly lit part (%s)", 100 * share, region)
    step = bound / well.signal - 1.0 if bound is not None else 0.0
    return said("the flats are unevenly lit: their brightest part is %.1f%% above their mean, "
                "and fills first, so the full well found is low by up to %.1f%% (with the step "
                "of %.1f%% to the next pair); measure it in the evenly lit part (%s)",
                100 * share, 100 * ((1.0 + share) * (1.0 + step) - 1.0), 100 * step, region)


def fit_gain(points: Sequence[Point]) -> Tuple[float, float, float]:
    """K from V = S / K through the origin, weighted by 1 / error(V)^2; its error is scaled up
    by the scatter when the points lie further apart than their errors say. Also chi^2."""
    sww = sum(p.signal * p.signal / p.variance_error ** 2 for p in points)
    swv = sum(p.signal * p.variance / p.variance_error ** 2 for p in points)
    slope = swv / sww
    error = 1.0 / math.sqrt(sww)
    chi2 = sum(((p.variance - slope * p.signal) / p.variance_error) ** 2 for p in points)
    if len(points) > 1:
        error *= math.sqrt(max(1.0, chi2 / (len(points) - 1)))
    return 1.0 / slope, error / (slope * slope), chi2


def _curve(plane: str, points: List[Point], bias: Reference,
           bounds: Optional[Tuple[float, float]], samples: Converter,
           earlier: List[str], dark_levels: Optional[Dict[int, float]] = None) -> PlaneCurve:
    """Flags, the fit, the turn-over and the residuals of one plane's curve. Each warning is
    added to `earlier` as it is made, after the plane's name, so that a refusal carries them.
    `dark_levels`: the dark level of each dark-referenced point, by id."""
    where = _where(plane)
    darks = dark_levels or {}

    def level(p: Point) -> float:
        """The flats' level above the bias, which rises with the light whatever the dark does."""
        return p.signal + darks.get(id(p), 0.0)

    warnings: List[str] = []

    def warn(words: str) -> None:
        warnings.append(words)
        earlier.append(said("%s%s", where, words))

    flags = {id(p): "" for p in points}
    for p in points:
        if p.clipped_share > CLIP_SHARE:
            flags[id(p)] = "clipped"
            warn(said("%s: clipped, left out of the fit: %s", p.label, p.clip_words()))
        elif p.saturated():
            flags[id(p)] = "saturated"
            warn(said("%s: saturated, left out of the fit: %.6f ADU above the %s frames with no "
                      "shot noise (V = %.6f +- %.6f ADU^2); %s", p.label, p.signal,
                      "dark" if p.dark else "bias", p.variance, p.variance_error,
                      p.clip_words()))
        elif p.signal <= 0 or p.variance <= 0:
            flags[id(p)] = "dark"
        piled = p.piled_words(samples.saturation)
        if piled and not flags[id(p)]:
            warn(said("%s: %s", p.label, piled))
    lit = sorted((p for p in points if not flags[id(p)]), key=lambda p: p.signal)
    flagged = [p for p in points if flags[id(p)] in ("clipped", "saturated")]
    if not lit:
        if flagged:
            raise _refused(earlier, "%severy flat pair is saturated or clipped (%s): take shorter "
                           "exposures" % (where, ", ".join("%s %s" % (p.label, flags[id(p)])
                                                           for p in flagged)))
        raise _refused(earlier, "%sno flat pair is above the bias frames in signal and temporal "
                       "variance: no light reached the flats, or the bias pair and the flats "
                       "are swapped" % where)
    full_well = turn_over(lit, level)
    if full_well is not None:
        for p in lit:
            if level(p) > level(full_well):
                flags[id(p)] = "past the turn-over"
        warn("the temporal variance falls as the signal rises above %.6f ADU: the flats above "
             "it look saturated (the full well, or the converter's end)" % full_well.signal)
    well, above, converter = full_well_of(lit, points, flags, full_well, level)
    bound = bound_above(well, above, points, flags, level, darks)
    if well is not None and well.uneven > UNEVEN_SHARE:
        warn(uneven_words(lit, well, bound))
    if bounds is not None:
        lo, hi = bounds
        fitted = [p for p in lit if lo <= p.signal <= hi]
    else:
        lo = FLOOR_FACTOR ** 2 * bias.deviation ** 2  # V = S / K >= 4 read variances, roughly
        hi = TURN_SHARE * full_well.signal if full_well is not None else math.inf
        fitted = [p for p in lit if p.variance >= lo and p.signal <= hi]
    if not fitted:
        why = ""
        if bounds is None and ((full_well is not None and full_well is lit[0]) or
                               (flagged and len(lit) == 1)):
            why = ": the series is saturated from its first lit pair on; take shorter exposures"
        raise _refused(earlier, said("%sno pair lies in the fit's range%s; name one with %s "
                                     "(signal in ADU)", where, why,
                                     keyword("fit_range", "LO:HI", "(LO, HI)")))
    parts = combined_part_gains([p.parts for p in fitted])
    for words in part_disagreements(parts, cells=not plane):
        warn(said("in the fitted pairs, %s", words))
    k, k_error, chi2 = fit_gain(fitted)
    dof = len(fitted) - 1
    if dof >= 1 and chi2 > dof + CHI2_SIGMAS * math.sqrt(2.0 * dof):
        low, high = fitted[0], fitted[-1]
        warn(said("the pairs of the fit disagree with one line V = S / K beyond their errors "
                  "(chi^2 = %.1f for %d degrees of freedom; V/S %.6f at %.1f ADU, %.6f at %.1f "
                  "ADU): the sensor's response is not linear over the fit's range, or the light "
                  "changed between the frames of a pair; see the residuals in the table and the "
                  "plot, and narrow the fit (%s)", chi2, dof, low.variance / low.signal,
                  low.signal, high.variance / high.signal, high.signal, keyword("fit_range")))
    # Without a full well, the brightest pair bounds the full well and the range from below.
    top = well.signal if well is not None else lit[-1].signal
    upper = bound if coarse(well, bound) else None
    read_e = bias.deviation * k
    ratio = top * k / read_e
    share, corrected = quantisation(bias.deviation, samples.step)
    in_fit = {id(p) for p in fitted}
    rows = [CurvePoint(
        label=p.label, first=p.paths[0], second=p.paths[1], signal_adu=p.signal,
        noise_adu=p.noise, signal_variance_adu2=p.variance,
        snr=p.signal / p.noise if p.noise > 0 else None, fitted=id(p) in in_fit, plane=plane,
        signal_1_adu=p.signal_1, signal_2_adu=p.signal_2, variance_error_adu2=p.variance_error,
        v_over_s=p.variance / p.signal if p.signal > 0 else None,
        residual=(p.variance - p.signal / k) / p.variance_error,
        clipped_1=p.clipped[0][0], clipped_2=p.clipped[1][0],
        dark_first=p.ref_paths[0] if p.dark else None,
        dark_second=p.ref_paths[1] if p.dark else None, flag=flags[id(p)]) for p in points]
    return PlaneCurve(
        plane=plane, gain=k, gain_error=k_error,
        fit_signal=(min(p.signal for p in fitted), max(p.signal for p in fitted)), chi2=chi2,
        degrees_of_freedom=dof, read_noise_adu=bias.deviation, read_noise_e=read_e,
        quantisation_share=share, read_noise_corrected_adu=corrected,
        read_noise_corrected_e=None if corrected is None else corrected * k,
        full_well_adu=top,
        full_well_e=top * (k if upper is None else k - FULL_WELL_GAIN_ERRORS * k_error),
        full_well_reached=well is not None,
        dynamic_range=ratio, dynamic_range_db=20.0 * math.log10(ratio),
        dynamic_range_stops=math.log2(ratio), points=rows, part_gains=parts, warnings=warnings,
        full_well_upper_adu=upper,
        full_well_upper_e=None if upper is None else upper * (k + FULL_WELL_GAIN_ERRORS * k_error),
        dynamic_range_upper=None if upper is None else upper * k / read_e,
        converter_end=None if converter is None else ConverterEnd(
            converter.label, max(converter.clipped)[1], converter.signal, converter.signal * k))


def table(curves: Iterable[PlaneCurve]) -> bytes:
    """The table as CSV: a line of column names (COLUMNS), then a line a pair and plane, plane by
    plane; paths keep their bytes."""
    text = io.StringIO()
    out = csv.writer(text, lineterminator="\n")
    out.writerow(COLUMNS)

    def number(value: Optional[float], digits: int = 6) -> str:
        return "" if value is None else "%.*f" % (digits, value)

    def words(value: str) -> str:
        """A label or a path as a spreadsheet shows text: one that begins as a formula does
        (=, +, -, @) gets an apostrophe in front, which a spreadsheet reads as "text"."""
        return "'" + value if value[:1] in ("=", "+", "-", "@") else value

    for c in curves:
        for p in c.points:
            out.writerow([words(p.label), words(p.first), words(p.second),
                          number(p.signal_adu), number(p.noise_adu),
                          number(p.signal_variance_adu2), number(p.snr), 1 if p.fitted else 0,
                          p.plane, number(p.signal_1_adu), number(p.signal_2_adu),
                          number(p.variance_error_adu2), number(p.v_over_s),
                          number(p.residual, 3), number(p.clipped_1), number(p.clipped_2),
                          words(p.dark_first or ""), words(p.dark_second or ""), p.flag])
    return text.getvalue().encode("utf-8", "surrogateescape")
