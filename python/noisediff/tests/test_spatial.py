"""The spatial detail of a stack, on a simulated camera whose patterns are known: a random row
pattern, a column shading of one cycle across the frame and a column pattern of period 8, a
random pixel pattern with a known share of hot pixels, temporal noise, L integer frames summed
as the command sums them."""
import json
import math

import numpy as np
import pytest

import noisediff
from noisediff.emva import stacks as spatial
from noisediff.errors import UsageError

M, N, L = 128, 256, 16
PERIOD, PERIODIC_DN = 8, 3.0       # the column pattern: a cosine of period 8 pixels, 3 DN
SHADING_DN = 2.0                   # a cosine of one cycle across the columns
ROW_SD, PIXEL_SD, TEMPORAL_SD = 1.0, 2.0, 3.0
HOT_SHARE, HOT_DN = 0.001, 60.0    # 33 of the 32768 pixels, 60 DN above their neighbours
OFFSET = 100.0


def stack(fixed, rng, frames=L, temporal_sd=TEMPORAL_SD):
    """Sums `frames` integer frames of the fixed pattern plus temporal noise, as the command does:
    per-pixel integer sums, and the core's statistics of them."""
    total = np.zeros(fixed.shape, np.uint64)
    squares = np.zeros(fixed.shape, np.uint64)
    for _ in range(frames):
        frame = np.rint(fixed + rng.normal(0.0, temporal_sd, fixed.shape))
        noisediff.stack_add(total, squares, np.clip(frame, 0, 65535).astype(np.uint16))
    return total, noisediff.stack_statistics(total, squares, frames)["temporal_variance"]


@pytest.fixture(scope="module")
def camera():
    rng = np.random.default_rng(20240501)
    columns = np.arange(N)
    column = SHADING_DN * np.cos(2 * np.pi * columns / N) + PERIODIC_DN * np.cos(2 * np.pi * columns / PERIOD)
    row = rng.normal(0.0, ROW_SD, M)
    pixel = rng.normal(0.0, PIXEL_SD, (M, N))
    hot = rng.choice(M * N, int(round(HOT_SHARE * M * N)), replace=False)
    pixel.flat[hot] += HOT_DN
    total, temporal = stack(OFFSET + row[:, None] + column[None, :] + pixel, rng)
    return {"total": total, "average": total / L, "temporal": temporal,
            # The realised patterns' variances: the truth the spectrogram's level is held to.
            "pixel_variance": float(pixel.var(ddof=1)), "row_variance": float(row.var(ddof=1)),
            "hot": np.unravel_index(hot, (M, N))}


# ---------------------------------------------------------------------------------------------
# Spectrograms

def bins(result):
    return np.rint(np.array(result["frequency"]) * result["length"]).astype(int)


@pytest.mark.parametrize("axis, extra, away_from, per_bin", [
    # Horizontal: each row's mean removed takes the row pattern away; the column pattern's two
    # cosines are at k = 1 and k = N / 8; elsewhere only the pixel part is left.
    ("horizontal", None, (1, N // PERIOD), True),
    # Vertical: each column's mean removed takes every column pattern away; the random row
    # pattern is white down the columns and adds to the pixel part's level; being the same in
    # every column, it is one realisation at each frequency, not an average: no check bin by bin.
    ("vertical", "row_variance", (), False),
])
def test_spectrogram_level_away_from_the_patterns_is_the_white_noise(camera, axis, extra, away_from, per_bin):
    s2 = camera["pixel_variance"]
    result = spatial.spectrogram(camera["average"], camera["temporal"], L, axis, pixel_variance=s2)
    assert result["white_level"] == pytest.approx(math.sqrt(s2), rel=1e-15)
    k = bins(result)
    away = k > 2
    for peak in away_from:
        away &= np.abs(k - peak) > 1
    level = s2 + (camera[extra] if extra else 0.0)
    power = np.array(result["power"])[away]
    # The mean over about 120 (horizontal) or 60 (vertical) frequencies of a power averaged over
    # 128 rows (256 columns): its relative error is below 1 %; the vertical one also carries the
    # one realisation of the row pattern (about 1.5 % of the power). 3 % on the level.
    assert math.sqrt(power.mean()) == pytest.approx(math.sqrt(level), rel=0.03)
    # Each frequency alone: a power averaged over the lines, of relative error 1 / sqrt(lines),
    # magnified by the noise subtracted; within 30 % on the amplitude (over 5 of its errors).
    if per_bin:
        amplitude = np.array([a for a, keep in zip(result["amplitude"], away) if keep], float)
        assert np.all(np.abs(amplitude / math.sqrt(level) - 1) < 0.30)


def test_horizontal_spectrogram_peaks_at_the_column_pattern_period(camera):
    s2 = camera["pixel_variance"]
    result = spatial.spectrogram(camera["average"], camera["temporal"], L, "horizontal", pixel_variance=s2)
    amplitude = np.array([a or 0.0 for a in result["amplitude"]])
    frequency = np.array(result["frequency"])
    beyond_shading = frequency > 2.0 / N
    assert frequency[beyond_shading][np.argmax(amplitude[beyond_shading])] == 1.0 / PERIOD
    # A cosine of amplitude a shows a^2 N / 4 in its bin, over the white level s^2; the cross
    # term with the pixel part moves it by about 0.7 %: 3 %.
    peak = amplitude[bins(result) == N // PERIOD][0]
    assert peak == pytest.approx(math.sqrt(PERIODIC_DN ** 2 * N / 4 + s2), rel=0.03)
    vertical = spatial.spectrogram(camera["average"], camera["temporal"], L, "vertical")
    assert max(a or 0.0 for a in vertical["amplitude"]) < peak / 4  # the columns' pattern is gone


def test_spectrogram_normalisation_is_the_lines_variance(monkeypatch):
    # Parseval on any frame, no statistics: the power over the whole transform (each frequency
    # below N / 2 twice, N / 2 once) sums to N - 1 times the rows' variance (divisor N - 1).
    # Its 6 rows transformed 4 at a time: blocks of lines add up as one.
    monkeypatch.setattr(spatial, "SPECTRUM_LINES", 4)
    frame = np.random.default_rng(3).normal(50.0, 4.0, (6, 20))
    power = np.array(spatial.spectrogram(frame, 0.0, 1, "horizontal")["power"])
    total = 2 * power[:-1].sum() + power[-1]
    assert total == pytest.approx((frame.shape[1] - 1) * frame.var(axis=1, ddof=1).mean(), rel=1e-12)
    # A cosine of amplitude a at k / N: a^2 N / 4 in its bin, nothing elsewhere; an odd length
    # has no N / 2 bin.
    for length in (64, 63):
        cosine = np.tile(2.5 * np.cos(2 * np.pi * 5 * np.arange(length) / length), (3, 1))
        result = spatial.spectrogram(cosine, 0.0, 1, "horizontal")
        assert len(result["frequency"]) == length // 2 and result["frequency"][-1] <= 0.5
        expected = np.zeros(length // 2)
        expected[4] = 2.5 ** 2 * length / 4
        np.testing.assert_allclose(result["power"], expected, atol=1e-20 * length, rtol=1e-12)


def test_spectrogram_subtracts_the_temporal_noise_left_in_the_stacks():
    # Stacks of temporal noise alone: once sigma^2_stack / L is subtracted the power is 0 within
    # its error (the power before it, about sigma^2 / L, averaged over M rows and N / 2
    # frequencies: a relative error of 1 / sqrt(M N / 2) = 0.9 %; 4 of them).
    rng = np.random.default_rng(11)
    flat = np.full((M, N), 500.0)
    bright, bright_var = stack(flat, rng, 16, 4.0)
    dark, dark_var = stack(flat, rng, 8, 2.0)
    for frame, variances, frames in [(bright / 16, bright_var, 16),
                                     (bright / 16 - dark / 8, (bright_var, dark_var), (16, 8))]:
        result = spatial.spectrogram(frame, variances, frames, "horizontal")
        noise = result["noise_subtracted"]
        assert noise == pytest.approx(sum(np.atleast_1d(variances) / np.atleast_1d(frames)))
        assert abs(np.mean(result["power"])) < 4 * noise / math.sqrt(M * N / 2)
        # Where the subtraction leaves a negative power there is no amplitude, not a root of it.
        negative = [p < 0 for p in result["power"]]
        assert any(negative)
        assert all((a is None) == n for a, n in zip(result["amplitude"], negative))


@pytest.mark.parametrize("kwargs, words", [
    ({"axis": "diagonal"}, "axis"),
    ({"frames": (16, 8)}, "temporal variance for each"),
    ({"frames": 0}, "at least 1"),
    ({"temporal_variance": -1.0}, "at least 0"),
    ({"average": np.zeros((4, 1))}, "two pixels or more"),
    ({"average": np.full((4, 4), np.nan)}, "finite"),
])
def test_spectrogram_refuses(kwargs, words):
    args = {"average": np.zeros((4, 4)), "temporal_variance": 1.0, "frames": 16, "axis": "horizontal"}
    args.update(kwargs)
    with pytest.raises(UsageError, match=words):
        spatial.spectrogram(**args)


# ---------------------------------------------------------------------------------------------
# Histograms

def eight_bit_stack(frames, spatial_sd, temporal_sd, seed):
    rng = np.random.default_rng(seed)
    total, _ = stack(rng.normal(100.0, spatial_sd, (M, N)), rng, frames, temporal_sd)
    return total / frames


def dips(counts, least=200):
    """Bins well below both neighbours where those hold at least `least` counts: missing codes
    (a smooth distribution's Poisson counts of 200 fall to 60 % of their mean once in millions)."""
    c = np.asarray(counts, float)
    middle, around = c[1:-1], (c[:-2] + c[2:]) / 2
    return np.flatnonzero((np.minimum(c[:-2], c[2:]) >= least) & (middle < 0.6 * around))


@pytest.mark.parametrize("frames, spatial_sd, merged", [
    (16, 0.8, False),  # about 150 quanta of 1/16 DN: a bin for each
    (16, 3.0, True),   # about 500: three to a bin (two would be even, its centre no multiple)
    (100, 2.0, True),  # about 1700 quanta of 1/100 DN: seven or nine
])
def test_histogram_bins_are_whole_multiples_of_the_quantum_with_no_comb(frames, spatial_sd, merged):
    average = eight_bit_stack(frames, spatial_sd, 1.5, seed=frames)
    q = 1.0 / frames
    h = spatial.histogram(average, q)
    edges, centres, counts = np.array(h["edges"]), np.array(h["centres"]), np.array(h["counts"])
    # An odd number of quanta to a bin, the fewest that keep to MAX_BINS bins.
    width = h["bin_quanta"]
    span = round((average.max() - average.min()) / q) + 1
    assert width % 2 == 1 and (width > 1) == merged and len(counts) <= spatial.MAX_BINS
    assert width == 1 or math.ceil(span / (width - 2)) > spatial.MAX_BINS
    assert len(edges) == len(counts) + 1 and counts.sum() == M * N
    np.testing.assert_allclose(edges / q - 0.5, np.rint(edges / q - 0.5), atol=1e-6)
    np.testing.assert_allclose(np.diff(edges) / q, width, rtol=1e-9)
    np.testing.assert_allclose(centres / q, np.rint(centres / q), atol=1e-6)  # centred on multiples
    # Every pixel in the bin whose edges hold it.
    index = np.searchsorted(edges, average.ravel(), side="right") - 1
    np.testing.assert_array_equal(np.bincount(index, minlength=len(counts)), counts)
    assert dips(counts).size == 0
    inside = (centres > np.percentile(average, 0.5)) & (centres < np.percentile(average, 99.5))
    assert counts[inside].min() > 0
    # The normal curve of the same mean and deviation, as counts: where the counts are large they
    # follow it within their Poisson error (5 of them) and the rounding's own bumps (3 %).
    expected = np.array(h["expected"])
    assert h["mean"] == pytest.approx(average.mean()) and h["deviation"] == pytest.approx(average.std(ddof=1))
    big = expected > 100
    assert np.all(np.abs(counts[big] - expected[big]) < 5 * np.sqrt(expected[big]) + 0.03 * expected[big])


def test_equal_width_bins_comb_the_same_stack():
    # The fixture shows the fault: 256 equal bins over the range hold one or two quanta each.
    average = eight_bit_stack(16, 3.0, 1.5, seed=16)
    counts, _ = np.histogram(average, bins=256)
    assert dips(counts).size > 10


def test_histogram_of_the_high_pass_takes_its_quantum(camera):
    values = spatial.high_pass(camera["total"], L)
    h = spatial.histogram(values, 1.0 / (25 * L))
    assert sum(h["counts"]) == values.size and dips(h["counts"]).size == 0
    with pytest.raises(UsageError, match="not whole multiples"):
        spatial.histogram(values, 1.0 / L)


@pytest.mark.parametrize("values, quantum, words", [
    ([], 1.0, "empty"),
    ([1.0, float("nan")], 1.0, "finite"),
    ([1.0, 2.0], 0.0, "above 0"),
    ([1.0, 2.0], -0.5, "above 0"),
    (np.arange(10) / 16.0, 0.1, "not whole multiples"),
    ([1.0, 1e300], 1.0, "2\\^52"),
])
def test_histogram_refuses(values, quantum, words):
    with pytest.raises(UsageError, match=words):
        spatial.histogram(values, quantum)


def test_histogram_of_one_value_is_one_bin():
    h = spatial.histogram(np.full(7, 3.25), 0.25)
    assert (h["counts"], h["edges"], h["expected"], h["deviation"]) == ([7], [3.125, 3.375], [7.0], 0.0)


# ---------------------------------------------------------------------------------------------
# High-pass filter and the accumulated histogram

RAMP = np.add.outer(3 * np.arange(12), -5 * np.arange(14)) + 1000


@pytest.mark.parametrize("frame, exact", [
    (RAMP.astype(np.uint16), True),
    (RAMP.astype(np.int32), True),
    (RAMP.astype(np.float64), True),
    (np.add.outer(0.37 * np.arange(12), -1.3 * np.arange(14)) + 0.1, False),
])
def test_high_pass_removes_a_linear_shading(frame, exact):
    out = spatial.high_pass(frame)
    assert out.shape == (frame.shape[0] - 4, frame.shape[1] - 4)
    if exact:
        np.testing.assert_array_equal(out, 0.0)
    else:
        assert np.abs(out).max() < 1e-12


def test_high_pass_keeps_24_25_of_a_hot_pixel():
    frame = np.full((12, 14), 1000, np.uint16)
    frame[5, 9] += 250
    out = spatial.high_pass(frame)
    expected = np.zeros((8, 10))
    expected[1:6, 5:10] = -10.0   # every window that holds it: 250 / 25 less
    expected[3, 7] = 240.0        # its own pixel [5][9]: 24 / 25 of 250
    np.testing.assert_array_equal(out, expected)


def test_high_pass_is_the_window_by_window_difference_exactly():
    rng = np.random.default_rng(5)
    sums = rng.integers(0, 65536 * 3, size=(9, 11))
    slow = np.empty((5, 7))
    for i in range(5):
        for j in range(7):
            slow[i, j] = (25 * int(sums[i + 2, j + 2]) - int(sums[i:i + 5, j:j + 5].sum())) / 75.0
    np.testing.assert_array_equal(spatial.high_pass(sums.astype(np.uint64), 3), slow)
    np.testing.assert_array_equal(spatial.high_pass(sums.astype(np.float64), 3), slow)
    np.testing.assert_allclose(spatial.high_pass(sums / 3.0), slow, rtol=1e-14, atol=1e-9)


@pytest.mark.parametrize("frame, words", [
    (np.zeros((4, 10)), "at least 5 x 5"),
    (np.zeros(30), "at least 5 x 5"),
    (np.full((6, 6), np.inf), "finite"),
    (np.full((6, 6), 2 ** 50, np.int64), "2\\^47"),
])
def test_high_pass_refuses(frame, words):
    with pytest.raises(UsageError, match=words):
        spatial.high_pass(frame)


@pytest.mark.parametrize("kind", ["average", "high-pass"])
def test_accumulated_histogram_gives_the_share_of_hot_pixels(camera, kind):
    rows, columns = camera["hot"]
    if kind == "average":
        values, quantum, hot = camera["average"], 1.0 / L, rows.size
    else:  # only the hot pixels whose whole window lies inside the frame are in the high-pass
        values, quantum = spatial.high_pass(camera["total"], L), 1.0 / (25 * L)
        hot = int(np.sum((rows >= 2) & (rows < M - 2) & (columns >= 2) & (columns < N - 2)))
    result = spatial.accumulated(values, quantum)
    x, percent, count = (np.array(result[k]) for k in ("x", "percent", "count"))
    assert len(x) <= spatial.MAX_POINTS and x[0] == 0 and np.all(x < result["largest"])
    np.testing.assert_allclose(np.diff(x) / quantum, np.rint(np.diff(x) / quantum), atol=1e-6)
    assert np.all(np.diff(count) <= 0) and np.all(count > 0)  # falls, and shows on a log axis
    # The other pixels stay within about 16 DN of the mean (their patterns and seven of their
    # deviations); the hot ones lie beyond 40 DN: between, the curve is the hot share exactly.
    plateau = (x >= 20) & (x <= 40)
    assert plateau.sum() > 10
    assert np.all(count[plateau] == hot)
    np.testing.assert_allclose(percent[plateau], 100.0 * hot / values.size, rtol=1e-12)


def test_accumulated_without_quantum_and_of_equal_values():
    result = spatial.accumulated([0.0, 0.0, 0.0, 10.0], max_points=4)  # mean 2.5; deviations 2.5 and 7.5
    assert result["x"] == [0.0, 1.875, 3.75, 5.625]
    assert result["count"] == [4, 4, 1, 1] and result["percent"] == [100.0, 100.0, 25.0, 25.0]
    # "Exceeds" is strict: the three pixels 1 from the mean are not beyond x = 1.
    result = spatial.accumulated([0.0, 0.0, 0.0, 4.0], 1.0)
    assert (result["x"], result["count"]) == ([0.0, 1.0, 2.0], [4, 1, 1])
    assert spatial.accumulated([4.0, 4.0])["x"] == []


# ---------------------------------------------------------------------------------------------
# Profiles

def test_profiles_run_along_columns_and_rows_above_dark():
    bright = np.arange(1.0, 21.0).reshape(4, 5)   # 4 rows, 5 columns
    dark = np.full((4, 5), 1.0)
    p = spatial.profiles(bright, dark)
    h, v = p["horizontal"], p["vertical"]
    assert h["mean"] == [7.5, 8.5, 9.5, 10.5, 11.5]     # each column's mean, minus 1
    assert (h["min"], h["max"]) == ([0.0, 1.0, 2.0, 3.0, 4.0], [15.0, 16.0, 17.0, 18.0, 19.0])
    assert (h["middle_index"], h["middle"]) == (2, [10.0, 11.0, 12.0, 13.0, 14.0])
    assert v["mean"] == [2.0, 7.0, 12.0, 17.0]          # each row's
    assert (v["min"], v["max"]) == ([0.0, 5.0, 10.0, 15.0], [4.0, 9.0, 14.0, 19.0])
    assert (v["middle_index"], v["middle"]) == (2, [2.0, 7.0, 12.0, 17.0])
    assert p["mean"] == 9.5
    assert spatial.profiles(bright)["horizontal"]["mean"][0] == 8.5


def test_profiles_refuse_a_dark_frame_of_another_size():
    with pytest.raises(UsageError, match="5 x 4"):
        spatial.profiles(np.zeros((3, 4)), np.zeros((4, 5)))


# ---------------------------------------------------------------------------------------------
# Total SNR

def temporal_snr(mu_p, eta, var_dark_dn2, K):
    """The page's model of the temporal SNR, from the dark noise in DN (sigma_y.dark)."""
    return eta * mu_p / math.sqrt(var_dark_dn2 / (K * K) + eta * mu_p)


@pytest.mark.parametrize("mu_p, eta, sigma_d, K, dsnu, prnu, snr", [
    # By hand: K^2 = 1/12, so sigma_q^2 / K^2 = 1 e-^2; eta mu_p = 100 e-; PRNU 3 % of it: 3 e-.
    # 3^2 + 1 + 100 + 5^2 + 3^2 = 144, SNR = 100 / 12.
    (200.0, 0.5, 3.0, 1 / math.sqrt(12), 5.0, 3.0, 100 / 12),
    (0.0, 0.5, 3.0, 0.1, 5.0, 3.0, 0.0),
    # Limits: at high signal 100 / PRNU (at 1e12 photons the shot noise still takes 1.3e-8 of
    # it off); PRNU = DSNU = 0 the temporal SNR,
    # with sigma_d = sqrt(sigma^2_y.dark - 1/12) / K as the figures give it (2.5 DN^2 dark).
    (1e12, 0.6, 8.0, 0.2, 4.0, 0.8, 100 / 0.8),
    (1500.0, 0.6, math.sqrt(2.5 - 1 / 12) / 0.2, 0.2, 0.0, 0.0, temporal_snr(1500.0, 0.6, 2.5, 0.2)),
    (7.0, 0.6, math.sqrt(2.5 - 1 / 12) / 0.2, 0.2, 0.0, 0.0, temporal_snr(7.0, 0.6, 2.5, 0.2)),
])
def test_total_snr(mu_p, eta, sigma_d, K, dsnu, prnu, snr):
    assert spatial.total_snr(mu_p, eta, sigma_d, K, dsnu, prnu) == pytest.approx(snr, rel=3e-8)


def test_total_snr_of_many_points_is_a_list_below_the_temporal_snr():
    mu_p = [10.0, 1e3, 1e5]
    total = spatial.total_snr(mu_p, 0.6, 5.0, 0.2, 2.0, 1.0)
    assert isinstance(total, list) and all(type(v) is float for v in total)
    temporal = spatial.total_snr(mu_p, 0.6, 5.0, 0.2, 0.0, 0.0)
    assert all(t < s for t, s in zip(total, temporal))


@pytest.mark.parametrize("args, words", [
    ((100.0, 0.0, 3.0, 0.1, 1.0, 1.0), "quantum efficiency"),
    ((100.0, 0.5, 3.0, 0.0, 1.0, 1.0), "system gain"),
    ((100.0, 0.5, -3.0, 0.1, 1.0, 1.0), "dark noise"),
    ((100.0, 0.5, 3.0, 0.1, None, 1.0), "DSNU"),
    ((100.0, 0.5, 3.0, 0.1, 1.0, float("nan")), "PRNU"),
    ((-1.0, 0.5, 3.0, 0.1, 1.0, 1.0), "photons"),
])
def test_total_snr_refuses(args, words):
    with pytest.raises(UsageError, match=words):
        spatial.total_snr(*args)


# ---------------------------------------------------------------------------------------------

def test_every_result_is_json_as_it_is(camera):
    average = camera["average"]
    results = [spatial.profiles(average, average - 3.0),
               spatial.spectrogram(np.zeros((4, 8)), 1.0, 16, "vertical", pixel_variance=-1.0),
               spatial.histogram(average, 1.0 / L), spatial.accumulated(average, 1.0 / L),
               spatial.total_snr([1.0, 2.0], 0.5, 3.0, 0.1, 1.0, 1.0)]
    for result in results:
        assert json.loads(json.dumps(result, allow_nan=False)) == result
