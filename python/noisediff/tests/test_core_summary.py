"""The core's one-pass figures of a frame (frame_summary, count_samples) and its row-ordered copy
(c_order), each against NumPy's own on the same samples: empty frames, one pixel, views, either
byte order, frames wider than the passes' blocks."""
import numpy as np
import pytest

from noisediff import _core
from noisediff.statistics import FrameSummary, count_samples, frame_summary


def numpy_summary(frame):
    flat = np.ascontiguousarray(frame).reshape(-1)
    if flat.size == 0:
        return FrameSummary(0, 0, 0, 0, 0)
    top = int(flat.max())
    return FrameSummary(int(flat.astype(np.uint64).sum()), top, int(flat.min()),
                        int(np.bitwise_or.reduce(flat)), int(np.count_nonzero(flat == top)))


def noise(shape, low=1000, high=1200, seed=3):
    return np.random.default_rng(seed).integers(low, high, size=shape, dtype=np.uint16)


def misaligned(frame):
    """The frame's samples at an odd address, as numpy.frombuffer gives them from a file's bytes."""
    raw = b"\0" + frame.astype("=u2").tobytes()
    return np.frombuffer(raw, dtype="=u2", offset=1).reshape(frame.shape)


def later_block_top():
    # The passes go in blocks of 4096 samples along a row: a larger top in a later block must
    # start its count afresh, and one in the last, partial block must still be seen.
    frame = np.full((3, 9000), 500, np.uint16)
    frame[0, :10] = 700          # the first block's top, 10 times
    frame[1, 5000:5003] = 900    # a larger one in a later block: the count starts again
    frame[2, 8999] = 900         # and once more in the last partial block
    return frame


FRAMES = {
    "empty 0 x 0": lambda: np.zeros((0, 0), np.uint16),
    "empty 0 x 5": lambda: np.zeros((0, 5), np.uint16),
    "empty 5 x 0": lambda: np.zeros((5, 0), np.uint16),
    "one pixel": lambda: np.array([[4242]], np.uint16),
    "one pixel of 0": lambda: np.zeros((1, 1), np.uint16),
    "all at 65535": lambda: np.full((7, 9), 65535, np.uint16),
    "full range": lambda: np.arange(65536, dtype=np.uint16).reshape(256, 256),
    "noise": lambda: noise((37, 53)),
    "shifted by 4 bits": lambda: noise((37, 53)) << 4,
    "wider than a block": lambda: noise((5, 4096 * 2 + 77)),
    "top in a later block": later_block_top,
    "transposed": lambda: noise((37, 53)).T,
    "Fortran order": lambda: np.asfortranarray(noise((37, 53))),
    "reversed": lambda: noise((37, 53))[::-1, ::-1],
    "a region": lambda: noise((37, 53))[3:30, 5:41],
    "a Bayer plane": lambda: noise((38, 54))[1::2, ::2],
    "a Bayer plane wider than a block": lambda: later_block_top()[::1, 1::2],
    # The plane's last sample is the buffer's last: the pass must not read the word past it.
    "every other column to the buffer's end": lambda: noise((37, 53))[:, ::2],
    "every other column of one pixel": lambda: noise((1, 1))[:, ::2],
    "a big-endian Bayer plane": lambda: noise((38, 54)).astype(">u2")[::2, 1::2],
    "every other column, reversed": lambda: noise((37, 53))[:, ::-2],
    "one column": lambda: noise((37, 53))[:, 7:8],
    "big-endian": lambda: noise((37, 53)).astype(">u2"),
    "little-endian": lambda: noise((37, 53)).astype("<u2"),
    "big-endian, transposed": lambda: noise((37, 53)).astype(">u2").T,
    "big-endian, shifted": lambda: (noise((9, 11)) << 3).astype(">u2"),
    "at an odd address": lambda: misaligned(noise((37, 53))),
    "a row broadcast": lambda: np.broadcast_to(np.arange(40, dtype=np.uint16), (6, 40)),
}


@pytest.mark.parametrize("make", FRAMES.values(), ids=FRAMES.keys())
def test_frame_summary_is_numpy_s(make):
    frame = make()
    expected = numpy_summary(frame)
    got = frame_summary(frame)
    assert got == expected
    assert type(got.total) is int and got.total == sum(int(v) for v in frame.reshape(-1))
    # The core's bare tuple holds the same figures, in the build this processor runs and in the
    # one for every processor (which no other run here would reach on a machine with AVX2).
    assert tuple(_core.frame_summary(frame)) == tuple(expected)
    assert tuple(_core.frame_summary(frame, portable=True)) == tuple(expected)


@pytest.mark.parametrize("make", FRAMES.values(), ids=FRAMES.keys())
def test_count_samples_is_count_nonzero(make):
    frame = make()
    values = frame.astype(np.int64)
    top = int(values.max()) if values.size else 0
    ranges = [(top, top), (top - 1, top - 1), (0, 65535), (1000, 1100), (top, 65535),
              (0, 0), (65535, 65535), (-5, 1050), (1100, 70000), (1200, 1100), (70000, 80000)]
    for low, high in ranges:
        expected = int(np.count_nonzero((values >= low) & (values <= high)))
        assert count_samples(frame, low, high) == expected, (low, high)
        if 0 <= low <= high <= 65535:
            assert _core.count_samples(frame, low, high, portable=True) == expected, (low, high)
    assert count_samples(frame, top) == int(np.count_nonzero(values >= top))


@pytest.mark.parametrize("make", FRAMES.values(), ids=FRAMES.keys())
def test_c_order_copies_value_for_value(make):
    frame = make()
    copy = _core.c_order(frame)
    assert copy.flags.c_contiguous and copy.dtype == np.dtype("=u2")
    assert copy.shape == frame.shape
    assert np.array_equal(copy, frame)
    assert not np.shares_memory(copy, frame)


@pytest.mark.parametrize("shape", [(70, 100), (100, 70), (64, 64), (65, 1), (1, 65), (33, 97)])
def test_c_order_of_transposed_frames_across_tiles(shape):
    # Sides that are and are not whole tiles: every edge of the tile loop.
    frame = noise(shape, 0, 65535)
    for view in (frame.T, np.asfortranarray(frame), frame.T[::-1], frame.T[:, ::2],
                 frame.astype(">u2").T):
        assert np.array_equal(_core.c_order(view), view)


def test_masked_frames_give_the_figures_of_their_unmasked_samples():
    frame = noise((37, 53))
    frame[0, 0] = 5000  # the top, masked below
    mask = np.zeros(frame.shape, bool)
    mask[0, :] = True
    mask[:, 3] = True
    masked = np.ma.array(frame, mask=mask)
    kept = frame[~mask]
    assert frame_summary(masked) == numpy_summary(kept.reshape(1, -1))
    assert frame_summary(masked).top != 5000
    assert count_samples(masked, 1000, 1100) == int(np.count_nonzero((kept >= 1000) & (kept <= 1100)))


@pytest.mark.parametrize("call", [frame_summary, lambda f: count_samples(f, 0, 10), _core.c_order],
                         ids=["frame_summary", "count_samples", "c_order"])
@pytest.mark.parametrize("frame", [np.zeros((3, 4), np.int32), np.zeros((3, 4), np.uint8),
                                   np.zeros((3, 4), np.int16), np.zeros(12, np.uint16),
                                   np.zeros((2, 3, 4), np.uint16), np.zeros((3, 4), np.float64)],
                         ids=["int32", "uint8", "int16", "1-D", "3-D", "float64"])
def test_other_types_and_shapes_refused(call, frame):
    with pytest.raises(TypeError):
        call(frame)


@pytest.mark.parametrize("low, high", [(-1, 5), (0, 65536), (10, 5)])
def test_core_count_refuses_bounds_outside_the_samples(low, high):
    with pytest.raises(ValueError):
        _core.count_samples(np.zeros((2, 2), np.uint16), low, high)


@pytest.mark.parametrize("low, high", [(3.7, 10), (0, 10.0), ("1", 10)])
def test_count_samples_refuses_levels_that_are_not_whole_numbers(low, high):
    with pytest.raises(TypeError):
        count_samples(np.zeros((2, 2), np.uint16), low, high)
    assert count_samples(np.ones((2, 2), np.uint16), np.uint16(1), np.int64(1)) == 4
