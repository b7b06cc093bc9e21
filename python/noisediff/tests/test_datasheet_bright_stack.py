"""The bright stack checked against the saturation and the gain's fit range: a stack taken past
saturation, or above the fit range, is a warning that says where it lies and which point of the
set lies near 50 % of saturation, and the PRNU figures say it too."""
import re

import numpy as np
import pytest

import noisediff
from noisediff.emva import OperatingPoint

WELL = 10000.0


def clipping_set(stack_share, shape=(48, 64), K=0.2):
    """A sensor of a hard well of WELL electrons and a PRNU of 1 %: 16 bright points up to 1.6
    times the well, and a bright and a dark stack of four frames, the bright at STACK_SHARE of
    the well."""
    rng = np.random.default_rng(1)
    response = 1 + 0.01 * rng.standard_normal(shape)

    def frames(electrons, count=2):
        return [np.clip(np.floor(K * np.minimum(rng.poisson(electrons * response), WELL) + 100.5
                                 + K * 5 * rng.standard_normal(shape)), 0, 4095).astype(np.uint16)
                for _ in range(count)]

    points = [OperatingPoint(1000, None, frames(0, 4))]
    points += [OperatingPoint(1000, WELL * 0.1 * i, frames(WELL * 0.1 * i)) for i in range(1, 17)]
    stack = WELL * stack_share + 0.5
    points.append(OperatingPoint(1000, stack, frames(stack, 4)))
    return noisediff.datasheet_from_frames(points, bits=12)


@pytest.mark.parametrize("share, said", [
    (0.5, None),
    (0.8, "above the gain's fit range"),
    (1.3, "past saturation"),
])
def test_a_bright_stack_outside_the_gain_fit_range_is_said(share, said):
    sheet = clipping_set(share)
    warned = [w for w in sheet.warnings if w.startswith("the bright stack")]
    prnu = sheet.figures["prnu_percent"]
    if said is None:
        assert warned == [] and prnu.note is None
        assert 0.9 < prnu.value < 1.1
        return
    assert len(warned) == 1
    assert "%.6g photons" % (WELL * share + 0.5) in warned[0]
    # What to do: the point of the set nearest half the saturation's signal.
    assert "take the bright stack near 50 % of saturation" in warned[0]
    assert re.search(r"\(here the point at 1000 ns, [45]000 photons gives [45]\d %\)$", warned[0])
    assert prnu.note == "the bright stack lies " + said
    assert all(sheet.figures[name].note.endswith(said)
               for name in ("prnu_row_percent", "prnu_column_percent", "prnu_pixel_percent"))
