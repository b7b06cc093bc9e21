"""The compiled core's refusals of arrays it cannot measure truly: sums that would add into each
other or into the frame they add, sums that no stack has, and views too large to copy or sum."""
import numpy as np
import pytest

import noisediff
from noisediff import _core


def frame_of(shape, seed=5):
    return np.random.default_rng(seed).integers(0, 65536, size=shape, dtype=np.uint16)


def one_array_twice():
    sums = np.zeros((2, 3), np.uint64)
    return sums, sums, frame_of((2, 3))


def overlapping_views():
    # Two windows of one buffer that share its middle row.
    buffer = np.zeros((3, 3), np.uint64)
    return buffer[:2], buffer[1:], frame_of((2, 3))


def frame_inside_the_sums():
    # The frame is the low halves of the sum's own words: adding it changes what it reads.
    sums, squares = np.full((2, 3), 7, np.uint64), np.zeros((2, 3), np.uint64)
    return sums, squares, sums.view(np.uint16)[:, ::4]


def frame_inside_the_squares_reversed():
    sums, squares = np.zeros((2, 3), np.uint64), np.full((2, 3), 7, np.uint64)
    return sums, squares, squares.view(np.uint16)[::-1, ::-4]


@pytest.mark.parametrize("arrays, message", [
    (one_array_twice, "sum and square_sum must be two arrays that share no memory"),
    (overlapping_views, "sum and square_sum must be two arrays that share no memory"),
    (frame_inside_the_sums, "frame must share no memory with sum or square_sum"),
    (frame_inside_the_squares_reversed, "frame must share no memory with sum or square_sum"),
], ids=["one array twice", "overlapping views", "frame inside the sums", "frame inside the squares"])
def test_stack_add_refuses_arrays_that_share_memory(arrays, message):
    total, squares, frame = arrays()
    before = total.copy(), squares.copy()
    with pytest.raises(ValueError, match=message):
        _core.stack_add(total, squares, frame)
    assert np.array_equal(total, before[0]) and np.array_equal(squares, before[1])


def test_stack_add_takes_neighbouring_views_of_one_buffer():
    # Views side by side in one buffer share none of their elements' bytes.
    buffer = np.zeros((4, 3), np.uint64)
    frame = frame_of((2, 3))
    assert _core.stack_add(buffer[:2], buffer[2:], frame) == int(frame.sum(dtype=np.uint64))
    assert np.array_equal(buffer[:2], frame) and np.array_equal(buffer[2:], frame.astype(np.uint64) ** 2)


TOP = 65535


@pytest.mark.parametrize("pixel, frames", [
    ((1000, 0), 2),                            # the sum of squares short of the sum's square
    ((4, 7), 2),                               # just short: 2 * 7 < 4^2
    ((2 * TOP + 1, 2 * TOP * TOP), 2),         # a sum above 65535 per frame
    ((1, TOP + 1), 2),                         # a square above 65535 times its sample
    ((2 ** 63, 2 ** 64 - 1), 2),
    ((16 * 1000, 16 * 1000 ** 2), 2),          # sixteen frames' sums counted as two frames'
    ((24, 24), 2),                             # one array as both sums: 3 + 3^2 in each of two frames
], ids=["wraps", "just short", "sum too large", "square too large", "huge", "frames undercounted",
        "one array as both sums"])
def test_stack_statistics_refuses_sums_of_no_stack(pixel, frames):
    total = np.array([[pixel[0], 0]], np.uint64)
    squares = np.array([[pixel[1], 0]], np.uint64)
    with pytest.raises(ValueError, match=r"cannot be the sums of %d frames of 16-bit samples: at row 0, "
                                         r"column 0, a sum of %d with a sum of squares of %d"
                                         % (frames, pixel[0], pixel[1])):
        _core.stack_statistics(total, squares, frames)


def test_stack_statistics_of_sums_at_their_bounds():
    # A pixel clipped in all four frames, one 0 in all, one of 0, 0, 65535, 65535.
    total = np.array([[4 * TOP, 0, 2 * TOP]], np.uint64)
    squares = np.array([[4 * TOP * TOP, 0, 2 * TOP * TOP]], np.uint64)
    stats = _core.stack_statistics(total, squares, 4)
    assert stats["mean"] == TOP / 2
    assert stats["temporal_variance"] == TOP * TOP / 9


@pytest.mark.parametrize("difference_stats", [_core.difference_stats, noisediff.difference_stats],
                         ids=["core", "package"])
def test_difference_stats_refuses_a_view_past_its_exact_range_before_copying(difference_stats):
    # 2^40 samples of one value: a broadcast view holds them in two bytes; a copy would take 2 TiB.
    view = np.broadcast_to(np.uint16(7), (1 << 20, 1 << 20))
    with pytest.raises(ValueError, match=r"more than 2\^36 samples cannot be summed exactly "
                                         r"\(these are 1048576 x 1048576\)"):
        difference_stats(view, view)


def test_difference_stats_copies_a_broadcast_view_it_can_sum():
    row = np.arange(64, dtype=np.uint16)
    view = np.broadcast_to(row, (48, 64))
    assert _core.difference_stats(view, view) == _core.difference_stats(np.tile(row, (48, 1)),
                                                                       np.tile(row, (48, 1)))
