"""The data sheet's PRNU and its parts on a sensor whose DSNU is large beside it: the bright
stack's spatial variance holds the dark pattern too, which only the dark stack's removal leaves
out."""
import numpy as np

import noisediff
from noisediff.tests.sensor import Sensor


def test_the_prnu_leaves_out_a_large_dsnu():
    # A column and row pattern of up to 40 DN on the bias (about 17 DN rms), and 1 % of PRNU on
    # 2000 DN of signal (about 20 DN rms): the two spatial variances are of one size, so that
    # the pattern kept in would raise the PRNU by some 30 %.
    s = Sensor((64, 64), gain=2.0, read_noise=3.0, prnu=0.01, seed=3)
    electrons = 4000.0
    dark = [s.frame(0.0) for _ in range(8)]
    bright = [s.frame(electrons) for _ in range(8)]
    sheet = noisediff.datasheet_from_frames([(1000, None, dark), (1000, electrons, bright)],
                                            bits=16)
    assert sheet.figures["dsnu_dn"].value > 15.0  # the pattern is there
    # The truth: the spread of the pixels' response. What the stacks' 8 frames leave of the
    # temporal noise, and the chance likeness of the pattern and the response over 4096 pixels,
    # move the figure by well under 1 %.
    truth = 100.0 * np.std(s.response, ddof=1) / np.mean(s.response)
    figures = {name: sheet.figures[name].value for name in (
        "prnu_percent", "prnu_pixel_percent", "prnu_row_percent", "prnu_column_percent")}
    assert abs(figures["prnu_percent"] / truth - 1.0) < 0.03, figures
    # The response varies from pixel to pixel alone, the bias by rows and columns alone: the
    # PRNU is all of the pixel part, and what the row and column parts show is noise, about
    # 0.1 %, where the dark pattern left in would show 0.6 %.
    assert abs(figures["prnu_pixel_percent"] / truth - 1.0) < 0.03, figures
    assert figures["prnu_row_percent"] < 0.3 and figures["prnu_column_percent"] < 0.3, figures
