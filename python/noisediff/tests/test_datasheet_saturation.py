"""The saturation of the data sheet: the point of the largest variance over the whole set, on a
simulated camera whose well fills before its converter ends, so that the points past it hold
the read noise alone (a hard well) or little more than the quantisation noise (a quiet well),
each with noise of its own; and the figures from that point against the camera's truth."""
import base64
import math
import os
import re
from xml.etree import ElementTree

import pytest

import noisediff
from noisediff.emva import page
from noisediff.tests import camera

SEEDS = (1, 2, 3, 4, 5)


def tolerances(truth, step):
    """The relative errors allowed: the capacity the true saturation point give or take one
    point (STEP photons) and the quantum efficiency's error; SNR_max its root; the dynamic
    range the saturation's step and the threshold's error (the dark noise's and η's)."""
    pixels = truth["width"] * truth["height"]
    pair = math.sqrt(2.0 / pixels)
    bend = 2 * camera.load().BEND * 0.6
    eta = 4 * pair + bend + 0.002 + bend / 2
    capacity = step / truth["saturation_photons"] + eta
    return {"saturation_capacity_e": capacity, "snr_max": capacity / 2,
            "dynamic_range": step / truth["saturation_photons"] + 4 * pair + eta}


@pytest.fixture(scope="module", params=[(well, seed) for well in ("hard", "quiet") for seed in SEEDS],
                ids=["%s-well-seed-%d" % p for p in [(w, s) for w in ("hard", "quiet") for s in SEEDS]])
def saturated(request, tmp_path_factory):
    """A light set of 12 bits up to 1.6 times the full well: six points past it."""
    well, seed = request.param
    folder = tmp_path_factory.mktemp("%s-%d" % (well, seed))
    truth = camera.simulate(folder, kind="light", bits=12, width=128, height=96, points=16,
                            stack=3, seed=seed, well=well, reach=1.6)
    return truth, noisediff.datasheet(os.path.join(str(folder), "set.txt"))


def test_the_saturation_is_the_largest_variance_of_the_set(saturated):
    truth, sheet = saturated
    points = sheet.results["points"]
    variances = [p["var_y"] for p in points]
    top = variances.index(max(variances))
    assert sheet.figures["saturation_photons"].value == points[top]["photons"]
    step = truth["photons"][1] - truth["photons"][0]
    assert abs(points[top]["photons"] - truth["saturation_photons"]) <= step * 1.01
    # The points past it are those of the full well; none of them is the saturation.
    assert [p["beyond_saturation"] for p in points] == [i > top for i in range(len(points))]
    assert sum(p["beyond_saturation"] for p in points) >= 6
    assert not any("may not reach saturation" in w for w in sheet.warnings)
    assert sheet.figures["saturation_photons"].note is None


@pytest.mark.parametrize("name", ["saturation_capacity_e", "snr_max", "dynamic_range"])
def test_the_figures_from_the_saturation_match_the_camera(saturated, name):
    truth, sheet = saturated
    step = truth["photons"][1] - truth["photons"][0]
    measured = sheet.figures[name].value
    assert measured is not None, sheet.figures[name].note
    error = measured / truth[name] - 1
    assert abs(error) <= tolerances(truth, step)[name], (measured, truth[name])


SVG = "{http://www.w3.org/2000/svg}"


def markers(page_text, plot, gid):
    """How many markers the points of GID put on the page's plot PLOT (an embedded SVG)."""
    figure = re.search(r'<figure id="plot-%s"><img src="data:image/svg\+xml;base64,([^"]+)"' %
                       plot, page_text)
    assert figure, "no plot %s" % plot
    root = ElementTree.fromstring(base64.b64decode(figure.group(1)))
    return sum(1 for g in root.iter(SVG + "g") if g.get("id") == gid
               for u in g.iter(SVG + "use") if u.get("x") is not None)


def test_the_plots_draw_the_points_past_saturation_apart(tmp_path):
    pytest.importorskip("matplotlib", reason="Matplotlib is not installed")
    camera.simulate(tmp_path, kind="light", bits=12, width=64, height=48, points=16, stack=3,
                    well="hard", reach=1.6)
    sheet = noisediff.datasheet(str(tmp_path / "set.txt"))
    path = tmp_path / "report.html"
    page.write_report(sheet.results, str(path))
    text = path.read_text(encoding="utf-8")
    points = sheet.results["points"]
    past = sum(p["beyond_saturation"] for p in points)
    assert past >= 6
    assert markers(text, "snr", "points-beyond-saturation") == past
    assert markers(text, "snr", "points-measured") == len(points) - past
    for plot in ("sensitivity", "photon-transfer", "linearity"):
        assert markers(text, plot, "points-beyond-saturation") == past
    # The deviations: those past saturation apart, or at the axis's edge where they lie off it.
    ordinary = sum(not p["in_linearity_fit"] and not p["beyond_saturation"] and
                   p["linearity_deviation_percent"] is not None for p in points)
    assert markers(text, "linearity-deviation", "points-outside-fit") <= ordinary
