"""Stacks of frames of one value throughout (a sensor clipped at its converter's top, or a
noiseless one) are measured, not refused as one frame twice. Four frames of them: with three, a
check that took the third and a later frame of one value for one frame twice has no later frame
to meet."""
import numpy as np
import pytest

import noisediff

SHAPE = (6, 8)


def patterned(rng, level):
    return [rng.poisson(level, SHAPE).astype(np.uint16) for _ in range(4)]


@pytest.mark.parametrize("which, level", [("dark", 20), ("bright", 4095)],
                         ids=["a dark stack of a noiseless sensor",
                              "a bright stack clipped at the top of 12 bits"])
def test_a_stack_of_four_frames_of_one_value_is_measured(which, level):
    rng = np.random.default_rng(5)
    frames = {"dark": patterned(rng, 20), "bright": patterned(rng, 500)}
    frames[which] = [np.full(SHAPE, level, np.uint16) for _ in range(4)]
    sheet = noisediff.datasheet_from_frames(
        [noisediff.OperatingPoint(1000, None, frames["dark"]),
         noisediff.OperatingPoint(1000, 800.0, frames["bright"])],
        bits=12)
    spatial = sheet.results["spatial"]
    assert spatial["dark"]["frames"] == spatial["bright"]["frames"] == 4
    assert spatial[which]["mean"] == level
