"""A quantum efficiency above 100 %, which no real sensor has: given as measured, with a note that
says it is impossible and why it comes, and a warning."""
import numpy as np
import pytest

import noisediff
from noisediff.emva import OperatingPoint


def compressing_sensor(eta, seed, shape=(64, 64), K=0.5, well=6000.0):
    """A simulated sensor whose sense node's capacitance grows with its charge: of e electrons
    it gives K e / (1 + e / well) DN, a response that compresses on the way to saturation, so
    that the gain's fit range holds compressed points. One dark point, 20 bright ones."""
    rng = np.random.default_rng(seed)

    def frame(photons):
        e = rng.poisson(eta * photons, shape).astype(float)
        y = K * e / (1 + e / well) + 100 + K * 3 * rng.standard_normal(shape)
        return np.clip(np.floor(y + 0.5), 0, 4095).astype(np.uint16)

    points = [OperatingPoint(1000, None, [frame(0), frame(0)])]
    for i in range(1, 21):
        photons = well / eta * i / 20
        points.append(OperatingPoint(1000, photons, [frame(photons), frame(photons)]))
    return points


@pytest.mark.parametrize("seed", [1, 2, 3])
def test_a_quantum_efficiency_above_100_percent_is_said_impossible(seed):
    sheet = noisediff.datasheet_from_frames(compressing_sensor(0.9, seed), bits=12)
    eta = sheet.figures["quantum_efficiency"]
    assert eta.value > 100
    assert eta.note.startswith("above 100 %, impossible for a real sensor")
    assert "the response compresses" in eta.note
    said = [w for w in sheet.warnings if w.startswith("the quantum efficiency is %.4g %%" %
                                                      eta.value)]
    assert len(said) == 1 and eta.note in said[0]
    assert sheet.results["warnings"] == list(sheet.warnings)


def test_a_quantum_efficiency_below_100_percent_has_no_such_note():
    sheet = noisediff.datasheet_from_frames(compressing_sensor(0.5, 1), bits=12)
    eta = sheet.figures["quantum_efficiency"]
    assert 50 < eta.value < 100
    assert eta.note is None
    assert not any("quantum efficiency" in w for w in sheet.warnings)
