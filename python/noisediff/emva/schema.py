"""The data sheet's figures, one row each, and the check of a results dict: the one place that
says what a figure is called, in what unit, under which symbol and heading, which part of the
measurement gives it, whether the summary shows it and whether a comparison of settings plots
it. The measurement, the page, the comparison and the command read these rows; a new figure is
a row here, its value from its group's function (noisediff.emva.figures) and its row in
docs/data-sheet.md."""
import math
from dataclasses import dataclass
from typing import Any, Dict, List, Optional, Tuple

from noisediff.errors import UsageError

# The results' format: results.json and the page that reads them name it.
FORMAT = "noisediff-emva 1"
RELEASES = ("4.0", "3.1")

# The constants of the definitions, stated once: the figures use them and the notes quote them.
QUANTISATION_STEPS = 12  # the variance of a uniform quantisation: 1/12 of a step squared
QUANTISATION_DN2 = 1.0 / QUANTISATION_STEPS
DARK_VARIANCE_FLOOR_DN2 = 0.24
GAIN_FIT_TOP = 0.70
LINEARITY_RANGE = (0.05, 0.95)


def checked_release(release: Any) -> str:
    """RELEASE, refused with a UsageError unless it is one of RELEASES."""
    if release not in RELEASES:
        raise UsageError("the release must be one of %s, not %r" % (", ".join(RELEASES), release))
    return release


def percent(share: float) -> str:
    """A share as the notes write it: 0.7 as "70 %"."""
    return "%g %%" % (100.0 * share)


# The groups of the measurement, in the order it gives them: each is one function of
# noisediff.emva.figures, and a figure its group cannot give is null with the group's note.
GROUPS = ("gain", "dark_noise", "saturation", "linearity", "dark_current", "stacks", "per_area")


@dataclass(frozen=True)
class Row:
    """A figure: its name in results.json, its unit ("1" for a ratio), its label, its symbol
    (trusted markup for the page), the group of the measurement that gives it, and whether the
    summary shows it; `compared` is its place among the figures a comparison of settings shows
    (None: not compared). `section` is the heading it stands under in the page's table."""
    name: str
    unit: str
    label: str
    symbol: str
    group: str
    section: str
    summary: bool = False
    compared: Optional[int] = None


_GAIN = "Gain and temporal dark noise"
_SENSITIVITY = "Sensitivity"
_SATURATION = "Saturation and signal-to-noise ratio"
_RANGE = "Dynamic range"
_LINEARITY = "Linearity"
_DARK_CURRENT = "Dark current"
_SPATIAL = "Spatial non-uniformity"

# In the order of the page's table.
ROWS: Tuple[Row, ...] = (
    Row("gain_K", "DN/e-", "System gain K", "K", "gain", _GAIN, summary=True, compared=1),
    Row("gain_inverse", "e-/DN", "Inverse system gain 1/K", "1/K", "gain", _GAIN, summary=True),
    Row("gain_fit_first_photons", "photons", "Gain fit range: first point",
        "&mu;<sub>p.first</sub>", "gain", _GAIN),
    Row("gain_fit_last_photons", "photons", "Gain fit range: last point",
        "&mu;<sub>p.last</sub>", "gain", _GAIN),
    Row("dark_noise_dn", "DN", "Temporal dark noise σ_y.dark", "&sigma;<sub>y.dark</sub>",
        "dark_noise", _GAIN, summary=True),
    Row("dark_noise_e", "e-", "Temporal dark noise σ_d", "&sigma;<sub>d</sub>", "dark_noise",
        _GAIN, summary=True, compared=2),
    Row("responsivity", "DN/photon", "Responsivity R", "R", "gain", _SENSITIVITY),
    Row("quantum_efficiency", "%", "Quantum efficiency η", "&eta;", "gain", _SENSITIVITY,
        summary=True, compared=6),
    Row("sensitivity_threshold_photons", "photons", "Absolute sensitivity threshold μ_p.min",
        "&mu;<sub>p.min</sub>", "saturation", _SENSITIVITY, summary=True, compared=7),
    Row("sensitivity_threshold_e", "e-", "Absolute sensitivity threshold μ_e.min",
        "&mu;<sub>e.min</sub>", "saturation", _SENSITIVITY, summary=True),
    Row("sensitivity_threshold_photons_per_um2", "photons/um^2",
        "Absolute sensitivity threshold per area μ_p.min / A", "&mu;<sub>p.min</sub> / A",
        "per_area", _SENSITIVITY, summary=True),
    Row("sensitivity_threshold_e_per_um2", "e-/um^2",
        "Absolute sensitivity threshold per area μ_e.min / A", "&mu;<sub>e.min</sub> / A",
        "per_area", _SENSITIVITY, summary=True),
    Row("saturation_photons", "photons", "Saturation irradiation μ_p.sat", "&mu;<sub>p.sat</sub>",
        "saturation", _SATURATION, summary=True),
    Row("saturation_capacity_e", "e-", "Saturation capacity μ_e.sat", "&mu;<sub>e.sat</sub>",
        "saturation", _SATURATION, summary=True, compared=3),
    Row("snr_max", "1", "Maximum SNR", "SNR<sub>max</sub>", "saturation", _SATURATION,
        summary=True),
    Row("snr_max_db", "dB", "Maximum SNR", "SNR<sub>max</sub>", "saturation", _SATURATION,
        summary=True, compared=5),
    Row("snr_max_bits", "bit", "Maximum SNR", "SNR<sub>max</sub>", "saturation", _SATURATION,
        summary=True),
    Row("snr_max_inverse_percent", "%", "Inverse maximum SNR", "1/SNR<sub>max</sub>",
        "saturation", _SATURATION, summary=True),
    Row("saturation_photons_per_um2", "photons/um^2",
        "Saturation irradiation per area μ_p.sat / A",
        "&mu;<sub>p.sat</sub> / A", "per_area", _SATURATION, summary=True),
    Row("saturation_capacity_e_per_um2", "e-/um^2", "Saturation capacity per area μ_e.sat / A",
        "&mu;<sub>e.sat</sub> / A", "per_area", _SATURATION, summary=True),
    Row("dynamic_range", "1", "Dynamic range", "DR", "saturation", _RANGE, summary=True),
    Row("dynamic_range_db", "dB", "Dynamic range", "DR", "saturation", _RANGE, summary=True,
        compared=4),
    Row("dynamic_range_bits", "bit", "Dynamic range", "DR", "saturation", _RANGE, summary=True),
    Row("linearity_error_percent", "%", "Linearity error LE", "LE", "linearity", _LINEARITY,
        summary=True),
    Row("linearity_error_min_percent", "%", "Linearity error LE_min", "LE<sub>min</sub>",
        "linearity", _LINEARITY),
    Row("linearity_error_max_percent", "%", "Linearity error LE_max", "LE<sub>max</sub>",
        "linearity", _LINEARITY),
    Row("linearity_bias_percent", "%", "Bias of K and η from the non-linearity, at most",
        "&Delta;K / K, &Delta;&eta; / &eta;", "linearity", _LINEARITY),
    Row("dark_current_mean_e_per_s", "e-/s", "Dark current (from the mean)",
        "&mu;<sub>I.mean</sub>", "dark_current", _DARK_CURRENT, summary=True),
    Row("dark_current_mean_dn_per_s", "DN/s", "Dark current (from the mean)",
        "&mu;<sub>I.mean</sub>", "dark_current", _DARK_CURRENT),
    Row("dark_current_variance_e_per_s", "e-/s", "Dark current (from the variance)",
        "&mu;<sub>I.var</sub>", "dark_current", _DARK_CURRENT),
    Row("dark_current_variance_dn_per_s", "DN/s", "Dark current (from the variance)",
        "&mu;<sub>I.var</sub>", "dark_current", _DARK_CURRENT),
    Row("dsnu_e", "e-", "DSNU", "DSNU<sub>1288</sub>", "stacks", _SPATIAL, summary=True, compared=8),
    Row("dsnu_dn", "DN", "DSNU", "DSNU<sub>1288</sub>", "stacks", _SPATIAL),
    Row("dsnu_column_e", "e-", "DSNU, column part", "DSNU<sub>col</sub>", "stacks", _SPATIAL),
    Row("dsnu_row_e", "e-", "DSNU, row part", "DSNU<sub>row</sub>", "stacks", _SPATIAL),
    Row("dsnu_pixel_e", "e-", "DSNU, pixel part", "DSNU<sub>pixel</sub>", "stacks", _SPATIAL),
    Row("prnu_percent", "%", "PRNU", "PRNU<sub>1288</sub>", "stacks", _SPATIAL, summary=True, compared=9),
    Row("prnu_column_percent", "%", "PRNU, column part", "PRNU<sub>col</sub>", "stacks", _SPATIAL),
    Row("prnu_row_percent", "%", "PRNU, row part", "PRNU<sub>row</sub>", "stacks", _SPATIAL),
    Row("prnu_pixel_percent", "%", "PRNU, pixel part", "PRNU<sub>pixel</sub>", "stacks", _SPATIAL),
    Row("stack_temporal_variance_dark_dn2", "DN^2", "Temporal variance left in the dark stack",
        "&sigma;<sup>2</sup><sub>y.stack.dark</sub>", "stacks", _SPATIAL),
    Row("stack_temporal_variance_bright_dn2", "DN^2", "Temporal variance left in the bright stack",
        "&sigma;<sup>2</sup><sub>y.stack</sub>", "stacks", _SPATIAL),
)
BY_NAME: Dict[str, Row] = {row.name: row for row in ROWS}


def group(name: str) -> List[str]:
    """The names of the group's figures, in the table's order."""
    return [row.name for row in ROWS if row.group == name]


def sections() -> List[Tuple[str, List[str]]]:
    """The page's headings in their order, each with its figures."""
    out: Dict[str, List[str]] = {}
    for row in ROWS:
        out.setdefault(row.section, []).append(row.name)
    return list(out.items())


SUMMARY = [row.name for row in ROWS if row.summary]
COMPARED = [name for _, name in sorted((r.compared, r.name) for r in ROWS if r.compared)]


# ---------------------------------------------------------------------------------------------
# Results that JSON can carry, and the check of results read back

def finite_or_null(value: Any) -> Any:
    """VALUE with every non-finite float (which JSON cannot carry) as None, in dicts and lists."""
    if isinstance(value, float):
        return value if math.isfinite(value) else None
    if isinstance(value, dict):
        return {k: finite_or_null(v) for k, v in value.items()}
    if isinstance(value, list):
        return [finite_or_null(v) for v in value]
    return value


def finite(value: Any, what: str) -> float:
    """VALUE as a float, refused unless it is a finite number."""
    if isinstance(value, bool) or not isinstance(value, (int, float)) or not math.isfinite(value):
        raise UsageError("%s: %r is no finite number" % (what, value))
    return float(value)


def optional(value: Any, what: str) -> Optional[float]:
    return None if value is None else finite(value, what)


def series(values: Any, what: str, gaps: bool = False) -> List[Optional[float]]:
    """A list of finite numbers for a plot (None kept where GAPS allows it)."""
    if not isinstance(values, list):
        raise UsageError("%s: %r is no list of numbers" % (what, type(values).__name__))
    return [None if (gaps and v is None) else finite(v, what) for v in values]


def numbers(value: Any, what: str) -> None:
    """Every float in VALUE (dicts and lists of them) finite (None stands for a gap)."""
    if isinstance(value, dict):
        for v in value.values():
            numbers(v, what)
    elif isinstance(value, list):
        for v in value:
            numbers(v, what)
    elif isinstance(value, float):
        finite(value, what)


def fit_span(fit: Dict[str, Any], points: int) -> Optional[Tuple[int, int]]:
    """A fit's first and last point, or None where the set gives no fit."""
    first, last = fit.get("first"), fit.get("last")
    if first is None and last is None:
        return None
    if not (isinstance(first, int) and isinstance(last, int) and 0 <= first <= last < points):
        raise UsageError("a fit's range %r ... %r is not within the %d points"
                         % (first, last, points))
    return first, last


def light_of(point: Dict[str, Any], what: str) -> float:
    """What a point's light is measured by: its photons, or, where it has no photon count (a
    light that is not calibrated), its exposure time in s."""
    if point["photons"] is None:
        return finite(point["exposure_ns"], what) * 1e-9
    return finite(point["photons"], what)


def above_dark(points: List[Dict[str, Any]]) -> List[Tuple[float, float, float]]:
    """Per point: its light (light_of), Y = mu_y - mu_y.dark, V = var_y - var_y.dark."""
    out = []
    for i, p in enumerate(points):
        what = "point %d" % (i + 1)
        out.append((light_of(p, what), finite(p["mu_y"], what) -
                    finite(p["mu_y_dark"], what),
                    finite(p["var_y"], what) - finite(p["var_y_dark"], what)))
    return out


def validate(results: Any) -> Dict[str, Optional[float]]:
    """Refuse, with a UsageError, results that are not of FORMAT or that hold what a page could
    not draw faithfully (whether Matplotlib is there to draw it or not); return the figures'
    values by name."""
    if not isinstance(results, dict) or results.get("format") != FORMAT:
        raise UsageError("the results are not in the format %r" % FORMAT)
    warnings = results.get("warnings") or []
    if not isinstance(warnings, list) or not all(isinstance(w, str) for w in warnings):
        raise UsageError("the results' warnings are not a list of messages: %r" % (warnings,))
    values = {name: optional(figure.get("value"), "figure %s" % name)
              for name, figure in results["figures"].items()}
    for name, figure in results["figures"].items():
        optional(figure.get("error"), "figure %s's error" % name)
    points, fits, stacks = results["points"], results["fits"], results.get("spatial")
    above_dark(points)
    # Photons for every point, or (a light that is not calibrated) for none.
    calibrated = results["descriptor"].get("light_calibrated", True)
    if calibrated not in (True, False) or \
            any((p["photons"] is None) == calibrated for p in points):
        raise UsageError("the results' points have photons where the light is not calibrated, "
                         "or none where it is")
    for i, p in enumerate(points):
        for key in ("snr", "linearity_deviation_percent"):
            optional(p[key], "point %d's %s" % (i + 1, key))
    fit_span(fits["gain"], len(points))
    fit_span(fits["linearity"], len(points))
    for key in ("gain", "responsivity"):
        optional(fits[key]["slope"], "the %s fit's slope" % key)
    for key in ("a", "b"):
        optional(fits["linearity"][key], "the linearity fit's %s" % key)
    for d in results["darks"]:
        for key in ("exposure_ns", "mu_y_dark", "var_y_dark"):
            finite(d[key], "a dark point's %s" % key)
    for key in ("dark_current_mean", "dark_current_variance"):
        for part in ("slope", "intercept"):
            if fits.get(key) is not None:
                finite(fits[key][part], "the %s fit's %s" % (key, part))
    for side in ("dark", "bright"):
        stack = (stacks or {}).get(side)
        if not stack:
            continue
        finite(stack["mean"], "the %s stack's mean" % side)
        for key in ("column_profile", "row_profile"):
            for v in stack[key]:
                finite(v, "the %s stack's %s" % (side, key))
        for key in ("histogram", "histogram_high_pass"):
            if not stack.get(key):
                continue
            edges = series(stack[key]["edges"], "the %s stack's %s" % (side, key))
            counts = series(stack[key]["counts"], "the %s stack's %s" % (side, key))
            if len(edges) != len(counts) + 1 or not counts:
                raise UsageError("the %s stack's %s has %d edges for %d counts"
                                 % (side, key, len(edges), len(counts)))
        for key in ("profiles", "spectrogram", "accumulated", "histogram", "histogram_high_pass"):
            numbers(stack.get(key), "the %s stack's %s" % (side, key))
        _curves(stack, side)
    numbers((stacks or {}).get("total_snr"), "the total SNR")
    total = (stacks or {}).get("total_snr") or {}
    if total.get("snr"):
        photons = series(total["photons"], "the total SNR's photons")
        snr = series(total["snr"], "the total SNR")
        if len(photons) != len(snr):
            raise UsageError("the total SNR has %d photons for %d values" % (len(photons),
                                                                              len(snr)))
    return values


def _curves(stack: Dict[str, Any], side: str) -> None:
    """The stack's profiles, spectrograms and accumulated histogram: lists of one length each."""
    profiles = stack.get("profiles")
    if profiles:
        for axis in ("horizontal", "vertical"):
            profile = profiles[axis]
            lines = [series(profile[key], "the %s %s profile's %s" % (side, axis, key))
                     for key in ("mean", "min", "max", "middle")]
            if len({len(v) for v in lines}) != 1 or not lines[0]:
                raise UsageError("the %s %s profile's lists differ in length or are empty"
                                 % (side, axis))
    spectra = stack.get("spectrogram")
    if spectra and all(spectra.get(axis) is not None for axis in ("horizontal", "vertical")):
        for axis in ("horizontal", "vertical"):
            frequency = series(spectra[axis]["frequency"],
                               "the %s spectrogram's frequencies" % side)
            amplitude = series(spectra[axis]["amplitude"], "the %s spectrogram" % side, gaps=True)
            if len(frequency) != len(amplitude):
                raise UsageError("the %s %s spectrogram has %d frequencies for %d amplitudes"
                                 % (side, axis, len(frequency), len(amplitude)))
    curve = stack.get("accumulated")
    if curve:
        x = series(curve["x"], "the %s accumulated histogram" % side)
        shares = series(curve["percent"], "the %s accumulated histogram" % side)
        if len(x) != len(shares):
            raise UsageError("the %s accumulated histogram has %d steps for %d shares"
                             % (side, len(x), len(shares)))
