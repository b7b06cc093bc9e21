"""The quantum efficiency and the gain against their errors: a quantum efficiency above 100 %,
which no real sensor has, given as measured, with a note that says it is impossible and why it
comes, and a warning, but only where it lies above 100 % by more than its statistical error
allows; and the bias that a response that compresses gives K and η, bounded by the linearity
error, whatever η is."""
import os
import statistics
import sys

import numpy as np
import pytest

import noisediff
from noisediff.emva import OperatingPoint
from noisediff.tests import camera


def compressing_sensor(eta, seed, shape=(64, 64), K=0.5, well=6000.0, compresses=True):
    """A simulated sensor whose sense node's capacitance grows with its charge: of e electrons
    it gives K e / (1 + e / well) DN, a response that compresses on the way to saturation, so
    that the gain's fit range holds compressed points (without COMPRESSES, K e: a linear one).
    One dark point, 20 bright ones up to WELL electrons."""
    rng = np.random.default_rng(seed)

    def frame(photons):
        e = rng.poisson(eta * photons, shape).astype(float)
        y = K * e / (1 + e / well if compresses else 1) + 100 + K * 3 * rng.standard_normal(shape)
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


def test_a_linear_sensor_that_converts_every_photon_is_no_false_alarm():
    """At a true 100 %, half the seeds measure above it: none is said impossible, and the
    stated error is the seeds' spread."""
    sheets = [noisediff.datasheet_from_frames(compressing_sensor(1.0, seed, compresses=False),
                                              bits=12) for seed in range(1, 13)]
    eta = [s.figures["quantum_efficiency"] for s in sheets]
    assert sum(e.value > 100 for e in eta) >= 3
    for sheet, e in zip(sheets, eta):
        assert abs(e.value - 100) <= 3 * e.error
        assert not any("quantum efficiency" in w or "linearity error" in w
                       for w in sheet.warnings)
        if e.value > 100:
            assert e.note.startswith("above 100 % by no more than 3 of its statistical errors")
        K, R = sheet.figures["gain_K"], sheet.figures["responsivity"]
        # eta's error is K's and R's; R's, from means of thousands of pixels, is tiny.
        assert e.error / e.value == pytest.approx(np.hypot(K.error / K.value,
                                                           R.error / R.value))
        assert R.error / R.value < 0.01 * K.error / K.value
        assert sheet.results["figures"]["gain_inverse"]["error"] == pytest.approx(
            K.error / K.value ** 2)
    spread = statistics.stdev(e.value for e in eta)
    assert 0.6 <= spread / statistics.mean(e.error for e in eta) <= 1.5


@pytest.mark.parametrize("seed", [1, 2])
def test_a_compressive_response_says_how_far_off_k_and_eta_may_be(tmp_path, monkeypatch, seed):
    """The simulated camera whose charge falls 5 % short of linear at its full well: K comes out
    about 6 % low and η 4-5 % high, η well below 100 %; the bound holds both, and is said."""
    module = camera.load()
    # The bend where the camera's physics reads it: the example's, or the package's simulator
    # that the example takes it from.
    for physics in [module, sys.modules.get("noisediff.capture.simulator")]:
        if physics is not None and hasattr(physics, "BEND"):
            monkeypatch.setattr(physics, "BEND", 0.05)
    truth = module.simulate(str(tmp_path), kind="exposure", bits=12, width=64, height=48,
                            points=24, stack=3, fmt="pgm", seed=seed)
    sheet = noisediff.datasheet(os.path.join(str(tmp_path), "set.txt"))
    K = sheet.figures["gain_K"].value / truth["gain_K"] - 1
    eta = sheet.figures["quantum_efficiency"].value / truth["quantum_efficiency"] - 1
    bias = sheet.figures["linearity_bias_percent"].value / 100
    assert K < -0.04 and eta > 0.03 and sheet.figures["quantum_efficiency"].value < 100
    assert -K <= bias and eta <= bias
    said = [w for w in sheet.warnings if "linearity error" in w]
    assert len(said) == 1 and "K may be low by up to %.2g %%" % (100 * bias) in said[0]
    assert sheet.figures["quantum_efficiency"].note is None
