"""The data sheet's figures: each point of a measurement set measured from its frames, and every
figure of the data sheet from the points (the fits, the saturation, the dark noise and current,
the stacks' spatial parts), as the results dict that results.json holds and the page draws
(docs/data-sheet.md defines each figure and the choices made).

Every variance comes from the exact core: a pair's through difference_stats (divisor N - 1), a
stack's through the exact integer sums of stack_add and stack_statistics. The means are exact
too: integer sums divided once, correctly rounded (Python's int division).

A set that cannot be measured raises DescriptorError, FrameError or MeasurementError."""
import hashlib
import math
import numbers
import os
from dataclasses import dataclass
from typing import Any, Dict, Optional, Sequence, Tuple

import numpy as np

from noisediff import _core, pairs
from noisediff.emva import camera as camera_file
from noisediff import frames as reading
from noisediff import spatial
from noisediff.emva.descriptor import Descriptor, Point, read_descriptor, whole_ns  # noqa: F401 - the set's parts
from noisediff.errors import FrameError, MeasurementError, MissingPackage, UsageError
from noisediff.statistics import difference_stats

# The results' format: results.json and the page that reads them name it.
FORMAT = "noisediff-emva 1"
RELEASES = ("4.0", "3.1")
QUANTISATION_DN2 = 1.0 / 12.0
DARK_VARIANCE_FLOOR_DN2 = 0.24
GAIN_FIT_TOP = 0.70
LINEARITY_RANGE = (0.05, 0.95)
PART_SAMPLES = pairs.PATTERN_SAMPLES // 16

# ---------------------------------------------------------------------------------------------
# The frames

# What a set's images may be, told apart by their first bytes.
FORMATS = ("png", "tiff", "pgm")


def read_frame(descriptor, written, number):
    """The image WRITTEN of the descriptor's line NUMBER as a 2-D uint16 array (the package's one
    reader: PGM through the core, one byte a sample below maxval 256), checked against the n
    line."""
    path = descriptor.image_path(written)
    where = "%s:%d: %s" % (descriptor.path, number, written)
    try:
        with open(path, "rb") as stream:
            kind = reading.sniff(stream.read(9))
    except OSError as e:
        raise FrameError("%s: cannot be read: %s" % (where, e.strerror))
    if kind not in FORMATS:
        raise FrameError("%s: not a PNG, TIFF or binary PGM image" % where)
    try:
        samples = reading.read_frame(
            path, max_dimension=max(reading.MAX_DIMENSION, descriptor.width, descriptor.height),
            formats=FORMATS).samples
    except FrameError as e:
        refusal = MissingPackage if isinstance(e, MissingPackage) else FrameError
        raise refusal("%s: cannot be read: %s" % (where, getattr(e, "reason", e))) from None
    if samples.shape != (descriptor.height, descriptor.width):
        raise FrameError("%s: %d x %d pixels, but the n line says %d x %d" %
                         (where, samples.shape[1], samples.shape[0], descriptor.width,
                          descriptor.height))
    top = (1 << descriptor.bits) - 1
    if samples.size and int(samples.max()) > top:
        raise FrameError("%s: a sample of %d, above the %d-bit range of the n line" %
                         (where, int(samples.max()), descriptor.bits))
    return samples


# ---------------------------------------------------------------------------------------------
# The data sheet as a record

@dataclass(frozen=True)
class Figure:
    """One figure of the data sheet: its value (None where it cannot be given), its unit ("1"
    for a ratio), its label, and the note that says why it has no value or what it stands for."""
    value: Optional[float]
    unit: str
    label: str
    note: Optional[str] = None


@dataclass(frozen=True)
class Datasheet:
    """The data sheet of a set: `figures` by name (as results.json names them), `results` (the
    dict that results.json holds and the page draws: the figures, the points, the fits, the
    stacks, the warnings), and `warnings`: what the command says on standard error, in its
    order: the descriptor's lines passed over or unsaid, and the cautions about figures that are
    given but are only limits, impossible, or mixtures of two gains."""
    figures: Dict[str, Figure]
    results: Dict[str, Any]
    warnings: Tuple[str, ...] = ()

    @classmethod
    def of(cls, results, warnings=()):
        figures = {name: Figure(e["value"], e["unit"], e["label"], e.get("note"))
                   for name, e in results["figures"].items()}
        return cls(figures, results, tuple(warnings))


# ---------------------------------------------------------------------------------------------
# Measuring the points

class Measured:
    """A point's pair statistics, and a stack's, where it has more than two images."""

    def __init__(self, point):
        self.point = point
        self.mu = self.variance = None
        self.stack = None  # stack_statistics' dict, with "frames"
        self.sums = None  # a stack's per-pixel sums (uint64), for its spatial detail
        self.parts = None  # the pair's halves and cell places (pairs.part_statistics)


def _flat(frame):
    return frame.size == 0 or int(frame.min()) == int(frame.max())


def _fingerprint(frame):
    """A digest of the frame's samples, whatever their byte order or layout."""
    if frame.dtype != np.uint16 or not frame.flags.c_contiguous:
        frame = np.ascontiguousarray(frame, dtype=np.uint16)
    return hashlib.sha1(frame, usedforsecurity=False).digest()


def _twice(names, i, j):
    """The refusal of frames I and J of a point that hold the same samples."""
    a = names[i] if names else "frame %d" % (i + 1)
    b = names[j] if names else "frame %d" % (j + 1)
    what = "pair" if j == 1 else "stack"
    return MeasurementError("%s and %s hold the same samples: one frame twice%s; take %s" % (
        a, b, ", whose difference holds no noise" if what == "pair" else
        ", which a stack counts twice", "two frames" if what == "pair" else "another frame"))


def measure_point(point, frames, names=None):
    """The point's statistics from FRAMES, an iterable of its 2-D uint16 frames (two or more),
    each taken once: the first two give the pair statistics; a point with more is a stack,
    summed frame by frame, so that a reader's frames are never held together. Two frames of
    the same samples (but flat ones, of one value throughout, which a clipped or noiseless
    sensor gives) are one frame given twice, and refused: NAMES, where given, names the frames
    in that refusal."""
    m = Measured(point)
    frames = iter(frames)
    first = next(frames)
    second = next(frames)
    _, deviation = difference_stats(first, second)
    m.variance = deviation * deviation  # var(A - B) / 2, divisor N - 1
    # On subsets of a quarter of what the photon transfer curve takes of each fitted pair: a
    # data sheet has many more points, and each is measured, in the fit range or not.
    m.parts = pairs.part_statistics(first, second, PART_SAMPLES)
    pixels = first.size
    third = next(frames, None)
    if third is not None:
        shape = first.shape
        total = np.zeros(shape, np.uint64)
        squares = np.zeros(shape, np.uint64)
        sum_first = _core.stack_add(total, squares, first)
        sum_second = _core.stack_add(total, squares, second)
        # Each frame's digest, to find one given twice; a flat frame may recur.
        seen = {}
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
            third = next(frames, None)
        stats = _core.stack_statistics(total, squares, count)
        del squares
        stats["frames"] = count
        m.stack = stats
        m.sums = total
    else:
        sum_first = _core.frame_sum(first)
        sum_second = _core.frame_sum(second)
        if deviation == 0.0 and sum_first == sum_second and not _flat(first):
            raise _twice(names, 0, 1)
    m.mu = (sum_first + sum_second) / (2 * pixels)  # exact integers, one rounding
    return m


# ---------------------------------------------------------------------------------------------
# Fits

def slope_through_origin(x, y):
    sxx = sum(a * a for a in x)
    return sum(a * b for a, b in zip(x, y)) / sxx if sxx > 0 else None


def line_fit(x, y, weights=None):
    """(slope, intercept) of the weighted least-squares line, or None for fewer than two
    distinct x."""
    w = weights or [1.0] * len(x)
    sw = sum(w)
    if len(x) < 2 or sw <= 0:
        return None
    mx = sum(wi * xi for wi, xi in zip(w, x)) / sw
    my = sum(wi * yi for wi, yi in zip(w, y)) / sw
    sxx = sum(wi * (xi - mx) ** 2 for wi, xi in zip(w, x))
    if sxx <= 0:
        return None
    slope = sum(wi * (xi - mx) * (yi - my) for wi, xi, yi in zip(w, x, y)) / sxx
    return slope, my - slope * mx


def saturation_index(variances):
    """The point of the largest variance over the whole set (of equals, the brighter). Past it
    the pixels are at the full well or the converter's end and their variance falls to the read
    noise or the quantisation alone, with noise of its own: a scan from the brightest point down
    that stops at the first maximum it meets would stop on that plateau."""
    return max(range(len(variances)), key=lambda i: (variances[i], i))


# ---------------------------------------------------------------------------------------------
# The figures

LABELS = {
    "gain_K": ("DN/e-", "System gain K"),
    "gain_inverse": ("e-/DN", "Inverse system gain 1/K"),
    "gain_fit_first_photons": ("photons", "Gain fit range: first point"),
    "gain_fit_last_photons": ("photons", "Gain fit range: last point"),
    "dark_noise_dn": ("DN", "Temporal dark noise \u03c3_y.dark"),
    "dark_noise_e": ("e-", "Temporal dark noise \u03c3_d"),
    "saturation_capacity_e": ("e-", "Saturation capacity \u03bc_e.sat"),
    "saturation_photons": ("photons", "Saturation irradiation \u03bc_p.sat"),
    "responsivity": ("DN/photon", "Responsivity R"),
    "quantum_efficiency": ("%", "Quantum efficiency \u03b7"),
    "sensitivity_threshold_photons": ("photons", "Absolute sensitivity threshold \u03bc_p.min"),
    "sensitivity_threshold_e": ("e-", "Absolute sensitivity threshold \u03bc_e.min"),
    "snr_max": ("1", "Maximum SNR"),
    "snr_max_db": ("dB", "Maximum SNR"),
    "snr_max_bits": ("bit", "Maximum SNR"),
    "snr_max_inverse_percent": ("%", "Inverse maximum SNR"),
    "dynamic_range": ("1", "Dynamic range"),
    "dynamic_range_db": ("dB", "Dynamic range"),
    "dynamic_range_bits": ("bit", "Dynamic range"),
    "linearity_error_percent": ("%", "Linearity error LE"),
    "linearity_error_min_percent": ("%", "Linearity error LE_min"),
    "linearity_error_max_percent": ("%", "Linearity error LE_max"),
    "dark_current_mean_e_per_s": ("e-/s", "Dark current (from the mean)"),
    "dark_current_mean_dn_per_s": ("DN/s", "Dark current (from the mean)"),
    "dark_current_variance_e_per_s": ("e-/s", "Dark current (from the variance)"),
    "dark_current_variance_dn_per_s": ("DN/s", "Dark current (from the variance)"),
    "dsnu_e": ("e-", "DSNU"),
    "dsnu_dn": ("DN", "DSNU"),
    "prnu_percent": ("%", "PRNU"),
    "dsnu_row_e": ("e-", "DSNU, row part"),
    "dsnu_column_e": ("e-", "DSNU, column part"),
    "dsnu_pixel_e": ("e-", "DSNU, pixel part"),
    "prnu_row_percent": ("%", "PRNU, row part"),
    "prnu_column_percent": ("%", "PRNU, column part"),
    "prnu_pixel_percent": ("%", "PRNU, pixel part"),
    "stack_temporal_variance_dark_dn2": ("DN^2", "Temporal variance left in the dark stack"),
    "stack_temporal_variance_bright_dn2": ("DN^2", "Temporal variance left in the bright stack"),
}


class Figures:
    """The figures by name, as results.json holds them, and the cautions about figures given as
    values that are only limits (which a note alone would leave unsaid where the value is shown)."""

    def __init__(self):
        self.entries = {}
        self.cautions = []

    def set(self, name, value, note=None):
        unit, label = LABELS[name]
        if value is not None and not math.isfinite(value):
            value, note = None, note or "not a finite number"
        entry = {"value": value, "unit": unit, "label": label}
        if value is None and note is None:
            note = "cannot be given"
        if note:
            entry["note"] = note
        self.entries[name] = entry

    def value(self, name):
        return self.entries[name]["value"] if name in self.entries else None

    def null(self, names, note):
        for name in names:
            self.set(name, None, note)


def _positive(value):
    return value is not None and math.isfinite(value) and value > 0


def spatial_parts(stats, rows, columns):
    """The corrected spatial variance of a stack and its column, row and pixel parts (the
    definitions of docs/data-sheet.md); the parts may be negative."""
    L, M, N = stats["frames"], rows, columns
    t = stats["temporal_variance"]
    s2 = stats["spatial_variance"] - t / L
    cav = stats["column_variance"] - t / (L * M)
    rav = stats["row_variance"] - t / (L * N)
    d = M * N - M - N
    if d <= 0:
        return s2, None, None, None
    col = ((M * N - M) * cav - N * (s2 - rav)) / d
    row = ((M * N - N) * rav - M * (s2 - cav)) / d
    pixel = M * N * (s2 - cav - rav) / d
    return s2, row, col, pixel


def part_cautions(fitted, dark_of):
    """What the halves of the frame and the places of the 2 x 2 cell say over the gain's fit
    range, as the gain commands say it: a sensor read out by two amplifiers, or with a gain for
    each colour, has a K for each, and the data sheet's K mixes them. Each split's gains are
    the fitted points' combined, of those points that give all its parts one."""
    found = [pairs.gains_of_parts(m.parts, dark_of[m.point.exposure_ns].parts)
             for m in fitted if m.parts is not None and
             dark_of[m.point.exposure_ns].parts is not None]
    combined = {}
    for name in ("left and right", "top and bottom", "cell"):
        having = [{name: g[name]} for g in found if name in g]
        if having:
            combined.update(pairs.combined_part_gains(having))
    said = []
    for name, gains in pairs.disagreeing_parts(combined):
        # The parts' gains in e-/DN, with their errors; K is their inverse.
        ks = [(1.0 / g, e / (g * g)) for g, e in gains]
        if name == "cell":
            said.append("the four places of the 2 x 2 cell (rows and columns even and odd) give "
                        "K = %s DN/e- over the gain's fit range, as the colour planes of a "
                        "sensor with a gain for each colour do: the data sheet's K, and every "
                        "figure from it, mixes theirs; measure each colour plane as a set of "
                        "its own" % ", ".join("%.4f" % k for k, _ in ks))
        else:
            (k1, e1), (k2, e2) = ks
            said.append("the %s halves of the frame give K = %.4f and %.4f DN/e- over the "
                        "gain's fit range (statistical errors %.4f and %.4f): a sensor read out "
                        "by two amplifiers has a gain for each, and the data sheet's K, and "
                        "every figure from it, mixes the two; measure each half as a set of its "
                        "own" % (name, k1, k2, e1, e2))
    return said


def compute(descriptor, measured, release="4.0", camera=None):
    """The results dict from the measured points."""
    return evaluate(descriptor, measured, release, camera).results


def evaluate(descriptor, measured, release="4.0", camera=None):
    """The Datasheet of the measured points: the results dict, its figures, its cautions."""
    if release not in RELEASES:
        raise UsageError("the release must be one of %s, not %r" % (", ".join(RELEASES), release))
    f = Figures()
    path = descriptor.path
    bright = sorted((m for m in measured if m.point.bright), key=lambda m: m.point.photons)
    darks = [m for m in measured if not m.point.bright]
    dark_of = {}
    for m in darks:  # the first dark point at each exposure is that exposure's dark
        dark_of.setdefault(m.point.exposure_ns, m)
    kind = "light" if len({m.point.exposure_ns for m in bright}) == 1 else "exposure"

    photons = [m.point.photons for m in bright]
    Y = [m.mu - dark_of[m.point.exposure_ns].mu for m in bright]
    V = [m.variance - dark_of[m.point.exposure_ns].variance for m in bright]
    variances = [m.variance for m in bright]
    n = len(bright)

    # Saturation and the gain's fit range.
    sat = saturation_index(variances)
    y_sat = Y[sat]
    gain_range = [i for i in range(sat + 1) if Y[i] <= GAIN_FIT_TOP * y_sat]
    gain_last = gain_range[-1] if gain_range else None
    fit_indices = list(range(gain_last + 1)) if gain_last is not None else []
    K = slope_through_origin([Y[i] for i in fit_indices], [V[i] for i in fit_indices]) if fit_indices else None
    R = slope_through_origin([photons[i] for i in fit_indices], [Y[i] for i in fit_indices]) \
        if fit_indices else None
    if not _positive(K):
        K = None
    if not _positive(R):
        R = None
    no_range = "no bright point at or below 70 % of the saturation point's signal: no fit range"
    gain_note = None if K is not None else no_range if not fit_indices else \
        "the variance above dark does not grow with the signal"
    f.set("gain_K", K, gain_note)
    f.set("gain_inverse", 1.0 / K if K else None, gain_note)
    f.set("gain_fit_first_photons", photons[fit_indices[0]] if fit_indices else None)
    f.set("gain_fit_last_photons", photons[fit_indices[-1]] if fit_indices else None)
    f.set("responsivity", R,
          None if R else no_range if not fit_indices else "the signal does not grow with the photons")
    f.cautions.extend(part_cautions([bright[i] for i in fit_indices], dark_of))
    eta = R / K if (R and K) else None
    eta_note = None if eta else "needs the gain and the responsivity"
    if eta and eta > 1.0:
        # Given as measured, never clipped: the figures from it are as wrong as it is.
        eta_note = ("above 100 %, impossible for a real sensor (a photon frees at most one "
                    "electron): where the response compresses within the gain's fit range, "
                    "the variance falls faster than the mean, so K comes out low and R / K high")
        f.cautions.append("the quantum efficiency is %.4g %%, %s; the figures from it and from K "
                          "are as far off" % (100.0 * eta, eta_note))
    f.set("quantum_efficiency", 100.0 * eta if eta else None, eta_note)

    # Temporal dark noise: the intercept at t = 0 with three or more exposures, else the
    # shortest exposure's dark.
    exposures = sorted(dark_of)
    dark_note = None
    if len(exposures) >= 3:
        fit = line_fit([t * 1e-9 for t in exposures], [dark_of[t].variance for t in exposures])
        var_dark = fit[1]
        dark_note = "intercept at t = 0 of the dark variance over %d exposures" % len(exposures)
    else:
        var_dark = dark_of[exposures[0]].variance
        dark_note = "the dark pair at %d ns" % exposures[0]
    if var_dark < DARK_VARIANCE_FLOOR_DN2:
        var_dark = DARK_VARIANCE_FLOOR_DN2
        dark_note += "; below 0.24 DN^2, floored there: an upper limit"
        f.cautions.append("the dark variance is below 0.24 DN^2, floored there: the dark noise "
                          "is an upper limit")
    sigma_dark = math.sqrt(var_dark)
    f.set("dark_noise_dn", sigma_dark, dark_note)
    sigma_d = math.sqrt(var_dark - QUANTISATION_DN2) / K if K else None
    f.set("dark_noise_e", sigma_d, "quantisation's 1/12 DN^2 removed" if K else gain_note)

    # Saturation, sensitivity threshold, SNR and dynamic range.
    p_sat = photons[sat]
    # The brightest point the largest variance: the set may end short of saturation, which the
    # capacity would then understate.
    top_note = "the brightest point has the largest variance: the set may not reach saturation" \
        if sat == n - 1 and n > 1 else None
    if top_note:
        f.cautions.append(top_note + ": the saturation and the figures from it are lower limits")
    f.set("saturation_photons", p_sat, top_note)
    e_sat = eta * p_sat if eta else None
    f.set("saturation_capacity_e", e_sat if _positive(e_sat) else None, top_note if eta else "needs \u03b7")
    p_min = (sigma_dark / K + 0.5) / eta if (K and eta) else None
    f.set("sensitivity_threshold_photons", p_min, None if p_min else "needs K and \u03b7")
    f.set("sensitivity_threshold_e", eta * p_min if p_min else None, None if p_min else "needs K and \u03b7")
    if _positive(e_sat):
        snr = math.sqrt(e_sat)
        f.set("snr_max", snr)
        f.set("snr_max_db", 20.0 * math.log10(snr))
        f.set("snr_max_bits", math.log2(snr))
        f.set("snr_max_inverse_percent", 100.0 / snr)
    else:
        f.null(["snr_max", "snr_max_db", "snr_max_bits", "snr_max_inverse_percent"],
               "needs the saturation capacity")
    if _positive(p_min) and _positive(p_sat):
        dr = p_sat / p_min
        f.set("dynamic_range", dr)
        f.set("dynamic_range_db", 20.0 * math.log10(dr))
        f.set("dynamic_range_bits", math.log2(dr))
    else:
        f.null(["dynamic_range", "dynamic_range_db", "dynamic_range_bits"],
               "needs the saturation and the sensitivity threshold")

    # Linearity: Y = a mu_p + b over 5 % to 95 % of the saturation's Y, minimising the relative
    # deviations (each residual divided by Y).
    low, high = LINEARITY_RANGE
    lin = [i for i in range(sat + 1) if low * y_sat <= Y[i] <= high * y_sat and Y[i] > 0]
    lin_fit = line_fit([photons[i] for i in lin], [Y[i] for i in lin], [1.0 / (Y[i] * Y[i]) for i in lin]) \
        if len(lin) >= 2 else None
    deviations = [None] * n
    if lin_fit:
        a, b = lin_fit
        for i in range(n):
            model = a * photons[i] + b
            if model > 0:
                deviations[i] = 100.0 * (Y[i] - model) / model
        in_range = [deviations[i] for i in lin if deviations[i] is not None]
        le_min, le_max = min(in_range), max(in_range)
        f.set("linearity_error_min_percent", le_min)
        f.set("linearity_error_max_percent", le_max)
        if release == "4.0":
            f.set("linearity_error_percent", (le_max - le_min) / 2.0, "half the spread of the deviations")
        else:
            f.set("linearity_error_percent", None, "Release 3.1 gives LE_min and LE_max")
    else:
        f.null(["linearity_error_percent", "linearity_error_min_percent", "linearity_error_max_percent"],
               "fewer than two points between 5 % and 95 % of saturation")

    # Dark current, from three or more exposures.
    dc_mean = dc_var = None
    if len(exposures) >= 3:
        ts = [t * 1e-9 for t in exposures]
        dc_mean = line_fit(ts, [dark_of[t].mu for t in exposures])
        dc_var = line_fit(ts, [dark_of[t].variance for t in exposures])
        slope = dc_mean[0]
        if slope < 0:
            f.null(["dark_current_mean_e_per_s", "dark_current_mean_dn_per_s"], "the dark mean falls with time")
        else:
            f.set("dark_current_mean_dn_per_s", slope)
            f.set("dark_current_mean_e_per_s", slope / K if K else None, None if K else gain_note)
        slope = dc_var[0]
        if slope < 0:
            f.null(["dark_current_variance_e_per_s", "dark_current_variance_dn_per_s"],
                   "the dark variance falls with time")
        elif K:
            f.set("dark_current_variance_e_per_s", slope / (K * K))
            f.set("dark_current_variance_dn_per_s", slope / K)
        else:
            f.null(["dark_current_variance_e_per_s", "dark_current_variance_dn_per_s"], gain_note)
    else:
        f.null(["dark_current_mean_e_per_s", "dark_current_mean_dn_per_s", "dark_current_variance_e_per_s",
                "dark_current_variance_dn_per_s"],
               "needs dark points at three or more exposure times; the set has %d" % len(exposures))

    # The stacks.
    spatial = _spatial(descriptor, f, measured, K, release)
    if spatial is not None:
        spatial["total_snr"] = _total_snr(f, photons)
    _camera_figures(f, camera)

    points = []
    for i, m in enumerate(bright):
        dark = dark_of[m.point.exposure_ns]
        points.append({
            "exposure_ns": m.point.exposure_ns, "photons": photons[i], "mu_y": m.mu, "mu_y_dark": dark.mu,
            "var_y": m.variance, "var_y_dark": dark.variance, "in_gain_fit": i in fit_indices,
            "in_linearity_fit": i in lin, "beyond_saturation": i > sat,
            "linearity_deviation_percent": deviations[i],
            "snr": Y[i] / math.sqrt(m.variance) if m.variance > 0 else None,
            "images": list(m.point.images), "dark_images": list(dark.point.images)})
    results = {
        "format": FORMAT,
        "release": release,
        "descriptor": {"path": path, "release": descriptor.release, "bits": descriptor.bits,
                       "width": descriptor.width, "height": descriptor.height, "kind": kind},
        "figures": f.entries,
        "points": points,
        "darks": [{"exposure_ns": t, "mu_y_dark": dark_of[t].mu, "var_y_dark": dark_of[t].variance,
                   "images": list(dark_of[t].point.images)} for t in exposures],
        "fits": {
            "gain": {"slope": K, "first": fit_indices[0] if fit_indices else None,
                     "last": fit_indices[-1] if fit_indices else None},
            "responsivity": {"slope": R},
            "linearity": {"a": lin_fit[0] if lin_fit else None, "b": lin_fit[1] if lin_fit else None,
                          "first": lin[0] if lin else None, "last": lin[-1] if lin else None},
            "dark_current_mean": {"slope": dc_mean[0], "intercept": dc_mean[1]} if dc_mean else None,
            "dark_current_variance": {"slope": dc_var[0], "intercept": dc_var[1]} if dc_var else None,
        },
        "spatial": spatial,
        "camera": camera.to_json() if camera is not None else None,
    }
    # Every caution the command says on standard error, in results.json and on the page too.
    results["warnings"] = list(descriptor.warnings) + f.cautions
    return Datasheet.of(_finite(results), results["warnings"])


def _stack_record(m):
    s = m.stack
    return {"frames": s["frames"], "exposure_ns": m.point.exposure_ns, "mean": s["mean"],
            "column_profile": [float(v) for v in s["column_means"]],
            "row_profile": [float(v) for v in s["row_means"]], "images": list(m.point.images)}


THIN = "the row, column and pixel split needs more pixels than rows plus columns (MN > M + N)"
SPLIT = {"dsnu": ["dsnu_row_e", "dsnu_column_e", "dsnu_pixel_e"],
         "prnu": ["prnu_row_percent", "prnu_column_percent", "prnu_pixel_percent"]}


def _spatial(descriptor, f, measured, K, release):
    """DSNU and PRNU from the stacks: the bright stack is the bright point with the most images
    (more than two), its dark the dark point with the most images at its exposure."""
    M, N = descriptor.height, descriptor.width
    stacks = [m for m in measured if m.stack is not None]
    bright = max((m for m in stacks if m.point.bright), key=lambda m: m.stack["frames"], default=None)
    dark_candidates = [m for m in stacks if not m.point.bright and
                       (bright is None or m.point.exposure_ns == bright.point.exposure_ns)]
    dark = max(dark_candidates, key=lambda m: m.stack["frames"], default=None)
    everything = ["dsnu_e", "dsnu_dn", "prnu_percent", "stack_temporal_variance_dark_dn2",
                  "stack_temporal_variance_bright_dn2"] + SPLIT["dsnu"] + SPLIT["prnu"]
    if dark is None:
        f.null(everything, "the set has no dark stack (a dark point of more than two images%s)" %
               (" at the bright stack's exposure" if bright else ""))
        return None
    split_note = None if release == "4.0" else "the row, column and pixel parts are Release 4.0's"
    f.set("stack_temporal_variance_dark_dn2", dark.stack["temporal_variance"],
          "%d frames, divisor L - 1" % dark.stack["frames"])
    d_total, d_row, d_col, d_pixel = spatial_parts(dark.stack, M, N)
    d_parts = [d_row, d_col, d_pixel]

    def dsnu(var):
        if var is None:
            return None, THIN
        if var < 0:
            return None, "negative spatial variance: no figure"
        return (math.sqrt(var) / K, None) if K else (None, "needs the gain")

    value, note = dsnu(d_total)
    f.set("dsnu_e", value, note)
    f.set("dsnu_dn", math.sqrt(d_total) if d_total >= 0 else None,
          None if d_total >= 0 else "negative spatial variance: no figure")
    for name, var in zip(SPLIT["dsnu"], d_parts):
        if split_note:
            f.set(name, None, split_note)
        else:
            f.set(name, *dsnu(var))
    result = {"dark": _stack_record(dark), "bright": None}
    if dark.sums is not None:  # measured here, not made by hand
        result["dark"].update(_dark_detail(dark, None if split_note else d_pixel))
    if bright is None:
        f.null(["prnu_percent", "stack_temporal_variance_bright_dn2"] + SPLIT["prnu"],
               "the set has no bright stack (a bright point of more than two images)")
        return result
    f.set("stack_temporal_variance_bright_dn2", bright.stack["temporal_variance"],
          "%d frames, divisor L - 1" % bright.stack["frames"])
    b_total, b_row, b_col, b_pixel = spatial_parts(bright.stack, M, N)
    signal = bright.stack["mean"] - dark.stack["mean"]

    def prnu(b, d):
        if b is None or d is None:
            return None, THIN
        if b - d < 0:
            return None, "negative spatial variance: no figure"
        if signal <= 0:
            return None, "the bright stack is not above its dark"
        return 100.0 * math.sqrt(b - d) / signal, None

    f.set("prnu_percent", *prnu(b_total, d_total))
    for name, b, d in zip(SPLIT["prnu"], [b_row, b_col, b_pixel], d_parts):
        if split_note:
            f.set(name, None, split_note)
        else:
            f.set(name, *prnu(b, d))
    result["bright"] = _stack_record(bright)
    if bright.sums is not None and dark.sums is not None:
        result["bright"].update(_bright_detail(
            bright, dark,
            None if split_note or b_pixel is None or d_pixel is None else b_pixel - d_pixel))
    return result


# ---------------------------------------------------------------------------------------------
# The stacks' spatial detail: profiles, spectrograms, histograms on the stack's own quantum, the
# high-pass filtered PRNU, the accumulated share of far pixels, and the total SNR (noisediff.spatial)

def _spectrograms(frame, temporal_variance, frames, pixel_variance):
    """Along the rows and down the columns; None along lines of one pixel (a frame of one row
    has no vertical spectrogram)."""
    lengths = {"horizontal": frame.shape[1], "vertical": frame.shape[0]}
    return {axis: spatial.spectrogram(frame, temporal_variance, frames, axis,
                                      pixel_variance=pixel_variance)
            if lengths[axis] >= 2 else None for axis in spatial.AXES}


def _dark_detail(dark, pixel_variance):
    """The dark stack's profiles, spectrograms (DN), histogram and accumulated histogram: its
    average frame is a multiple of 1/L DN, and so are its bins."""
    L = dark.stack["frames"]
    average = dark.sums / float(L)
    quantum = 1.0 / L
    return {"profiles": spatial.profiles(average),
            "spectrogram": _spectrograms(average, dark.stack["temporal_variance"], L,
                                         pixel_variance),
            "histogram": spatial.histogram(average, quantum),
            "accumulated": spatial.accumulated(average, quantum)}


def _bright_detail(bright, dark, pixel_variance):
    """The bright stack's detail, of its average frame minus the dark stack's: that difference
    is a multiple of 1 / lcm(L_b, L_d) DN, formed exactly from the integer sums; its high-pass
    filtered form, from the sums too, a multiple of 1 / (25 L_b L_d) (1 / (25 L) for stacks of
    one length)."""
    L_b, L_d = bright.stack["frames"], dark.stack["frames"]
    sums_b = bright.sums.astype(np.int64)
    sums_d = dark.sums.astype(np.int64)
    common = math.lcm(L_b, L_d)
    above = (sums_b * (common // L_b) - sums_d * (common // L_d)) / float(common)
    filtered = None
    if min(above.shape) >= 5:  # else no whole 5 x 5 window
        if L_b == L_d:
            filtered, quantum = spatial.high_pass(sums_b - sums_d, L_b), 1.0 / (25 * L_b)
        else:
            filtered = spatial.high_pass(L_d * sums_b - L_b * sums_d, L_b * L_d)
            quantum = 1.0 / (25 * L_b * L_d)
    detail = {"profiles": spatial.profiles(above),
              "spectrogram": _spectrograms(above, (bright.stack["temporal_variance"],
                                                   dark.stack["temporal_variance"]), (L_b, L_d),
                                           pixel_variance),
              "histogram": spatial.histogram(above, 1.0 / common)}
    if filtered is not None:
        detail["histogram_high_pass"] = spatial.histogram(filtered, quantum)
        detail["accumulated"] = spatial.accumulated(filtered, quantum)
    else:
        detail["histogram_high_pass"] = detail["accumulated"] = None
    return detail


TOTAL_SNR_POINTS = 201


def _total_snr(f, photons):
    """The SNR with DSNU and PRNU counted in, over the photons of the SNR plot (half the lowest
    of the points and the threshold to 1.5 times the highest of the points and the saturation,
    in equal steps of log), or None and a note where a figure it needs is not given."""
    need = [("quantum_efficiency", "\u03b7"), ("dark_noise_e", "\u03c3_d"), ("gain_K", "K"),
            ("dsnu_e", "DSNU"), ("prnu_percent", "PRNU")]
    missing = [symbol for name, symbol in need if f.value(name) is None]
    shown = [p for p in photons if p > 0]
    if missing or not shown:
        return {"photons": None, "snr": None,
                "note": "needs %s" % ", ".join(missing) if missing else
                "no bright point above 0 photons"}
    low, high = min(shown), max(shown)
    for name, pick in (("sensitivity_threshold_photons", min), ("saturation_photons", max)):
        value = f.value(name)
        if _positive(value):
            low, high = (pick(low, value), high) if pick is min else (low, pick(high, value))
    low, high = low / 2.0, high * 1.5
    steps = TOTAL_SNR_POINTS - 1
    grid = [low * (high / low) ** (i / steps) for i in range(TOTAL_SNR_POINTS)]
    return {"photons": grid,
            "snr": spatial.total_snr(grid, f.value("quantum_efficiency") / 100.0,
                                     f.value("dark_noise_e"), f.value("gain_K"),
                                     f.value("dsnu_e"), f.value("prnu_percent")),
            "note": None}


LABELS.update(camera_file.PER_AREA_LABELS)
NO_PIXEL_SIZE = "needs the camera file's pixel size"


def _camera_figures(f, camera):
    """The per-area figures, from the camera file's pixel size; null without one."""
    size = camera.pixel_size_um if camera is not None else None
    if size is None:
        f.null(list(camera_file.PER_AREA.values()), NO_PIXEL_SIZE)
        return
    area = "over the pixel area A = %g x %g \u00b5m\u00b2" % (size, size)
    values = camera_file.per_area(f.entries, size)
    for source, name in camera_file.PER_AREA.items():
        f.set(name, values[name], area if values[name] is not None else
              f.entries[source].get("note") or "cannot be given")


def _camera(camera):
    """A Camera, read from a path where one is given; None stays None."""
    if camera is None or isinstance(camera, camera_file.Camera):
        return camera
    return camera_file.read_camera(os.fspath(camera))


def _finite(value):
    """Non-finite floats (which JSON cannot carry) become null."""
    if isinstance(value, float):
        return value if math.isfinite(value) else None
    if isinstance(value, dict):
        return {k: _finite(v) for k, v in value.items()}
    if isinstance(value, list):
        return [_finite(v) for v in value]
    return value


def _release(release):
    if release not in RELEASES:
        raise UsageError("the release must be one of %s, not %r" % (", ".join(RELEASES), release))
    return release


def datasheet(descriptor, *, release="4.0", camera=None):
    """The data sheet of the set that the descriptor file DESCRIPTOR (a path) names: reads and
    checks the descriptor, reads every frame once, and returns a Datasheet. Refusals are
    DescriptorError (the descriptor, a missing image, a file named twice at a point),
    FrameError (an image that cannot be read or does not match the n line), MeasurementError
    (two images of the same samples at a point) and UsageError (a release of none of
    RELEASES).

    CAMERA, a camera file's path or a Camera (noisediff.read_camera), names the camera: its
    contents are results.json's `camera`, and its pixel size gives the per-area figures."""
    _release(release)
    camera = _camera(camera)
    d = read_descriptor(os.fspath(descriptor))
    if d.release is None:
        d.warnings.insert(0, "%s: no v line: the set declares no release; the definitions of "
                          "Release %s are applied" % (d.path, release))
    measured = [measure_point(point, (read_frame(d, written, number) for written, number in
                                      zip(point.images, point.image_lines)),
                              ["%s:%d: %s" % (d.path, number, written) for written, number in
                               zip(point.images, point.image_lines)])
                for point in d.points]
    return evaluate(d, measured, release, camera)


@dataclass(frozen=True)
class OperatingPoint:
    """A point of a set given as arrays: its exposure time in ns (to the nearest whole ns), the
    mean photons a pixel received (None for a dark point), and its frames: two or more 2-D
    arrays of whole numbers, all of one shape (a point with more than two is a stack; its first
    two are its pair). Points of one exposure time and the same photons are one operating
    point, with the frames of all of them."""
    exposure_ns: int
    photons: Optional[float]
    frames: Sequence[Any]


def datasheet_from_frames(points, *, bits, release="4.0", camera=None):
    """The data sheet of a set given as arrays: POINTS, OperatingPoint records (or tuples of
    exposure_ns, photons, frames) in the order a descriptor would list them, of a converter of
    BITS bits. The same checks as a descriptor's set, the same measurement, the same Datasheet;
    its results name no descriptor file (path and release None) and no images. Refusals are
    UsageError (bits, release, an exposure time or photons that are no such number),
    MeasurementError (a point of fewer than two frames, no bright point, a bright point with no
    dark point at its exposure time, one array twice at a point or two of the same samples but
    of one value throughout) and FrameError (a frame that is not a 2-D array of whole numbers,
    has another shape than the first, or a sample outside the bits). CAMERA as for
    datasheet()."""
    _release(release)
    camera = _camera(camera)
    if isinstance(bits, bool) or not isinstance(bits, numbers.Integral) or not 1 <= bits <= 16:
        raise UsageError("bits must be a whole number in 1 to 16, not %r" % (bits,))
    d = Descriptor(None)
    d.bits = int(bits)
    merged = {}
    for number, given in enumerate(points, 1):
        p = given if isinstance(given, OperatingPoint) else OperatingPoint(*given)
        where = "point %d" % number
        exposure = p.exposure_ns
        if isinstance(exposure, bool) or not isinstance(exposure, numbers.Real) or \
                not math.isfinite(exposure) or exposure < 0:
            raise UsageError("%s: the exposure time must be a number of ns of at least 0, not "
                             "%r" % (where, exposure))
        photons = p.photons
        if photons is not None and (isinstance(photons, bool) or
                                    not isinstance(photons, numbers.Real) or
                                    not math.isfinite(photons) or photons < 0):
            raise UsageError("%s: the photons must be a number of at least 0 (None for a dark "
                             "point), not %r" % (where, photons))
        frames = list(p.frames)
        if len(frames) < 2:
            raise MeasurementError("%s: a point needs at least two frames (a temporal pair), "
                                   "this has %d" % (where, len(frames)))
        given = {}
        for i, frame in enumerate(frames):
            if id(frame) in given:
                raise MeasurementError(
                    "%s: frame %d is frame %d again: one frame twice%s; take %s" % (
                        where, i + 1, given[id(frame)] + 1,
                        ", whose difference holds no noise" if i == 1 else
                        ", which a stack counts twice", "two frames" if i == 1 else
                        "another frame"))
            given[id(frame)] = i
        checked = [_given_frame(d, frame, "%s, frame %d" % (where, i + 1))
                   for i, frame in enumerate(frames)]
        point = Point(photons is not None, whole_ns(float(exposure)),
                      None if photons is None else float(photons), number)
        # Points of one exposure time and the same photons are one operating point, as in a
        # descriptor: the frames of all of them, an array that more than one gives taken once.
        key = (point.bright, point.exposure_ns, point.photons)
        if key not in merged:
            merged[key] = (point, [], set(), [])
            d.points.append(point)
        _, into, seen, names = merged[key]
        for i, (frame, array) in enumerate(zip(frames, checked)):
            if id(frame) not in seen:
                seen.add(id(frame))
                into.append(array)
                names.append("%s, frame %d" % (where, i + 1))
    frames_of = [merged[(p.bright, p.exposure_ns, p.photons)][1] for p in d.points]
    names_of = [merged[(p.bright, p.exposure_ns, p.photons)][3] for p in d.points]
    if not d.bright:
        raise MeasurementError("the set has no bright point (a point with photons)")
    dark_exposures = {p.exposure_ns for p in d.dark}
    for point in d.bright:
        if point.exposure_ns not in dark_exposures:
            raise MeasurementError("point %d: the bright point at %d ns has no dark point at "
                                   "that exposure" % (point.line, point.exposure_ns))
    measured = [measure_point(point, frames, names)
                for point, frames, names in zip(d.points, frames_of, names_of)]
    return evaluate(d, measured, release, camera)


def _given_frame(d, frame, where):
    """A frame given as an array, checked as a descriptor's images are against its n line: the
    first frame's shape stands for the n line's size."""
    a = np.asarray(frame)
    if a.ndim != 2:
        raise FrameError("%s: an array of shape %s, not one 2-D frame" % (where, a.shape))
    if a.dtype.kind not in "ui":
        raise FrameError("%s: samples of type %s, not whole numbers" % (where, a.dtype.name))
    if d.width is None:
        if a.size < 2:
            raise FrameError("%s: a frame must hold two pixels or more" % where)
        d.height, d.width = a.shape
    if a.shape != (d.height, d.width):
        raise FrameError("%s: %d x %d pixels, but the first frame has %d x %d" %
                         (where, a.shape[1], a.shape[0], d.width, d.height))
    low, high = int(a.min()), int(a.max())
    if low < 0:
        raise FrameError("%s: a sample of %d, below 0" % (where, low))
    if high > (1 << d.bits) - 1:
        raise FrameError("%s: a sample of %d, above the %d-bit range" % (where, high, d.bits))
    if a.dtype.kind == "u" and a.dtype.itemsize == 2:
        return a  # the core takes views and either byte order as they are
    return a.astype(np.uint16)


def measure(descriptor_path, release="4.0"):
    """The results dict of the set that the descriptor file names (datasheet's results)."""
    return datasheet(descriptor_path, release=release).results
