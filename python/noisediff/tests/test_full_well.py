"""The full well of photon_transfer() holds the truth of a simulated sensor: with a dark pair for
each exposure, whose saturated pairs' signals fall as the dark rises, and with a converter whose
top lies above the full well, where the pair past the turn-over is only part full; in electrons
too, whatever the gain's own error."""
import pytest

import noisediff
from noisediff.tests.sensor import Sensor

WELL = 12000  # e-
GAIN = 2.0  # e-/ADU
LIGHT = 950.0  # e-/s
EXPOSURES = (1, 2, 4, 6, 8, 10, 11, 12, 13, 14, 16, 20)  # s


def holds(r, truth_e):
    """Whether the full well's range holds the truth, in ADU and in electrons."""
    assert r.full_well_reached and r.full_well_upper_adu is not None, "one figure, not a range"
    return (r.full_well_adu <= truth_e / GAIN <= r.full_well_upper_adu and
            r.full_well_e <= truth_e <= r.full_well_upper_e)


@pytest.mark.parametrize("dark", [50.0, 200.0])  # e-/s
@pytest.mark.parametrize("seed", [1, 2, 3])
def test_a_dark_pair_for_each_exposure(dark, seed):
    s = Sensor(shape=(100, 100), gain=GAIN, full_well=WELL, seed=seed)
    darks = [s.pair(dark=dark * t) for t in EXPOSURES]
    pairs = [s.pair(LIGHT * t, dark=dark * t) for t in EXPOSURES]
    r = noisediff.photon_transfer(s.pair(), pairs, darks=darks)
    # The pixels fill when light and dark reach the well together; the light's share is the
    # well as the subtracted signal shows it.
    assert holds(r, WELL * LIGHT / (LIGHT + dark))


def test_a_converter_above_the_full_well():
    # 9000 e- at 3 e-/ADU on a bias of 1000 ADU: full at 4000 ADU, below the 12-bit top.
    series = (300, 1000, 3000, 5000, 7000, 8000, 8500, 9000, 9500, 10000, 12000)
    missed = []
    for seed in range(1, 13):
        s = Sensor(shape=(100, 100), gain=3.0, full_well=9000, adc_top=4095, seed=seed)
        r = noisediff.photon_transfer(s.pair(), [s.pair(e) for e in series])
        assert r.full_well_upper_adu is not None
        if not (r.full_well_adu <= 3000 <= r.full_well_upper_adu and
                r.full_well_e <= 9000 <= r.full_well_upper_e):
            missed.append(seed)
    assert missed == []
