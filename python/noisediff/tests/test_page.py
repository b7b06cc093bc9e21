"""The data sheet's web page on results made here by hand: a small set of known figures, points,
stacks and image files whose names hold what HTML and URLs must escape; and on noisediff-emva's
own results for simulated cameras of both kinds. Every figure shown to its digits or with its
note; every plot with the points it should show, or absent with its reason; every image of the
set linked from the page's folder whatever its name holds; nothing to fetch; every string
escaped; refused results leaving nothing behind; the page without Matplotlib; and the page as
headless Chromium draws and prints it."""
import base64
import copy
import html
import html.parser
import json
import math
import os
import re
import shutil
import subprocess
import sys
import tempfile
import urllib.parse
import urllib.request
import xml.etree.ElementTree as ElementTree

import pytest

from noisediff.cli import emva as command
from noisediff.tests import camera
from noisediff.tests.conftest import need

SVG = "{http://www.w3.org/2000/svg}"
XLINK = "{http://www.w3.org/1999/xlink}href"
# Names that HTML, URLs and the descriptor's two separators make hard.
STRANGE = ['bright <1> & "a".pgm', "bright 'b' #2 %41.png", "dark?1;é.tif", "dark:2.pgm"]
SPATIAL_PLOTS = ["prnu-profiles", "dsnu-profiles", "prnu-spectrogram", "dsnu-spectrogram",
                 "dsnu-histogram", "prnu-histogram", "prnu-histogram-high-pass",
                 "dsnu-accumulated", "prnu-accumulated"]
PLOTS = ["photon-transfer", "snr", "sensitivity", "linearity", "linearity-deviation",
         "dark-current"] + SPATIAL_PLOTS


def need_matplotlib():
    need("matplotlib", "Matplotlib", "python3-matplotlib")


# A camera of K = 0.4 DN/e-, eta = 0.55, sigma_d = 8 e-, a dark level of 100 DN growing by
# 400 DN/s, and a full well of 30000 e-, seen at ten exposure times of fixed light.
K, ETA, SIGMA_D, DARK0, DARK_RATE, WELL = 0.4, 0.55, 8.0, 100.0, 400.0, 30000.0
DARK_VAR = (SIGMA_D * K) ** 2 + 1.0 / 12.0


def make_set(root, spatial, kind="exposure", stacks=True):
    """The results of a set in a folder under ROOT, and its image files made there (empty: the
    page only links them): (results, every image's full path). SPATIAL: the stacks' spatial
    detail's module."""
    folder = os.path.join(str(root), "set <&> \"'")
    os.makedirs(os.path.join(folder, "sub dir"))
    made = []

    def images(prefix, count):
        paths = []
        for i in range(count):
            given = "sub dir\\%s %d %s" % (prefix, i, STRANGE[i % len(STRANGE)])
            full = os.path.join(folder, "sub dir", given.split("\\", 1)[1])
            with open(full, "wb"):
                pass
            made.append(full)
            paths.append(given)
        return paths

    exposures = [1000000 * (i + 1) for i in range(10)] if kind == "exposure" else [5000000] * 10
    photons = [6000.0 * (i + 1) for i in range(10)]
    darks = []
    for t in sorted(set(exposures)):
        darks.append({"exposure_ns": t, "mu_y_dark": DARK0 + DARK_RATE * t / 1e9,
                      "var_y_dark": DARK_VAR + K * K * 100.0 * t / 1e9,
                      "images": images("dark %d" % t, 2)})
    points = []
    for i, (t, p) in enumerate(zip(exposures, photons)):
        electrons = min(ETA * p, WELL)
        dark = [d for d in darks if d["exposure_ns"] == t][0]
        mu_y = dark["mu_y_dark"] + K * electrons
        var_y = dark["var_y_dark"] + K * K * electrons * (0.2 if electrons >= WELL else 1.0)
        points.append({
            "exposure_ns": t, "photons": p, "mu_y": mu_y, "mu_y_dark": dark["mu_y_dark"],
            "var_y": var_y, "var_y_dark": dark["var_y_dark"], "in_gain_fit": i < 6,
            "in_linearity_fit": 0 < i < 8,
            "linearity_deviation_percent": [[6.913e-4, 0.002668][i] if i < 2 else
                                            0.3 * math.sin(i), -12.0, None][max(0, i - 7)],
            "snr": (mu_y - dark["mu_y_dark"]) / math.sqrt(var_y),
            "images": images("bright %d" % i, 2), "dark_images": dark["images"]})

    def stack(side, mean):
        columns = [mean + 0.5 * math.sin(n / 3.0) for n in range(48)]
        rows = [mean + 0.2 * math.cos(m / 2.0) for m in range(32)]
        return {"frames": 16, "exposure_ns": 5000000, "mean": mean, "column_profile": columns,
                "row_profile": rows, "images": images("stack %s" % side, 16)}

    def detail(results):
        """The stacks' spatial detail as noisediff.spatial gives it, from sums of 16 frames of
        a pattern of columns of period 6 and hot pixels."""
        import numpy
        rng = numpy.random.default_rng(5)
        pattern = 0.5 * numpy.sin(2 * math.pi * numpy.arange(48) / 6.0)[None, :] + \
            rng.normal(0.0, 0.4, (32, 48))
        pattern.flat[[100, 700, 1200]] += 9.0
        dark = numpy.rint((102.0 + pattern) * 16 + rng.normal(0, 4, (32, 48))).astype(numpy.int64)
        bright = numpy.rint((1700.0 + 3 * pattern) * 16 + rng.normal(0, 40, (32, 48))).astype(
            numpy.int64)
        dark_average, above = dark / 16.0, (bright - dark) / 16.0
        filtered = spatial.high_pass(bright - dark, 16)
        sd = results["spatial"]["dark"]
        sd.update(profiles=spatial.profiles(dark_average),
                  spectrogram={a: spatial.spectrogram(dark_average, DARK_VAR, 16, a,
                                                      pixel_variance=0.16) for a in spatial.AXES},
                  histogram=spatial.histogram(dark_average, 1 / 16),
                  accumulated=spatial.accumulated(dark_average, 1 / 16))
        sb = results["spatial"]["bright"]
        sb.update(profiles=spatial.profiles(bright / 16.0, dark_average),
                  spectrogram={a: spatial.spectrogram(above, (3300.0, DARK_VAR), (16, 16), a)
                               for a in spatial.AXES},
                  histogram=spatial.histogram(above, 1 / 16),
                  histogram_high_pass=spatial.histogram(filtered, 1 / 400),
                  accumulated=spatial.accumulated(filtered, 1 / 400))
        photons = [100.0 * 1.05 ** i for i in range(120)]
        results["spatial"]["total_snr"] = {
            "photons": photons, "note": None,
            "snr": spatial.total_snr(photons, ETA, SIGMA_D, K, 2.5, 0.75)}

    figures = {
        "gain_K": (K, "DN/e-", "System gain K"),
        "gain_inverse": (1 / K, "e-/DN", "Inverse of the system gain"),
        "gain_fit_first_photons": (6000.0, "photons", "First point of the gain's fit"),
        "gain_fit_last_photons": (36000.0, "photons", "Last point of the gain's fit"),
        "dark_noise_dn": (math.sqrt(DARK_VAR), "DN", "Temporal dark noise σ_y.dark"),
        "dark_noise_e": (SIGMA_D, "e-", "Temporal dark noise"),
        "saturation_capacity_e": (WELL, "e-", "Saturation capacity"),
        "saturation_photons": (WELL / ETA, "photons", "Saturation"),
        "responsivity": (K * ETA, "DN/photon", "Responsivity"),
        "quantum_efficiency": (100 * ETA, "%", "Quantum efficiency"),
        "sensitivity_threshold_photons": (27.3, "photons", "Absolute sensitivity threshold"),
        "sensitivity_threshold_e": (15.015, "e-", "Absolute sensitivity threshold"),
        "snr_max": (math.sqrt(WELL), "1", "Maximal signal-to-noise ratio"),
        "snr_max_db": (20 * math.log10(math.sqrt(WELL)), "dB", "Maximal SNR"),
        "snr_max_bits": (math.log2(math.sqrt(WELL)), "bits", "Maximal SNR"),
        "snr_max_inverse_percent": (100 / math.sqrt(WELL), "%", "Inverse maximal SNR"),
        "dynamic_range": (1998.0, "", "Dynamic range"),
        "dynamic_range_db": (66.01, "dB", "Dynamic range"),
        "dynamic_range_bits": (10.96, "bits", "Dynamic range"),
        "linearity_error_percent": (0.2727, "%", "Linearity error"),
        "linearity_error_min_percent": (-0.2727, "%", "Linearity error, minimum"),
        "linearity_error_max_percent": (0.2727, "%", "Linearity error, maximum"),
        "dark_current_mean_e_per_s": (1000.0, "e-/s", "Dark current from the mean"),
        "dark_current_mean_dn_per_s": (DARK_RATE, "DN/s", "Dark current from the mean"),
        "dark_current_variance_e_per_s": (100.0, "e-/s", "Dark current from the variance"),
        "dark_current_variance_dn_per_s": (40.0, "DN/s", "Dark current from the variance"),
        "dsnu_e": (2.5, "e-", "DSNU"),
        "dsnu_dn": (1.0, "DN", "DSNU"),
        "prnu_percent": (0.75, "%", "PRNU"),
        "dsnu_row_e": (0.5, "e-", "DSNU of the rows"),
        "dsnu_column_e": (1.25, "e-", "DSNU of the columns"),
        "dsnu_pixel_e": (2.1, "e-", "DSNU of the pixels"),
        "prnu_row_percent": (0.1, "%", "PRNU of the rows"),
        "prnu_column_percent": (0.3, "%", "PRNU of the columns"),
        "prnu_pixel_percent": (0.68, "%", "PRNU of the pixels"),
        "stack_temporal_variance_dark_dn2": (DARK_VAR, "DN2", "Temporal variance of the stack"),
        "stack_temporal_variance_bright_dn2": (3300.0, "DN2", "Temporal variance of the stack"),
        # Far from 1, to see a power of ten, and one figure no group names.
        "test_tiny_figure": (-1.25e-7, "DN/s", "A figure <b>beyond</b> the groups"),
    }
    figures = {n: {"value": v, "unit": u, "label": l} for n, (v, u, l) in figures.items()}
    figures["prnu_row_percent"] = {"value": None, "unit": "%", "label": "PRNU of the rows",
                                   "note": "negative variance <0> & no root"}
    figures["gain_inverse"]["note"] = "what noisediff-gain prints"
    figures["dark_noise_e"]["note"] = "1/12 DN^2 removed, in e-"
    if kind == "light":
        for n in [n for n in figures if n.startswith("dark_current")]:
            figures[n] = {"value": None, "unit": figures[n]["unit"], "label": figures[n]["label"],
                          "note": "one exposure time: no dark current"}
    results = {
        "format": "noisediff-emva 1",
        "release": "4.0",
        "descriptor": {"path": os.path.join(folder, "camera <&>.txt"), "release": "3.1",
                       "bits": 12, "width": 48, "height": 32, "kind": kind},
        "figures": figures,
        "points": points,
        "darks": darks,
        "fits": {"gain": {"slope": K, "first": 0, "last": 5},
                 "responsivity": {"slope": K * ETA},
                 "linearity": {"a": K * ETA, "b": 1.968e-4, "first": 1, "last": 7},
                 "dark_current_mean": {"slope": DARK_RATE, "intercept": DARK0},
                 "dark_current_variance": None},
        "spatial": {"dark": stack("dark", 102.0), "bright": stack("bright", 1700.0)}
        if stacks else None,
    }
    if kind == "light":
        results["fits"]["dark_current_mean"] = None
    if stacks:
        detail(results)
    return results, made


class Element:
    def __init__(self, tag, attrs, parent):
        self.tag, self.attrs, self.parent = tag, dict(attrs), parent
        self.children, self.parts = [], []

    def text(self):
        return "".join(p if isinstance(p, str) else p.text() for p in self.parts
                       if not isinstance(p, Element) or p.tag != "style")

    def walk(self):
        yield self
        for child in self.children:
            yield from child.walk()


class Page(html.parser.HTMLParser):
    """The page as a tree of elements, with its text unescaped as a browser shows it."""
    VOID = {"meta", "img", "br", "hr", "link", "input"}

    def __init__(self, text):
        super().__init__(convert_charrefs=True)
        self.root = self.at = Element("#root", [], None)
        self.feed(text)
        self.close()
        self.by_id = {e.attrs["id"]: e for e in self.root.walk() if "id" in e.attrs}

    def handle_starttag(self, tag, attrs):
        element = Element(tag, attrs, self.at)
        self.at.children.append(element)
        self.at.parts.append(element)
        if tag not in self.VOID:
            self.at = element

    def handle_endtag(self, tag):
        at = self.at
        while at is not None and at.tag != tag:
            at = at.parent
        assert at is not None and at.parent is not None, "an end tag </%s> without its start" % tag
        self.at = at.parent

    def handle_data(self, data):
        self.at.parts.append(data)


@pytest.fixture
def render(write_page, tmp_path):
    """render(results, name, subfolder) -> (path, text): the page of RESULTS written in a
    folder under tmp_path."""
    def page(results, name="report.html", subfolder="out"):
        folder = tmp_path / subfolder
        folder.mkdir(parents=True, exist_ok=True)
        path = str(folder / name)
        write_page(results, path)
        with open(path, encoding="utf-8") as f:
            return path, f.read()
    return page


@pytest.fixture
def made(tmp_path, spatial):
    """made(kind, stacks) -> (results, images): a set made by hand under tmp_path."""
    count = iter(range(100))
    return lambda kind="exposure", stacks=True: make_set(tmp_path / ("set%d" % next(count)),
                                                         spatial, kind, stacks)


def shown_number(text):
    """The number that a cell shows: digits with a minus sign, perhaps times a power of ten."""
    text = text.replace("\u2212", "-").replace("\u2009", " ").strip()
    found = re.fullmatch(r"(-?\d+(?:\.\d+)?)(?: × 10(-?\d+))?", text)
    if not found:
        return None
    return float(found.group(1)) * 10.0 ** int(found.group(2) or 0)


def figure_cells(page, name):
    """The cells of the figure NAME's row: label, symbol, value, unit, note."""
    row = page.by_id.get("figure-" + name)
    assert row is not None and row.tag == "tr", "no row of the figure %s" % name
    cells = [c for c in row.children if c.tag == "td"]
    assert len(cells) == 5, name
    return cells


def check_values(results, page):
    """Every figure in the table: its exact value in data-value and its four significant digits
    shown, or a dash and a note; no "nan" or "inf" in the page's text."""
    for name, figure in results["figures"].items():
        cells = figure_cells(page, name)
        row, value = cells[0].parent, cells[2].text()
        if figure["value"] is None:
            assert value == "\u2014" and "data-value" not in row.attrs and cells[4].text(), name
            continue
        exact = float(row.attrs.get("data-value", "nan"))
        assert exact == figure["value"] and math.isfinite(exact), name
        number = shown_number(value)
        assert number is not None, (name, value)
        assert abs(number - figure["value"]) <= 5e-4 * abs(figure["value"]), (name, value)
    assert re.findall(r"\b(?:nan|inf|infinity|None|null)\b", page.root.text(), re.IGNORECASE) == []


def linked_files(page, folder):
    """The files that the page's links name, each a relative path from FOLDER, each link showing
    its file's name."""
    linked = []
    for element in page.root.walk():
        for key in ("href", "src"):
            value = element.attrs.get(key)
            if value is None or value.startswith("data:image/svg+xml;base64,"):
                continue
            assert not urllib.parse.urlsplit(value).scheme, value
            assert not value.startswith(("/", "#")), value
            linked.append(os.path.normpath(os.path.join(folder, urllib.parse.unquote(value))))
            assert element.text().replace("\\", "/").split("/")[-1] == os.path.basename(linked[-1])
    return linked


def check_nothing_fetched(text, page):
    for tag in ("script", "link", "iframe", "object", "embed", "base"):
        assert not any(e.tag == tag for e in page.root.walk()), tag
    outside = re.sub(r'(?:src|href)="[^"]*"', "", text)
    for fetch in ("http:", "https:", "//", "url(", "@import", "@font-face"):
        assert fetch not in outside


def test_the_table(made, render):
    results, _ = made()
    kept = copy.deepcopy(results)
    _, text = render(results)
    assert results == kept, "the page changed the results it was given"
    page = Page(text)
    units = {"DN/e-": "DN/e\u207b", "e-/DN": "e\u207b/DN", "e-": "e\u207b", "DN2": "DN\u00b2",
             "e-/s": "e\u207b/s", "%": "%", "DN/photon": "DN/photon", "": "", "1": ""}
    # A symbol at the label's end stands in the column of symbols alone; notes typeset as units.
    labels = {"gain_K": "System gain", "dark_noise_dn": "Temporal dark noise"}
    notes = {"dark_noise_e": "1/12 DN\u00b2 removed, in e\u207b"}
    for name, figure in results["figures"].items():
        cells = figure_cells(page, name)
        assert cells[0].text() == labels.get(name, figure["label"]), name
        assert cells[3].text() == units.get(figure["unit"], figure["unit"]), name
        assert cells[4].text() == notes.get(name, figure.get("note") or (
            "not given" if figure["value"] is None else "")), name
    check_values(results, page)
    rows = {c.children[0].text(): c.children[1].text()
            for c in page.root.walk() if c.tag == "tr" and c.parent.tag == "table"
            and "set" in c.parent.attrs.get("class", "")}
    want = {"Release of the set": "EMVA 1288 Release 3.1",
            "Definitions applied": "EMVA 1288 Release 4.0", "Converter": "12 bits",
            "Image size": "48 × 32 pixels (width × height)",
            "What varies": "the exposure time, at fixed light",
            "Bright operating points": "10", "Dark operating points": "10",
            "Descriptor": results["descriptor"]["path"]}
    assert {key: rows.get(key) for key in want} == want
    # The points' table: one row per point, its photons as given.
    points = [page.by_id.get("point-%d" % (i + 1)) for i in range(len(results["points"]))]
    assert [shown_number(r.children[2].text()) if r else None for r in points] == [
        p["photons"] for p in results["points"]]
    # Each column in one notation: the deviations of 6.913e-4 and 0.002668 both in plain
    # digits (δ always is), not one with a power of ten and one without.
    for column in range(1, 9):
        cells = [r.children[column].text().replace("\u2009", " ") for r in points]
        notations = {"\u00d7 10" in c for c in cells if c not in ("\u2014", "0")}
        assert len(notations) <= 1, (column, cells)
    cell = points[0].children[8].text().replace("\u2009", " ")
    assert cell == "0.0006913"


def plot_of(page, ident):
    """The SVG of the plot IDENT as a tree: an embedded SVG that refers to nothing outside."""
    figure = page.by_id.get("plot-" + ident)
    images = [e for e in figure.walk() if e.tag == "img"] if figure is not None else []
    assert len(images) == 1, "plot %s: no image" % ident
    source = images[0].attrs.get("src", "")
    head = "data:image/svg+xml;base64,"
    assert source.startswith(head), "plot %s: not an embedded SVG: %s" % (ident, source[:40])
    root = ElementTree.fromstring(base64.b64decode(source[len(head):], validate=True))
    assert root.tag == SVG + "svg" and root.get("width", "").endswith("pt"), ident
    for element in root.iter():
        for key in (XLINK, "href"):
            assert element.get(key, "#").startswith("#"), (ident, element.get(key))
    return root


def markers(root, gid):
    """How many markers the points of GID put on the plot."""
    groups = [g for g in root.iter(SVG + "g") if g.get("id") == gid]
    return sum(1 for g in groups for u in g.iter(SVG + "use") if u.get("x") is not None)


def ids(root):
    return {g.get("id") for g in root.iter(SVG + "g")}


def line_ends(root, gid):
    """The first and last (x, y) of the line GID's path, in the SVG's points."""
    paths = [p for g in root.iter(SVG + "g") if g.get("id") == gid for p in g.iter(SVG + "path")]
    assert paths, "no line %s" % gid
    numbers = [float(v) for v in re.findall(r"-?\d+(?:\.\d+)?", paths[0].get("d"))]
    return (numbers[0], numbers[1]), (numbers[-2], numbers[-1])


def axis_decades(root):
    """The SVG's points per decade of a log y axis: from its labelled (major) ticks, one
    decade apart."""
    ys = sorted({float(u.get("y")) for g in root.iter(SVG + "g")
                 if (g.get("id") or "").startswith("ytick_") and
                 any((t.get("id") or "").startswith("text_") for t in g.iter(SVG + "g"))
                 for u in g.iter(SVG + "use") if u.get("y") is not None and u.get("x") is not None
                 and u.get("x") != "0"})
    steps = [round(b - a, 3) for a, b in zip(ys, ys[1:])]
    assert steps and len(set(steps)) == 1, "the labelled ticks are not one decade apart: %s" % ys
    return steps[0]


def marker_counts(results):
    """The markers of each group of points that each plot of RESULTS should show."""
    points = results["points"]
    in_gain = sum(p["in_gain_fit"] for p in points)
    in_linearity = sum(p["in_linearity_fit"] for p in points)
    deviations = [p for p in points if p["linearity_deviation_percent"] is not None]
    # Points past saturation stand apart on every plot that draws them.
    past = sum(p["photons"] > WELL / ETA for p in points)
    fitted = {"points-in-fit": in_gain, "points-outside-fit": len(points) - in_gain - past,
              "points-beyond-saturation": past}
    return {
        "sensitivity": fitted,
        "photon-transfer": fitted,
        "snr": {"points-measured": len(points) - past, "points-beyond-saturation": past},
        "linearity": {"points-in-fit": in_linearity,
                      "points-outside-fit": len(points) - in_linearity - past,
                      "points-beyond-saturation": past},
        # The point of -12 % stands at the axis's edge, apart from the others outside the fit.
        "linearity-deviation": {"points-in-fit": sum(p["in_linearity_fit"] for p in deviations),
                                "points-outside-fit": sum(not p["in_linearity_fit"]
                                                          for p in deviations) - 1,
                                "points-beyond-axis": 1},
        "dark-current": {"points-dark-mean": len(results["darks"]),
                         "points-dark-variance": len(results["darks"])},
        **{ident: {} for ident in SPATIAL_PLOTS},
    }


def test_every_plot_with_its_points(made, render):
    need_matplotlib()
    results, _ = made()
    _, text = render(results)
    page = Page(text)
    parts = {"histogram": {"histogram", "histogram-expected"},
             "spectrogram": {"spectrogram-horizontal", "spectrogram-vertical"},
             "accumulated": {"accumulated"}, "snr": {"snr-ideal", "snr-model", "snr-total"}}
    for ident, want in marker_counts(results).items():
        root = plot_of(page, ident)
        assert {gid: markers(root, gid) for gid in want} == want, ident
        if ident.endswith("profiles"):
            # The column and row profiles, each with a band from min to max and a middle line.
            assert {"profile-column", "profile-row", "profile-column-band", "profile-column-middle",
                    "profile-row-band", "profile-row-middle"} <= ids(root), ident
        for kind, gids in parts.items():
            if kind in ident:
                assert gids <= ids(root), (ident, sorted(gids - ids(root)))
        # A power of ten in a legend is typeset, never written with a caret (its glyph's id).
        assert not any(e.get("id", "").endswith("-5e") for e in root.iter(SVG + "path")), ident
    said = page.by_id["plot-linearity-deviation"].text()
    assert ("1 point lies beyond the axis, at \u221212.00\u2009%: it is drawn at the axis's edge"
            in said)
    assert "outside the fit" not in said
    # The ideal sensor's SNR is sqrt(mu_p), above the model by 1 / sqrt(eta) where the shot
    # noise rules (at the right end): sqrt(eta mu_p) would meet the model there.
    root = plot_of(page, "snr")
    ideal, model = line_ends(root, "snr-ideal"), line_ends(root, "snr-model")
    gap = (model[1][1] - ideal[1][1]) / axis_decades(root)  # SVG's y runs down: the ideal above
    assert abs(gap - math.log10(1 / math.sqrt(ETA))) <= 0.03, gap
    # The same page drawn twice is the same page.
    assert render(results, "again.html")[1] == text


def test_plots_that_cannot_be_drawn_are_absent_with_their_reason(made, render):
    """One dark exposure time and no stacks."""
    need_matplotlib()
    results, _ = made(kind="light", stacks=False)
    page = Page(render(results, "absent.html")[1])
    reasons = {"dark-current": "the set has 1 dark exposure time; the dark current needs at "
                               "least three",
               "dsnu-profiles": "the set has no dark stack",
               "prnu-profiles": "the set has no bright stack",
               **{ident: "the set has no %s stack" % ("dark" if "dsnu" in ident else "bright")
                  for ident in SPATIAL_PLOTS}}
    for ident in PLOTS:
        if ident in reasons:
            figure = page.by_id.get("plot-" + ident)
            assert figure is not None and not [e for e in figure.walk() if e.tag == "img"], ident
            assert reasons[ident] in figure.text(), ident
        else:
            plot_of(page, ident)


def test_a_set_of_no_fit_and_no_gain_shows_its_points_and_why(made, render):
    """The points all the same, no line, and why."""
    need_matplotlib()
    results, _ = made(stacks=False)
    results["fits"].update({"gain": {"slope": None, "first": None, "last": None},
                            "responsivity": {"slope": None},
                            "linearity": {"a": None, "b": None, "first": None, "last": None}})
    for p in results["points"]:
        p.update(in_gain_fit=False, in_linearity_fit=False, linearity_deviation_percent=None)
    results["points"][0]["snr"] = None
    for name in ("gain_K", "quantum_efficiency", "dark_noise_e"):
        results["figures"][name].update(value=None, note="no fit")
    page = Page(render(results, "nofit.html")[1])
    points = len(results["points"])
    for ident in ("sensitivity", "photon-transfer", "linearity"):
        root = plot_of(page, ident)
        shown = markers(root, "points-outside-fit") + markers(root, "points-beyond-saturation")
        assert shown == points, ident
        assert "the set gives no fit" in page.by_id["plot-" + ident].text()
    root = plot_of(page, "snr")
    shown = markers(root, "points-measured") + markers(root, "points-beyond-saturation")
    assert shown == points - 1
    assert "no model: the set gives no quantum efficiency" in page.by_id["plot-snr"].text()
    assert "snr-ideal" in ids(root)
    assert "no point has a deviation" in page.by_id["plot-linearity-deviation"].text()


def test_two_dark_exposure_times_are_still_too_few(made, render):
    need_matplotlib()
    results, _ = made(stacks=False)
    results["darks"] = results["darks"][:2]
    figure = Page(render(results, "two.html")[1]).by_id["plot-dark-current"]
    assert "the set has 2 dark exposure times" in figure.text()


def test_every_image_linked_nothing_fetched_every_string_escaped(made, render):
    results, images = made()
    path, text = render(results, subfolder="links/out")
    page = Page(text)
    assert all(os.path.isfile(full) for full in images)
    linked = linked_files(page, os.path.dirname(path))
    assert sorted(set(linked)) == sorted(set(os.path.normpath(m) for m in images))
    check_nothing_fetched(text, page)
    # Every string of the results as it was, and none of them as markup.
    words = page.root.text()
    for given in (results["descriptor"]["path"], "negative variance <0> & no root",
                  "A figure <b>beyond</b> the groups", STRANGE[0]):
        assert given in words
    assert not any(e.tag == "b" and e.text() == "beyond" for e in page.root.walk())
    for raw in ("<0>", "<b>beyond", "<&>", '"a".pgm'):
        assert raw not in text


def broken(results, change):
    changed = copy.deepcopy(results)
    change(changed)
    return changed


@pytest.mark.parametrize("what, change, said", [
    *[("gain_K = %r" % (value,), lambda r, v=value: r["figures"]["gain_K"].update(value=v),
       "figure gain_K") for value in (math.nan, math.inf, "1.5", True)],
    ("another format", lambda r: r.update(format="noisediff-emva 2"), "noisediff-emva 1"),
    ("a point's variance", lambda r: r["points"][3].update(var_y=math.nan), "point 4"),
    ("a fit beyond the points", lambda r: r["fits"]["gain"].update(last=10),
     "not within the 10 points"),
], ids=["nan", "inf", "a string", "a bool", "another format", "a point's variance",
        "a fit beyond the points"])
def test_results_not_of_the_format_are_refused_and_nothing_written(made, write_page, tmp_path,
                                                                   what, change, said):
    results, _ = made()
    (tmp_path / "report.html").write_text("the older report\n")
    with pytest.raises(ValueError) as refused:
        write_page(broken(results, change), str(tmp_path / "report.html"))
    assert said in str(refused.value)
    assert (tmp_path / "report.html").read_text() == "the older report\n"
    assert sorted(os.listdir(tmp_path)) == ["report.html", "set0"]


def test_a_page_that_cannot_take_its_place_leaves_nothing_a_good_one_does(made, write_page,
                                                                           tmp_path, monkeypatch):
    monkeypatch.setitem(sys.modules, "matplotlib", None)  # the plots play no part here
    results, _ = made()
    folder = tmp_path / "out"
    (folder / "a folder").mkdir(parents=True)
    path = folder / "report.html"
    path.write_text("the older report\n")
    # A page that cannot take the place of what is there, or whose folder is missing.
    for target in (folder / "a folder", folder / "none" / "r.html"):
        with pytest.raises(OSError):
            write_page(results, str(target))
    assert path.read_text() == "the older report\n"
    assert sorted(os.listdir(folder)) == ["a folder", "report.html"]
    assert os.listdir(folder / "a folder") == []
    # A good page replaces the older one, readable as the umask allows.
    mask = os.umask(0o022)
    try:
        write_page(results, str(path))
    finally:
        os.umask(mask)
    assert os.stat(path).st_mode & 0o777 == 0o644
    assert sorted(os.listdir(folder)) == ["a folder", "report.html"]


def test_without_matplotlib_the_page_all_the_same(made, render, write_page, tmp_path, monkeypatch,
                                                  capsys):
    """A note in place of each plot, and the note returned to the caller (the command prints
    it), nothing printed by the page."""
    monkeypatch.setitem(sys.modules, "matplotlib", None)
    results, images = made()
    _, text = render(results)
    said = write_page(results, str(tmp_path / "bare-again.html"))
    assert said == ["no plots in the report: Matplotlib is missing (apt-get install "
                    "python3-matplotlib)"]
    assert capsys.readouterr() == ("", "")
    page = Page(text)
    assert not any(e.tag == "img" for e in page.root.walk())
    for name in results["figures"]:
        assert "figure-" + name in page.by_id
    plots = [e for e in page.root.walk() if e.attrs.get("id", "").startswith("plot-")]
    assert len(plots) == len(PLOTS)
    assert all("apt-get install python3-matplotlib" in p.text() for p in plots)
    assert len({e.attrs["href"] for e in page.root.walk() if e.tag == "a"}) == len(images)


@pytest.mark.parametrize("kind, options", [("exposure", {"backslash": True, "fmt": "mixed"}),
                                           ("light", {"bits": 8})])
def test_the_commands_page_against_its_results_and_descriptor(tmp_path, capsys, kind, options):
    """noisediff-emva on simulated cameras of both kinds: every figure of its results.json in
    the page, every plot, every image that the descriptor names linked."""
    need_matplotlib()
    folder = tmp_path / kind
    camera.simulate(folder, kind=kind, width=64, height=48, points=10, stack=4, **options)
    # The page in a folder beside the set's, whose name HTML and URLs must escape.
    out = str(tmp_path / ("report of <%s> & 'co'" % kind))
    assert command.main([str(folder / "set.txt"), "--out", out]) == 0, capsys.readouterr().err
    with open(os.path.join(out, "results.json"), encoding="utf-8") as f:
        results = json.load(f)
    with open(os.path.join(out, "report.html"), encoding="utf-8") as f:
        text = f.read()
    page = Page(text)
    check_values(results, page)
    for ident in PLOTS:
        if kind == "light" and ident == "dark-current":
            assert "the set has 1 dark exposure time" in page.by_id["plot-dark-current"].text()
        else:
            plot_of(page, ident)
    with open(folder / "set.txt", encoding="utf-8") as f:
        written = [line.split(None, 1)[1].strip() for line in f if line.startswith("i ")]
    named = {os.path.normpath(os.path.join(str(folder), p.replace("\\", "/"))) for p in written}
    assert set(linked_files(page, out)) == named
    assert all(os.path.isfile(p) for p in named)
    check_nothing_fetched(text, page)


def screenshot(tmp, page_path, png, width, height):
    """PAGE_PATH as headless Chromium draws it in a window of WIDTH x HEIGHT, into PNG; with
    nothing of the machine's own profile and nothing fetched on the browser's own account."""
    profile = tempfile.mkdtemp(dir=tmp, prefix="profile-")
    command = [shutil.which("chromium"), "--headless", "--disable-gpu", "--disable-quic",
               "--no-first-run", "--disable-background-networking",
               "--disable-component-update", "--disable-sync", "--hide-scrollbars",
               "--user-data-dir=" + profile, "--screenshot=" + png,
               "--window-size=%d,%d" % (width, height)]
    if os.geteuid() == 0:
        command.append("--no-sandbox")  # the sandbox refuses to run as root
    done = subprocess.run(command + [urllib.parse.urljoin("file:", urllib.request.pathname2url(
        os.path.abspath(page_path)))], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0 and os.path.isfile(png), "chromium: status %d, %s" % (
        done.returncode, done.stderr[-2000:])
    from PIL import Image
    with Image.open(png) as image:
        return image.convert("L")


def print_pdf(tmp, page_path, pdf):
    """PAGE_PATH printed by headless Chromium to PDF (A4, as the page's @page asks, no header
    or footer of the browser's), each page's words with their boxes (pdftotext -bbox): a list
    of pages, each (height, [(x_min, y_min, word), ...]) in points from the page's top left."""
    profile = tempfile.mkdtemp(dir=tmp, prefix="profile-")
    command = [shutil.which("chromium"), "--headless", "--disable-gpu", "--no-first-run",
               "--disable-background-networking", "--disable-component-update",
               "--disable-sync", "--user-data-dir=" + profile, "--no-pdf-header-footer",
               "--print-to-pdf=" + pdf]
    if os.geteuid() == 0:
        command.append("--no-sandbox")
    done = subprocess.run(command + [urllib.parse.urljoin("file:", urllib.request.pathname2url(
        os.path.abspath(page_path)))], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0 and os.path.isfile(pdf), (
        "chromium --print-to-pdf: status %d, %s" % (done.returncode, done.stderr[-2000:]))
    boxes = subprocess.run(["pdftotext", "-bbox", pdf, "-"], capture_output=True, text=True,
                           check=True).stdout
    pages = []
    for height, body in re.findall(r'<page width="[\d.]+" height="([\d.]+)">(.*?)</page>', boxes,
                                   re.S):
        words = [(float(x), float(y), html.unescape(w)) for x, y, w in re.findall(
            r'<word xMin="([\d.]+)" yMin="([\d.]+)" xMax="[\d.]+" yMax="[\d.]+">([^<]*)</word>',
            body)]
        pages.append((float(height), words))
    return pages


def caption_at(pages, title):
    """(page index, y) of each caption that starts a line with TITLE followed by a full stop."""
    wanted = (title + ".").split()
    found = []
    for number, (_, words) in enumerate(pages):
        for i in range(len(words) - len(wanted) + 1):
            if [w for _, _, w in words[i:i + len(wanted)]] == wanted and \
                    (i == 0 or words[i - 1][1] < words[i][1] - 1):
                found.append((number, words[i][1]))
    return found


def split_plots(pages, page, summary_width):
    """The plots whose caption stands closer to its page's top than the plot's own height: the
    plot above it began on the page before (a plot split across two pages)."""
    column = (210.0 - 2 * 13.0) / 25.4 * 72.0  # A4 less the @page's margins, in points
    top = 14.0 / 25.4 * 72.0
    split = []
    for figure in (e for e in page.root.walk() if e.tag == "figure"):
        images = [e for e in figure.walk() if e.tag == "img"]
        if not images:
            continue
        title = figure.attrs["id"][len("plot-"):]
        root = plot_of(page, title)
        width = column * (summary_width if title in ("photon-transfer", "snr") else 1.0)
        height = width * float(root.get("height")[:-2]) / float(root.get("width")[:-2])
        name = [e for e in figure.walk() if e.tag == "b"][0].text().rstrip(".")
        where = caption_at(pages, name)
        assert len(where) == 1, "plot %s: its caption %r printed %d times" % (title, name,
                                                                             len(where))
        if where[0][1] - top < height - 2.0:
            split.append(title)
    return split

def need_programs(*programs):
    for program, package in programs:
        if shutil.which(program) is None:
            pytest.skip("%s is not installed (apt-get install %s)" % (program, package))


def test_each_plot_as_a_browser_draws_it(made, render, tmp_path):
    """Every embedded SVG drawn with its axes and lines, not a broken image; and the page itself
    drawn, the width of a column."""
    need_matplotlib()
    need_programs(("chromium", "chromium"))
    need("PIL", "Pillow", "python3-pil")
    results, _ = made()
    path, text = render(results)
    page = Page(text)
    sources = [(ident, [e for e in page.by_id["plot-" + ident].walk() if e.tag == "img"])
               for ident in PLOTS]
    # Each plot in a cell of its own, 600 x 320 pixels, on a page of nothing else.
    cell_w, cell_h = 600, 320
    cells = "".join('<img src="%s" style="position:absolute; left:%dpx; top:%dpx; width:%dpx; '
                    'height:%dpx" alt="%s">' % (images[0].attrs["src"], (i % 2) * cell_w,
                                                (i // 2) * cell_h, cell_w, cell_h, ident)
                    for i, (ident, images) in enumerate(sources))
    grid = tmp_path / "grid.html"
    grid.write_text('<!DOCTYPE html><html><body style="margin:0; background:#fff">%s</body></html>'
                    % cells, encoding="utf-8")
    rows = (len(sources) + 1) // 2
    image = screenshot(str(tmp_path), str(grid), str(tmp_path / "grid.png"), 2 * cell_w,
                       rows * cell_h)
    for i, (ident, _) in enumerate(sources):
        x, y = (i % 2) * cell_w, (i // 2) * cell_h
        box = image.crop((x, y, x + cell_w, y + cell_h))
        # Axes, ticks, labels and the data ink a few per cent of a plot; a broken image's icon
        # and its alternative text a few hundred pixels.
        ink = sum(box.point(lambda v: 255 if v < 160 else 0).histogram()[255:])
        assert ink >= 0.01 * cell_w * cell_h, "plot %s: Chromium drew %d dark pixels" % (ident, ink)
    # The page: drawn, white around a column of about 180 mm (680 CSS pixels) in the middle.
    image = screenshot(str(tmp_path), path, str(tmp_path / "page.png"), 1280, 2000)
    dark = image.point(lambda v: 255 if v < 160 else 0)
    left, top, right, bottom = dark.getbbox() or (0, 0, 0, 0)
    assert 250 < left < 350 and 930 < right < 1030 and top < 100, (left, right, top)


def test_the_page_printed_on_a4(made, render, tmp_path):
    """The summary alone on the first page (the camera, the main figures, photon transfer and
    SNR), no plot split across two pages (each caption at least its plot's height below the
    page's top: a plot cut by a page break leaves its caption near the next page's top), the
    appendix of image links not printed. A break forced inside one figure is seen, and only
    there."""
    need_matplotlib()
    need_programs(("chromium", "chromium"), ("pdftotext", "poppler-utils"))
    results, _ = made()
    results["camera"] = {"file": "camera.toml", "vendor": "Vendor", "model": "Model",
                         "serial": "S-1", "sensor": "a test sensor", "pixel_size_um": 3.45,
                         "settings": {"gain": 6, "offset": 64}, "extra": {}}
    path, text = render(results)
    page = Page(text)
    pages = print_pdf(str(tmp_path), path, str(tmp_path / "report.pdf"))
    first = [w for _, _, w in pages[0][1]]
    second = [w for _, _, w in pages[1][1]] if len(pages) > 1 else []
    assert first[:5] == ["Data", "sheet:", "Vendor", "Model", "(serial"], " ".join(first)[:300]
    assert caption_at(pages[:1], "Photon transfer")
    assert caption_at(pages[:1], "Signal-to-noise ratio")
    assert "PRNU" in first
    assert second[:5] == ["The", "camera", "and", "the", "set"], " ".join(second[:20])
    words = [w for _, listed in pages for _, _, w in listed]
    assert "Appendix:" not in words and not any(w.endswith(".pgm") for w in words)
    appendix = [e for e in page.root.walk() if e.tag == "details"]
    assert len(appendix) == 1 and any(e.tag == "a" for e in appendix[0].walk())
    assert split_plots(pages, page, 0.74) == []
    assert "figure, tr { break-inside: avoid; page-break-inside: avoid; }" in text
    # The control: a page break forced inside one figure, between its plot and its caption,
    # is seen, and only there.
    loose = os.path.join(os.path.dirname(path), "loose.html")
    with open(loose, "w", encoding="utf-8") as f:
        f.write(text.replace("</style>", "#plot-linearity img { break-after: page; }</style>", 1))
    printed = print_pdf(str(tmp_path), loose, str(tmp_path / "loose.pdf"))
    assert split_plots(printed, page, 0.74) == ["linearity"]
