"""A sensor whose frame is not of one gain: two amplifiers, each reading a half of the frame
with a gain of its own, or a colour filter with a gain for each place of its 2 x 2 cell. The
data sheet's K mixes them, and it says so as the gain commands do, naming each part's K, over
the gain's fit range."""
import re

import numpy as np
import pytest

import noisediff
from noisediff.emva import OperatingPoint


def sensor(gains, seed=1, shape=(64, 64), eta=0.6):
    """A simulated sensor of the given K (DN/e-) per pixel (an array of SHAPE): shot noise,
    3 e- of read noise, an offset of 100 DN; one dark point and 10 bright ones up to 6000 e-."""
    rng = np.random.default_rng(seed)

    def frame(photons):
        e = rng.poisson(eta * photons, shape) + 3.0 * rng.standard_normal(shape)
        return np.clip(np.floor(gains * e + 100.5), 0, 4095).astype(np.uint16)

    points = [OperatingPoint(1000, None, [frame(0), frame(0)])]
    for i in range(1, 11):
        photons = 10000.0 * i / 10
        points.append(OperatingPoint(1000, photons, [frame(photons), frame(photons)]))
    return points


def halves(left, right, axis, shape=(64, 64)):
    gains = np.full(shape, left)
    if axis == 1:
        gains[:, shape[1] // 2:] = right
    else:
        gains[shape[0] // 2:, :] = right
    return gains


def cell(places, shape=(64, 64)):
    gains = np.empty(shape)
    for (dy, dx), k in zip(((0, 0), (0, 1), (1, 0), (1, 1)), places):
        gains[dy::2, dx::2] = k
    return gains


def said_about_parts(sheet):
    return [w for w in sheet.warnings if "halves of the frame" in w or "2 x 2 cell" in w]


@pytest.mark.parametrize("seed", [1, 2, 3])
@pytest.mark.parametrize("axis, name", [(1, "left and right"), (0, "top and bottom")])
def test_two_amplifiers_are_said_with_their_gains(seed, axis, name):
    sheet = noisediff.datasheet_from_frames(sensor(halves(0.20, 0.25, axis), seed), bits=12)
    said = said_about_parts(sheet)
    assert len(said) == 1, sheet.warnings
    found = re.match(r"the %s halves of the frame give K = (\S+) and (\S+) DN/e- over the "
                     r"gain's fit range \(statistical errors (\S+) and (\S+)\): a sensor read "
                     r"out by two amplifiers" % name, said[0])
    assert found, said[0]
    k1, k2, e1, e2 = (float(v) for v in found.groups())
    assert abs(k1 - 0.20) <= 4 * e1 + 0.002 and abs(k2 - 0.25) <= 4 * e2 + 0.002
    # The whole frame's K lies between them, a mixture of both.
    assert 0.20 < sheet.figures["gain_K"].value < 0.25
    assert sheet.results["warnings"] == list(sheet.warnings)


@pytest.mark.parametrize("seed", [1, 2, 3])
def test_a_gain_for_each_colour_is_said(seed):
    places = (0.20, 0.22, 0.22, 0.25)
    sheet = noisediff.datasheet_from_frames(sensor(cell(places), seed), bits=12)
    said = said_about_parts(sheet)
    assert len(said) == 1, sheet.warnings
    found = re.match(r"the four places of the 2 x 2 cell \(rows and columns even and odd\) give "
                     r"K = (\S+), (\S+), (\S+), (\S+) DN/e- over the gain's fit range", said[0])
    assert found, said[0]
    for got, want in zip((float(v) for v in found.groups()), places):
        assert abs(got / want - 1) < 0.05


@pytest.mark.parametrize("seed", [1, 2, 3])
def test_a_sensor_of_one_gain_is_not_said_to_have_two(seed):
    sheet = noisediff.datasheet_from_frames(sensor(np.full((64, 64), 0.2), seed), bits=12)
    assert said_about_parts(sheet) == []
    assert abs(sheet.figures["gain_K"].value / 0.2 - 1) < 0.05
