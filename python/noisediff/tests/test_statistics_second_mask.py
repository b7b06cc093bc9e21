"""difference_stats with the mask on the second frame alone: a plain first frame must not make the
second frame's mask go unseen."""
import numpy as np

import noisediff


def test_a_plain_first_frame_keeps_the_second_frames_mask():
    rng = np.random.default_rng(7)
    a = rng.integers(1000, 1200, size=(23, 31), dtype=np.uint16)
    b = rng.integers(1000, 1200, size=(23, 31), dtype=np.uint16)
    mask = np.zeros(a.shape, bool)
    mask[:, 4] = True    # a bad column
    mask[10:15] = True   # and a band of rows
    b[mask] = 60000      # what a masked pixel may hold: far from the rest
    keep = ~mask
    expected = noisediff.difference_stats(a[keep].reshape(1, -1), b[keep].reshape(1, -1))
    assert noisediff.difference_stats(a, np.ma.array(b, mask=mask)) == expected
