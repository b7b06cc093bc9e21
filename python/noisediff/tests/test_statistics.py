"""difference_stats for NumPy users: the named result, masked frames and frames in any memory
order, each against the core on the same samples."""
import math

import numpy as np
import pytest

import noisediff


def frames(shape=(37, 53), seed=1):
    rng = np.random.default_rng(seed)
    a = rng.integers(1000, 1200, size=shape, dtype=np.uint16)
    b = rng.integers(1000, 1200, size=shape, dtype=np.uint16)
    return a, b


def test_result_is_named_and_unpacks():
    a, b = frames()
    result = noisediff.difference_stats(a, b)
    mean, deviation = result
    assert (result.mean, result.deviation) == (mean, deviation)
    d = a.astype(np.float64) + 1000 - b
    assert math.isclose(mean, d.mean(), rel_tol=1e-12)
    assert math.isclose(deviation, d.std(ddof=1) / math.sqrt(2), rel_tol=1e-9)


@pytest.mark.parametrize("view", [
    lambda x: x.T,
    lambda x: np.asfortranarray(x),
    lambda x: x[::-1, ::-1],
    lambda x: x[1::2, ::3],
    lambda x: x.T[::2],
    lambda x: x.astype(">u2"),
])
def test_views_give_the_bits_of_their_samples_in_row_order(view):
    a, b = frames()
    va, vb = view(a), view(b)
    expected = noisediff.difference_stats(np.array(va, order="C"), np.array(vb, order="C"))
    got = noisediff.difference_stats(va, vb)
    assert got == expected  # bit for bit, not close


def test_masked_pixels_of_either_frame_are_left_out():
    a, b = frames()
    mask_a = np.zeros(a.shape, bool)
    mask_b = np.zeros(a.shape, bool)
    mask_a[: a.shape[0] // 2] = True  # half the rows
    mask_b[:, 7] = True               # and one column of the other frame
    ma, mb = np.ma.array(a, mask=mask_a), np.ma.array(b, mask=mask_b)
    keep = ~(mask_a | mask_b)
    expected = noisediff.difference_stats(a[keep].reshape(1, -1), b[keep].reshape(1, -1))
    assert noisediff.difference_stats(ma, mb) == expected
    assert noisediff.difference_stats(ma, mb) != noisediff.difference_stats(a, b)
    # One frame masked, the other plain: the mask still holds.
    only = noisediff.difference_stats(ma, b)
    keep_a = ~mask_a
    assert only == noisediff.difference_stats(a[keep_a].reshape(1, -1), b[keep_a].reshape(1, -1))


def test_a_transposed_masked_frame_keeps_row_order():
    a, b = frames((20, 30))
    mask = np.zeros((30, 20), bool)
    mask[3:9, 2] = True
    ma, mb = np.ma.array(a.T, mask=mask), np.ma.array(b.T, mask=mask)
    keep = ~mask
    expected = noisediff.difference_stats(np.ascontiguousarray(a.T)[keep].reshape(1, -1),
                                          np.ascontiguousarray(b.T)[keep].reshape(1, -1))
    assert noisediff.difference_stats(ma, mb) == expected


def test_everything_masked_is_an_empty_pair():
    a, b = frames((4, 5))
    ma = np.ma.array(a, mask=np.ones(a.shape, bool))
    mean, deviation = noisediff.difference_stats(ma, b)
    assert math.isnan(mean) and math.isnan(deviation)


@pytest.mark.parametrize("first, second, kind", [
    (np.zeros((3, 4), np.int32), np.zeros((3, 4), np.uint16), TypeError),
    (np.zeros((3, 4, 1), np.uint16), np.zeros((3, 4, 1), np.uint16), TypeError),
    (np.zeros((3, 4), np.uint16), np.zeros((4, 3), np.uint16), ValueError),
    (np.ma.zeros((3, 4), np.uint16), np.ma.zeros((4, 3), np.uint16), ValueError),
])
def test_refusals_stay_as_the_core_says(first, second, kind):
    with pytest.raises(kind):
        noisediff.difference_stats(first, second)
