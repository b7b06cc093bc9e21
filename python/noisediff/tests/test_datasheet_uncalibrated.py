"""A set without a calibrated light: a descriptor's b lines give "-" for their photons (read and
written by one grammar), or datasheet_from_frames' points UNCALIBRATED; the sheet gives every
figure that needs no photon count, as the same set with its photons gives them, the linearity
against the exposure time, and names the others as needing the irradiance."""
import copy
import json
import os
import re

import numpy as np
import pytest

import noisediff
from noisediff import UNCALIBRATED, OperatingPoint
from noisediff.cli import emva as command
from noisediff.emva import page
from noisediff.emva.descriptor import (DescriptorPoint, descriptor_text, read_descriptor,
                                       write_descriptor)
from noisediff.errors import DescriptorError, MeasurementError, UsageError
from noisediff.tests import camera

# What a set without photon counts gives as a set with them does (but for the rounding of the
# linearity's abscissa), and what it gives otherwise or not at all.
SAME = ["gain_K", "gain_inverse", "dark_noise_dn", "dark_noise_e", "dark_current_mean_e_per_s",
        "dark_current_variance_e_per_s", "dsnu_e", "prnu_percent", "prnu_pixel_percent",
        "sensitivity_threshold_e"]
CLOSE = ["linearity_error_percent", "saturation_capacity_e", "snr_max_db", "dynamic_range_db"]
NEEDS_LIGHT = ["responsivity", "quantum_efficiency", "gain_fit_first_photons",
               "gain_fit_last_photons", "saturation_photons", "sensitivity_threshold_photons",
               "sensitivity_threshold_photons_per_um2", "saturation_photons_per_um2"]


@pytest.fixture(scope="module")
def sets(tmp_path_factory):
    """The simulated camera's set of the exposure kind, and its descriptor with "-" for every
    b line's photons, both measured with a camera file of a pixel size."""
    folder = tmp_path_factory.mktemp("uncalibrated")
    camera.simulate(folder, kind="exposure", bits=12, width=64, height=48, points=16, stack=3,
                    fmt="pgm")
    calibrated = str(folder / "set.txt")
    with open(calibrated, encoding="utf-8") as f:
        text = re.sub(r"(?m)^b (\d+) \S+$", r"b \1 -", f.read())
    uncalibrated = str(folder / "dark-room.txt")
    with open(uncalibrated, "w", encoding="utf-8") as f:
        f.write(text)
    (folder / "camera.toml").write_text('pixel_size_um = 3.45\n')
    sheets = [noisediff.datasheet(path, camera=str(folder / "camera.toml"))
              for path in (calibrated, uncalibrated)]
    return uncalibrated, sheets


def test_the_figures_that_need_no_photons_are_given(sets):
    _, (calibrated, uncalibrated) = sets
    assert calibrated.results["descriptor"]["light_calibrated"] is True
    assert uncalibrated.results["descriptor"]["light_calibrated"] is False
    for name in SAME:
        assert uncalibrated.figures[name].value == calibrated.figures[name].value, name
    for name in CLOSE:
        assert uncalibrated.figures[name].value == pytest.approx(
            calibrated.figures[name].value, rel=0.01), name
    for name in NEEDS_LIGHT:
        figure = uncalibrated.figures[name]
        assert figure.value is None and figure.note.startswith("needs the irradiance"), name
    # The per-area figures in electrons are given; the linearity is against the exposure time.
    assert uncalibrated.figures["saturation_capacity_e_per_um2"].value == pytest.approx(
        uncalibrated.figures["saturation_capacity_e"].value / 3.45 ** 2)
    points = uncalibrated.results["points"]
    assert all(p["photons"] is None for p in points)
    exposures = [p["exposure_ns"] for p in points]
    assert exposures == sorted(exposures)
    fit = uncalibrated.results["fits"]["linearity"]
    t = points[fit["last"]]["exposure_ns"] * 1e-9
    assert fit["a"] * t + fit["b"] == pytest.approx(
        points[fit["last"]]["mu_y"] - points[fit["last"]]["mu_y_dark"], rel=0.01)
    assert uncalibrated.warnings == calibrated.warnings


def test_the_command_writes_the_sheet_and_names_what_needs_the_irradiance(sets, tmp_path,
                                                                         capsys):
    path, (_, sheet) = sets
    out = str(tmp_path / "sheet")
    assert command.main([path, "--out", out]) == 0
    lines = capsys.readouterr().out.splitlines()
    assert "Quantum efficiency \u03b7 [quantum_efficiency] = - (needs the irradiance: the light " \
        "is not calibrated, the points have no photon count)" in lines
    with open(os.path.join(out, "results.json"), encoding="utf-8") as f:
        assert json.load(f)["descriptor"]["light_calibrated"] is False
    with open(os.path.join(out, "report.html"), encoding="utf-8") as f:
        report = f.read()
    assert "Light</th><td>not calibrated" in report
    assert report.count("needs the irradiance") >= len(NEEDS_LIGHT)
    try:
        import matplotlib  # noqa: F401
    except ImportError:
        return
    # The linearity and the SNR against the exposure time; no sensitivity without photons.
    for plot in ("linearity", "linearity-deviation", "snr"):
        assert '<figure id="plot-%s"><img' % plot in report
    assert '<figure id="plot-sensitivity" class="absent">' in report


def frames(rng, electrons, count=2):
    return [np.clip(np.floor(0.25 * rng.poisson(electrons, (24, 32)) + 100.5 +
                             2 * rng.standard_normal((24, 32))), 0, 4095).astype(np.uint16)
            for _ in range(count)]


def test_frames_of_an_uncalibrated_light():
    rng = np.random.default_rng(2)
    points = []
    for i in range(1, 9):
        points += [OperatingPoint(i * 10**6, None, frames(rng, 0)),
                   OperatingPoint(i * 10**6, UNCALIBRATED, frames(rng, 1000.0 * i))]
    sheet = noisediff.datasheet_from_frames(points, bits=12)
    assert sheet.figures["gain_K"].value == pytest.approx(0.25, rel=0.05)
    assert sheet.figures["quantum_efficiency"].note.startswith("needs the irradiance")
    assert repr(points[1]) == "OperatingPoint(exposure_ns=1000000, photons=UNCALIBRATED, " \
        "frames=[24x32, 24x32])"
    with pytest.raises(MeasurementError, match="every bright point is at 1000000 ns"):
        noisediff.datasheet_from_frames(points[:2] + [OperatingPoint(
            10**6, UNCALIBRATED, frames(rng, 2000.0))], bits=12)
    # A set's light is calibrated for every bright point or for none.
    points.append(OperatingPoint(9 * 10**6, 9000.0, frames(rng, 9000.0)))
    with pytest.raises(UsageError, match="point 17: a photon count, but point 2 has photons "
                       "UNCALIBRATED"):
        noisediff.datasheet_from_frames(points, bits=12)


POINTS = [DescriptorPoint(False, 1000, None, 0, ["dark/a.pgm", "dark/b.pgm"]),
          DescriptorPoint(True, 1000, 4898.308, 0, ["bright 1.pgm", "b\\2.pgm"]),
          DescriptorPoint(True, 2500, 1e-05, 0, ["c.pgm", "d.pgm"]),
          DescriptorPoint(False, 2500, None, 0, ["dark/c.pgm", "dark/d.pgm"])]


@pytest.mark.parametrize("calibrated", [True, False])
def test_a_written_descriptor_reads_back_as_it_was(tmp_path, calibrated):
    points = [DescriptorPoint(p.bright, p.exposure_ns, p.photons if calibrated or not p.bright
                              else None, 0, p.images) for p in POINTS]
    for p in points:
        for image in p.images:
            os.makedirs(os.path.dirname(str(tmp_path / image.replace("\\", "/"))), exist_ok=True)
            (tmp_path / image.replace("\\", "/")).write_bytes(b"")
    path = str(tmp_path / "set.txt")
    write_descriptor(path, points, bits=12, width=4, height=3, comments=["a comment", ""])
    d = read_descriptor(path)
    assert (d.bits, d.width, d.height, d.release, d.warnings) == (12, 4, 3, "4.0", [])
    assert [(p.bright, p.exposure_ns, p.photons, p.images) for p in d.points] == \
        [(p.bright, p.exposure_ns, p.photons, p.images) for p in points]
    assert d.calibrated is calibrated
    assert ("b 1000 -" in open(path).read().splitlines()) is not calibrated


@pytest.mark.parametrize("change, said", [
    (lambda p: p[:2] + [DescriptorPoint(True, 2500, None, 0, ["c.pgm", "d.pgm"])],
     "photon counts and none"),
    (lambda p: p[:1] + [DescriptorPoint(True, 1000, float("nan"), 0, ["a", "b"])],
     "at least 0, not nan"),
    (lambda p: p[:1] + [DescriptorPoint(True, 1000, 5.0, 0, ["a\u2028b.pgm", "b"])],
     "no line break"),
    (lambda p: p[:1] + [DescriptorPoint(True, 1000, 5.0, 0, [" a.pgm", "b"])],
     "no blanks at its ends"),
])
def test_the_writer_refuses_what_the_grammar_cannot_carry(change, said):
    with pytest.raises(DescriptorError, match=said):
        descriptor_text(change(POINTS), bits=12, width=4, height=3)


@pytest.mark.parametrize("last, said", [
    ("b 1000 80", r"set.txt:8: a photon count, but the b line of line 5 has none: the light of "
     r"a set is calibrated for every bright point or for none"),
    # Without photons the exposure time orders the light: one exposure time is one point.
    ("b 1000 -", r"set.txt: every bright point is at 1000 ns and has no photon count: without "
     r"them the exposure time orders the light"),
])
def test_a_descriptor_of_no_photon_counts_it_cannot_use_is_refused(tmp_path, last, said):
    for name in ("d0", "d1", "b0", "b1", "c0", "c1"):
        (tmp_path / name).write_bytes(b"")
    path = tmp_path / "set.txt"
    path.write_text("n 8 4 3\nd 1000\ni d0\ni d1\nb 1000 -\ni b0\ni b1\n%s\ni c0\ni c1\n" % last)
    with pytest.raises(DescriptorError, match=said):
        read_descriptor(str(path))


@pytest.mark.parametrize("which", [0, 1])
def test_results_that_mix_photon_counts_and_none_are_refused_by_the_page(sets, tmp_path, which):
    """Results read back: photons for every point where the light is calibrated, for none
    where it is not."""
    sheet = sets[1][which]
    results = copy.deepcopy(sheet.results)
    results["points"][3]["photons"] = None if which == 0 else 1000.0
    with pytest.raises(UsageError, match="photons where the light is not calibrated"):
        page.render(results, str(tmp_path / "report.html"))
