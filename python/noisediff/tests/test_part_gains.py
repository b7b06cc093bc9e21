"""The warnings of a sensor whose parts have gains of their own (two amplifiers, one for each
half, or a gain for each colour of the 2 x 2 cell): parts said to disagree on either side of the
share of the gain they must differ by, and the data sheet's K of each half with the statistical
error it states, K times the half's relative error."""
import math
import re

import pytest

import noisediff
from noisediff.tests.sensor import Sensor, gain_error


# 16 pairs of 256 x 512 pixels: each half's gain to 0.14 % and each place's to 0.2 %, so that
# every case below lies six errors of its gains' difference apart or more, and only the share
# of the gain tells them: 3 % and 1.2 % on either side of 2 %, each over three errors away.
EDGE = [
    ("halves 3 % apart", dict(half_gains=(2.0, 2.06)), "left and right halves", 1),
    ("halves 1.2 % apart", dict(half_gains=(2.0, 2.024)), "left and right halves", 0),
    ("a place of the cell 3 % apart", dict(cell_gains=(2.0, 2.0, 2.0, 2.06)), "2 x 2 cell", 1),
]


@pytest.mark.parametrize("what, sensor, words, said", EDGE, ids=[case[0] for case in EDGE])
def test_parts_are_said_to_disagree_beyond_two_per_cent(what, sensor, words, said):
    s = Sensor((256, 512), **sensor)
    curve = noisediff.photon_transfer(s.pair(), [s.pair(1000.0 * i) for i in range(1, 17)])
    assert len([w for w in curve.warnings if words in w]) == said, curve.warnings


def test_the_sheets_halves_state_k_and_its_error():
    # K = 4 and 3.77 DN/e- (0.25 and 0.265 e-/DN), far from 1, so that an error left in e-/DN or
    # converted with one power of the gain too few is off by 4 or 16 times. Halves of 128 x 64
    # pixels, each measured whole at every point.
    gains = (0.25, 0.265)
    s = Sensor((128, 128), half_gains=gains, read_noise=6.0)
    electrons = [500.0 * i for i in range(1, 31)]
    points = [(1000, None, list(s.pair()))] + [(1000, e, list(s.pair(e))) for e in electrons]
    sheet = noisediff.datasheet_from_frames(points, bits=16)
    said = [w for w in sheet.warnings if "halves of the frame" in w]
    assert len(said) == 1, sheet.warnings
    found = re.match(r"the left and right halves of the frame give K = (\S+) and (\S+) DN/e- "
                     r"over the gain's fit range \(statistical errors (\S+) and (\S+)\)", said[0])
    assert found, said[0]
    k1, k2, e1, e2 = (float(v) for v in found.groups())
    fitted = [p["photons"] for p in sheet.results["points"] if p["in_gain_fit"]]
    assert len(fitted) > 10
    for k, error, gain in ((k1, e1, gains[0]), (k2, e2, gains[1])):
        assert abs(k * gain - 1.0) < 0.02, (k, gain)
        # The fitted points' gains, combined with weights of their inverse squared errors,
        # have a relative error of one over the root of the sum of those weights.
        relative = 1.0 / math.sqrt(sum(gain_error(128 * 64, e, gain, 6.0) ** -2
                                       for e in fitted))
        assert abs(error / (k * relative) - 1.0) < 0.1, (error, k * relative)
