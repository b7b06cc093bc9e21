"""Every figure of the data sheet against a simulated camera of known truth, on both kinds of set
(the exposure time or the light varied) and 8-, 12- and 16-bit converters in every image format:
each figure within four standard errors of the statistic that limits it, the saturation point and
the fits' ranges as the rules pick them, the figures derived from others against the camera's
own, and the linearity against the camera's expected means. And Release 3.1's figures beside
4.0's on one set."""
import json
import math
import os

import numpy as np
import pytest

import noisediff
from noisediff.tests import camera

# The simulated camera's sets: (kind, bits, image format, paths with backslashes).
SETS = {
    "exposure-12": ("exposure", 12, "mixed", False),
    "light-8": ("light", 8, "png", True),
    "exposure-8": ("exposure", 8, "pgm", False),
    "light-16": ("light", 16, "tiff", False),
}


@pytest.fixture(scope="module", params=list(SETS), ids=list(SETS))
def measured(request, tmp_path_factory):
    """A set of the simulated camera at its default size: (truth, results)."""
    kind, bits, fmt, backslash = SETS[request.param]
    folder = tmp_path_factory.mktemp(request.param)
    truth = camera.simulate(folder, kind=kind, bits=bits, fmt=fmt, backslash=backslash)
    return truth, noisediff.datasheet(os.path.join(str(folder), "set.txt")).results


def tolerances(truth):
    """The error each figure may have on this set, relative: four standard errors of the
    statistic that limits it, for the set's size, plus what the camera's own non-linearity and
    the quantisation model add."""
    N = truth["width"] * truth["height"]
    L = truth["stack"]
    pair = math.sqrt(2.0 / N)  # relative standard error of one pair's variance
    bend = 2 * camera.load().BEND * 0.6  # the gentle non-linearity's bias of V/Y in the fit range
    t = {}
    t["gain_K"] = 4 * pair + bend
    t["gain_inverse"] = t["gain_K"]
    t["responsivity"] = 0.002 + bend / 2
    t["quantum_efficiency"] = t["gain_K"] + t["responsivity"]
    # The dark variance: one pair, or a line's intercept over many (about twice one pair's error).
    var_dark = truth["dark_noise_dn"] ** 2
    t["dark_noise_dn"] = 4 * 2 * pair / 2
    t["dark_noise_e"] = t["gain_K"] + 4 * 2 * pair / 2 * var_dark / (var_dark - 1 / 12)
    t["sensitivity_threshold_photons"] = t["dark_noise_dn"] + t["quantum_efficiency"]
    # The dark current: the slope's error from the dark variances' errors over the exposures.
    exposures = sorted(set(truth["exposures_ns"]))
    if len(exposures) >= 3:
        span = (exposures[-1] - exposures[0]) * 1e-9
        slope = truth["dark_current_dn_per_s"] * truth["gain_K"]  # DN^2/s
        largest = var_dark + slope * span
        t["dark_current_variance_dn_per_s"] = 4 * pair * largest * math.sqrt(
            12.0 / len(exposures)) / (slope * span) + t["gain_K"]
        t["dark_current_variance_e_per_s"] = t["dark_current_variance_dn_per_s"] + t["gain_K"]
        t["dark_current_mean_dn_per_s"] = 0.01
        t["dark_current_mean_e_per_s"] = 0.01 + t["gain_K"]
    t["stack_temporal_variance_dark_dn2"] = 4 * math.sqrt(2.0 / ((L - 1) * N)) + 0.005
    t["stack_temporal_variance_bright_dn2"] = t["stack_temporal_variance_dark_dn2"] + bend
    # The spatial variances: each part from `count` independent values, with the temporal noise
    # that its correction leaves.
    sv = truth["spatial_variances_dn2"]
    M, Ncol = truth["height"], truth["width"]
    noise = {"dark": truth["stack_temporal_variance_dark_dn2"] / L,
             "bright": truth["stack_temporal_variance_bright_dn2"] / L}
    counts = {"total": N, "pixel": N, "row": M, "column": Ncol}
    averaged = {"total": 1, "pixel": 1, "row": Ncol, "column": M}

    def spread(which, part):
        # The realised pattern x is the truth; the noise e left in the average frame moves
        # s^2(x + e) - var(e) by 2 cov(x, e) + (s^2(e) - var(e)).
        n = noise[which] / averaged[part]
        return 4 * math.sqrt(2.0 / counts[part]) * math.sqrt(2 * abs(sv[which][part]) * n + n * n)

    for part, dsnu, prnu in [("total", "dsnu_e", "prnu_percent"),
                             ("row", "dsnu_row_e", "prnu_row_percent"),
                             ("column", "dsnu_column_e", "prnu_column_percent"),
                             ("pixel", "dsnu_pixel_e", "prnu_pixel_percent")]:
        t[dsnu] = spread("dark", part) / sv["dark"][part] / 2 + t["gain_K"] + 0.005
        diff = sv["bright"][part] - sv["dark"][part]
        t[prnu] = (spread("bright", part) + spread("dark", part)) / diff / 2 + 0.005
    t["dsnu_dn"] = t["dsnu_e"] - t["gain_K"]
    return t


def truth_of(truth, name):
    if name in truth:
        return truth[name]
    return truth["dark_current_%s_per_s" % ("dn" if "_dn_" in name else "e")]


def test_every_figure_is_the_cameras_within_its_error(measured):
    truth, results = measured
    json.dumps(results, allow_nan=False)
    assert results["descriptor"]["kind"] == truth["kind"]
    for name, entry in results["figures"].items():
        assert entry["value"] is None or math.isfinite(entry["value"]), name
    wrong = {}
    for name, allowed in sorted(tolerances(truth).items()):
        entry = results["figures"][name]
        assert entry["value"] is not None, (name, entry.get("note"))
        error = entry["value"] / truth_of(truth, name) - 1
        if abs(error) > allowed:
            wrong[name] = (entry["value"], truth_of(truth, name), error, allowed)
    assert wrong == {}
    if truth["kind"] == "light":
        for name in ("dark_current_mean_e_per_s", "dark_current_variance_e_per_s"):
            entry = results["figures"][name]
            assert entry["value"] is None and "three" in entry["note"], name


def saturation(truth, results):
    """(index of the saturation among the results' points, the truth's saturated point in order
    of photons, the order)."""
    photons = [p["photons"] for p in results["points"]]
    order = sorted(range(len(truth["photons"])), key=lambda i: truth["photons"][i])
    expected_var = [truth["expected_var_y"][i] for i in order]
    true_sat = max(range(len(expected_var)), key=expected_var.__getitem__)  # the largest variance
    return photons.index(results["figures"]["saturation_photons"]["value"]), true_sat, order


def test_the_saturation_and_the_fits_ranges(measured):
    """The point the rule picks on the camera's expected variances, give or take one; the gain's
    range from the darkest point to the last at most 70 % of the saturation's Y, the linearity's
    5 % to 95 % of it, both up to the saturation point."""
    truth, results = measured
    figures, points = results["figures"], results["points"]
    sat, true_sat, order = saturation(truth, results)
    # The stack's bright point sits among the pairs; the truth has the pairs alone.
    pairs = [p for p in points if len(p["images"]) == 2]
    assert len(points[sat]["images"]) == 2
    assert abs([p["photons"] for p in pairs].index(points[sat]["photons"]) - true_sat) <= 1
    eta = truth["quantum_efficiency"] / 100
    p_sat = truth["photons"][order[true_sat]]
    step = truth["photons"][order[1]] - truth["photons"][order[0]]
    e_sat = figures["saturation_capacity_e"]["value"]
    allowed = eta * step * 1.01 + tolerances(truth)["quantum_efficiency"] * e_sat
    assert abs(e_sat - eta * p_sat) <= allowed
    Y = [p["mu_y"] - p["mu_y_dark"] for p in points]
    last = max(i for i in range(sat + 1) if Y[i] <= 0.7 * Y[sat])
    assert [p["in_gain_fit"] for p in points] == [i <= last for i in range(len(Y))]
    assert figures["gain_fit_first_photons"]["value"] == points[0]["photons"]
    assert figures["gain_fit_last_photons"]["value"] == points[last]["photons"]
    assert [p["in_linearity_fit"] for p in points] == [
        i <= sat and 0.05 * Y[sat] <= y <= 0.95 * Y[sat] for i, y in enumerate(Y)]


def test_the_derived_figures_are_the_cameras(measured):
    """Its photons at saturation, its threshold from its dark noise, K and eta; each within the
    tolerances of what it is made of; and the logarithmic forms of one figure, dB and bits of
    the same ratio."""
    truth, results = measured
    v = {name: entry["value"] for name, entry in results["figures"].items()}
    tol = tolerances(truth)
    _, true_sat, order = saturation(truth, results)
    eta = truth["quantum_efficiency"] / 100
    p_sat = truth["photons"][order[true_sat]]
    step = truth["photons"][order[1]] - truth["photons"][order[0]]
    true_e_sat = eta * p_sat
    true_min = (truth["dark_noise_dn"] / truth["gain_K"] + 0.5) / eta
    sat_tol = eta * step * 1.01 / true_e_sat + tol["quantum_efficiency"]
    for name, want, allowed in [
            ("snr_max", math.sqrt(true_e_sat), sat_tol / 2),
            ("snr_max_inverse_percent", 100 / math.sqrt(true_e_sat), sat_tol / 2),
            ("sensitivity_threshold_e", eta * true_min,
             tol["sensitivity_threshold_photons"] + tol["quantum_efficiency"]),
            ("dynamic_range", p_sat / true_min, sat_tol + tol["sensitivity_threshold_photons"])]:
        assert abs(v[name] / want - 1) <= allowed, (name, v[name], want)
    for ratio, db, bits in [("snr_max", "snr_max_db", "snr_max_bits"),
                            ("dynamic_range", "dynamic_range_db", "dynamic_range_bits")]:
        assert math.isclose(10 ** (v[db] / 20), v[ratio], rel_tol=1e-9)
        assert math.isclose(2 ** v[bits], v[ratio], rel_tol=1e-9)


def test_the_linearity_is_the_cameras(measured):
    """The deviations against the camera's expected means, on the same points, from the line
    that minimises the relative deviations (weights 1 / y on the residuals)."""
    truth, results = measured
    figures = results["figures"]
    dark = {int(t): v[0] for t, v in truth["expected_dark"].items()}
    true_y = {truth["photons"][i]: truth["expected_mu_y"][i] - dark[truth["exposures_ns"][i]]
              for i in range(len(truth["photons"]))}
    used = [p for p in results["points"] if len(p["images"]) == 2 and p["in_linearity_fit"]]
    x = [p["photons"] for p in used]
    y = [true_y[p["photons"]] for p in used]
    a, b = np.polyfit(x, y, 1, w=[1 / v for v in y])
    true_dev = [100 * (v - (a * p + b)) / (a * p + b) for p, v in zip(x, y)]
    for name, want in [("linearity_error_percent", (max(true_dev) - min(true_dev)) / 2),
                       ("linearity_error_min_percent", min(true_dev)),
                       ("linearity_error_max_percent", max(true_dev))]:
        assert abs(figures[name]["value"] - want) <= 0.05, (name, figures[name]["value"], want)


def test_release_3_1_gives_its_own_figures(tmp_path):
    """LE_min and LE_max but no one LE, no row, column and pixel parts; every other figure as
    4.0 gives it."""
    camera.simulate(tmp_path, kind="light", bits=12, width=64, height=48, points=12, stack=4)
    path = os.path.join(str(tmp_path), "set.txt")
    four = noisediff.datasheet(path, release="4.0").results
    three = noisediff.datasheet(path, release="3.1").results
    assert (three["release"], four["release"]) == ("3.1", "4.0")
    for name, entry in three["figures"].items():
        parts = ("_row_", "_column_", "_pixel_")
        if name == "linearity_error_percent" or any(p in name for p in parts):
            assert entry["value"] is None and entry["note"], name
            assert four["figures"][name]["value"] is not None, name
        else:
            assert entry["value"] == four["figures"][name]["value"], name
