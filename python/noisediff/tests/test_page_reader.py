"""The data sheet's page as its reader reads it: the summary holds every figure of the summary
table with its units, the light and the temperature; the words say what a reader needs (the
manual, the camera file's name, a stack's count, δ in plain digits, the points past
saturation) and the plots of a quiet sensor keep their curves whole."""
import base64
import copy
import html
import re

import pytest

import noisediff
from noisediff.emva import page, schema
from noisediff.tests import camera

try:
    import matplotlib  # noqa: F401
    PLOTS = True
except ImportError:
    PLOTS = False

CAMERA = ('vendor = "Vendor"\nmodel = "Model"\npixel_size_um = 3.45\nlight_source = "LED"\n'
          'wavelength_nm = 525\ntemperature_c = 24.5\n')


@pytest.fixture(scope="module")
def sheet(tmp_path_factory):
    """A small set past saturation, its camera file in a folder of the measuring machine's."""
    root = tmp_path_factory.mktemp("reader")
    camera.simulate(root, kind="exposure", bits=12, width=32, height=24, points=12, stack=4)
    (root / "lab").mkdir()
    (root / "lab" / "bench-3.toml").write_text(CAMERA, encoding="utf-8")
    return noisediff.datasheet(str(root / "set.txt"),
                               camera=noisediff.read_camera(str(root / "lab" / "bench-3.toml")))


def rendered(results, tmp_path):
    text, _ = page.render(results, str(tmp_path / "report.html"))
    return text.decode("utf-8")


def plain(fragment):
    return html.unescape(re.sub(r"<[^>]*>", "", fragment))


def test_the_summary_is_the_data_sheet(sheet, tmp_path):
    text = rendered(sheet.results, tmp_path)
    summary = text[text.index('<section id="summary"'):text.index("</section>")]
    assert plain(re.search(r'<p class="conditions">(.*?)</p>', summary).group(1)) == \
        "Light: 525\u2009nm, LED \u2002\u00b7\u2002 Temperature: 24.5\u2009\u00b0C"
    assert "man noisediff-emva" in summary and "sources" not in summary
    rows = re.findall(r'<tr data-names="([^"]+)">(.*?)</tr>', summary)
    shown = [name for names, _ in rows for name in names.split()]
    assert sorted(shown) == sorted(n for n in schema.SUMMARY if n in sheet.figures)
    assert {"sensitivity_threshold_photons", "saturation_photons", "dark_noise_dn", "snr_max",
            "snr_max_bits", "snr_max_inverse_percent",
            "saturation_capacity_e_per_um2"} <= set(shown)
    cells = {names.split()[0]: plain(row) for names, row in rows}
    snr = sheet.figures["snr_max_db"].value
    assert "%.2f\u2009dB" % snr in cells["snr_max"] and "\u2009bit" in cells["snr_max"]
    assert "e\u207b/\u00b5m\u00b2 per area" in cells["saturation_capacity_e"]


def test_without_a_pixel_size_the_summary_has_no_per_area_values(sheet, tmp_path):
    results = copy.deepcopy(sheet.results)
    for name in schema.group("per_area"):
        results["figures"][name].update(value=None, note="no pixel size")
    summary = rendered(results, tmp_path).split("</section>")[0]
    assert "per area" not in summary and "no pixel size" not in summary


def test_the_words_of_the_set(sheet, tmp_path):
    text = rendered(sheet.results, tmp_path)
    assert "<tr><th>Camera file</th><td>bench-3.toml</td></tr>" in text
    assert "/lab/" not in text
    # The simulated set gives its stack as more frames of a point: the pair counts in it.
    stack = sheet.results["spatial"]["bright"]
    assert re.search(r"<tr><th>Bright stack</th><td>%d frames at [^<]*: point \d+&rsquo;s "
                     r"pair and %d more frames</td>" % (stack["frames"], stack["frames"] - 2), text)


def test_the_points_table(sheet, tmp_path):
    results = copy.deepcopy(sheet.results)
    points = results["points"]
    assert any(p["beyond_saturation"] for p in points)
    points[0]["linearity_deviation_percent"] = 6.913e-4
    points[1]["linearity_deviation_percent"] = -1.845
    text = rendered(results, tmp_path)
    for i, p in enumerate(points):
        row = re.search(r'<tr id="point-%d"( class="saturated")?>(.*?)</tr>' % (i + 1), text)
        assert bool(row.group(1)) == p["beyond_saturation"]
        assert ("past saturation" in row.group(2)) == p["beyond_saturation"]
        if i < 2:
            delta = re.findall(r'<td class="number">(.*?)</td>', row.group(2))[8]
            assert html.unescape(delta) == ("0.0006913", "\u22121.845")[i]


@pytest.mark.skipif(not PLOTS, reason="Matplotlib is not installed")
def test_a_quiet_sensors_spectrogram_is_whole_and_marked(sheet, tmp_path):
    results = copy.deepcopy(sheet.results)
    spectrum = results["spatial"]["dark"]["spectrogram"]["horizontal"]
    spectrum["amplitude"][1::2] = [None] * len(spectrum["amplitude"][1::2])
    text = rendered(results, tmp_path)
    figure = re.search(r'<figure id="plot-dsnu-spectrogram"><img src="data:image/svg\+xml;'
                       r'base64,([^"]+)".*?</figure>', text)
    svg = base64.b64decode(figure.group(1)).decode("utf-8")
    assert 'id="spectrogram-horizontal-below"' in svg and "spectrogram-vertical-below" not in svg
    assert "drawn at the floor and marked" in figure.group(0)
    # The curve is one line through every bin, none left out.
    path = re.search(r'<g id="spectrogram-horizontal">.*?d="([^"]+)"', svg, re.S).group(1)
    assert path.count("L") == len(spectrum["amplitude"]) - 1


@pytest.mark.skipif(not PLOTS, reason="Matplotlib is not installed")
def test_person_typed_text_on_a_single_sheet(sheet, tmp_path):
    results = copy.deepcopy(sheet.results)
    results["camera"]["settings"] = {r"$\foo$": r"$\bar$"}
    results["descriptor"]["path"] = str(tmp_path / r"$\foo$.txt")
    text = rendered(results, tmp_path)
    assert r"$\foo$ = $\bar$" in text
