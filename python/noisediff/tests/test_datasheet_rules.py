"""The choices the definitions leave, on sets made of frames whose pair statistics are set by
hand: the dark noise from one, two or three exposure times and its floor, the dark current's
units and signs, the saturation rule, and the figures that cannot be given (no fit range, no
split of a one-row frame, no root of a negative spatial variance)."""
import math

import numpy as np
import pytest

import noisediff

K = 0.5  # the bright points' gain: Y = 0.3 mu_p and V = K Y above the dark variance
SHAPE = (32, 32)


def pair(level, variance, shape=SHAPE):
    """Two frames about LEVEL whose difference is +-c, half of each sign, with c of the two whole
    numbers about sqrt(2 variance) in the shares that make var(A - B) / 2 about VARIANCE:
    statistics set by hand, with no noise to make a rule's choice a matter of luck."""
    n = shape[0] * shape[1]
    low = math.floor(math.sqrt(2 * variance))
    share = (2 * variance - low * low) / ((low + 1) ** 2 - low * low)
    high = 2 * round(share * n / 2)
    d = np.array([low + 1] * high + [low] * (n - high)) * np.tile([1, -1], n // 2)
    level = round(level)
    a = level + np.ceil(d / 2)
    b = level - np.floor(d / 2)
    return [a.reshape(shape).astype(np.uint16), b.reshape(shape).astype(np.uint16)]


def bright_points(dark_variance, exposure_ns=1000, photons=range(100, 2100, 100), shape=SHAPE):
    return [noisediff.OperatingPoint(exposure_ns, p,
                                     pair(100 + 0.3 * p, dark_variance + K * 0.3 * p, shape))
            for p in photons]


def sheet(darks, exposure_ns=1000):
    """The data sheet of bright points at one exposure time over the dark variance there, and
    dark points (exposure ns, mean, variance)."""
    dark_variance = {e: v for e, _, v in darks}[exposure_ns]
    points = bright_points(dark_variance, exposure_ns)
    points += [noisediff.OperatingPoint(e, None, pair(mu, v)) for e, mu, v in darks]
    return noisediff.datasheet_from_frames(points, bits=12)


def line(x, y):
    """The least-squares line through the points: (slope, intercept)."""
    mx, my = sum(x) / len(x), sum(y) / len(y)
    slope = sum((a - mx) * (b - my) for a, b in zip(x, y)) / sum((a - mx) ** 2 for a in x)
    return slope, my - slope * mx


def darks_of(results):
    """The measured dark points, shortest first: (exposure s, mean, variance)."""
    return sorted((d["exposure_ns"] * 1e-9, d["mu_y_dark"], d["var_y_dark"])
                  for d in results["darks"])


def one_exposure(results, K):
    (_, _, variance), = darks_of(results)
    return {"dark_noise_dn": math.sqrt(variance), "dark_current_mean_dn_per_s": "three",
            "saturation_photons": (2000, "may not reach saturation")}


def two_exposures(results, K):
    # The shortest exposure's dark variance, not the other's.
    return {"dark_noise_dn": math.sqrt(darks_of(results)[0][2])}


def floored(results, K):
    assert darks_of(results)[0][2] < 0.24
    return {"dark_noise_dn": math.sqrt(0.24), "dark_noise_e": math.sqrt(0.24 - 1 / 12) / K}


def three_exposures(results, K):
    t, mu, variance = zip(*darks_of(results))
    mean_slope, _ = line(t, mu)
    variance_slope, intercept = line(t, variance)
    assert mean_slope > 0 and variance_slope > 0
    return {"dark_noise_dn": math.sqrt(intercept), "dark_current_mean_dn_per_s": mean_slope,
            "dark_current_mean_e_per_s": mean_slope / K,
            "dark_current_variance_dn_per_s": variance_slope / K,
            "dark_current_variance_e_per_s": variance_slope / (K * K)}


def falling(results, K):
    return {"dark_current_mean_e_per_s": "falls", "dark_current_variance_dn_per_s": "falls"}


RULES = [
    # (what, dark points (exposure ns, mu, variance), the figures wanted of the results and the
    # measured gain: a value, the words of the note of a figure not given, or a value and words)
    ("one dark exposure", [(1000, 100.0, 4.0)], one_exposure),
    ("two: the shortest one's", [(2000, 100.0, 9.0), (1000, 100.0, 4.0)], two_exposures),
    ("floored at 0.24 DN^2", [(1000, 100.0, 0.1)], floored),
    ("three: the intercept, the slopes in seconds",
     [(1000, 100.0, 4.0), (2000, 110.0, 5.0), (3000, 120.0, 6.0)], three_exposures),
    ("falling dark mean and variance", [(1000, 100.0, 4.0), (2000, 99.0, 3.0), (3000, 98.0, 2.0)],
     falling),
]


@pytest.mark.parametrize("what, darks, wanted", RULES, ids=[r[0] for r in RULES])
def test_the_dark_figures_follow_their_rules(what, darks, wanted):
    made = sheet(darks)
    K = made.figures["gain_K"].value
    assert K == pytest.approx(0.5, rel=0.01)
    for name, want in wanted(made.results, K).items():
        got = made.figures[name]
        if isinstance(want, str):
            assert got.value is None and want in got.note, (name, got)
        elif isinstance(want, tuple):  # a value with a remark
            assert got.value == want[0] and want[1] in (got.note or ""), (name, got)
        else:
            assert got.value is not None, (name, got)
            assert math.isclose(got.value, want, rel_tol=1e-9), (name, got, want)


def test_one_bright_point_is_its_own_saturation_and_gives_no_fit():
    points = [noisediff.OperatingPoint(1000, 500, pair(250, 79)),
              noisediff.OperatingPoint(1000, None, pair(100, 4))]
    figures = noisediff.datasheet_from_frames(points, bits=12).figures
    for name in ("gain_K", "responsivity"):
        assert figures[name].value is None and "no fit range" in figures[name].note, name


@pytest.mark.parametrize("variances, want", [
    ([1, 2, 3, 4, 5], 4),
    ([1, 2, 5, 4, 3], 2),
    ([1, 2, 9, 2.6, 2.7, 2.5, 2.4, 2.7, 2.6], 2),  # past it a plateau at the read noise, noisy
    ([1, 2, 3, 0, 0, 0], 2),  # a clipped top of no variance
    ([1, 7, 2, 5, 4, 5, 3], 1),
    ([1, 3, 3, 2], 2),  # of equals, the brighter
])
def test_the_saturation_is_the_largest_variance_of_the_set(saturation_index, variances, want):
    assert saturation_index(variances) == want


def stack(level, pattern, rng, frames=4):
    """FRAMES frames of LEVEL plus PATTERN, each pixel's temporal values a shuffle of one set of
    four: every pixel's mean is LEVEL plus its pattern, whatever the shuffles."""
    noise = np.array([-2, -1, 1, 2])[:frames]
    shuffled = np.stack([rng.permutation(noise) for _ in range(pattern.size)], axis=1)
    return [(level + pattern + s.reshape(pattern.shape)).astype(np.uint16) for s in shuffled]


SPLIT_NAMES = ["dsnu_row_e", "dsnu_column_e", "dsnu_pixel_e", "prnu_row_percent",
               "prnu_column_percent", "prnu_pixel_percent"]


@pytest.mark.parametrize("what, shape, dark_pattern, names, words", [
    # A one-row frame has no split of rows, columns and pixels.
    ("one row", (1, 8), 3, SPLIT_NAMES, "more pixels than rows plus columns"),
    # A dark stack of no pattern leaves its temporal noise alone: a negative corrected variance.
    ("negative", (6, 8), 0, ["dsnu_e", "dsnu_dn", "dsnu_pixel_e"], "negative spatial variance"),
])
def test_spatial_figures_that_cannot_be_given(what, shape, dark_pattern, names, words):
    rng = np.random.default_rng(5)
    points = bright_points(4, shape=shape)
    bright = stack(400, rng.integers(0, 9, shape), rng)
    dark = stack(100, rng.integers(0, dark_pattern + 1, shape), rng)
    points += [noisediff.OperatingPoint(1000, 1050, bright),
               noisediff.OperatingPoint(1000, None, dark)]
    figures = noisediff.datasheet_from_frames(points, bits=12).figures
    for name in names:
        assert figures[name].value is None and words in figures[name].note, (name, figures[name])
