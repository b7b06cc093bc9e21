"""stack_add, stack_statistics and frame_sum give the double nearest the exact rational figure,
on strided views and either byte order, and refuse what they cannot take."""
from fractions import Fraction

import numpy as np
import pytest

import noisediff


def exact(frames):
    """The stack's figures in rational arithmetic: its mean, the mean of each pixel's temporal
    variance (divisor L - 1), the spatial variance of the pixels' means (divisor P - 1), and
    the variances and means of its columns and rows."""
    L, (M, N) = len(frames), frames[0].shape
    y = [[[int(f[m, n]) for n in range(N)] for m in range(M)] for f in frames]
    P = M * N
    mu = Fraction(sum(y[l][m][n] for l in range(L) for m in range(M) for n in range(N)), L * P)
    pixel = [[[y[l][m][n] for l in range(L)] for n in range(N)] for m in range(M)]
    temporal = sum(Fraction(L * sum(v * v for v in pixel[m][n]) - sum(pixel[m][n]) ** 2,
                            L * (L - 1))
                   for m in range(M) for n in range(N)) / P
    ybar = [[Fraction(sum(pixel[m][n]), L) for n in range(N)] for m in range(M)]
    spatial = sum((ybar[m][n] - mu) ** 2 for m in range(M) for n in range(N)) / (P - 1)
    columns = [sum(ybar[m][n] for m in range(M)) / M for n in range(N)]
    rows = [sum(ybar[m]) / N for m in range(M)]
    figures = {"mean": mu, "temporal_variance": temporal, "spatial_variance": spatial,
               "column_variance": sum((c - mu) ** 2 for c in columns) / N,
               "row_variance": sum((r - mu) ** 2 for r in rows) / M}
    return ({k: float(v) for k, v in figures.items()}, [float(c) for c in columns],
            [float(r) for r in rows])


@pytest.mark.parametrize("trial", range(30))
def test_the_figures_are_the_nearest_doubles_of_the_exact_ones(trial):
    rng = np.random.default_rng([7, trial])
    L, M, N = int(rng.integers(2, 6)), int(rng.integers(1, 5)), int(rng.integers(2, 6))
    top = [3, 255, 65535][trial % 3]
    base = rng.integers(0, top + 1, size=(L, M + 1, 2 * N)).astype(np.uint16)
    frames = [b[1:, 1::2] for b in base]  # strided views, as a Bayer plane is
    total = np.zeros((M, N), np.uint64)
    squares = np.zeros((M, N), np.uint64)
    for f in frames:
        assert noisediff.stack_add(total, squares, f) == int(f.astype(np.int64).sum())
    got = noisediff.stack_statistics(total, squares, L)
    figures, columns, rows = exact(frames)
    assert {name: got[name] for name in figures} == figures
    assert list(got["column_means"]) == columns
    assert list(got["row_means"]) == rows
    whole = int(frames[0].astype(np.int64).sum())
    assert noisediff.frame_sum(frames[0]) == whole
    assert noisediff.frame_sum(frames[0].astype(">u2")) == whole


FRAME = np.zeros((2, 3), np.uint16)
SUMS = np.zeros((2, 3), np.uint64)


@pytest.mark.parametrize("call, error", [
    (lambda: noisediff.frame_sum(FRAME.astype(np.int32)), TypeError),
    (lambda: noisediff.frame_sum(FRAME.astype(np.int16)), TypeError),
    (lambda: noisediff.frame_sum(np.zeros(3, np.uint16)), TypeError),
    (lambda: noisediff.stack_add(SUMS, np.zeros((3, 2), np.uint64), FRAME), ValueError),
    (lambda: noisediff.stack_add(SUMS, SUMS.astype(np.int64), FRAME), TypeError),
    (lambda: noisediff.stack_add(SUMS, SUMS.astype(">u8"), FRAME), TypeError),
    (lambda: noisediff.stack_add(SUMS[:, ::-1], SUMS, FRAME), ValueError),
    (lambda: noisediff.stack_statistics(SUMS, SUMS, 1), ValueError),
], ids=["int32 frame", "int16 frame", "1-D frame", "sums of two shapes", "signed sums",
        "big-endian sums", "reversed sums", "one frame"])
def test_what_they_cannot_take(call, error):
    with pytest.raises(error):
        call()
