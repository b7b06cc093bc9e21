"""The conversion gain of a sensor, in electrons per ADU, and its read noise, from one bias pair
and one flat pair, by the pair-difference method:

    S = ((mean F1 - mean B1) + (mean F2 - mean B2)) / 2
    V = (var(F1 - F2) - var(B1 - B2)) / 2
    K = S / V,  read noise = sd(B1 - B2) / sqrt(2)

with a dark pair of the flats' exposure, when given, in place of the bias pair for S and V."""
from dataclasses import dataclass, field
from functools import partial
from typing import Any, Callable, Dict, Generic, List, Optional, Sequence, Tuple, overload

from noisediff.errors import MeasurementError, keyword, said
from noisediff.layout import Bayer, Layout, RegionLike, Whole
from noisediff.pairs import (CLIP_SHARE, Converter, Image, PairLike, PartGains, Plane, Point,
                             Reference, carrying_warnings, figures_repr, frames_match, image_of,
                             pair_of, parallel, part_disagreements, part_gains, quantisation,
                             signal_pattern, where_of)

# The figures of a plane's gain and their units, in the order the reprs give them.
UNITS = {"plane": "", "gain": "e-/ADU", "gain_error": "e-/ADU", "signal_adu": "ADU",
         "signal_e": "e-", "variance_adu2": "ADU^2", "variance_error_adu2": "ADU^2",
         "read_noise_adu": "ADU", "read_noise_e": "e-", "quantisation_share": "",
         "read_noise_corrected_adu": "ADU", "read_noise_corrected_e": "e-", "clipped": ""}
from noisediff.statistics import difference_stats


@dataclass
class PlaneGain:
    """The figures of one plane: the whole frame (or region), or one colour of it.

    signal_adu, signal_e: the flats' signal S above the bias (or dark) frames;
    gain, gain_error: K in e-/ADU of the file's samples, and its statistical error;
    variance_adu2, variance_error_adu2: V and its statistical error;
    read_noise_adu, read_noise_e: sd(B1 - B2) / sqrt(2), and times K;
    quantisation_share: the share of the measured read variance that rounding to the samples'
    step makes; read_noise_corrected_adu, read_noise_corrected_e: the read noise without it,
    where that is worth giving and can be trusted, else None;
    clipped: the share of each flat's pixels at the clip level;
    part_gains: (gain, error) of the plane's halves ("left and right", "top and bottom") and of
    the places of its 2 x 2 "cell", in e-/ADU;
    warnings: what the caller should know of these figures, in plain words."""
    plane: str
    signal_adu: float
    signal_e: float
    gain: float
    gain_error: float
    variance_adu2: float
    variance_error_adu2: float
    read_noise_adu: float
    read_noise_e: float
    quantisation_share: float
    read_noise_corrected_adu: Optional[float]
    read_noise_corrected_e: Optional[float]
    clipped: Tuple[float, float]
    part_gains: PartGains
    warnings: List[str] = field(default_factory=list)

    def __repr__(self) -> str:
        return figures_repr(self, UNITS, ("part_gains", "warnings"))


@dataclass
class GainResult(Generic[Whole]):
    """What gain() measures. `planes` holds a PlaneGain for each plane: one named "" without a
    Bayer pattern, whose figures are also the ones here; with a pattern, one for each colour
    (R, Gr, Gb, B), and the figures here are None: gain, gain_error in e-/ADU, signal_adu in ADU,
    signal_e in e-, read_noise_adu and read_noise_corrected_adu in ADU, read_noise_e and
    read_noise_corrected_e in e- (as PlaneGain's).

    converter_step: the file's ADU in one step of the converter (2^k where every sample is a
    multiple of 2^k, else 1): the gain in the converter's units is gain * converter_step;
    notes: what the samples say of the converter (fewer bits than the file, shifted values);
    warnings: the notes, then each plane's warnings (after "R: " and the like with a pattern)."""
    gain: Whole
    gain_error: Whole
    signal_adu: Whole
    signal_e: Whole
    read_noise_adu: Whole
    read_noise_e: Whole
    read_noise_corrected_adu: Optional[float]
    read_noise_corrected_e: Optional[float]
    planes: Dict[str, PlaneGain]
    converter_step: int
    notes: List[str]
    warnings: List[str]
    converter: Converter = field(repr=False, compare=False)

    def __repr__(self) -> str:
        return figures_repr(self, {n: u for n, u in UNITS.items() if n in _FIGURES} |
                            {"converter_step": ""}, ("planes", "notes", "warnings"))


# The figures that GainResult repeats from its one plane, without a Bayer pattern.
_FIGURES = ("gain", "gain_error", "signal_adu", "signal_e", "read_noise_adu", "read_noise_e",
            "read_noise_corrected_adu", "read_noise_corrected_e")


def _refused(earlier: List[str], message: str) -> MeasurementError:
    """A refusal that carries the warnings said before it, which may explain it."""
    error = MeasurementError(message)
    error.warnings = list(earlier)  # type: ignore[attr-defined]
    return error


@overload
def gain(bias: PairLike, flats: PairLike, *, dark: Optional[PairLike] = ...,
         saturation: Optional[int] = ..., region: Optional[RegionLike] = ...,
         bayer: None = ...) -> GainResult[float]: ...
@overload
def gain(bias: PairLike, flats: PairLike, *, dark: Optional[PairLike] = ...,
         saturation: Optional[int] = ..., region: Optional[RegionLike] = ...,
         bayer: Bayer) -> GainResult[None]: ...
@overload
def gain(bias: PairLike, flats: PairLike, *, dark: Optional[PairLike] = ...,
         saturation: Optional[int] = ..., region: Optional[RegionLike] = ...,
         bayer: Optional[Bayer] = ...) -> GainResult[Optional[float]]: ...


@carrying_warnings
def gain(bias: PairLike, flats: PairLike, *, dark: Optional[PairLike] = None,
         saturation: Optional[int] = None, region: Optional[RegionLike] = None,
         bayer: Optional[Bayer] = None) -> GainResult[Any]:
    """The conversion gain and the read noise from a bias pair and a flat pair.

    bias, flats, dark: pairs (first, second) of frames of one size, or arrays of shape
    (2, height, width): 2-D arrays of whole numbers 0 ... 65535 (uint16, or uint8 with a maxval
    of 255), or noisediff.Frame as read_frame returns them (their maxval kept); a masked array
    is taken where it masks nothing. dark: a dark pair of the flats' exposure, taken from the
    flats in place of the bias pair (the read noise stays the bias pair's). saturation: the
    converter's clip level in ADU (by default the top of the bits the samples use, or a level
    where a flat's values pile up). region: (x, y, w, h), "X,Y,W,H" or numpy.s_[y0:y1, x0:x1],
    the rectangle measured. bayer: "RGGB", "GRBG", "GBRG" or "BGGR": a result for each colour
    plane.

    Raises MeasurementError where the frames cannot give a gain (clipped or saturated flats,
    flats at different levels, identical frames, too few pixels, no light); FrameError (a
    ValueError; SampleTypeError, a TypeError, for samples of another type or shape, or masked
    pixels) for frames that cannot be used or do not match; UsageError (a ValueError) for
    arguments that cannot be taken. Each has `.warnings`, those said before it (the converter's bits, the planes measured
    before), which may explain it."""
    saturation, layout = where_of(saturation, region, bayer)
    pairs = [("bias", bias), ("flats", flats)] + ([("dark", dark)] if dark is not None else [])
    images = [image_of("%s[%d]" % (what, i), frame)
              for what, pair in pairs for i, frame in enumerate(pair_of(what, pair))]
    return measure(images, saturation, layout)


@carrying_warnings
def measure(images: Sequence[Image], saturation: Optional[int], layout: Layout,
            converter_units: bool = False) -> GainResult[Any]:
    """gain() on frames already named and read: [B1, B2, F1, F2] and perhaps [D1, D2].
    `converter_units`: the gain in the converter's units is shown beside the file's, and the
    note on shifted samples does not point to it."""
    frames_match(images)
    samples = Converter(images, saturation)
    views = [layout.views(f.name, f.samples) for f in images]
    dark = len(images) == 6
    measured = []
    for i, name in enumerate(layout.names()):
        planes = parallel([partial(Plane, f, v[i][1], saturation) for f, v in zip(images, views)])
        refs = planes[4:] if dark else planes[:2]
        # Every pass over the plane's samples side by side: the pairs' statistics, the pattern
        # of the light and the gains of the plane's parts.
        calls: List[Callable[[], Any]] = [
            partial(Reference, "bias", planes[:2]),
            partial(difference_stats, planes[2].view, planes[3].view),
            partial(signal_pattern, *planes[2:4], *refs),
            partial(part_gains, planes[2:4], refs)]
        if dark:
            calls.append(partial(Reference, "dark", planes[4:]))
        done = parallel(calls)
        bias, statistics, pattern, parts = done[:4]
        ref = done[4] if dark else bias
        point = Point(planes[2:4], ref, plane=name, statistics=statistics, pattern=pattern)
        point.parts = parts
        point.clip(samples)
        measured.append((point, ref, bias))
    # What the samples say of the converter comes first: it explains a refusal below.
    notes = samples.notes(converter_units)
    earlier = list(notes)
    results = {}
    for point, ref, bias in measured:
        where = "%s: " % point.plane if point.plane else ""
        plane = _plane_gain(point, ref, bias, samples, earlier)
        earlier += [said("%s%s", where, w) for w in plane.warnings]
        results[point.plane] = plane
    whole = results.get("")
    figures = {name: getattr(whole, name, None) for name in _FIGURES}
    return GainResult(planes=results, converter_step=samples.step, notes=notes, warnings=earlier,
                      converter=samples, **figures)


def _plane_gain(point: Point, ref: Reference, bias: Reference, samples: Converter,
                earlier: List[str]) -> PlaneGain:
    """The figures of one plane, or MeasurementError when its flats cannot give a gain."""
    where = "%s: " % point.plane if point.plane else ""
    if point.clipped_share > CLIP_SHARE:
        # A clipped flat gives a gain too high by far more than its error: refused, not warned.
        raise _refused(earlier, said(
            "%sthe flats are clipped: %s; clipped pixels carry no noise, and the gain comes out "
            "too high; take a shorter exposure, measure a part below the clip (%s), or name the "
            "converter's clip level (%s)", where, point.clip_words(), keyword("region"),
            keyword("saturation", "ADU")))
    mismatch = point.level_mismatch()
    if mismatch:
        raise _refused(earlier, where + mismatch)
    reference = "dark" if point.dark else "bias"
    if point.saturated():
        raise _refused(earlier, "%sthe flats are saturated: %.6f ADU above the %s frames, but "
                       "their temporal variance %.6f ADU^2 is not significantly above the %s "
                       "frames' (statistical error %.6f ADU^2): %s" %
                       (where, point.signal, reference, point.variance, reference,
                        point.variance_error, point.clip_words()))
    if (point.variance <= 0.0 or point.signal <= 0.0 or
            point.variance < 3.0 * point.variance_error):
        raise _refused(earlier, "%sthe flats carry no light above the %s frames: signal %.6f ADU, "
                       "var(%s - %s) = %.6f ADU^2, var(%s - %s) = %.6f ADU^2; no light reached "
                       "the flats, or the frames are given in the wrong order (bias pair first, "
                       "then the flat pair)" %
                       (where, reference, point.signal, *point.paths, point.flat_variance,
                        *point.ref_paths, point.ref_variance))
    warnings: List[str] = []
    piled = point.piled_words(samples.saturation)
    if piled:
        warnings.append(piled)
    if point.clipped_share > 0:
        warnings.append(said("%s: too few to move the gain beyond its error", point.clip_words()))
    k = point.signal / point.variance
    warnings += part_disagreements(point.parts, cells=not point.plane)
    share, corrected = quantisation(bias.deviation, samples.step)
    return PlaneGain(
        plane=point.plane, signal_adu=point.signal, signal_e=point.signal * k, gain=k,
        gain_error=k * point.variance_error / point.variance, variance_adu2=point.variance,
        variance_error_adu2=point.variance_error, read_noise_adu=bias.deviation,
        read_noise_e=bias.deviation * k, quantisation_share=share,
        read_noise_corrected_adu=corrected,
        read_noise_corrected_e=None if corrected is None else corrected * k,
        clipped=(point.clipped[0][0], point.clipped[1][0]), part_gains=point.parts,
        warnings=warnings)
