"""The camera file: every key read with its type, unknown keys kept in the file's order, a bad
file named with its line, and the per-area figures."""
import datetime
import json
import os
import re

import pytest

from noisediff.emva import camera as cam
from noisediff.emva import schema
from noisediff.errors import DescriptorError, UsageError

EVERY_KEY = """\
# the bench camera
vendor = "Vendor"
model = "Model"
serial = "S-0042"
sensor = "a 1/2.3-inch CMOS"
pixel_size_um = 3.45
shutter = "global"
interface = "USB3"
light_source = "LED, diffused"
wavelength_nm = 525
temperature_c = -10
notes = "gain fixed, no pixel correction"
zeta_key = "kept"
calibrated = 2024-05-01
alpha_key = 7

[settings]
gain = 0
offset = 64
bit_depth = 12
mode = "high dynamic range"
binning = false
black_level = 1.5

[optics]
lens = "none"
"""


def write(tmp_path, text, name="camera.toml"):
    path = tmp_path / name
    path.write_bytes(text.encode("utf-8") if isinstance(text, str) else text)
    return str(path)


def test_every_known_key_and_the_unknown_ones_in_file_order(tmp_path):
    path = write(tmp_path, EVERY_KEY)
    c = cam.read_camera(path)
    assert (c.vendor, c.model, c.serial, c.sensor) == ("Vendor", "Model", "S-0042", "a 1/2.3-inch CMOS")
    assert (c.shutter, c.interface, c.light_source) == ("global", "USB3", "LED, diffused")
    assert c.notes == "gain fixed, no pixel correction"
    assert (c.pixel_size_um, c.wavelength_nm, c.temperature_c) == (3.45, 525.0, -10.0)
    assert all(type(v) is float for v in (c.pixel_size_um, c.wavelength_nm, c.temperature_c))
    assert c.settings == {"gain": 0, "offset": 64, "bit_depth": 12, "mode": "high dynamic range",
                          "binning": False, "black_level": 1.5}
    # Unknown keys as the file gives them, in its order (not sorted).
    assert list(c.extra) == ["zeta_key", "calibrated", "alpha_key", "optics"]
    assert c.extra["calibrated"] == datetime.date(2024, 5, 1)
    assert c.extra["optics"] == {"lens": "none"}
    assert c.title() == "Vendor Model (serial S-0042)"

    out = c.to_json()
    text = json.dumps(out, allow_nan=False)  # JSON carries it as it is
    assert json.loads(text) == out
    assert out["file"] == path
    assert list(out)[:6] == ["file", "vendor", "model", "serial", "sensor", "pixel_size_um"]
    assert out["settings"]["binning"] is False
    assert out["extra"] == {"zeta_key": "kept", "calibrated": "2024-05-01", "alpha_key": 7,
                            "optics": {"lens": "none"}}


def test_an_empty_file_is_a_camera_of_nothing(tmp_path):
    c = cam.read_camera(write(tmp_path, ""))
    assert c.title() is None
    assert c.to_json() == {"file": c.path, "extra": {}}


def test_a_byte_order_mark_and_crlf_line_ends_are_read(tmp_path):
    c = cam.read_camera(write(tmp_path, b'\xef\xbb\xbfvendor = "V"\r\npixel_size_um = 2\r\n'))
    assert (c.vendor, c.pixel_size_um) == ("V", 2.0)


def test_an_unknown_non_finite_number_is_kept_and_written_as_its_word(tmp_path):
    c = cam.read_camera(write(tmp_path, "odd = nan\nfar = -inf\n"))
    assert json.dumps(c.to_json()["extra"], allow_nan=False) == '{"odd": "nan", "far": "-inf"}'


@pytest.mark.parametrize("vendor, model, serial, title", [
    ("Vendor", "Model", "S", "Vendor Model (serial S)"),
    ("Vendor", None, "S", "Vendor (serial S)"),
    (None, "Model", None, "Model"),
    (None, None, "S", "serial S"),
    (None, None, None, None),
])
def test_title(vendor, model, serial, title):
    assert cam.Camera("c.toml", vendor=vendor, model=model, serial=serial).title() == title


@pytest.mark.parametrize("text, line", [
    ('vendor = "V"\nmodel = \n', 2),                 # no value
    ('vendor = "V"\n\nserial = S-1\n', 3),          # text without quotes
    ('vendor = "V"\nvendor = "W"\n', 2),            # a key given twice
    ('[settings]\ngain = 1\n[settings]\n', 3),      # a table given twice
])
def test_a_file_that_is_not_toml_is_named_with_its_line(tmp_path, text, line):
    path = write(tmp_path, text)
    with pytest.raises(DescriptorError) as e:
        cam.read_camera(path)
    # The line in front, as the descriptor's messages give it; the column is tomllib's.
    assert re.match(r"%s:%d: column \d+: not TOML: \w" % (re.escape(path), line), str(e.value))
    assert "(at line" not in str(e.value)


def test_a_file_cut_short_is_named_at_its_last_line(tmp_path):
    path = write(tmp_path, 'vendor = "V"\nnotes = "unterminated\n')
    with pytest.raises(DescriptorError, match=r"^%s:2: " % re.escape(path)):
        cam.read_camera(path)


@pytest.mark.parametrize("text, key, line", [
    ('vendor = "V"\npixel_size_um = "3.45"\n', "pixel_size_um", 2),
    ('pixel_size_um = 0\n', "pixel_size_um", 1),
    ('\n\n  pixel_size_um = -3.45\n', "pixel_size_um", 3),
    ('wavelength_nm = nan\n', "wavelength_nm", 1),
    ('wavelength_nm = true\n', "wavelength_nm", 1),
    ('model = "M"\ntemperature_c = "cold"\n', "temperature_c", 2),
    ('temperature_c = true\n', "temperature_c", 1),
    ('vendor = 3\n', "vendor", 1),
    ('model = "M"\n"serial" = 1234\n', "serial", 2),
    ('notes = ["a", "b"]\n', "notes", 1),
    ('settings = 5\n', "settings", 1),
    ('model = "M"\n[vendor]\nname = "V"\n', "vendor", 2),
    ('[settings]\ngain = 0\nlut = [1, 2]\n', "settings.lut", 3),
    ('model = "M"\nsettings.gain = {a = 1}\n', "settings.gain", 2),
    ('[settings]\ngain = 0\n[settings.mode]\nx = 1\n', "settings.mode", 3),
    ('[settings]\nexposure = inf\n', "settings.exposure", 2),
])
def test_a_known_key_of_the_wrong_type_is_named_with_its_line(tmp_path, text, key, line):
    path = write(tmp_path, text)
    with pytest.raises(DescriptorError) as e:
        cam.read_camera(path)
    assert str(e.value).startswith("%s:%d: %s must be " % (path, line, key))


def test_a_wrong_type_the_scan_cannot_place_still_names_the_file_and_key(tmp_path):
    path = write(tmp_path, 'camera = 1\nsettings = { gain = [1] }\n')
    with pytest.raises(DescriptorError) as e:
        cam.read_camera(path)
    assert str(e.value).startswith("%s: settings.gain must be " % path)


@pytest.mark.parametrize("text, line, words", [
    ('model = "M"\npixel_size_um = ' + "9" * 400 + "\n", 2, "pixel_size_um: an integer outside"),
    ("[settings]\ngain = -" + "9" * 400 + "\n", 2, "settings.gain: an integer outside"),
    ("pixel_size_um = 1e-200\n", 1, "pixel_size_um must be a number from 0.01 to 10000"),
    ("pixel_size_um = 1e-160\n", 1, "pixel_size_um must be a number from 0.01 to 10000"),
    ("wavelength_nm = 1e300\n", 1, "wavelength_nm must be a number from 1 to 100000"),
    ("model = 'M'\nx = " + "[" * 500 + "]" * 500 + "\n", 2, "nested deeper than 32 levels"),
    ("x = " + "{a = " * 500 + "1" + "}" * 500 + "\n", 1, "nested deeper than 32 levels"),
    # A line of an array that begins with '[' is no table header: found in one pass, where a
    # backtracking pattern took minutes on it.
    ("x = [\n[" + " " * 20000 + "1" + " " * 20000 + ",\n]]\nmodel = 5\n", 4, "model must be text"),
    ("[" + " " * 20000 + "settings" + " " * 20000 + "]\nlut = [1]\n", 2, "settings.lut must be"),
])
def test_numbers_and_shapes_no_camera_file_has_are_refused_with_their_line(tmp_path, text, line, words):
    path = write(tmp_path, text)
    with pytest.raises(DescriptorError) as e:
        cam.read_camera(path)
    assert str(e.value).startswith("%s:%d: " % (path, line)) and words in str(e.value)


def test_brackets_in_strings_and_comments_are_no_nesting(tmp_path):
    path = write(tmp_path, 'model = "' + "[" * 500 + '"\n# ' + "{" * 600 + '\nsensor = """\n' +
                 "[" * 100 + '\n"""\n')
    assert cam.read_camera(path).model == "[" * 500


@pytest.mark.parametrize("content, words", [
    (None, "cannot read the camera file"),
    (b'vendor = "V"\nmodel = "\xff"\n', ":2: the camera file is not UTF-8"),
])
def test_a_file_that_cannot_be_read_as_text_is_named(tmp_path, content, words):
    path = str(tmp_path / "missing.toml") if content is None else write(tmp_path, content)
    with pytest.raises(DescriptorError) as e:
        cam.read_camera(path)
    assert path in str(e.value) and words in str(e.value)


def test_per_area_figures_of_a_3_45_um_pixel():
    # A = 3.45^2 = 11.9025 um^2; each figure chosen as a round number times A.
    figures = {"sensitivity_threshold_photons": 119.025, "sensitivity_threshold_e": 23.805,
               "saturation_photons": 119025.0, "saturation_capacity_e": {"value": 59512.5, "unit": "e-"},
               "gain_K": 0.1}
    got = cam.per_area(figures, 3.45)
    assert got == pytest.approx({"sensitivity_threshold_photons_per_um2": 10.0,
                                 "sensitivity_threshold_e_per_um2": 2.0,
                                 "saturation_photons_per_um2": 10000.0,
                                 "saturation_capacity_e_per_um2": 5000.0}, rel=1e-12)
    assert set(got) == set(schema.group("per_area"))


def test_a_figure_that_cannot_be_given_has_no_per_area_figure():
    got = cam.per_area({"sensitivity_threshold_photons": {"value": None, "note": "needs K"},
                        "saturation_photons": 1000.0}, 2.0)
    assert got == {"sensitivity_threshold_photons_per_um2": None, "sensitivity_threshold_e_per_um2": None,
                   "saturation_photons_per_um2": 250.0, "saturation_capacity_e_per_um2": None}


@pytest.mark.parametrize("size", [0, -3.45, float("nan"), "3.45", None, True])
def test_per_area_refuses_a_pixel_size_that_is_no_positive_number(size):
    with pytest.raises(UsageError):
        cam.per_area({"saturation_photons": 1.0}, size)


def test_the_documented_example_reads_as_the_page_says(tmp_path):
    source = os.environ.get("NOISEDIFF_SOURCE_DIR")
    if not source:
        pytest.skip("NOISEDIFF_SOURCE_DIR names no source tree")
    with open(os.path.join(source, "docs", "camera-file.md"), encoding="utf-8") as stream:
        page = stream.read()
    example = page.split("```toml\n", 1)[1].split("```", 1)[0]
    c = cam.read_camera(write(tmp_path, example))
    assert c.title() == "Vendor Model (serial S-0042)"
    assert (c.pixel_size_um, list(c.extra)) == (3.45, ["lens"])
    # The refusal the page shows, word for word but the folder.
    with pytest.raises(DescriptorError) as e:
        cam.read_camera(write(tmp_path, 'vendor = "V"\npixel_size_um = "3.45"\n'))
    assert str(e.value).endswith('camera.toml:2: pixel_size_um must be a number above 0, not "3.45"')
    assert 'camera.toml:2: pixel_size_um must be a number above 0, not "3.45"' in page
