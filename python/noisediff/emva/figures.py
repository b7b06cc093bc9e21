"""Every figure of the data sheet from the measured points: `evaluate` runs one function per
group of the schema (the gain, the dark noise, the saturation, the linearity, the dark current,
the stacks, the per-area figures), each setting its group's figures in the table's terms, and
gathers the results dict that results.json holds and the page draws (docs/data-sheet.md
defines each figure and the choices made)."""
from __future__ import annotations

import math
from dataclasses import dataclass, field
from typing import TYPE_CHECKING, Any, Dict, Iterable, List, Mapping, Optional, Sequence, Tuple

from noisediff import pairs
from noisediff.emva import camera as camera_file
from noisediff.emva import schema, stacks
from noisediff.emva.fits import (line_fit, positive, saturation_index, slope_error,
                                 slope_through_origin)
from noisediff.emva.schema import (DARK_VARIANCE_FLOOR_DN2, FORMAT, GAIN_FIT_TOP, LINEARITY_RANGE,
                                   QUANTISATION_DN2, QUANTISATION_STEPS, percent)

if TYPE_CHECKING:
    from noisediff.emva.descriptor import Descriptor
    from noisediff.emva.measure import Measured


# ---------------------------------------------------------------------------------------------
# The data sheet as a record

@dataclass(frozen=True)
class Figure:
    """One figure of the data sheet: its value (None where it cannot be given) in its unit
    ("1" for a ratio), its label, the note that says why it has no value or what it stands
    for, and its statistical error (one standard deviation, in its unit) where it has one."""
    value: Optional[float]
    unit: str
    label: str
    note: Optional[str] = None
    error: Optional[float] = None


@dataclass(frozen=True)
class Datasheet:
    """The data sheet of a set: `figures` by name (as results.json names them), `warnings`:
    what the command says on standard error, in its order (the descriptor's lines passed over or
    unsaid, and the cautions about figures that are given but are only limits, impossible, or
    mixtures of two gains), and `results`, the dict that results.json holds and the page draws
    (the figures, the points, the fits, the stacks, the warnings), which equality and the repr
    leave out: two data sheets of the same figures and warnings are equal.

    The figures and their units:

%s
    """
    figures: Dict[str, Figure]
    results: Dict[str, Any] = field(compare=False, repr=False)
    warnings: Tuple[str, ...] = ()

    @classmethod
    def of(cls, results: Dict[str, Any], warnings: Sequence[str] = ()) -> "Datasheet":
        figures = {name: Figure(e["value"], e["unit"], e["label"], e.get("note"), e.get("error"))
                   for name, e in results["figures"].items()}
        return cls(figures, results, tuple(warnings))

    def __repr__(self) -> str:
        shown = []
        for name in schema.SUMMARY:
            figure = self.figures.get(name)
            if figure is not None:
                shown.append("%s=%s" % (name, "None" if figure.value is None else
                                        "%.6g %s" % (figure.value, figure.unit)))
        return "Datasheet(%d figures, %d warnings;\n  %s)" % (
            len(self.figures), len(self.warnings), ",\n  ".join(shown))


Datasheet.__doc__ = (Datasheet.__doc__ or "") % "\n".join(
    "    - %s: %s (%s)" % (row.name, row.label, row.unit) for row in schema.ROWS)


# ---------------------------------------------------------------------------------------------
# The figures by group

class Figures:
    """The figures by name, as results.json holds them, and the cautions about figures given as
    values that are only limits (which a note alone would leave unsaid where the value is shown)."""

    def __init__(self) -> None:
        self.entries: Dict[str, Dict[str, Any]] = {}
        self.cautions: List[str] = []

    def set(self, name: str, value: Optional[float], note: Optional[str] = None,
            error: Optional[float] = None) -> None:
        """The figure NAME's value and note; ERROR, its statistical error (one standard
        deviation, in its unit), where the figure has one."""
        row = schema.BY_NAME[name]
        unit, label = row.unit, row.label
        if value is not None and not math.isfinite(value):
            value, note = None, note or "not a finite number"
        entry = {"value": value, "unit": unit, "label": label}
        if value is None and note is None:
            note = "cannot be given"
        if note:
            entry["note"] = note
        if value is not None and error is not None and math.isfinite(error):
            entry["error"] = error
        self.entries[name] = entry

    def value(self, name: str) -> Optional[float]:
        return self.entries[name]["value"] if name in self.entries else None

    def null(self, names: Iterable[str], note: Optional[str]) -> None:
        for name in names:
            self.set(name, None, note)


def part_cautions(fitted: Sequence[Measured], dark_of: Dict[int, Measured]) -> List[str]:
    """What the halves of the frame and the places of the 2 x 2 cell say over the gain's fit
    range, as the gain commands say it: a sensor read out by two amplifiers, or with a gain for
    each colour, has a K for each, and the data sheet's K mixes them. Each split's gains are
    the fitted points' combined, of those points that give all its parts one."""
    found = [pairs.gains_of_parts(m.parts, dark_of[m.point.exposure_ns].parts)
             for m in fitted if m.parts is not None and
             dark_of[m.point.exposure_ns].parts is not None]
    combined: Dict[str, Any] = {}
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


@dataclass
class _Curve:
    """What every group reads: the bright points in ascending photons, each one's dark (the
    first dark point listed at its exposure time), their signals and variances above dark, and
    the saturation point."""
    bright: List[Measured]
    dark_of: Dict[int, Measured]
    photons: List[Optional[float]]  # None where the light is not calibrated
    Y: List[float]
    V: List[float]
    sat: int
    pixels: int
    calibrated: bool = True

    @classmethod
    def of(cls, measured: Sequence[Measured], pixels: int) -> "_Curve":
        """Of a set without photon counts (its light not calibrated), the bright points in
        ascending exposure time, which orders their light alike at a constant light."""
        calibrated = all(m.point.photons is not None for m in measured if m.point.bright)

        def order(m: Measured) -> float:
            photons = m.point.photons
            return photons if calibrated and photons is not None else m.point.exposure_ns
        bright = sorted((m for m in measured if m.point.bright), key=order)
        dark_of: Dict[int, Measured] = {}
        for m in measured:
            if not m.point.bright:
                dark_of.setdefault(m.point.exposure_ns, m)
        Y = [m.mu - dark_of[m.point.exposure_ns].mu for m in bright]
        V = [m.variance - dark_of[m.point.exposure_ns].variance for m in bright]
        return cls(bright, dark_of, [m.point.photons for m in bright], Y, V,
                   saturation_index([m.variance for m in bright]), pixels, calibrated)

    @property
    def light(self) -> List[float]:
        """What the linearity is against: the photons, or the exposure times (s) of a set
        without photon counts, in proportion to them at a constant light."""
        return self.counted if self.calibrated else \
            [m.point.exposure_ns * 1e-9 for m in self.bright]

    @property
    def counted(self) -> List[float]:
        """The photons of the bright points of a set with photon counts (of one without, none)."""
        return [p for p in self.photons if p is not None]

    def errors(self, indices: Sequence[int]) -> Tuple[List[float], List[float],
                                                      List[Tuple[List[int], float]],
                                                      List[Tuple[List[int], float]]]:
        """The expected variances of Y and V at the points INDICES, and of the dark points'
        terms they share, from the pixels a pair holds: a pair's mean is over 2 N samples of
        the temporal variance s^2, a variance of s^2 / (2 N); its variance, half a sample
        variance of the N differences, has a variance of 2 s^4 / (N - 1). Returns (Y's, V's,
        shared Y's, shared V's), the shared as slope_error takes them, indices into INDICES."""
        n = self.pixels
        mean = [self.bright[i].variance / (2 * n) for i in indices]
        variance = [2 * self.bright[i].variance ** 2 / (n - 1) for i in indices]
        groups: Dict[int, List[int]] = {}
        for k, i in enumerate(indices):
            groups.setdefault(self.bright[i].point.exposure_ns, []).append(k)
        darks = [(ks, self.dark_of[t].variance) for t, ks in groups.items()]
        return (mean, variance, [(ks, s2 / (2 * n)) for ks, s2 in darks],
                [(ks, 2 * s2 * s2 / (n - 1)) for ks, s2 in darks])

    @property
    def exposures(self) -> List[int]:
        return sorted(self.dark_of)


@dataclass
class _Gain:
    K: Optional[float]
    R: Optional[float]
    eta: Optional[float]
    fitted: List[int]
    note: Optional[str]


# The note of a figure that needs photon counts, of a set without them.
NEEDS_LIGHT = "needs the irradiance: the light is not calibrated, the points have no photon count"

# How many of its statistical errors a figure may lie off before its noise no longer explains
# it: a quantum efficiency above 100 % is impossible only beyond them, and the linearity's bias
# of K is said only beyond as many of K's.
NOISE_ERRORS = 3


def gain(f: Figures, c: _Curve) -> _Gain:
    """K and R through the origin over the gain's fit range, 1/K and the quantum efficiency,
    each with its statistical error (fits.slope_error)."""
    photons, Y, V = c.counted, c.Y, c.V
    y_sat = Y[c.sat]
    gain_range = [i for i in range(c.sat + 1) if Y[i] <= GAIN_FIT_TOP * y_sat]
    gain_last = gain_range[-1] if gain_range else None
    fit_indices = list(range(gain_last + 1)) if gain_last is not None else []
    K = slope_through_origin([Y[i] for i in fit_indices], [V[i] for i in fit_indices]) if fit_indices else None
    R = slope_through_origin([photons[i] for i in fit_indices], [Y[i] for i in fit_indices]) \
        if fit_indices and c.calibrated else None
    if not positive(K):
        K = None
    if not positive(R):
        R = None
    error_K = error_R = None
    if fit_indices:
        var_Y, var_V, shared_Y, shared_V = c.errors(fit_indices)
        error_K = slope_error([Y[i] for i in fit_indices], var_V, shared_V) if K else None
        error_R = slope_error([photons[i] for i in fit_indices], var_Y, shared_Y) if R else None
    no_range = ("no bright point at or below %s of the saturation point's signal: no fit range"
                % percent(GAIN_FIT_TOP))
    gain_note = None if K is not None else no_range if not fit_indices else \
        "the variance above dark does not grow with the signal"
    f.set("gain_K", K, gain_note, error_K)
    f.set("gain_inverse", 1.0 / K if K else None, gain_note,
          error_K / (K * K) if K and error_K is not None else None)
    if c.calibrated:
        f.set("gain_fit_first_photons", photons[fit_indices[0]] if fit_indices else None)
        f.set("gain_fit_last_photons", photons[fit_indices[-1]] if fit_indices else None)
        f.set("responsivity", R, None if R else no_range if not fit_indices else
              "the signal does not grow with the photons", error_R)
    else:
        f.null(["gain_fit_first_photons", "gain_fit_last_photons", "responsivity"], NEEDS_LIGHT)
    f.cautions.extend(part_cautions([c.bright[i] for i in fit_indices], c.dark_of))
    eta = R / K if (R and K) else None
    # The relative errors of R and K add in quadrature: their errors come from the Y and the
    # V of the points, and the Y's, a few thousandths of the V's, tie them no closer.
    error_eta = eta * math.hypot(error_R / R, error_K / K) \
        if eta and R and K and error_K is not None and error_R is not None else None
    eta_note = None if eta else "needs the gain and the responsivity" if c.calibrated else \
        NEEDS_LIGHT
    if eta and eta > 1.0:
        if error_eta is not None and eta - 1.0 <= NOISE_ERRORS * error_eta:
            eta_note = ("above 100 %% by no more than %d of its statistical errors (%.2g %%): "
                        "a sensor that converts every photon measures so"
                        % (NOISE_ERRORS, 100.0 * error_eta))
        else:
            # Given as measured, never clipped: the figures from it are as wrong as it is.
            eta_note = ("above 100 %, impossible for a real sensor (a photon frees at most one "
                        "electron): where the response compresses within the gain's fit range, "
                        "the variance falls faster than the mean, so K comes out low and R / K "
                        "high")
            f.cautions.append("the quantum efficiency is %.4g %%, %s; the figures from it and "
                              "from K are as far off" % (100.0 * eta, eta_note))
    f.set("quantum_efficiency", 100.0 * eta if eta else None, eta_note,
          100.0 * error_eta if error_eta is not None else None)
    return _Gain(K, R, eta, fit_indices, gain_note)


def dark_noise(f: Figures, c: _Curve, g: _Gain) -> float:
    """The temporal dark noise: the intercept at t = 0 with three or more exposures, else the
    shortest exposure's dark; floored. Returns sigma_y.dark in DN."""
    exposures = c.exposures
    dark_of = c.dark_of
    if len(exposures) >= 3:
        fit = line_fit([t * 1e-9 for t in exposures], [dark_of[t].variance for t in exposures])
        assert fit is not None  # of three exposure times or more
        var_dark = fit[1]
        dark_note = "intercept at t = 0 of the dark variance over %d exposures" % len(exposures)
    else:
        var_dark = dark_of[exposures[0]].variance
        dark_note = "the dark pair at %d ns" % exposures[0]
    if var_dark < DARK_VARIANCE_FLOOR_DN2:
        var_dark = DARK_VARIANCE_FLOOR_DN2
        floor = "%g DN^2" % DARK_VARIANCE_FLOOR_DN2
        dark_note += "; below %s, floored there: an upper limit" % floor
        f.cautions.append("the dark variance is below %s, floored there: the dark noise is an "
                          "upper limit" % floor)
    sigma_dark = math.sqrt(var_dark)
    f.set("dark_noise_dn", sigma_dark, dark_note)
    K = g.K
    sigma_d = math.sqrt(var_dark - QUANTISATION_DN2) / K if K else None
    f.set("dark_noise_e", sigma_d,
          "quantisation's 1/%d DN^2 removed" % QUANTISATION_STEPS if K else g.note)
    return sigma_dark


def saturation(f: Figures, c: _Curve, g: _Gain, sigma_dark: float) -> None:
    """The saturation, the sensitivity threshold, the maximum SNR and the dynamic range; of a
    set without photon counts, those in electrons from the signals over K."""
    K, eta = g.K, g.eta
    n = len(c.bright)
    # The brightest point the largest variance: the set may end short of saturation, which the
    # capacity would then understate.
    top_note = "the brightest point has the largest variance: the set may not reach saturation" \
        if c.sat == n - 1 and n > 1 else None
    if top_note:
        f.cautions.append(top_note + ": the saturation and the figures from it are lower limits")
    if c.calibrated:
        p_sat = c.counted[c.sat]
        f.set("saturation_photons", p_sat, top_note)
        e_sat = eta * p_sat if eta else None
        f.set("saturation_capacity_e", e_sat if positive(e_sat) else None, top_note if eta else "needs \u03b7")
        p_min = (sigma_dark / K + 0.5) / eta if (K and eta) else None
        f.set("sensitivity_threshold_photons", p_min, None if p_min else "needs K and \u03b7")
        f.set("sensitivity_threshold_e", eta * p_min if p_min and eta else None, None if p_min else "needs K and \u03b7")
        dr = p_sat / p_min if p_min is not None and positive(p_min) and positive(p_sat) else None
    else:
        # Without photons, the same figures in electrons: mu_e.sat = eta mu_p.sat is the
        # saturation's charge, its signal over K; mu_e.min = eta mu_p.min = sigma_y.dark / K + 1/2;
        # DR = mu_p.sat / mu_p.min = mu_e.sat / mu_e.min.
        f.null(["saturation_photons", "sensitivity_threshold_photons"], NEEDS_LIGHT)
        e_sat = c.Y[c.sat] / K if K else None
        f.set("saturation_capacity_e", e_sat if positive(e_sat) else None,
              top_note or "the saturation point's signal over K" if K else g.note)
        e_min = sigma_dark / K + 0.5 if K else None
        f.set("sensitivity_threshold_e", e_min, "\u03c3_y.dark / K + 1/2" if K else g.note)
        dr = e_sat / e_min if e_sat is not None and positive(e_sat) and e_min else None
    if e_sat is not None and positive(e_sat):
        snr = math.sqrt(e_sat)
        f.set("snr_max", snr)
        f.set("snr_max_db", 20.0 * math.log10(snr))
        f.set("snr_max_bits", math.log2(snr))
        f.set("snr_max_inverse_percent", 100.0 / snr)
    else:
        f.null(["snr_max", "snr_max_db", "snr_max_bits", "snr_max_inverse_percent"],
               "needs the saturation capacity")
    if dr is not None:
        f.set("dynamic_range", dr)
        f.set("dynamic_range_db", 20.0 * math.log10(dr))
        f.set("dynamic_range_bits", math.log2(dr))
    else:
        f.null(["dynamic_range", "dynamic_range_db", "dynamic_range_bits"],
               "needs the saturation and the sensitivity threshold")


@dataclass
class _Linearity:
    fit: Optional[Tuple[float, float]]
    fitted: List[int]
    deviations: List[Optional[float]]


# The most that a response bent by a linearity error LE biases K and eta by, in LE. Of a charge
# short of linear by a share d(e) of it, the mean falls as 1 - d but the variance as
# (1 - d - e d')^2: their slope K over the gain's fit range (0 to 70 % of saturation, weighted
# to its top) by d + 2 e d', while the line of the linearity (5 to 95 %, with its intercept)
# takes up most of d and leaves as LE only what bends it. Worked out on the noiseless curves of
# the compressions a sensor shows (d growing as e^p, p from 1/2 to 4; a knee at 20 to 80 % of
# saturation; e / (1 + e / w); 1 - exp(-e / w)) through the fits as this module makes them, at
# 12 to 100 points in the linearity range: K comes out low by at most 9.9 LE, eta = R / K high
# by at most 9.6 LE (R falls as the mean, by d: eta by about 2 e d'), both at the fewest points
# and a compression that is gentle (the first order: d proportional to e, 6.8 LE and 4.6 LE).
# A response that expands biases them the other way, by as much.
LINEARITY_BIAS = 10
# Said as a warning from this bias (%) on, where it is also more than 3 of K's errors: below it
# the bound of an all but straight response (a charge 0.3 % short at the full well: LE 0.06 %,
# a bound of 0.6 % for a K some 0.3 % low) would warn of sets as good as their noise.
LINEARITY_BIAS_SAID = 1.0


def linearity_bias(f: Figures, g: _Gain, le: float) -> None:
    """The most the linearity error LE (%) biases K and eta by (LINEARITY_BIAS), and the
    caution where that is more than K's statistical error can hide."""
    bias = LINEARITY_BIAS * le
    f.set("linearity_bias_percent", bias,
          "%d times the linearity error: K low and \u03b7 high by up to so much where the response "
          "compresses within the gain's fit range" % LINEARITY_BIAS)
    error = f.entries["gain_K"].get("error")
    if g.K and error is not None and bias >= LINEARITY_BIAS_SAID and \
            bias / 100.0 > NOISE_ERRORS * error / g.K:
        f.cautions.append(
            "the response deviates from a straight line by a linearity error of %.2g %%: where "
            "it compresses within the gain's fit range, the variance falls faster than the mean, "
            "and K may be low by up to %.2g %%%s, more than %s statistical error%s" % (
                le, bias, " and \u03b7 high by as much (whatever \u03b7 is)" if g.eta else
                " and the figures in electrons as far off", "their" if g.eta else "its",
                "s" if g.eta else ""))


def linearity(f: Figures, c: _Curve, release: str, g: _Gain) -> _Linearity:
    """Y = a mu_p + b (a t + b, t the exposure time in s, without photon counts) over the
    linearity range of the saturation's Y, minimising the relative deviations (each residual
    divided by Y), and each point's deviation from it."""
    photons, Y, n = c.light, c.Y, len(c.bright)
    y_sat = Y[c.sat]
    low, high = LINEARITY_RANGE
    lin = [i for i in range(c.sat + 1) if low * y_sat <= Y[i] <= high * y_sat and Y[i] > 0]
    lin_fit = line_fit([photons[i] for i in lin], [Y[i] for i in lin], [1.0 / (Y[i] * Y[i]) for i in lin]) \
        if len(lin) >= 2 else None
    deviations: List[Optional[float]] = [None] * n
    if lin_fit:
        a, b = lin_fit
        for i in range(n):
            model = a * photons[i] + b
            if model > 0:
                deviations[i] = 100.0 * (Y[i] - model) / model
        in_range = [d for d in (deviations[i] for i in lin) if d is not None]
        le_min, le_max = min(in_range), max(in_range)
        f.set("linearity_error_min_percent", le_min)
        f.set("linearity_error_max_percent", le_max)
        if release == "4.0":
            f.set("linearity_error_percent", (le_max - le_min) / 2.0, "half the spread of the deviations")
        else:
            f.set("linearity_error_percent", None, "Release 3.1 gives LE_min and LE_max")
        linearity_bias(f, g, (le_max - le_min) / 2.0)
    else:
        f.null(schema.group("linearity"), "fewer than two points between %s and %s of saturation"
               % (percent(low), percent(high)))
    return _Linearity(lin_fit, lin, deviations)


def dark_current(f: Figures, c: _Curve, g: _Gain) -> Tuple[Optional[Tuple[float, float]],
                                                          Optional[Tuple[float, float]]]:
    """The dark current from the slopes of the dark mean and variance over time, with three or
    more exposures; returns the two line fits (or None)."""
    exposures, dark_of, K = c.exposures, c.dark_of, g.K
    if len(exposures) < 3:
        f.null(schema.group("dark_current"),
               "needs dark points at three or more exposure times; the set has %d" % len(exposures))
        return None, None
    ts = [t * 1e-9 for t in exposures]
    dc_mean = line_fit(ts, [dark_of[t].mu for t in exposures])
    dc_var = line_fit(ts, [dark_of[t].variance for t in exposures])
    assert dc_mean is not None and dc_var is not None  # of three exposure times or more
    slope = dc_mean[0]
    if slope < 0:
        f.null(["dark_current_mean_e_per_s", "dark_current_mean_dn_per_s"], "the dark mean falls with time")
    else:
        f.set("dark_current_mean_dn_per_s", slope)
        f.set("dark_current_mean_e_per_s", slope / K if K else None, None if K else g.note)
    slope = dc_var[0]
    if slope < 0:
        f.null(["dark_current_variance_e_per_s", "dark_current_variance_dn_per_s"],
               "the dark variance falls with time")
    elif K:
        f.set("dark_current_variance_e_per_s", slope / (K * K))
        f.set("dark_current_variance_dn_per_s", slope / K)
    else:
        f.null(["dark_current_variance_e_per_s", "dark_current_variance_dn_per_s"], g.note)
    return dc_mean, dc_var


def stack_place(f: Figures, c: _Curve, g: _Gain, stack: Optional[Measured]) -> None:
    """The bright stack STACK (a Measured, or None) checked against the saturation and the
    gain's fit range: past saturation its pixels are clipped, and above the fit range they may
    be bending or beginning to clip, so that PRNU and the stack's detail describe the clipping,
    not the response (a PRNU of no figure, its spatial variance below the dark's, or one too
    small). A warning that says where it lies and which point of the set lies near 50 %."""
    if stack is None or not g.fitted:
        return
    i = next(k for k, m in enumerate(c.bright) if m is stack)
    y_sat = c.Y[c.sat]
    if i <= g.fitted[-1] or not y_sat > 0:
        return
    share = c.Y[i] / y_sat
    if i > c.sat:
        where = ("past the saturation point, its pixels at the full well or the converter's "
                 "end: PRNU and the bright stack's detail describe the clipping, not the response")
        why = "the bright stack lies past saturation"
    else:
        where = ("at %.0f %% of the saturation point's signal, above the gain's fit range (up to "
                 "%s): where its pixels bend or begin to clip, PRNU and the bright stack's "
                 "detail describe that, not the response" % (100.0 * share, percent(GAIN_FIT_TOP)))
        why = "the bright stack lies above the gain's fit range"
    near = min(range(c.sat + 1), key=lambda k: (abs(c.Y[k] - 0.5 * y_sat), k))
    point, nearest = stack.point, c.bright[near].point
    f.cautions.append(
        "the bright stack (%d frames at %d ns%s) lies %s; take the bright stack near 50 %% of "
        "saturation, inside the gain's fit range (here the point at %d ns%s gives %.0f %%)" % (
            stacks.frames_of(stack), point.exposure_ns,
            "" if point.photons is None else ", %.6g photons" % point.photons, where,
            nearest.exposure_ns, "" if nearest.photons is None else
            ", %.6g photons" % nearest.photons, 100.0 * c.Y[near] / y_sat))
    # The PRNU figures say it too, given or not: a negative spatial variance is what a clipped
    # stack often gives.
    for name in ["prnu_percent"] + stacks.SPLIT["prnu"]:
        entry = f.entries[name]
        if entry["value"] is not None and "note" not in entry:
            entry["note"] = why
        elif entry.get("note", "").startswith("negative spatial variance"):
            entry["note"] += ": %s" % why


NO_PIXEL_SIZE = "needs the camera file's pixel size"


def per_area(f: Figures, camera: Optional[camera_file.Camera]) -> None:
    """The per-area figures, from the camera file's pixel size; null without one."""
    size = camera.pixel_size_um if camera is not None else None
    if size is None:
        f.null(schema.group("per_area"), NO_PIXEL_SIZE)
        return
    area = "over the pixel area A = %g x %g \u00b5m\u00b2" % (size, size)
    values = camera_file.per_area(f.entries, size)
    for source, name in camera_file.PER_AREA.items():
        f.set(name, values[name], area if values[name] is not None else
              f.entries[source].get("note") or "cannot be given")


def evaluate(descriptor: Descriptor, measured: Sequence[Measured], release: str = "4.0",
             camera: Optional[camera_file.Camera] = None) -> Datasheet:
    """The Datasheet of the measured points: the results dict, its figures, its cautions."""
    schema.checked_release(release)
    f = Figures()
    _, width, height = descriptor.size()
    c = _Curve.of(measured, width * height)
    g = gain(f, c)
    saturation(f, c, g, dark_noise(f, c, g))
    lin = linearity(f, c, release, g)
    dc_mean, dc_var = dark_current(f, c, g)
    spatial = stacks.stack_figures(descriptor, f, measured, g.K, release)
    stack_place(f, c, g, stacks.bright_stack(measured))
    if spatial is not None:
        spatial["total_snr"] = stacks.total_snr_curve(f, [p for p in c.photons if p is not None])
    per_area(f, camera)
    results: Dict[str, Any] = {
        "format": FORMAT,
        "release": release,
        "descriptor": {"path": descriptor.path, "release": descriptor.release,
                       "bits": descriptor.bits, "width": descriptor.width,
                       "height": descriptor.height,
                       "kind": "light" if len({m.point.exposure_ns for m in c.bright}) == 1
                       else "exposure", "light_calibrated": c.calibrated},
        "figures": f.entries,
        "points": _points(c, g, lin),
        "darks": [{"exposure_ns": t, "mu_y_dark": c.dark_of[t].mu,
                   "var_y_dark": c.dark_of[t].variance, "images": list(c.dark_of[t].point.images)}
                  for t in c.exposures],
        "fits": {
            "gain": {"slope": g.K, "first": g.fitted[0] if g.fitted else None,
                     "last": g.fitted[-1] if g.fitted else None},
            "responsivity": {"slope": g.R},
            "linearity": {"a": lin.fit[0] if lin.fit else None,
                          "b": lin.fit[1] if lin.fit else None,
                          "first": lin.fitted[0] if lin.fitted else None,
                          "last": lin.fitted[-1] if lin.fitted else None},
            "dark_current_mean": {"slope": dc_mean[0], "intercept": dc_mean[1]} if dc_mean else None,
            "dark_current_variance": {"slope": dc_var[0], "intercept": dc_var[1]} if dc_var else None,
        },
        "spatial": spatial,
        "camera": camera.to_json() if camera is not None else None,
    }
    # Every caution the command says on standard error, in results.json and on the page too.
    results["warnings"] = list(descriptor.warnings) + f.cautions
    return Datasheet.of(schema.finite_or_null(results), results["warnings"])


def _points(c: _Curve, g: _Gain, lin: _Linearity) -> List[Dict[str, Any]]:
    points: List[Dict[str, Any]] = []
    for i, m in enumerate(c.bright):
        dark = c.dark_of[m.point.exposure_ns]
        points.append({
            "exposure_ns": m.point.exposure_ns, "photons": c.photons[i], "mu_y": m.mu,
            "mu_y_dark": dark.mu, "var_y": m.variance, "var_y_dark": dark.variance,
            "in_gain_fit": i in g.fitted, "in_linearity_fit": i in lin.fitted,
            "beyond_saturation": i > c.sat, "linearity_deviation_percent": lin.deviations[i],
            "snr": c.Y[i] / math.sqrt(m.variance) if m.variance > 0 else None,
            "images": list(m.point.images), "dark_images": list(dark.point.images)})
    return points


# ---------------------------------------------------------------------------------------------
# The SNR model the page draws

def snr_model(values: Mapping[str, Optional[float]], photons: Sequence[float]
              ) -> Tuple[Optional[List[float]], Optional[str]]:
    """The temporal SNR of the sensor that the figures VALUES (by name) describe, at PHOTONS:
    eta mu_p / sqrt(sigma_d^2 + sigma_q^2 / K^2 + eta mu_p), whose dark variance in electrons is
    the dark noise in DN over K (without sigma_d, dark noise below the quantisation's, the latter
    alone). None, and what is missing, where the figures do not give it."""
    gain_K, eta = values.get("gain_K"), values.get("quantum_efficiency")
    eta = None if eta is None or eta <= 0 else eta / 100.0
    sigma_d, dark_dn = values.get("dark_noise_e"), values.get("dark_noise_dn")
    dark_e2 = None
    if gain_K is not None and gain_K > 0:
        if sigma_d is not None:
            dark_e2 = sigma_d ** 2 + QUANTISATION_DN2 / gain_K ** 2
        elif dark_dn is not None:
            dark_e2 = (dark_dn / gain_K) ** 2
    if eta is None:
        return None, "no model: the set gives no quantum efficiency"
    if dark_e2 is None:
        return None, "no model: the set gives no gain or dark noise"
    return [eta * x / math.sqrt(dark_e2 + eta * x) for x in photons], None
