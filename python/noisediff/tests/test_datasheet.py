"""noisediff.datasheet and datasheet_from_frames: the figures of a simulated camera of known
truth, the same figures from the set's frames given as arrays, the cautions about figures that
are only limits, and the refusals, each of the package's errors without a program's name."""
import math
import os
import pathlib
import re
import subprocess
import sys

import numpy as np
import pytest

import noisediff
from noisediff.emva import descriptor as descriptor_file
from noisediff import emva
from noisediff.emva import page
from noisediff.emva import OperatingPoint
from noisediff.frames import Frame
from noisediff.tests import camera


@pytest.fixture(scope="module")
def simulated(tmp_path_factory):
    """A set of the exposure kind, 12 bits, PNG, TIFF and PGM frames mixed: (descriptor, truth,
    its Datasheet)."""
    folder = tmp_path_factory.mktemp("camera")
    truth = camera.simulate(folder, kind="exposure", bits=12, width=128, height=96, points=16,
                            stack=6, fmt="mixed")
    path = os.path.join(str(folder), "set.txt")
    return path, truth, noisediff.datasheet(pathlib.Path(path))


def tolerances(truth):
    """Each figure's allowed relative error on this set: four standard errors of the statistic
    that limits it for N pixels, and the camera's gentle non-linearity where it bends the fit."""
    pair = math.sqrt(2.0 / (truth["width"] * truth["height"]))
    bend = 2 * camera.load().BEND * 0.6
    gain = 4 * pair + bend
    responsivity = 0.002 + bend / 2
    return {"gain_K": gain, "gain_inverse": gain, "responsivity": responsivity,
            "quantum_efficiency": gain + responsivity, "dark_noise_dn": 4 * pair,
            "dark_current_mean_dn_per_s": 0.01, "dark_current_mean_e_per_s": 0.01 + gain}


TRUTH_NAMES = {"dark_current_mean_dn_per_s": "dark_current_dn_per_s",
               "dark_current_mean_e_per_s": "dark_current_e_per_s"}


@pytest.mark.parametrize("name", ["gain_K", "gain_inverse", "responsivity", "quantum_efficiency",
                                  "dark_noise_dn", "dark_current_mean_dn_per_s",
                                  "dark_current_mean_e_per_s"])
def test_figures_of_the_simulated_camera(simulated, name):
    _, truth, sheet = simulated
    measured = sheet.figures[name].value
    want = truth[TRUTH_NAMES.get(name, name)]
    assert measured is not None, sheet.figures[name].note
    assert abs(measured / want - 1) <= tolerances(truth)[name], (measured, want)


def test_figures_are_the_results_and_a_set_to_saturation_has_no_caution(simulated):
    _, _, sheet = simulated
    assert list(sheet.figures) == list(sheet.results["figures"])
    for name, entry in sheet.results["figures"].items():
        assert sheet.figures[name] == noisediff.Figure(entry["value"], entry["unit"],
                                                       entry["label"], entry.get("note"),
                                                       entry.get("error"))
    assert sheet.results["format"] == emva.FORMAT
    assert sheet.warnings == ()


def frames_of(path, convert):
    """The set of the descriptor at PATH as OperatingPoints, each frame converted."""
    d = descriptor_file.read_descriptor(path)
    return [OperatingPoint(p.exposure_ns, p.photons,
                           [convert(emva.read_frame(d, w, n)) for w, n in zip(p.images, p.image_lines)])
            for p in d.points]


@pytest.mark.parametrize("convert", [
    lambda a: a,
    lambda a: a.astype(np.int32),
    lambda a: a.astype(">u2"),
    lambda a: np.pad(a, 1)[1:-1, 1:-1],  # a view into a larger frame
], ids=["uint16", "int32", "big-endian", "view"])
def test_arrays_give_the_figures_of_the_files(simulated, convert):
    path, _, sheet = simulated
    given = noisediff.datasheet_from_frames(frames_of(path, convert), bits=12)
    assert given.figures == sheet.figures
    assert given.results["descriptor"] == dict(sheet.results["descriptor"], path=None,
                                               release=None)
    for ours, theirs in zip(given.results["points"], sheet.results["points"]):
        assert ours == dict(theirs, images=[], dark_images=[])
    assert given.results["fits"] == sheet.results["fits"]
    for side in ("dark", "bright"):
        assert given.results["spatial"][side] == dict(sheet.results["spatial"][side], images=[])


def test_a_page_of_arrays_names_no_file(simulated, tmp_path):
    path, _, _ = simulated
    given = noisediff.datasheet_from_frames(
        [(p.exposure_ns, p.photons, p.frames) for p in frames_of(path, lambda a: a)], bits=12)
    page.write_report(given.results, str(tmp_path / "report.html"))
    text = (tmp_path / "report.html").read_text(encoding="utf-8")
    words = re.sub(r'src="data:[^"]*"', "", text)
    assert "Data sheet: frames given as arrays" in words and "None" not in words


def poisson_points(dark_frames, levels=(100, 200, 400, 800, 1600), shape=(64, 64)):
    """A sensor of shot noise alone (K = 1, no clipping), whose brightest point has the largest
    variance: a set that does not reach saturation, with dark frames DARK_FRAMES."""
    rng = np.random.default_rng(5)
    points = [OperatingPoint(1000, None, dark_frames(rng, shape))]
    for photons in levels:
        points.append(OperatingPoint(1000, photons, [
            rng.poisson(20 + 0.5 * photons, shape).astype(np.uint16) for _ in range(2)]))
    return points


def noisy_dark(rng, shape):
    return [rng.poisson(20, shape).astype(np.uint16) for _ in range(2)]


def flat_dark(rng, shape):
    return [np.full(shape, 20, np.uint16) for _ in range(2)]


@pytest.mark.parametrize("dark, cautions", [
    (noisy_dark, ["may not reach saturation"]),
    (flat_dark, ["dark noise is an upper limit", "may not reach saturation"]),
])
def test_figures_that_are_limits_come_with_a_caution(dark, cautions):
    sheet = noisediff.datasheet_from_frames(poisson_points(dark), bits=12)
    assert len(sheet.warnings) == len(cautions)
    for warning, words in zip(sheet.warnings, cautions):
        assert words in warning
    for name in ("saturation_photons", "dark_noise_dn"):
        assert sheet.figures[name].value is not None
    assert sheet.figures["saturation_photons"].value == 1600
    if dark is flat_dark:
        assert sheet.figures["dark_noise_dn"].value == math.sqrt(0.24)


def pair(value=20, shape=(4, 4), dtype=np.uint16):
    return [np.full(shape, value, dtype), np.full(shape, value + 1, dtype)]


GOOD = [OperatingPoint(1000, None, pair()), OperatingPoint(1000, 50.0, pair(40))]
ARRAY_REFUSALS = [
    # (what, points, keywords, error, words of the message)
    ("bits 0", GOOD, {"bits": 0}, noisediff.UsageError, "bits"),
    ("bits 17", GOOD, {"bits": 17}, noisediff.UsageError, "bits"),
    ("a release", GOOD, {"bits": 8, "release": "2.0"}, noisediff.UsageError, "release"),
    ("one frame", [GOOD[0], OperatingPoint(1000, 50.0, pair(40)[:1])], {"bits": 8},
     noisediff.MeasurementError, "point 2: a point needs at least two frames"),
    ("no bright point", GOOD[:1], {"bits": 8}, noisediff.MeasurementError, "no bright point"),
    ("no dark at the exposure", [GOOD[0], OperatingPoint(2000, 50.0, pair(40))], {"bits": 8},
     noisediff.MeasurementError, "at 2000 ns has no dark point"),
    ("another shape", [GOOD[0], OperatingPoint(1000, 50.0, pair(40, (4, 5)))], {"bits": 8},
     noisediff.FrameError, "point 2, frame 1: 5 x 4 pixels, but the first frame has 4 x 4"),
    ("above the bits", GOOD, {"bits": 5}, noisediff.FrameError, "a sample of 40, above the 5-bit"),
    ("below 0", [OperatingPoint(1000, None, pair(-3, dtype=np.int16)), GOOD[1]], {"bits": 8},
     noisediff.FrameError, "point 1, frame 1: a sample of -3, below 0"),
    ("not whole numbers", [OperatingPoint(1000, None, pair(dtype=np.float32)), GOOD[1]],
     {"bits": 8}, noisediff.SampleTypeError, "not whole numbers"),
    ("not 2-D", [OperatingPoint(1000, None, pair(shape=(2, 2, 2))), GOOD[1]], {"bits": 8},
     noisediff.SampleTypeError, "not one 2-D frame"),
    ("no array", [OperatingPoint(1000, None, [None, pair()[1]]), GOOD[1]], {"bits": 8},
     noisediff.SampleTypeError, "point 1, frame 1: an array of shape (), not one 2-D frame"),
    ("a masked pixel", [GOOD[0], OperatingPoint(1000, 50.0, [
        pair(40)[0], np.ma.masked_array(pair(40)[1], mask=np.eye(4, dtype=bool))])],
     {"bits": 8}, noisediff.SampleTypeError,
     "point 2, frame 2 masks 4 pixels: datasheet_from_frames measures every pixel"),
    # A view of 2^40 samples, refused at once rather than scanned for minutes.
    ("too large", [OperatingPoint(1000, None, [np.broadcast_to(np.uint16(20), (1 << 20, 1 << 20)),
                                               pair()[1]]), GOOD[1]], {"bits": 8},
     noisediff.FrameError, "point 1, frame 1: 1048576 x 1048576 pixels: the largest frames"),
    ("one pixel", [OperatingPoint(1000, None, pair(shape=(1, 1))), GOOD[1]], {"bits": 8},
     noisediff.FrameError, "two pixels or more"),
    ("an exposure below 0", [OperatingPoint(-1, None, pair()), GOOD[1]], {"bits": 8},
     noisediff.UsageError, "a number of ns of at least 0"),
    ("negative photons", [GOOD[0], OperatingPoint(1000, -1.0, pair(40))], {"bits": 8},
     noisediff.UsageError, "photons"),
]


@pytest.mark.parametrize("what, points, keywords, error, words", ARRAY_REFUSALS,
                         ids=[case[0] for case in ARRAY_REFUSALS])
def test_arrays_refused(what, points, keywords, error, words):
    with pytest.raises(error) as refused:
        noisediff.datasheet_from_frames(points, **keywords)
    assert words in str(refused.value)
    assert "noisediff-emva" not in str(refused.value)


def test_a_ccddata_mask_is_refused_by_name():
    nddata = pytest.importorskip("astropy.nddata", reason="astropy is not installed")
    dark = pair()
    masked = nddata.CCDData(dark[0], unit="adu", mask=dark[0] > 0)
    with pytest.raises(TypeError) as refused:
        noisediff.datasheet_from_frames([OperatingPoint(1000, None, [masked, dark[1]]), GOOD[1]],
                                        bits=8)
    assert isinstance(refused.value, noisediff.SampleTypeError)
    assert str(refused.value).startswith("point 1, frame 1 masks 16 pixels: "
                                         "datasheet_from_frames ")
    assert "region=" not in str(refused.value)  # not one of its keywords


def test_frames_as_users_hold_them_give_the_plain_frames_results():
    """A mask of nothing, astropy's CCDData without a mask, read_frame's Frame and a stack of
    frames as one array are the plain frames: the same results bit for bit."""
    nddata = pytest.importorskip("astropy.nddata", reason="astropy is not installed")
    rng = np.random.default_rng(5)
    dark = rng.integers(10, 30, size=(3, 16, 12)).astype(np.uint16)
    bright = rng.integers(60, 120, size=(2, 16, 12)).astype(np.uint16)
    plain = noisediff.datasheet_from_frames(
        [(1000, None, list(dark)), (1000, 80.0, list(bright))], bits=8)
    held = noisediff.datasheet_from_frames(
        [(1000, None, [np.ma.masked_array(dark[0], mask=np.zeros(dark[0].shape, bool)),
                       nddata.CCDData(dark[1], unit="adu"),
                       Frame(dark[2], 255)]),
         (1000, 80.0, np.ma.masked_array(bright))], bits=8)
    assert held == plain
    assert held.results == plain.results


def test_good_arrays_are_measured():
    """The refusals' set itself is sound: what each case changes is what is refused."""
    sheet = noisediff.datasheet_from_frames(GOOD, bits=8)
    assert sheet.results["points"][0]["mu_y"] == 40.5
    assert sheet.results["darks"][0]["mu_y_dark"] == 20.5


_OPENED: list = []


def _count_opens(event, args):
    if _OPENED and event == "open" and isinstance(args[0], (str, bytes)):
        _OPENED.append(os.fsdecode(args[0]))


def test_each_image_is_opened_once(simulated):
    path, _, _ = simulated
    _OPENED[:] = [None]  # counting from here
    sys.addaudithook(_count_opens)
    try:
        noisediff.datasheet(path)
        opened = _OPENED[1:]
    finally:
        _OPENED[:] = []
    images = [name for name in opened if os.sep + "images" + os.sep in name]
    assert images and sorted(images) == sorted(set(images)), opened


DESCRIPTOR_REFUSALS = [
    # (what, a change to the descriptor's text, release, error, words of the message)
    ("a missing image", lambda t: t + "i images/none.png\n", "4.0", noisediff.DescriptorError,
     "1 image(s) missing"),
    ("another size", lambda t: t.replace("n 12 128 96", "n 12 96 128"), "4.0",
     noisediff.FrameError, "but the n line says 96 x 128"),
    ("fewer bits", lambda t: t.replace("n 12 128 96", "n 6 128 96"), "4.0",
     noisediff.FrameError, "above the 6-bit range of the n line"),
    ("a release", lambda t: t, "2.0", noisediff.UsageError, "release"),
]


@pytest.mark.parametrize("what, change, release, error, words", DESCRIPTOR_REFUSALS,
                         ids=[case[0] for case in DESCRIPTOR_REFUSALS])
def test_descriptors_refused(simulated, tmp_path, what, change, release, error, words):
    path, _, _ = simulated
    with open(path, encoding="utf-8") as f:
        text = change(f.read())
    changed = os.path.join(os.path.dirname(path), "changed.txt")
    with open(changed, "w", encoding="utf-8") as f:
        f.write(text)
    with pytest.raises(error) as refused:
        noisediff.datasheet(changed, release=release)
    assert words in str(refused.value)
    assert "noisediff-emva" not in str(refused.value)


def pgm_set(folder, header, wide):
    """A set of one dark and one bright pair of 4 x 3 PGM frames, each with HEADER, of two bytes
    a sample if WIDE: its descriptor."""
    rng = np.random.default_rng(2)
    lines = ["v 4.0", "n %d 4 3" % (16 if wide else 6)]
    for letter, level in (("d 1000", 10), ("b 1000 80", 50)):
        lines.append(letter)
        for i in range(2):
            samples = rng.integers(level, level + 8, size=12)
            name = "%s%d.pgm" % (letter[0], i)
            raw = samples.astype(">u2").tobytes() if wide else samples.astype(np.uint8).tobytes()
            (folder / name).write_bytes(header + raw)
            lines.append("i " + name)
    (folder / "set.txt").write_text("\n".join(lines) + "\n")
    return str(folder / "set.txt")


PGM_HEADERS = [
    # (header, two bytes a sample, read): one grammar for every PGM, the tool's, which takes
    # no comment in the header whatever the sample's width
    (b"P5 4 3\n63\n", False, True),
    (b"P5\n4\n3\n63\t", False, True),
    (b"P5 4 3\n# six bits\n63\n", False, False),
    (b"P5 4 3\n65535\n", True, True),
    (b"P5 4 3\n# sixteen bits\n65535\n", True, False),
]


@pytest.mark.parametrize("header, wide, read", PGM_HEADERS)
def test_pgm_frames_have_the_tools_grammar(tmp_path, tool, header, wide, read):
    path = pgm_set(tmp_path, header, wide)
    if read:
        sheet = noisediff.datasheet(path)
        assert sheet.results["points"][0]["var_y"] > 0
    else:
        with pytest.raises(noisediff.FrameError) as refused:
            noisediff.datasheet(path)
        assert str(refused.value).startswith("%s:4: d0.pgm: cannot be read: " % path)
    if wide:  # the tool reads two bytes a sample
        done = subprocess.run([tool, str(tmp_path / "d0.pgm"), str(tmp_path / "d1.pgm")],
                              capture_output=True)
        assert (done.returncode == 0) == read, done.stderr
