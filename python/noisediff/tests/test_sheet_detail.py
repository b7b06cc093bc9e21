"""The data sheet's spatial detail and camera, measured end to end (datasheet_from_frames and the
page) on a small simulated camera of known patterns: a dark column pattern of period 8 with hot
pixels, a PRNU column pattern of period 6 with pixels of half again the response, stacks of 8
bright and 6 dark frames."""
import base64
import math
import re
import xml.etree.ElementTree as ElementTree

import numpy as np
import pytest

import noisediff
from noisediff.emva import page

try:  # the plots need Matplotlib, which a machine with the README's prerequisites alone lacks
    import matplotlib  # noqa: F401
    PLOTS = True
except ImportError:
    PLOTS = False

M, N = 40, 96
K, ETA, READ_E, OFFSET = 0.5, 0.5, 3.0, 100.0
DARK_PERIOD, DARK_DN = 8, 3.0
PRNU_PERIOD, PRNU_SHARE = 6, 0.02
STACK_PHOTONS, L_BRIGHT, L_DARK = 8000.0, 8, 6
# Hot pixels, each more than 5 pixels from the others and 2 from the frame's edge but the last
# (on the edge: out of the high-pass's reach).
HOT = [(4, 5), (4, 40), (4, 80), (15, 20), (15, 60), (26, 10), (26, 50), (26, 88), (35, 30),
       (35, 70), (0, 93)]
HOT_DARK_DN, HOT_RESPONSE = 40.0, 0.5
CAMERA_FILE = """vendor = "Vendor"
model = "Model"
serial = "S-0042"
sensor = "a test sensor"
pixel_size_um = 3.45
[settings]
gain = 6
"""


@pytest.fixture(scope="module")
def camera_path(tmp_path_factory):
    path = tmp_path_factory.mktemp("camera") / "camera.toml"
    path.write_text(CAMERA_FILE, encoding="utf-8")
    return str(path)


def simulated_set(bright_stack=True):
    rng = np.random.default_rng(7)
    columns = np.arange(N)
    dsnu = DARK_DN * np.cos(2 * np.pi * columns / DARK_PERIOD)[None, :] + rng.normal(0, 1.0, (M, N))
    prnu = PRNU_SHARE * np.cos(2 * np.pi * columns / PRNU_PERIOD)[None, :] + \
        rng.normal(0, 0.01, (M, N))
    for i, (row, column) in enumerate(HOT):
        dsnu[row, column] += HOT_DARK_DN
        prnu[row, column] += HOT_RESPONSE

    def frame(photons):
        electrons = rng.poisson(ETA * photons * (1 + prnu)) + rng.normal(0, READ_E, (M, N))
        return np.clip(np.rint(OFFSET + dsnu + K * electrons), 0, 4095).astype(np.uint16)

    exposure = 1000000
    points = [(exposure, None, [frame(0.0) for _ in range(L_DARK)])]
    for photons in (1000.0, 2000.0, 3000.0, 4000.0, 5000.0, 6000.0):
        points.append((exposure, photons, [frame(photons) for _ in range(2)]))
    points.append((exposure, STACK_PHOTONS,
                   [frame(STACK_PHOTONS) for _ in range(L_BRIGHT if bright_stack else 2)]))
    return points


@pytest.fixture(scope="module")
def sheet(camera_path):
    return noisediff.datasheet_from_frames(simulated_set(), bits=12, camera=camera_path)


@pytest.fixture(scope="module")
def report(sheet, tmp_path_factory):
    path = tmp_path_factory.mktemp("page") / "report.html"
    page.write_report(sheet.results, str(path))
    return path.read_text(encoding="utf-8")


def peak(spectrum, beyond=2):
    """The frequency of the largest amplitude above the lowest BEYOND bins (shading)."""
    frequency = np.array(spectrum["frequency"])
    amplitude = np.array([a or 0.0 for a in spectrum["amplitude"]])
    keep = frequency * spectrum["length"] > beyond
    return frequency[keep][np.argmax(amplitude[keep])], amplitude


@pytest.mark.parametrize("side, period, other", [("dark", DARK_PERIOD, PRNU_PERIOD),
                                                 ("bright", PRNU_PERIOD, DARK_PERIOD)])
def test_spectrogram_peaks_at_the_column_pattern(sheet, side, period, other):
    # The bright one is of the bright minus the dark frame: the dark's pattern is gone from it.
    horizontal = sheet.results["spatial"][side]["spectrogram"]["horizontal"]
    frequency, amplitude = peak(horizontal)
    assert frequency == 1.0 / period
    white = np.median(amplitude)
    at_other = amplitude[round(N / other) - 1]
    assert at_other < 3 * white < amplitude[round(N / period) - 1]
    # Down the columns there is no pattern: nothing stands out like it.
    vertical = sheet.results["spatial"][side]["spectrogram"]["vertical"]
    assert max(a or 0.0 for a in vertical["amplitude"]) < amplitude.max() / 3


def test_histograms_are_on_each_frames_quantum(sheet):
    spatial = sheet.results["spatial"]
    for histogram, quantum in [(spatial["dark"]["histogram"], 1.0 / L_DARK),
                               (spatial["bright"]["histogram"], 1.0 / math.lcm(L_BRIGHT, L_DARK)),
                               (spatial["bright"]["histogram_high_pass"],
                                1.0 / (25 * L_BRIGHT * L_DARK))]:
        assert histogram["quantum"] == quantum
        width = histogram["bin_quanta"]
        assert width % 2 == 1 and len(histogram["counts"]) <= 256
        centres = np.array(histogram["centres"]) / quantum
        np.testing.assert_allclose(centres, np.rint(centres), atol=1e-6)
        np.testing.assert_allclose(np.diff(histogram["edges"]), width * quantum, rtol=1e-9)
    assert sum(spatial["dark"]["histogram"]["counts"]) == M * N
    assert sum(spatial["bright"]["histogram_high_pass"]["counts"]) == (M - 4) * (N - 4)


@pytest.mark.parametrize("side, low, high, hot, pixels", [
    # The dark frame: the pattern's deviations stay below 12 DN, the hot pixels beyond 35.
    ("dark", 12.0, 35.0, len(HOT), M * N),
    # The bright minus dark frame, high-pass filtered: the PRNU pattern and its noise below
    # 150 DN, the pixels of half again the response (24/25 of 1000 DN) beyond 700; the one on
    # the frame's edge has no whole window.
    ("bright", 150.0, 700.0, len(HOT) - 1, (M - 4) * (N - 4)),
])
def test_accumulated_histogram_gives_the_share_of_hot_pixels(sheet, side, low, high, hot, pixels):
    curve = sheet.results["spatial"][side]["accumulated"]
    assert curve["pixels"] == pixels
    x = np.array(curve["x"])
    plateau = (x > low) & (x < high)
    assert plateau.sum() > 3
    assert set(np.array(curve["count"])[plateau]) == {hot}
    np.testing.assert_allclose(np.array(curve["percent"])[plateau], 100.0 * hot / pixels,
                               rtol=1e-12)


def data_values(text):
    return {name: float(value) for name, value in
            re.findall(r'<tr id="figure-([A-Za-z0-9_]+)" data-value="([^"]+)"', text)}


def plot(text, ident):
    found = re.search(r'<figure id="plot-%s"><img src="data:image/svg\+xml;base64,([^"]+)"'
                      % ident, text)
    assert found, ident
    return ElementTree.fromstring(base64.b64decode(found.group(1)))


def test_total_snr_is_its_formula_of_the_pages_own_figures(sheet, report):
    shown = data_values(report)
    total = sheet.results["spatial"]["total_snr"]
    eta = shown["quantum_efficiency"] / 100.0
    dark = shown["dark_noise_e"] ** 2 + (1.0 / 12.0) / shown["gain_K"] ** 2
    for photons, snr in zip(total["photons"], total["snr"]):
        signal = eta * photons
        want = signal / math.sqrt(dark + signal + shown["dsnu_e"] ** 2 +
                                  (shown["prnu_percent"] / 100.0 * signal) ** 2)
        assert snr == pytest.approx(want, rel=1e-12)
    # It spans the SNR plot, is drawn on it, and tends to 100 / PRNU.
    photons = [p["photons"] for p in sheet.results["points"]]
    assert total["photons"][0] < min(photons) and total["photons"][-1] > max(photons)
    assert total["snr"][-1] < 100.0 / shown["prnu_percent"]
    if PLOTS:
        ids = {g.get("id") for g in plot(report, "snr").iter("{http://www.w3.org/2000/svg}g")}
        assert {"snr-total", "snr-ideal", "snr-model"} <= ids


def test_without_a_bright_stack_no_total_snr_and_the_page_says_why(tmp_path):
    sheet = noisediff.datasheet_from_frames(simulated_set(bright_stack=False), bits=12)
    total = sheet.results["spatial"]["total_snr"]
    assert total["snr"] is None and total["note"] == "needs PRNU"
    path = tmp_path / "report.html"
    page.write_report(sheet.results, str(path))
    text = path.read_text(encoding="utf-8")
    if PLOTS:  # said in the SNR plot's caption
        assert "no total SNR: needs PRNU" in text
    assert "the set has no bright stack" in text


def test_the_camera_names_the_page_and_gives_the_per_area_figures(sheet, report, camera_path):
    camera = noisediff.read_camera(camera_path)
    assert sheet.results["camera"] == camera.to_json()
    area = 3.45 * 3.45
    for name in ("sensitivity_threshold_photons", "sensitivity_threshold_e",
                 "saturation_photons", "saturation_capacity_e"):
        per_area = sheet.figures[name + "_per_um2"]
        assert per_area.value == sheet.figures[name].value / area
        assert "/um^2" in per_area.unit
    assert "<title>Data sheet: Vendor Model (serial S-0042)</title>" in report
    summary = report[report.index('<section id="summary"'):report.index("</section>")]
    assert "<h1>Data sheet: Vendor Model (serial S-0042)</h1>" in summary
    assert re.search(r"<tr><th>Camera</th><td>Vendor Model \(serial S-0042\)</td></tr>", summary)
    assert "<tr><th>Settings</th><td>gain = 6</td></tr>" in summary
    assert "<tr><th>Pixel size</th><td>3.45&#8201;&micro;m</td></tr>" in summary  # as given
    # The same from a Camera; none: the per-area figures null, and why.
    again = noisediff.datasheet_from_frames(simulated_set(), bits=12, camera=camera)
    assert again.results == sheet.results
    bare = noisediff.datasheet_from_frames(simulated_set(), bits=12)
    assert bare.results["camera"] is None
    entry = bare.results["figures"]["saturation_capacity_e_per_um2"]
    assert entry["value"] is None and entry["note"] == "needs the camera file's pixel size"


def test_a_camera_file_that_cannot_be_read_is_refused(tmp_path):
    path = tmp_path / "camera.toml"
    path.write_text('pixel_size_um = "3.45"\n', encoding="utf-8")
    with pytest.raises(noisediff.DescriptorError, match="pixel_size_um must be a number"):
        noisediff.datasheet_from_frames(simulated_set(), bits=12, camera=str(path))


@pytest.mark.parametrize("rows, columns, absent", [
    # Too few rows for the 5 x 5 high-pass filter; one row: no spectrogram down the columns.
    (4, 40, {"prnu-histogram-high-pass": "too small for the 5 \u00d7 5 high-pass filter",
             "prnu-accumulated": "too small for the 5 \u00d7 5 high-pass filter"}),
    (1, 40, {"prnu-spectrogram": "too thin for its spectrograms",
             "dsnu-spectrogram": "too thin for its spectrograms"}),
])
def test_a_thin_frame_gives_what_it_can(tmp_path, rows, columns, absent):
    rng = np.random.default_rng(3)

    def frames(level, count):
        return [np.rint(rng.normal(level, 3.0, (rows, columns))).astype(np.uint16)
                for _ in range(count)]
    points = [(1000, None, frames(100, 4))] + [
        (1000, photons, frames(100 + photons / 4, 2 if photons < 4000 else 4))
        for photons in (1000.0, 2000.0, 3000.0, 4000.0)]
    sheet = noisediff.datasheet_from_frames(points, bits=12)
    path = tmp_path / "report.html"
    page.write_report(sheet.results, str(path))
    text = path.read_text(encoding="utf-8")
    for ident, why in absent.items():
        figure = text[text.index('<figure id="plot-%s"' % ident):]
        figure = figure[:figure.index("</figure>")]
        assert "<img" not in figure, figure
        assert (why if PLOTS else "Matplotlib is missing") in figure, figure
    assert sheet.results["spatial"]["dark"]["histogram"]["pixels"] == rows * columns
