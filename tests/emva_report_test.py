"""The data sheet's web page (noisediff.page) on results made here by hand: a
small set of known figures, points, stacks and image files whose names hold what HTML and URLs
must escape.

    emva_report_test.py PART SOURCE_DIR

PART is one of:
  table     every figure in the table: its value, to the digits shown, or its note; its unit;
            no "nan" or "inf" anywhere; the set's camera, release and kind
  plots     every plot, an SVG that parses, with the points it should show; the plots that
            cannot be drawn (too few dark exposures, no stacks) absent with their reason
  links     every image file of the set linked, relative to the page's folder, whatever the
            names hold; nothing to fetch (no URL, script, font or style sheet from elsewhere);
            every string of the results escaped
  refusals  results that are not of the format, or that hold a figure that is no finite number,
            and a page that cannot be written: an exception, and nothing written or left over
  bare      without Matplotlib: the page all the same, a note in place of each plot, and the
            note returned to the caller (the command prints it), nothing printed by the page
  browser   each plot as headless Chromium draws it (no broken image), and the page's column
  print     the page printed to A4 PDF by headless Chromium: the summary alone on its first
            page, no plot split across two pages, the image links not printed (pdftotext)
  command   noisediff-emva on simulated cameras of both kinds (examples/simulated_camera.py):
            every figure of its results.json in the page, every plot, every image that the
            descriptor names linked; it needs the build's Python module on PYTHONPATH

Status 77: a part that needs Matplotlib where it is missing, said as tests/need.sh says it.
"""
import base64
import copy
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

SKIP = 77
SVG = "{http://www.w3.org/2000/svg}"
XLINK = "{http://www.w3.org/1999/xlink}href"
# Names that HTML, URLs and the descriptor's two separators make hard.
STRANGE = ['bright <1> & "a".pgm', "bright 'b' #2 %41.png", "dark?1;é.tif", "dark:2.pgm"]

part, src = sys.argv[1], os.path.abspath(sys.argv[2])
sys.dont_write_bytecode = True  # nothing written into the source tree's examples/
tmp = tempfile.mkdtemp(prefix="emva-report-test-")
failures = []


def fail(message):
    failures.append(message)
    print("FAIL: " + message, file=sys.stderr)


def need_module(module="matplotlib", name="Matplotlib", package="python3-matplotlib"):
    try:
        __import__(module)
    except ImportError:
        # As tests/need.sh's want says it, so that CI, which installs the package, fails on it.
        print("SKIPPED: %s is not installed for %s (apt-get install %s)" %
              (name, sys.executable, package))
        sys.exit(SKIP)


# A camera of K = 0.4 DN/e-, eta = 0.55, sigma_d = 8 e-, a dark level of 100 DN growing by
# 400 DN/s, and a full well of 30000 e-, seen at ten exposure times of fixed light.
K, ETA, SIGMA_D, DARK0, DARK_RATE, WELL = 0.4, 0.55, 8.0, 100.0, 400.0, 30000.0
DARK_VAR = (SIGMA_D * K) ** 2 + 1.0 / 12.0


def make_set(name, kind="exposure", stacks=True):
    """The results of a set in folder NAME of the test's folder, and its image files made there
    (empty: the page only links them): (results, every image's full path)."""
    folder = os.path.join(tmp, name, "set <&> \"'")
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
        from noisediff import spatial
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
        if at is None or at.parent is None:
            fail("an end tag </%s> without its start" % tag)
            return
        self.at = at.parent

    def handle_data(self, data):
        self.at.parts.append(data)


def render(results, name="report.html", subfolder="out"):
    import noisediff.page as noisediff_emva_report
    folder = os.path.join(tmp, subfolder)
    os.makedirs(folder, exist_ok=True)
    path = os.path.join(folder, name)
    noisediff_emva_report.write_report(results, path)
    with open(path, encoding="utf-8") as f:
        return path, f.read()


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
    cells = [c for c in row.children if c.tag == "td"] if row is not None else []
    if row is None or row.tag != "tr" or len(cells) != 5:
        fail("no row of the figure %s" % name)
        return None
    return cells


def check_values(results, page):
    """Every figure in the table: its exact value in data-value and its four significant digits
    shown, or a dash and a note; no "nan" or "inf" in the page's text."""
    for name, figure in results["figures"].items():
        cells = figure_cells(page, name)
        if cells is None:
            continue
        row, value = cells[0].parent, cells[2].text()
        if figure["value"] is None:
            if value != "\u2014" or "data-value" in row.attrs or not cells[4].text():
                fail("%s: a null figure shown as %r, note %r" % (name, value, cells[4].text()))
            continue
        exact = float(row.attrs.get("data-value", "nan"))
        number = shown_number(value)
        if exact != figure["value"] or not math.isfinite(exact):
            fail("%s: data-value %r, not %r" % (name, exact, figure["value"]))
        if number is None or abs(number - figure["value"]) > 5e-4 * abs(figure["value"]):
            fail("%s: shows %r for %r" % (name, value, figure["value"]))
    words = page.root.text()
    for bad in re.findall(r"\b(?:nan|inf|infinity|None|null)\b", words, re.IGNORECASE):
        fail("the page shows %r" % bad)


def linked_files(page, folder):
    """The files that the page's links name, each a relative path from FOLDER."""
    linked = []
    for element in page.root.walk():
        for key in ("href", "src"):
            value = element.attrs.get(key)
            if value is None or value.startswith("data:image/svg+xml;base64,"):
                continue
            if urllib.parse.urlsplit(value).scheme or value.startswith(("/", "#")):
                fail("a link that is no relative path: %r" % value)
                continue
            linked.append(os.path.normpath(os.path.join(folder, urllib.parse.unquote(value))))
            if element.text().replace("\\", "/").split("/")[-1] != os.path.basename(linked[-1]):
                fail("the link %r shows %r" % (value, element.text()))
    return linked


def check_nothing_fetched(text, page):
    for tag in ("script", "link", "iframe", "object", "embed", "base"):
        if any(e.tag == tag for e in page.root.walk()):
            fail("the page has a <%s>" % tag)
    for fetch in ("http:", "https:", "//", "url(", "@import", "@font-face"):
        if fetch in re.sub(r'(?:src|href)="[^"]*"', "", text):
            fail("the page has %r outside its links" % fetch)


def check_table():
    results, _ = make_set("table")
    kept = copy.deepcopy(results)
    _, text = render(results)
    if results != kept:
        fail("write_report changed the results it was given")
    page = Page(text)
    units = {"DN/e-": "DN/e\u207b", "e-/DN": "e\u207b/DN", "e-": "e\u207b", "DN2": "DN\u00b2",
             "e-/s": "e\u207b/s", "%": "%", "DN/photon": "DN/photon", "": "", "1": ""}
    # A symbol at the label's end stands in the column of symbols alone; notes typeset as units.
    labels = {"gain_K": "System gain", "dark_noise_dn": "Temporal dark noise"}
    notes = {"dark_noise_e": "1/12 DN\u00b2 removed, in e\u207b"}
    for name, figure in results["figures"].items():
        cells = figure_cells(page, name)
        if cells is None:
            continue
        label, unit, note = cells[0].text(), cells[3].text(), cells[4].text()
        if label != labels.get(name, figure["label"]):
            fail("%s: label %r, not %r" % (name, label, figure["label"]))
        if unit != units.get(figure["unit"], figure["unit"]):
            fail("%s: unit %r for %r" % (name, unit, figure["unit"]))
        if note != notes.get(name, figure.get("note") or (
                "not given" if figure["value"] is None else "")):
            fail("%s: note %r, not %r" % (name, note, figure.get("note")))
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
    for key, value in want.items():
        if rows.get(key) != value:
            fail("the set's row %r is %r, not %r" % (key, rows.get(key), value))
    # The points' table: one row per point, its photons as given.
    for i, p in enumerate(results["points"]):
        row = page.by_id.get("point-%d" % (i + 1))
        if row is None or shown_number(row.children[2].text()) != p["photons"]:
            fail("point %d: its row is missing or shows other photons" % (i + 1))
    # Each column in one notation: the deviations of 6.913e-4 and 0.002668 both with a power
    # of ten, not one of each.
    rows = [page.by_id["point-%d" % (i + 1)] for i in range(len(results["points"]))]
    for column in range(1, 9):
        cells = [r.children[column].text().replace("\u2009", " ") for r in rows]
        powers = {"\u00d7 10" in c for c in cells if c not in ("\u2014", "0")}
        if len(powers) > 1:
            fail("column %d of the points mixes notations: %s" % (column, cells))
    cell = rows[0].children[8].text().replace("\u2009", " ")
    if shown_number(cell) != 6.913e-4 or "\u00d7 10" not in cell:
        fail("the deviation of 6.913e-4 shows as %r" % cell)


def plot_of(page, ident):
    """The SVG of the plot IDENT as a tree, or None with a failure."""
    figure = page.by_id.get("plot-" + ident)
    images = [e for e in figure.walk() if e.tag == "img"] if figure is not None else []
    if len(images) != 1:
        fail("plot %s: no image" % ident)
        return None
    source = images[0].attrs.get("src", "")
    head = "data:image/svg+xml;base64,"
    if not source.startswith(head):
        fail("plot %s: not an embedded SVG: %s" % (ident, source[:40]))
        return None
    try:
        root = ElementTree.fromstring(base64.b64decode(source[len(head):], validate=True))
    except (ValueError, ElementTree.ParseError) as e:
        fail("plot %s: no SVG: %s" % (ident, e))
        return None
    if root.tag != SVG + "svg" or not root.get("width", "").endswith("pt"):
        fail("plot %s: the root is %s" % (ident, root.tag))
    for element in root.iter():
        for key in (XLINK, "href"):
            if element.get(key, "#").startswith("#") is False:
                fail("plot %s refers to %s" % (ident, element.get(key)))
    return root


def markers(root, gid):
    """How many markers the points of GID put on the plot."""
    groups = [g for g in root.iter(SVG + "g") if g.get("id") == gid]
    return sum(1 for g in groups for u in g.iter(SVG + "use") if u.get("x") is not None)


def line_ends(root, gid):
    """The first and last (x, y) of the line GID's path, in the SVG's points."""
    paths = [p for g in root.iter(SVG + "g") if g.get("id") == gid for p in g.iter(SVG + "path")]
    if not paths:
        fail("no line %s" % gid)
        return (0.0, 0.0), (0.0, 0.0)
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
    if not steps or len(set(steps)) != 1:
        fail("the SNR plot's labelled ticks are not one decade apart: %s" % ys)
        return 1.0
    return steps[0]


def check_plots():
    need_module()
    results, _ = make_set("plots")
    _, text = render(results)
    page = Page(text)
    points = results["points"]
    in_gain = sum(p["in_gain_fit"] for p in points)
    in_linearity = sum(p["in_linearity_fit"] for p in points)
    deviations = [p for p in points if p["linearity_deviation_percent"] is not None]
    # Points past saturation stand apart on every plot that draws them.
    past = sum(p["photons"] > WELL / ETA for p in points)
    counts = {
        "sensitivity": {"points-in-fit": in_gain, "points-outside-fit": len(points) - in_gain - past,
                        "points-beyond-saturation": past},
        "photon-transfer": {"points-in-fit": in_gain,
                            "points-outside-fit": len(points) - in_gain - past,
                            "points-beyond-saturation": past},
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
    for ident, want in counts.items():
        root = plot_of(page, ident)
        if root is None:
            continue
        for gid, count in want.items():
            if markers(root, gid) != count:
                fail("plot %s: %d markers of %s, not %d" % (ident, markers(root, gid), gid, count))
        if ident.endswith("profiles"):
            ids = {g.get("id") for g in root.iter(SVG + "g")}
            if not {"profile-column", "profile-row"} <= ids:
                fail("plot %s: no column and row profiles" % ident)
            if not {"profile-column-band", "profile-column-middle", "profile-row-band",
                    "profile-row-middle"} <= ids:
                fail("plot %s: no band from min to max or no middle line" % ident)
        ids = {g.get("id") for g in root.iter(SVG + "g")}
        want = {"histogram": {"histogram", "histogram-expected"},
                "spectrogram": {"spectrogram-horizontal", "spectrogram-vertical"},
                "accumulated": {"accumulated"}, "snr": {"snr-ideal", "snr-model", "snr-total"}}
        for kind, gids in want.items():
            if kind in ident and not gids <= ids:
                fail("plot %s: no %s" % (ident, sorted(gids - ids)))
        # A power of ten in a legend is typeset, never written with a caret (its glyph's id).
        if any(e.get("id", "").endswith("-5e") for e in root.iter(SVG + "path")):
            fail("plot %s: a caret in its text" % ident)
    said = page.by_id["plot-linearity-deviation"].text()
    if "1 point lies beyond the axis, at \u221212.00\u2009%: it is drawn at the axis's edge" \
            not in said or "outside the fit" in said:
        fail("the deviations' caption does not name the point beyond the axis: %r" % said)
    # The ideal sensor's SNR is sqrt(mu_p), above the model by 1 / sqrt(eta) where the shot
    # noise rules (at the right end): sqrt(eta mu_p) would meet the model there.
    root = plot_of(page, "snr")
    if root is not None:
        ideal, model = line_ends(root, "snr-ideal"), line_ends(root, "snr-model")
        decades = axis_decades(root)
        gap = (model[1][1] - ideal[1][1]) / decades  # SVG's y runs down: the ideal above
        if abs(gap - math.log10(1 / math.sqrt(ETA))) > 0.03:
            fail("the ideal line stands %.3f decades above the model at the right, not %.3f"
                 % (gap, math.log10(1 / math.sqrt(ETA))))
    # The same page drawn twice is the same page.
    if render(results, "again.html")[1] != text:
        fail("two pages of the same results differ")

    # One dark exposure time and no stacks: those plots absent, and why.
    results, _ = make_set("absent", kind="light", stacks=False)
    page = Page(render(results, "absent.html")[1])
    reasons = {"dark-current": "the set has 1 dark exposure time; the dark current needs at "
                               "least three",
               "dsnu-profiles": "the set has no dark stack",
               "prnu-profiles": "the set has no bright stack",
               **{ident: "the set has no %s stack" % ("dark" if "dsnu" in ident else "bright")
                  for ident in SPATIAL_PLOTS}}
    for ident in counts:
        figure = page.by_id.get("plot-" + ident)
        images = [e for e in figure.walk() if e.tag == "img"] if figure is not None else []
        if ident in reasons:
            if images or figure is None or reasons[ident] not in figure.text():
                fail("plot %s: not absent with its reason: %r" % (
                    ident, figure.text() if figure else None))
        elif plot_of(page, ident) is None:
            fail("plot %s missing from the set of one exposure time" % ident)
    # A set that gives no fit and no gain: the points all the same, no line, and why.
    results, _ = make_set("nofit", stacks=False)
    results["fits"].update({"gain": {"slope": None, "first": None, "last": None},
                            "responsivity": {"slope": None},
                            "linearity": {"a": None, "b": None, "first": None, "last": None}})
    for p in results["points"]:
        p.update(in_gain_fit=False, in_linearity_fit=False, linearity_deviation_percent=None)
    results["points"][0]["snr"] = None
    for name in ("gain_K", "quantum_efficiency", "dark_noise_e"):
        results["figures"][name].update(value=None, note="no fit")
    page = Page(render(results, "nofit.html")[1])
    for ident in ("sensitivity", "photon-transfer", "linearity"):
        root = plot_of(page, ident)
        if root is not None and (markers(root, "points-outside-fit") + markers(
                root, "points-beyond-saturation") != len(points) or
                                 "the set gives no fit" not in page.by_id["plot-" + ident].text()):
            fail("plot %s without a fit: not every point, or no reason" % ident)
    root = plot_of(page, "snr")
    if root is not None and (markers(root, "points-measured") + markers(
            root, "points-beyond-saturation") != len(points) - 1 or "no model: the set gives "
                             "no quantum efficiency" not in page.by_id["plot-snr"].text()
                             or "snr-ideal" not in {g.get("id") for g in root.iter(SVG + "g")}):
        fail("the SNR plot without a gain: %r" % page.by_id["plot-snr"].text())
    if "no point has a deviation" not in page.by_id["plot-linearity-deviation"].text():
        fail("no deviations, yet a plot of them")
    # Two dark exposure times are still too few.
    results, _ = make_set("two", stacks=False)
    results["darks"] = results["darks"][:2]
    figure = Page(render(results, "two.html")[1]).by_id["plot-dark-current"]
    if "the set has 2 dark exposure times" not in figure.text():
        fail("two dark exposure times: %r" % figure.text())


def check_links():
    results, made = make_set("links")
    path, text = render(results, subfolder="links/out")
    page = Page(text)
    linked = linked_files(page, os.path.dirname(path))
    for full in made:
        if not os.path.isfile(full):
            fail("the test made no file %s" % full)
    if sorted(set(linked)) != sorted(set(os.path.normpath(m) for m in made)):
        fail("linked %s, the set has %s" % (sorted(set(linked)), sorted(made)))
    check_nothing_fetched(text, page)
    # Every string of the results as it was, and none of them as markup.
    words = page.root.text()
    for given in (results["descriptor"]["path"], "negative variance <0> & no root",
                  "A figure <b>beyond</b> the groups", STRANGE[0]):
        if given not in words:
            fail("the page does not show %r" % given)
    if any(e.tag == "b" and e.text() == "beyond" for e in page.root.walk()):
        fail("a label became markup")
    for raw in ("<0>", "<b>beyond", "<&>", '"a".pgm'):
        if raw in text:
            fail("%r is in the page unescaped" % raw)


def check_refusals():
    import noisediff.page as noisediff_emva_report
    results, _ = make_set("refusals")
    folder = os.path.join(tmp, "refusals-out")
    os.makedirs(folder)
    path = os.path.join(folder, "report.html")
    with open(path, "w") as f:
        f.write("the older report\n")
    bad = []
    for value in (math.nan, math.inf, "1.5", True):
        broken = copy.deepcopy(results)
        broken["figures"]["gain_K"]["value"] = value
        bad.append(("gain_K = %r" % (value,), broken, ValueError, "figure gain_K"))
    broken = copy.deepcopy(results)
    broken["format"] = "noisediff-emva 2"
    bad.append(("another format", broken, ValueError, "noisediff-emva 1"))
    broken = copy.deepcopy(results)
    broken["points"][3]["var_y"] = math.nan
    bad.append(("a point's variance", broken, ValueError, "point 4"))
    broken = copy.deepcopy(results)
    broken["fits"]["gain"]["last"] = 10
    bad.append(("a fit beyond the points", broken, ValueError, "not within the 10 points"))
    for what, broken, error, said in bad:
        try:
            noisediff_emva_report.write_report(broken, path)
            fail("%s: no exception" % what)
        except error as e:
            if said not in str(e):
                fail("%s: %r does not say %r" % (what, str(e), said))
    # A page that cannot take the place of what is there, or whose folder is missing.
    os.makedirs(os.path.join(folder, "a folder"))
    for target in (os.path.join(folder, "a folder"), os.path.join(folder, "none", "r.html")):
        try:
            noisediff_emva_report.write_report(results, target)
            fail("%s: written" % target)
        except OSError:
            pass
    with open(path) as f:
        if f.read() != "the older report\n":
            fail("the older report was changed")
    left = sorted(os.listdir(folder))
    if left != ["a folder", "report.html"] or os.listdir(os.path.join(folder, "a folder")):
        fail("left over: %s" % left)
    # A good page replaces the older one, readable as the umask allows.
    mask = os.umask(0o022)
    try:
        noisediff_emva_report.write_report(results, path)
    finally:
        os.umask(mask)
    if os.stat(path).st_mode & 0o777 != 0o644 or sorted(os.listdir(folder)) != left:
        fail("the new report: mode %o, folder %s" % (os.stat(path).st_mode, os.listdir(folder)))


def check_bare():
    fake = os.path.join(tmp, "nomatplotlib")
    os.makedirs(os.path.join(fake, "matplotlib"))
    with open(os.path.join(fake, "matplotlib", "__init__.py"), "w") as f:
        f.write("raise ImportError('no matplotlib here')\n")
    if "--child" not in sys.argv:
        path = os.pathsep.join([fake] + [p for p in [os.environ.get("PYTHONPATH")] if p])
        done = subprocess.run([sys.executable, __file__, part, src, "--child"],
                              env=dict(os.environ, PYTHONPATH=path), capture_output=True,
                              text=True)
        if done.returncode != 0 or done.stderr != "":
            fail("without Matplotlib: status %d, %s%s" % (done.returncode, done.stdout,
                                                          done.stderr))
        return
    results, made = make_set("bare")
    _, text = render(results)
    import noisediff.page
    said = noisediff.page.write_report(results, os.path.join(tmp, "bare-again.html"))
    if said != ["no plots in the report: Matplotlib is missing (apt-get install "
                "python3-matplotlib)"]:
        fail("without Matplotlib, the page's warnings are %r" % said)
    page = Page(text)
    if any(e.tag == "img" for e in page.root.walk()):
        fail("without Matplotlib, a plot")
    for name in results["figures"]:
        if "figure-" + name not in page.by_id:
            fail("without Matplotlib, no figure %s" % name)
    plots = [e for e in page.root.walk() if e.attrs.get("id", "").startswith("plot-")]
    if len(plots) != len(PLOTS) or any("apt-get install python3-matplotlib" not in p.text()
                               for p in plots):
        fail("without Matplotlib: %d plots' notes" % len(plots))
    if len({e.attrs["href"] for e in page.root.walk() if e.tag == "a"}) != len(made):
        fail("without Matplotlib, not every image linked")


def screenshot(page_path, png, width, height):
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
    if done.returncode != 0 or not os.path.isfile(png):
        fail("chromium: status %d, %s" % (done.returncode, done.stderr[-2000:]))
        return None
    from PIL import Image
    with Image.open(png) as image:
        return image.convert("L")


def check_browser():
    """Each plot of the page as a browser draws it: every embedded SVG drawn with its axes and
    lines, not a broken image; and the page itself drawn, the width of a column."""
    need_module()
    if shutil.which("chromium") is None:
        print("SKIPPED: chromium is not installed (apt-get install chromium)")
        sys.exit(SKIP)
    results, _ = make_set("browser")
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
    grid = os.path.join(tmp, "grid.html")
    with open(grid, "w", encoding="utf-8") as f:
        f.write("<!DOCTYPE html><html><body style=\"margin:0; background:#fff\">%s</body></html>"
                % cells)
    rows = (len(sources) + 1) // 2
    image = screenshot(grid, os.path.join(tmp, "grid.png"), 2 * cell_w, rows * cell_h)
    if image is None:
        return
    for i, (ident, _) in enumerate(sources):
        x, y = (i % 2) * cell_w, (i // 2) * cell_h
        box = image.crop((x, y, x + cell_w, y + cell_h))
        # Axes, ticks, labels and the data ink a few per cent of a plot; a broken image's icon
        # and its alternative text a few hundred pixels.
        ink = sum(box.point(lambda v: 255 if v < 160 else 0).histogram()[255:])
        if ink < 0.01 * cell_w * cell_h:
            fail("plot %s: Chromium drew %d dark pixels of %d" % (ident, ink, cell_w * cell_h))
    # The page: drawn, white around a column of about 180 mm (680 CSS pixels) in the middle.
    image = screenshot(path, os.path.join(tmp, "page.png"), 1280, 2000)
    if image is None:
        return
    dark = image.point(lambda v: 255 if v < 160 else 0)
    left, top, right, bottom = dark.getbbox() or (0, 0, 0, 0)
    if not (250 < left < 350 and 930 < right < 1030 and top < 100):
        fail("the page's column lies at %d ... %d, from %d down" % (left, right, top))


SPATIAL_PLOTS = ["prnu-profiles", "dsnu-profiles", "prnu-spectrogram", "dsnu-spectrogram",
                 "dsnu-histogram", "prnu-histogram", "prnu-histogram-high-pass",
                 "dsnu-accumulated", "prnu-accumulated"]
def print_pdf(page_path, pdf, name="print"):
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
    if done.returncode != 0 or not os.path.isfile(pdf):
        fail("chromium --print-to-pdf: status %d, %s" % (done.returncode, done.stderr[-2000:]))
        return []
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
        if root is None:
            continue
        width = column * (summary_width if title in ("photon-transfer", "snr") else 1.0)
        height = width * float(root.get("height")[:-2]) / float(root.get("width")[:-2])
        name = [e for e in figure.walk() if e.tag == "b"][0].text().rstrip(".")
        where = caption_at(pages, name)
        if len(where) != 1:
            fail("plot %s: its caption %r printed %d times" % (title, name, len(where)))
            continue
        if where[0][1] - top < height - 2.0:
            split.append(title)
    return split


def check_print():
    """The page printed on A4 by headless Chromium: the summary alone on the first page (the
    camera, the main figures, photon transfer and SNR), no plot split across two pages (each
    caption at least its plot's height below the page's top: a plot cut by a page break leaves
    its caption near the next page's top), the appendix of image links not printed. A break
    forced inside one figure is seen, and only there."""
    need_module()
    for program, package in (("chromium", "chromium"), ("pdftotext", "poppler-utils")):
        if shutil.which(program) is None:
            print("SKIPPED: %s is not installed (apt-get install %s)" % (program, package))
            sys.exit(SKIP)
    results, _ = make_set("print")
    results["camera"] = {"file": "camera.toml", "vendor": "Vendor", "model": "Model",
                         "serial": "S-1", "sensor": "a test sensor", "pixel_size_um": 3.45,
                         "settings": {"gain": 6, "offset": 64}, "extra": {}}
    path, text = render(results)
    page = Page(text)
    pages = print_pdf(path, os.path.join(tmp, "report.pdf"))
    if not pages:
        return
    first = [w for _, _, w in pages[0][1]]
    second = [w for _, _, w in pages[1][1]] if len(pages) > 1 else []
    if first[:5] != ["Data", "sheet:", "Vendor", "Model", "(serial"] or \
            not caption_at(pages[:1], "Photon transfer") or \
            not caption_at(pages[:1], "Signal-to-noise ratio") or "PRNU" not in first:
        fail("the first printed page is not the summary: %s" % " ".join(first)[:300])
    if second[:5] != ["The", "camera", "and", "the", "set"]:
        fail("the second printed page does not begin with the set: %s" % " ".join(second[:20]))
    words = [w for _, listed in pages for _, _, w in listed]
    if "Appendix:" in words or any(w.endswith(".pgm") for w in words):
        fail("the appendix of image links is printed")
    appendix = [e for e in page.root.walk() if e.tag == "details"]
    if len(appendix) != 1 or not any(e.tag == "a" for e in appendix[0].walk()):
        fail("the image links are not in one folded appendix")
    split = split_plots(pages, page, 0.74)
    if split:
        fail("plots split across two printed pages: %s" % split)
    if "figure, tr { break-inside: avoid; page-break-inside: avoid; }" not in text:
        fail("the page's style has no rule that keeps figures whole")
    # The control: a page break forced inside one figure, between its plot and its caption,
    # is seen, and only there.
    loose = text.replace("</style>", "#plot-linearity img { break-after: page; }</style>", 1)
    loose_path = os.path.join(os.path.dirname(path), "loose.html")
    with open(loose_path, "w", encoding="utf-8") as f:
        f.write(loose)
    split = split_plots(print_pdf(loose_path, os.path.join(tmp, "loose.pdf")), page, 0.74)
    if split != ["linearity"]:
        fail("a break forced inside the linearity plot's figure: the check sees %s" % split)


PLOTS = ["photon-transfer", "snr", "sensitivity", "linearity", "linearity-deviation",
         "dark-current"] + SPATIAL_PLOTS


def check_command():
    """noisediff-emva on simulated cameras of both kinds, its page against its results.json and
    the descriptor it read."""
    need_module()
    # The sets' frames: PNG through Pillow, TIFF through tifffile, PGM through the module.
    need_module("PIL", "Pillow", "python3-pil")
    need_module("tifffile", "tifffile", "python3-tifffile")
    sys.path.insert(0, os.path.join(src, "examples"))
    import simulated_camera
    command = os.path.join(src, "bin", "noisediff-emva")
    for kind, options in (("exposure", {"backslash": True, "fmt": "mixed"}),
                          ("light", {"bits": 8})):
        folder = os.path.join(tmp, kind)
        os.makedirs(folder)
        simulated_camera.simulate(folder, kind=kind, width=64, height=48, points=10, stack=4,
                                  **options)
        # The page in a folder beside the set's, whose name HTML and URLs must escape.
        out = os.path.join(tmp, "report of <%s> & 'co'" % kind)
        run = subprocess.run([sys.executable, command, os.path.join(folder, "set.txt"), "--out",
                              out], capture_output=True, text=True)
        if run.returncode != 0:
            fail("%s: status %d, %s" % (kind, run.returncode, run.stderr))
            continue
        with open(os.path.join(out, "results.json"), encoding="utf-8") as f:
            results = json.load(f)
        with open(os.path.join(out, "report.html"), encoding="utf-8") as f:
            text = f.read()
        page = Page(text)
        check_values(results, page)
        for ident in PLOTS:
            if kind == "light" and ident == "dark-current":
                if "the set has 1 dark exposure time" not in page.by_id[
                        "plot-dark-current"].text():
                    fail("light: the dark current's plot is not absent with its reason")
            else:
                plot_of(page, ident)
        with open(os.path.join(folder, "set.txt"), encoding="utf-8") as f:
            written = [line.split(None, 1)[1].strip() for line in f if line.startswith("i ")]
        named = {os.path.normpath(os.path.join(folder, p.replace("\\", "/"))) for p in written}
        linked = set(linked_files(page, out))
        if linked != named or not all(os.path.isfile(p) for p in named):
            fail("%s: %d images linked, the descriptor names %d; unlinked: %s" % (
                kind, len(linked), len(named), sorted(named - linked)[:3]))
        check_nothing_fetched(text, page)


checks = {"table": check_table, "plots": check_plots, "links": check_links,
          "refusals": check_refusals, "bare": check_bare, "command": check_command,
          "browser": check_browser, "print": check_print}
try:
    checks[part]()
finally:
    shutil.rmtree(tmp)
if failures:
    sys.exit(1)
if "--child" not in sys.argv:
    print("%s: ok" % part)
