"""The data sheet's page: one web page a person reads and prints, made from the results that
results.json also holds (noisediff.emva).

    warnings = write_report(results, html_path)

The page holds everything itself: the plots are SVG files drawn by Matplotlib (without pyplot,
so that the caller's backend is left alone) and embedded as data: URLs, the style is inline, and
there is no script, font or link to fetch. The only links are to the set's own images, relative
to the page's folder, so that the folder of the set and its report can be moved together. Every
string of the results (paths, labels, notes) is escaped: paths may hold <, & and quotes. The
page is written to a temporary name beside html_path and renamed, so that a reader never sees
half a report, and a failure leaves an older report as it was.

Without Matplotlib the page is written all the same, with a note in place of each plot, and
write_report returns that note for the caller to pass on."""
import base64
import html
import io
import math
import os
import re
import tempfile
import urllib.parse

from noisediff.emva import schema
from noisediff.emva.camera import Camera
from noisediff.emva.figures import snr_model
from noisediff.emva.stacks import snr_span
from noisediff.emva.schema import FORMAT, above_dark, fit_span
from noisediff.emva.schema import finite as _finite, optional as _optional, series as _series
from noisediff.errors import UsageError

# The page names what wrote it (its generator, its footer), and its plots' SVG ids are salted
# with the same name, so that the same results give the same bytes.
GENERATOR = "noisediff-emva"
ARRAYS = "frames given as arrays"
NO_MATPLOTLIB = ("no plots in the report: Matplotlib is missing (apt-get install "
                 "python3-matplotlib)")

FIGURE_COLUMNS = ('<colgroup><col style="width:32%"><col style="width:12%">'
                  '<col style="width:12%"><col style="width:10%"><col></colgroup>'
                  "<thead><tr><th>Figure</th><th>Symbol</th><th>Value</th><th>Unit</th>"
                  "<th>Note</th></tr></thead>")
# The camera file's keys as the set's table shows them (name, unit after a number).
CAMERA_ROWS = [("sensor", "Sensor", ""), ("pixel_size_um", "Pixel size", "&#8201;&micro;m"),
               ("shutter", "Shutter", ""), ("interface", "Interface", ""),
               ("light_source", "Light source", ""), ("wavelength_nm", "Wavelength", "&#8201;nm"),
               ("temperature_c", "Temperature", "&#8201;&deg;C"), ("settings", "Settings", ""),
               ("notes", "Notes", "")]

# Plots: about 16 cm wide, the width of the page's column, so that they print at their size.
PLOT_WIDTH = 6.3
PLOT_HEIGHT = 3.3
SUMMARY_HEIGHT = 2.5  # the summary's two plots, its figures and the camera fit one A4 page
# The plots' margins in inches: room for the tick labels and the axes' names at 8 pt.
MARGINS = {"left": 0.72, "right": 0.12, "bottom": 0.48, "top": 0.1, "between_rows": 0.55,
           "between_columns": 0.8}
STYLE = {
    "font.family": "DejaVu Sans",
    "font.size": 8.0,
    "axes.linewidth": 0.6,
    "axes.titlesize": 9.0,
    "grid.color": "0.85",
    "grid.linewidth": 0.4,
    "lines.linewidth": 1.0,
    "lines.markersize": 4.0,
    "legend.fontsize": 7.0,
    "legend.frameon": True,  # a white ground, no edge: legible over the points it may cover
    "legend.framealpha": 0.85,
    "legend.edgecolor": "none",
    "axes.formatter.useoffset": False,  # 1700.2, not +1.7e3 and 0.2
    "xtick.major.width": 0.6,
    "ytick.major.width": 0.6,
    "svg.fonttype": "path",  # the same letters in every browser and printer, no font needed
    "svg.hashsalt": GENERATOR,  # the same SVG from the same results
}
# The axes' names, in Matplotlib's own mathematical text (no TeX needed).
PHOTONS = r"photons per pixel, $\mu_p$"
MEAN_ABOVE_DARK = r"mean above dark, $\mu_y - \mu_{y.\mathrm{dark}}$ (DN)"
# Black for what was measured, blue for fits and models, red for the limits, grey for the rest:
# still apart when printed in grey.
INK, FIT, LIMIT, GREY = "black", "#1f4e9a", "#a5322a", "0.55"
PAGE_STYLE = """
:root { color-scheme: light; }
body { margin: 0; background: #fff; color: #111;
       font: 10pt/1.45 "DejaVu Sans", "Liberation Sans", Arial, Helvetica, sans-serif; }
main { max-width: 180mm; margin: 0 auto; padding: 10mm 8mm 14mm; }
h1 { font-size: 16pt; font-weight: 600; margin: 0 0 1mm; }
h2 { font-size: 12pt; font-weight: 600; margin: 9mm 0 3mm; padding-bottom: 1mm;
     border-bottom: 0.8pt solid #111; }
p { margin: 0 0 2.5mm; }
sub, sup { line-height: 0; }
.lead { color: #333; margin-bottom: 5mm; }
table { border-collapse: collapse; width: 100%; font-variant-numeric: tabular-nums; }
th, td { padding: 0.9mm 2mm; border-bottom: 0.4pt solid #c8c8c8; text-align: left;
         vertical-align: baseline; }
thead th { border-bottom: 0.8pt solid #111; font-weight: 600; }
tbody th { font-weight: normal; }
tr.group th { padding-top: 3mm; font-weight: 600; border-bottom: 0.6pt solid #777; }
td.value, td.number { text-align: right; white-space: nowrap; }
td.unit { white-space: nowrap; }
td.note, .absent { color: #555; }
td.value.null { color: #777; }
table.set th { width: 34%; }
table.points { font-size: 8.5pt; }
table.points th, table.points td { padding: 0.7mm 1.2mm; }
table.points thead th { text-align: right; }
figure { margin: 0 0 7mm; }
figure img { display: block; width: 100%; height: auto; }
figcaption { font-size: 8.5pt; color: #333; margin-top: 1mm; }
p.absent { border-left: 2pt solid #bbb; padding-left: 2mm; }
ul.warnings { margin: 0 0 3mm; padding: 1mm 2mm 1mm 6mm; border-left: 2pt solid #a5322a; }
ul.warnings li { margin-bottom: 1mm; }
ul.images { margin: 0 0 3mm; padding-left: 5mm; font-size: 8.5pt; }
ul.images li { margin-bottom: 1mm; }
ul.images a { overflow-wrap: anywhere; }
ul.images a + a { margin-left: 2.5mm; }
a { color: #1f4e9a; }
footer { margin-top: 10mm; font-size: 8pt; color: #555; }
@page { size: A4; margin: 14mm 13mm; }
section.summary table { margin-bottom: 3mm; }
section.summary table { font-size: 9pt; line-height: 1.3; }
section.summary th, section.summary td { padding-top: 0.4mm; padding-bottom: 0.4mm; }
section.summary figure { margin-bottom: 3mm; }
details summary { cursor: pointer; color: #333; margin-bottom: 2mm; }
@media print {
  main { max-width: none; padding: 0; }
  section.summary { break-after: page; page-break-after: always; }
  section.summary .lead { margin-bottom: 2mm; font-size: 9pt; }
  section.summary figure img { width: 74%; margin: 0 auto; }
  section.summary figure { margin-bottom: 2mm; }
  section.appendix { display: none; }
  h2 { break-after: avoid; page-break-after: avoid; }
  figure, tr { break-inside: avoid; page-break-inside: avoid; }
  thead { display: table-header-group; }
  a { color: inherit; text-decoration: none; }
}
"""


class _Plots:
    """Matplotlib, loaded once a report is written, or None where it is missing."""

    def __init__(self):
        try:
            import matplotlib
            from matplotlib.figure import Figure
        except ImportError:
            self.matplotlib = None
            return
        from matplotlib import cycler
        self.matplotlib = matplotlib
        self.Figure = Figure
        self.style = dict(STYLE)
        self.style["axes.prop_cycle"] = cycler(color=[INK, FIT, LIMIT, GREY])

    def log(self, axes, which):
        """A logarithmic axis whose ticks read as plain numbers (0.5, 20, 1000; 10 with a
        raised power beyond a million): no mathematical text to lay out for each tick."""
        from matplotlib.ticker import LogFormatter

        class Plain(LogFormatter):
            def _num_to_string(self, x, vmin, vmax):
                return _tick(x)

        axis = axes.xaxis if which == "x" else axes.yaxis
        (axes.set_xscale if which == "x" else axes.set_yscale)("log")
        axis.set_major_formatter(Plain(labelOnlyBase=False))
        axis.set_minor_formatter(Plain(labelOnlyBase=False))

    def draw(self, make, rows=1, columns=1, height=PLOT_HEIGHT, fitted=False):
        """The SVG, as a data: URL, of the axes that MAKE(axes) fills. The margins are fixed, in
        inches, wide enough for the page's labels (FITTED: fitted to them, which costs a
        drawing of its own)."""
        with self.matplotlib.rc_context(self.style):
            figure = self.Figure(figsize=(PLOT_WIDTH, height))
            axes = figure.subplots(rows, columns, squeeze=False).ravel().tolist()
            for one in axes:
                one.grid(True, which="major")
                one.set_axisbelow(True)
            make(*axes)
            if fitted:
                figure.tight_layout()
            else:
                panel_h = (height - MARGINS["bottom"] - MARGINS["top"] -
                           (rows - 1) * MARGINS["between_rows"]) / rows
                panel_w = (PLOT_WIDTH - MARGINS["left"] - MARGINS["right"] -
                           (columns - 1) * MARGINS["between_columns"]) / columns
                figure.subplots_adjust(
                    left=MARGINS["left"] / PLOT_WIDTH, right=1 - MARGINS["right"] / PLOT_WIDTH,
                    bottom=MARGINS["bottom"] / height, top=1 - MARGINS["top"] / height,
                    hspace=MARGINS["between_rows"] / panel_h,
                    wspace=MARGINS["between_columns"] / panel_w)
            out = io.BytesIO()
            figure.savefig(out, format="svg", metadata={"Date": None, "Creator": None})
        return "data:image/svg+xml;base64," + base64.b64encode(out.getvalue()).decode("ascii")


SUPERSCRIPTS = str.maketrans("-0123456789", "\u207b\u2070\u00b9\u00b2\u00b3\u2074\u2075\u2076"
                             "\u2077\u2078\u2079")


def _tick(value):
    """A tick's label: plain digits from 0.001 to a million, else a power of ten with its
    exponent raised (2 x 10 to the 6), a minus sign as such."""
    if value == 0:
        return "0"
    if 1e-3 <= abs(value) < 1e6:
        return ("%.6g" % value).replace("-", "\u2212")
    mantissa, exponent = ("%.6e" % value).split("e")
    mantissa = mantissa.rstrip("0").rstrip(".")
    power = "10" + str(int(exponent)).translate(SUPERSCRIPTS)
    return (power if mantissa == "1" else "%s\u00d7%s" % (mantissa, power)).replace("-", "\u2212")


def _given(value):
    """A number of the camera file as it gives it (3.45, not 3.450), a minus sign as such."""
    return ("%.15g" % value).replace("-", "&minus;")


def _setting(value):
    """A setting's value as the camera file writes it: true and false, not Python's words."""
    if isinstance(value, bool):
        return "true" if value else "false"
    return value


def _clean(s):
    """S as text that UTF-8 can hold: a path of bytes that are no UTF-8 keeps the rest."""
    return str(s).encode("utf-8", "surrogateescape").decode("utf-8", "replace")


def _text(s):
    return html.escape(_clean(s), quote=True)


def _number(value):
    """VALUE to four significant digits, in plain digits from 0.001 to a million and with a power
    of ten outside; a minus sign as such."""
    if value == 0:
        return "0"
    size = abs(value)
    if 1e-3 <= size < 1e6:
        shown = "%.*f" % (max(0, 3 - math.floor(math.log10(size))), value)
    else:
        mantissa, exponent = ("%.3e" % value).split("e")
        shown = "%s&#8201;&times;&#8201;10<sup>%d</sup>" % (mantissa, int(exponent))
    return shown.replace("-", "&minus;")


def _unit(unit):
    """A unit as a data sheet writes it (see _typeset); the 1 of a ratio as nothing."""
    return "" if unit == "1" else _typeset(unit)


def _typeset(text):
    """Text of the results, escaped, with e- as e⁻ and DN2 or DN^2 as DN²."""
    shown = _text(text)
    shown = re.sub(r"\be-(?![A-Za-z0-9])", "e&#8315;", shown)
    shown = re.sub(r"\bum\^?2\b", "&micro;m&sup2;", shown)
    return re.sub(r"\bDN(\^?2)\b", "DN&sup2;", shown)


def symbol(name):
    """A figure's symbol as the page shows it (trusted markup); none for a name of no row."""
    row = schema.BY_NAME.get(name)
    return row.symbol if row else ""


def _label(name, label):
    """A figure's label without the symbol at its end that the table's column of symbols shows
    (System gain K, Temporal dark noise σ_y.dark)."""
    row = schema.BY_NAME.get(name)
    symbol = row.symbol if row else None
    head, _, last = label.rpartition(" ")
    if symbol and head:
        plain = re.sub(r"<[^>]*>", "", html.unescape(symbol))
        if last.replace("_", "").replace("^", "") == plain:
            label = head
        elif " " in plain:  # a symbol of words, "μ_p.min / A"
            label = re.sub(r"\s%s$" % "".join("_?" + re.escape(c) for c in plain), "", label)
    return _text(label)


def _exposure_unit(exposures_ns):
    """The unit that shows the exposure times in plain numbers: its name and its length in ns."""
    top = max(exposures_ns)
    for name, ns in (("s", 1e9), ("ms", 1e6), ("&micro;s", 1e3)):
        if top >= ns:
            return name, ns
    return "ns", 1.0


class _Report:
    def __init__(self, results, html_path):
        self.values = schema.validate(results)
        self.release = _clean(results["release"])
        self.descriptor = results["descriptor"]
        self.figures = results["figures"]
        self.points = results["points"]
        self.darks = results["darks"]
        self.fits = results["fits"]
        self.spatial = results.get("spatial")
        # What the command said on standard error (results of an older format have none).
        self.warnings = results.get("warnings") or []
        self.camera = results.get("camera")
        # A set given as arrays (datasheet_from_frames) has no descriptor file and no images.
        path = self.descriptor["path"]
        self.set_folder = os.path.dirname(os.path.abspath(path)) if path is not None else None
        self.page_folder = os.path.dirname(os.path.abspath(html_path))
        self.plots = _Plots()

    def figure(self, name):
        return self.values.get(name)

    # The page's parts.

    def camera_named(self):
        camera = self.camera or {}
        return any(camera.get(key) for key in ("vendor", "model", "serial"))

    def title(self):
        """The camera's name (the camera file's vendor, model and serial) or, without one, the
        descriptor's file name."""
        camera = self.camera or {}
        named = Camera(path=camera.get("file") or "", vendor=camera.get("vendor"),
                       model=camera.get("model"), serial=camera.get("serial")).title()
        if named:
            return named
        path = self.descriptor["path"]
        return os.path.basename(_clean(path)) if path is not None else ARRAYS

    def page(self):
        title = _text(self.title())
        parts = [
            "<!DOCTYPE html>",
            '<html lang="en">',
            "<head>",
            '<meta charset="utf-8">',
            '<meta name="viewport" content="width=device-width, initial-scale=1">',
            '<meta name="generator" content="%s">' % GENERATOR,
            "<title>Data sheet: %s</title>" % title,
            "<style>%s</style>" % PAGE_STYLE,
            "</head>",
            "<body>",
            "<main>",
            self.summary_section(title),
            self.set_section(),
            self.figures_section(),
            self.plots_section(),
            self.spatial_section(),
            self.points_section(),
            self.images_section(),
            "<footer>Written by %s from results of the format &ldquo;%s&rdquo;.</footer>"
            % (GENERATOR, _text(FORMAT)),
            "</main>",
            "</body>",
            "</html>",
            "",
        ]
        return "\n".join(parts)

    def warnings_section(self):
        """The cautions of the measurement, before anything they qualify."""
        return ('<h2 id="warnings">Warnings</h2>\n<ul class="warnings">\n%s\n</ul>'
                % "\n".join("<li>%s</li>" % _typeset(w) for w in self.warnings))

    def summary_section(self, title):
        """The first printed page: the camera, the main figures, photon transfer and SNR."""
        d = self.descriptor
        camera = self.camera or {}
        named = self.title() if self.camera_named() else None
        rows = [("Camera", _text(named) if named else "not named: no camera file")]
        if camera.get("sensor"):
            rows.append(("Sensor", _text(camera["sensor"])))
        if camera.get("pixel_size_um") is not None:
            rows.append(("Pixel size", "%s&#8201;&micro;m" % _given(camera["pixel_size_um"])))
        if camera.get("settings"):
            rows.append(("Settings", self.settings(camera["settings"])))
        path = d["path"]
        rows.append(("Set", "%s: %s bits, %s &times; %s pixels, %d bright and %d dark points"
                     % (_text(os.path.basename(_clean(path))) if path is not None else ARRAYS,
                        _text(d["bits"]), _text(d["width"]), _text(d["height"]),
                        len(self.points), len(self.darks))))
        rows.append(("Definitions applied", "EMVA 1288 Release %s" % _text(self.release)))
        figures = [self.figure_row(name, self.figures[name], self.values[name], ident=False,
                                   notes=False) for name in schema.SUMMARY if name in self.figures]
        return "\n".join([
            '<section id="summary" class="summary">',
            "<h1>Data sheet: %s</h1>" % title,
            '<p class="lead">The camera characterised after EMVA 1288 Release %s, from the '
            "images of one set. Each figure is defined in docs/data-sheet.md of noisediff's "
            "sources (see noisediff-emva(1)); every number of this page is also in "
            "results.json.</p>" % _text(self.release),
            *([self.warnings_section()] if self.warnings else []),
            '<table class="set">%s</table>'
            % "".join("<tr><th>%s</th><td>%s</td></tr>" % row for row in rows),
            '<table class="figures summary-figures">' + FIGURE_COLUMNS +
            "<tbody>\n%s\n</tbody></table>" % "\n".join(figures),
            self.plot_html("photon-transfer", "Photon transfer", self.plot_photon_transfer),
            self.plot_html("snr", "Signal-to-noise ratio", self.plot_snr),
            "</section>"])

    @staticmethod
    def settings(settings):
        return ", ".join("%s = %s" % (_text(k), _text(_setting(v))) for k, v in settings.items())

    def set_section(self):
        d = self.descriptor
        kinds = {"exposure": "the exposure time, at fixed light",
                 "light": "the light, at one exposure time"}
        rows = []
        camera = self.camera
        if camera:
            title = Camera(path="", vendor=camera.get("vendor"), model=camera.get("model"),
                           serial=camera.get("serial")).title()
            rows.append(("Camera", _text(title) if title else "not named by its file"))
            rows.append(("Camera file", _text(camera.get("file"))))
            for key, name, unit in CAMERA_ROWS:
                value = camera.get(key)
                if value is None:
                    continue
                if key == "settings":
                    shown = self.settings(value)
                elif isinstance(value, (int, float)) and not isinstance(value, bool):
                    shown = _given(_finite(value, "the camera's %s" % key)) + unit
                else:
                    shown = _text(value)
                rows.append((name, shown))
            for key, value in (camera.get("extra") or {}).items():
                rows.append((_text(key), _text(_setting(value))))
        else:
            rows.append(("Camera", "not named: no camera file"))
        rows += [
            ("Descriptor", _text(d["path"]) if d["path"] is not None else "none: %s" % ARRAYS),
            ("Release of the set", "EMVA 1288 Release %s" % _text(d["release"])
             if d["release"] is not None else "not declared"),
            ("Definitions applied", "EMVA 1288 Release %s" % _text(self.release)),
            ("Converter", "%s bits" % _text(d["bits"])),
            ("Image size", "%s &times; %s pixels (width &times; height)"
             % (_text(d["width"]), _text(d["height"]))),
            ("What varies", _text(kinds.get(d["kind"], d["kind"]))),
            ("Bright operating points", str(len(self.points))),
            ("Dark operating points", str(len(self.darks))),
        ]
        if self.spatial:
            for side, name in (("dark", "Dark stack"), ("bright", "Bright stack")):
                stack = self.spatial.get(side)
                if stack:
                    rows.append((name, "%s frames at %s" % (
                        _text(stack["frames"]), self.exposure(stack["exposure_ns"]))))
        else:
            rows.append(("Stacks", "none: the set has no spatial stacks"))
        body = "".join("<tr><th>%s</th><td>%s</td></tr>" % row for row in rows)
        return '<h2 id="set">The camera and the set</h2>\n<table class="set">%s</table>' % body

    def exposure(self, ns):
        name, length = _exposure_unit([ns])
        return "%s&#8201;%s" % (_number(_finite(ns, "exposure time") / length), name)

    def figures_section(self):
        rows = []
        groups = [(title, [n for n in names if n in self.figures])
                  for title, names in schema.sections()]
        named = set(schema.BY_NAME)
        groups.append(("Other figures", sorted(n for n in self.figures if n not in named)))
        for title, names in groups:
            if not names:
                continue
            rows.append('<tr class="group"><th colspan="5">%s</th></tr>' % _text(title))
            for name in names:
                rows.append(self.figure_row(name, self.figures[name], self.values[name]))
        return ('<h2 id="figures">Figures</h2>\n<table class="figures">' + FIGURE_COLUMNS +
                "<tbody>\n%s\n</tbody></table>" % "\n".join(rows))

    @staticmethod
    def figure_row(name, figure, value, ident=True, notes=True):
        """A figure's row of the table; without NOTES (the summary) a note only where the
        figure has no value."""
        note = figure.get("note") or "" if notes or value is None else ""
        if value is None:
            cell = '<td class="value null">&mdash;</td>'
            attribute = ""
            if not note:
                note = "not given"
        else:
            cell = '<td class="value" title="%r">%s</td>' % (value, _number(value))
            attribute = ' data-value="%r"' % value
        return ('<tr%s%s><td class="label">%s</td><td class="symbol">%s</td>%s'
                '<td class="unit">%s</td><td class="note">%s</td></tr>'
                % (' id="figure-%s"' % _text(name) if ident else "", attribute,
                   _label(name, _clean(figure.get("label") or name)), symbol(name),
                   cell, _unit(figure.get("unit") or ""), _typeset(note)))

    # The plots.

    def plot_html(self, ident, title, make):
        """A plot as a figure with its caption, or the note that says why there is none."""
        if self.plots.matplotlib is None:
            url, caption = None, NO_MATPLOTLIB
        else:
            url, caption = make()
        if url is None:
            return ('<figure id="plot-%s" class="absent"><figcaption><b>%s.</b>'
                    '</figcaption><p class="absent">No plot: %s.</p></figure>'
                    % (ident, title, _text(caption)))
        return ('<figure id="plot-%s"><img src="%s" alt="%s"><figcaption>'
                "<b>%s.</b> %s</figcaption></figure>" % (ident, url, _text(title), title, caption))

    def plots_section(self):
        parts = ['<h2 id="plots">Plots</h2>',
                 "<p>The photon transfer and the signal-to-noise ratio are on the first page.</p>"]
        for ident, title, make in [
            ("sensitivity", "Sensitivity", self.plot_sensitivity),
            ("linearity", "Linearity", self.plot_linearity),
            ("linearity-deviation", "Deviation from linearity", self.plot_deviation),
            ("dark-current", "Dark current", self.plot_dark_current),
        ]:
            parts.append(self.plot_html(ident, title, make))
        return "\n".join(parts)

    def spatial_section(self):
        parts = ['<h2 id="spatial">Spatial non-uniformity of the stacks</h2>',
                 "<p>From the average frames of the stacks: the dark one for DSNU, the bright "
                 "one minus the dark one for PRNU. Every curve's numbers are in results.json "
                 "(<code>spatial</code>).</p>"]
        for ident, title, make in [
            ("prnu-profiles", "PRNU profiles", lambda: self.plot_profiles("bright")),
            ("dsnu-profiles", "DSNU profiles", lambda: self.plot_profiles("dark")),
            ("prnu-spectrogram", "PRNU spectrograms", lambda: self.plot_spectrogram("bright")),
            ("dsnu-spectrogram", "DSNU spectrograms", lambda: self.plot_spectrogram("dark")),
            ("dsnu-histogram", "DSNU histogram", lambda: self.plot_histogram("dark")),
            ("prnu-histogram", "PRNU histogram", lambda: self.plot_histogram("bright")),
            ("prnu-histogram-high-pass", "PRNU histogram, high-pass filtered",
             lambda: self.plot_histogram("bright", "histogram_high_pass")),
            ("dsnu-accumulated", "DSNU accumulated histogram",
             lambda: self.plot_accumulated("dark")),
            ("prnu-accumulated", "PRNU accumulated histogram, high-pass filtered",
             lambda: self.plot_accumulated("bright")),
        ]:
            parts.append(self.plot_html(ident, title, make))
        return "\n".join(parts)

    def above_dark(self):
        return above_dark(self.points)

    def fit_span(self, fit):
        return fit_span(fit, len(self.points))

    def past_saturation(self):
        """Per point, whether it lies past the saturation point: its pixels at the full well or
        the converter's end, their noise collapsed. Results that do not say (older ones) by its
        photons above the saturation's."""
        saturation = self.figure("saturation_photons")
        top = saturation if saturation is not None and saturation > 0 else math.inf
        return [bool(p["beyond_saturation"]) if "beyond_saturation" in p
                else _finite(p["photons"], "photons") > top for p in self.points]

    @staticmethod
    def split(points, chosen):
        """The points whose flag is set, and the others, as two lists of (x, y)."""
        inside = [xy for xy, flag in zip(points, chosen) if flag]
        outside = [xy for xy, flag in zip(points, chosen) if not flag]
        return inside, outside

    @staticmethod
    def scatter(axes, points, gid, label, filled=True, color=INK, marker="o", clip=True):
        if not points:
            return
        line, = axes.plot([x for x, _ in points], [y for _, y in points], marker, color=color,
                          markerfacecolor=color if filled else "none", clip_on=clip,
                          label="_nolegend_" if label is None else label)
        line.set_gid(gid)

    def saturation_line(self, axes, x):
        if x is not None:
            axes.axvline(x, color=LIMIT, linestyle=":", linewidth=0.9,
                         label="saturation, %s photons" % _number_plain(x))

    def line_plot(self, fit, flag, pick, line, label, xlabel, ylabel, shade=False,
                  saturation=False, height=PLOT_HEIGHT):
        """The points above dark as (x, y) = PICK(photons, Y, V), filled where FLAG marks them
        as the fit's, with the fit's LINE(x) solid over its range and dashed from 0 on; with a
        shaded range if SHADE, the saturation's photons if SATURATION. Returns the drawing and
        the words for the fit's points."""
        data = [pick(*d) for d in self.above_dark()]
        span = self.fit_span(fit)
        chosen = [bool(p[flag]) for p in self.points]
        inside, outside = self.split(data, chosen)
        past = self.past_saturation()
        beyond = [xy for xy, c, b in zip(data, chosen, past) if b and not c]
        outside = [xy for xy, c, b in zip(data, chosen, past) if not (b or c)]

        def make(axes):
            if span is not None:
                low, high = data[span[0]][0], data[span[1]][0]
            if shade and span is not None:
                axes.axvspan(low, high, color=FIT, alpha=0.08, linewidth=0,
                             label="range of the fit")
            self.scatter(axes, inside, "points-in-fit", "points of the fit")
            self.scatter(axes, outside, "points-outside-fit", "other points", filled=False)
            self.scatter(axes, beyond, "points-beyond-saturation", "past saturation",
                         filled=False, color=GREY, marker="s")
            if line is not None and span is not None:
                top = max(x for x, _ in data)
                axes.plot([0, top], [line(0), line(top)], "--", color=FIT, linewidth=0.8)
                axes.plot([low, high], [line(low), line(high)], "-", color=FIT, label=label)
            if saturation:
                self.saturation_line(axes, self.figure("saturation_photons"))
            axes.set_xlim(left=0)
            axes.set_ylim(bottom=min(0, min(y for _, y in data)))
            axes.set_xlabel(xlabel)
            axes.set_ylabel(ylabel)
            axes.legend(loc="upper left")

        if span is None or line is None:
            words = "the set gives no fit (see the figures' notes)"
        else:
            words = "points %d to %d" % (span[0] + 1, span[1] + 1)
        return self.plots.draw(make, height=height), words

    def plot_sensitivity(self):
        if not self.points:
            return None, "the set has no bright points"
        slope = _optional(self.fits["responsivity"]["slope"], "the responsivity's slope")
        url, words = self.line_plot(
            self.fits["gain"], "in_gain_fit", lambda x, y, v: (x, y),
            None if slope is None else lambda x: slope * x,
            "fit through 0: R = %s DN/photon" % _number_plain(slope or 0), PHOTONS,
            MEAN_ABOVE_DARK, saturation=True)
        return url, (
            "The mean signal above dark against the photons a pixel received; filled points "
            "are those of the fit (%s), the line its slope, the responsivity." % words)

    def plot_photon_transfer(self):
        if not self.points:
            return None, "the set has no bright points"
        slope = _optional(self.fits["gain"]["slope"], "the gain's slope")
        url, words = self.line_plot(
            self.fits["gain"], "in_gain_fit", lambda x, y, v: (y, v),
            None if slope is None else lambda x: slope * x,
            "fit through 0: K = %s DN/e$^-$" % _number_plain(slope or 0), MEAN_ABOVE_DARK,
            r"variance above dark, $\sigma^2_y - \sigma^2_{y.\mathrm{dark}}$ (DN$^2$)", shade=True,
            height=SUMMARY_HEIGHT)
        return url, (
            "The temporal variance above dark against the mean above dark; the shaded range "
            "holds the points of the fit (%s), whose slope through the origin is the system "
            "gain K." % words)

    def plot_snr(self):
        shown = [(p["photons"], p["snr"], past)
                 for p, past in zip(self.points, self.past_saturation())
                 if p["snr"] is not None and p["photons"] > 0 and p["snr"] > 0]
        if not shown:
            return None, "the set has no bright point with a signal above dark"
        shown = [(_finite(x, "photons"), _finite(y, "SNR"), past) for x, y, past in shown]
        low = min(x for x, _, _ in shown)
        high = max(x for x, _, _ in shown)
        threshold = self.figure("sensitivity_threshold_photons")
        saturation = self.figure("saturation_photons")
        if threshold is not None and threshold > 0:
            low = min(low, threshold)
        if saturation is not None and saturation > 0:
            high = max(high, saturation)
        low, high = low / 2.0, high * 1.5
        span = snr_span(low, high)
        model, no_model = snr_model(self.values, span)

        total = self.total_snr()
        prnu = self.figure("prnu_percent")

        def make(axes):
            self.plots.log(axes, "x")
            self.plots.log(axes, "y")
            # The ideal sensor: every photon converted (eta = 1), no noise but the photons'.
            line, = axes.plot(span, [math.sqrt(x) for x in span], ":", color=GREY,
                              label=r"ideal sensor: $\sqrt{\mu_p}$")
            line.set_gid("snr-ideal")
            if model is not None:
                line, = axes.plot(span, model, "-", color=FIT,
                                  label=r"model: $\eta\mu_p\,/\sqrt{\sigma_d^2 + \sigma_q^2/K^2 + "
                                  r"\eta\mu_p}$")
                line.set_gid("snr-model")
            if total is not None:
                line, = axes.plot(total[0], total[1], "--", color=FIT, linewidth=0.9,
                                  label="total SNR, with DSNU and PRNU")
                line.set_gid("snr-total")
                if prnu is not None and prnu > 0:
                    axes.axhline(100.0 / prnu, color=FIT, linestyle=":", linewidth=0.7,
                                 label="its limit, 100 / PRNU = %s" % _number_plain(100.0 / prnu))
            # Past saturation the variance collapses, and with it the noise: those SNRs are
            # no sensor's, and stand apart.
            self.scatter(axes, [(x, y) for x, y, past in shown if not past], "points-measured",
                         "measured")
            self.scatter(axes, [(x, y) for x, y, past in shown if past],
                         "points-beyond-saturation", "past saturation (not a measure of noise)",
                         filled=False, color=GREY, marker="s")
            if threshold is not None and threshold > 0:
                axes.axvline(threshold, color=LIMIT, linestyle="--", linewidth=0.9,
                             label="threshold, %s photons" % _number_plain(threshold))
            if saturation is not None and saturation > 0:
                self.saturation_line(axes, saturation)
            axes.axhline(1.0, color=GREY, linewidth=0.6)
            axes.set_xlim(low, high)
            axes.set_xlabel(PHOTONS)
            axes.set_ylabel("SNR")
            axes.legend(loc="upper left", ncol=2, fontsize=6.0)

        missing = [no_model] if no_model else []
        if total is None:
            note = ((self.spatial or {}).get("total_snr") or {}).get("note") or \
                "the set has no stacks"
            missing.append("no total SNR: %s" % note)
        return self.plots.draw(make, height=SUMMARY_HEIGHT), (
            "The measured SNR against the photons, with the ideal sensor's "
            "&radic;&mu;<sub>p</sub> (no noise but the photons'), the model of K, "
            "\u03c3<sub>d</sub> and \u03b7 (\u03c3<sup>2</sup><sub>q</sub> = 1/12 "
            "DN<sup>2</sup>) and the total SNR, DSNU and PRNU counted in: "
            "&eta;&mu;<sub>p</sub> / &radic;(&sigma;<sub>d</sub><sup>2</sup> + "
            "&sigma;<sub>q</sub><sup>2</sup>/K<sup>2</sup> + &eta;&mu;<sub>p</sub> + "
            "DSNU<sup>2</sup> + (PRNU &eta;&mu;<sub>p</sub>)<sup>2</sup>), whose limit is "
            "100 / PRNU%s." % "".join("; " + _text(m) for m in missing))

    def total_snr(self):
        """The total SNR's (photons, snr) of the results, or None where they give none."""
        total = (self.spatial or {}).get("total_snr") or {}
        if not total.get("snr"):
            return None
        photons = [_finite(v, "the total SNR's photons") for v in total["photons"]]
        snr = [_finite(v, "the total SNR") for v in total["snr"]]
        if len(photons) != len(snr):
            raise UsageError("the total SNR has %d photons for %d values" % (len(photons),
                                                                              len(snr)))
        return photons, snr

    def plot_linearity(self):
        if not self.points:
            return None, "the set has no bright points"
        fit = self.fits["linearity"]
        a = _optional(fit["a"], "the linearity fit's a")
        b = _optional(fit["b"], "the linearity fit's b")
        url, words = self.line_plot(
            fit, "in_linearity_fit", lambda x, y, v: (x, y),
            None if a is None or b is None else lambda x: a * x + b,
            r"fit: $a\,\mu_p + b$, a = %s DN/photon, b = %s DN"
            % (_number_plain(a or 0), _number_plain(b or 0)), PHOTONS, MEAN_ABOVE_DARK,
            saturation=True)
        return url, (
            "The mean above dark against the photons, with the straight line fitted to the "
            "filled points (those between 5&#8239;%% and 95&#8239;%% of the saturation's "
            "signal: %s), weighted so that relative deviations count." % words)

    def plot_deviation(self):
        chosen = [(p["photons"], p["linearity_deviation_percent"], bool(p["in_linearity_fit"]),
                   past) for p, past in zip(self.points, self.past_saturation())
                  if p["linearity_deviation_percent"] is not None]
        if not chosen:
            return None, "no point has a deviation from the linearity fit"
        rows = [(_finite(x, "photons"), _finite(d, "deviation"), f, past)
                for x, d, f, past in chosen]
        inside, outside = self.split([(x, d) for x, d, _, _ in rows], [f for _, _, f, _ in rows])
        past = {(x, d) for x, d, f, b in rows if b and not f}
        error = self.figure("linearity_error_percent")
        low = self.figure("linearity_error_min_percent")
        high = self.figure("linearity_error_max_percent")
        # The axis shows the fit's range well: points above saturation, which may deviate by
        # tens of per cent, would flatten the deviations that the linearity error is made of.
        # They stand at the axis's edge as triangles; the points' table has their values.
        beyond = []
        window = None
        if inside:
            values = [d for _, d in inside] + [v for v in (low, high) if v is not None]
            pad = max(max(values) - min(values), 0.01)
            window = (min(values) - pad, max(values) + pad)
            beyond = [(x, d) for x, d in outside if not window[0] <= d <= window[1]]
            outside = [xy for xy in outside if xy not in beyond]
        # Within the axis, the points past saturation apart from the others, as on every plot.
        saturated = [xy for xy in outside if xy in past]
        outside = [xy for xy in outside if xy not in past]

        def make(axes):
            if inside:
                axes.axvspan(min(x for x, _ in inside), max(x for x, _ in inside), color=FIT,
                             alpha=0.08, linewidth=0, label="range of the fit")
            axes.axhline(0.0, color=GREY, linewidth=0.6)
            self.scatter(axes, inside, "points-in-fit", "points of the fit")
            self.scatter(axes, outside, "points-outside-fit", "other points", filled=False)
            self.scatter(axes, saturated, "points-beyond-saturation", "past saturation",
                         filled=False, color=GREY, marker="s")
            if beyond:
                for marker, edge in (("v", 0), ("^", 1)):
                    pinned = [(x, window[edge]) for x, d in beyond if (d > window[1]) == edge]
                    self.scatter(axes, pinned, "points-beyond-axis", None, filled=False,
                                 color=GREY, marker=marker, clip=False)
                axes.plot([], [], "v", color=GREY, markerfacecolor="none",
                          label="beyond the axis")
                axes.set_ylim(*window)
            for value, name in ((low, "LE min"), (high, "LE max")):
                if value is not None:
                    axes.axhline(value, color=LIMIT, linestyle=":", linewidth=0.8,
                                 label="%s = %s %%" % (name, _number_plain(value)))
            axes.set_xlim(left=0)
            axes.set_xlabel(PHOTONS)
            axes.set_ylabel(r"deviation from the fit, $\delta$ (%)")
            axes.legend(loc="best")

        said = ""
        if error is not None:
            said += " The linearity error LE is %s&#8201;%%." % _number(error)
        if len(beyond) == 1:
            said += (" 1 point lies beyond the axis, at %s&#8201;%%: it is drawn at the axis's "
                     "edge as a hollow triangle." % _number(beyond[0][1]))
        elif beyond:
            said += (" %d points lie beyond the axis, from %s&#8201;%% to %s&#8201;%%: they are "
                     "drawn at the axis's edge as hollow triangles." % (
                         len(beyond), _number(min(d for _, d in beyond)),
                         _number(max(d for _, d in beyond))))
        return self.plots.draw(make), (
            "The deviation of each point from the fitted line, in per cent of the line." + said)

    def plot_dark_current(self):
        darks = [(_finite(d["exposure_ns"], "exposure time"), _finite(d["mu_y_dark"], "dark mean"),
                  _finite(d["var_y_dark"], "dark variance")) for d in self.darks]
        times = sorted({t for t, _, _ in darks})
        if len(times) < 3:
            return None, ("the set has %d dark exposure time%s; the dark current needs at "
                          "least three" % (len(times), "" if len(times) == 1 else "s"))
        name, length = _exposure_unit(times)
        name = html.unescape(name)
        mean_fit = self.fits.get("dark_current_mean")
        variance_fit = self.fits.get("dark_current_variance")

        def line(axes, fit, unit, what):
            if fit is None:
                return
            slope = _finite(fit["slope"], what + " slope")
            intercept = _finite(fit["intercept"], what + " intercept")
            ends = [0.0, times[-1] * 1.05]
            axes.plot([t / length for t in ends], [intercept + slope * t / 1e9 for t in ends],
                      "-", color=FIT, label="fit: %s %s/s" % (_number_plain(slope), unit))

        def make(left, right):
            self.scatter(left, [(t / length, m) for t, m, _ in darks], "points-dark-mean",
                         "dark points")
            line(left, mean_fit, "DN", "the dark mean's")
            left.set_ylabel(r"dark mean, $\mu_{y.\mathrm{dark}}$ (DN)")
            self.scatter(right, [(t / length, v) for t, _, v in darks], "points-dark-variance",
                         "dark points")
            line(right, variance_fit, "DN$^2$", "the dark variance's")
            right.set_ylabel(r"dark variance, $\sigma^2_{y.\mathrm{dark}}$ (DN$^2$)")
            for axes in (left, right):
                axes.set_xlim(left=0)
                axes.set_xlabel("exposure time (%s)" % name)
                axes.legend(loc="upper left")

        missing = [what for fit, what in ((mean_fit, "mean"), (variance_fit, "variance"))
                   if fit is None]
        said = ""
        if missing:
            said = (" No line for the %s: its slope gives no dark current (see the figures' "
                    "notes)." % " and the ".join(missing))
        return self.plots.draw(make, 1, 2), (
            "The mean and the temporal variance of the dark points against the exposure time, "
            "with the lines whose slopes give the dark current." + said)

    def stack(self, side):
        stack = (self.spatial or {}).get(side)
        if not stack:
            what = "dark" if side == "dark" else "bright"
            return None, "the set has no %s stack" % what
        return stack, None

    def detail(self, side, key, what):
        """The stack's KEY of its spatial detail, or (None, why)."""
        stack, why = self.stack(side)
        if stack is None:
            return None, why
        value = stack.get(key)
        if not value:
            if key in stack and side == "bright" and key in ("histogram_high_pass",
                                                             "accumulated"):
                return None, ("the frame is too small for the 5 \u00d7 5 high-pass filter "
                              "(5 rows and 5 columns at least)")
            return None, "the results hold no %s of the %s stack" % (what, side)
        return value, None

    def plot_profiles(self, side):
        profiles, why = self.detail(side, "profiles", "profiles")
        if profiles is None:
            return None, why
        above = side == "bright"
        panels = []
        for axis, across, middle in (("horizontal", "column", "row"),
                                     ("vertical", "row", "column")):
            profile = profiles[axis]
            series = {key: _series(profile[key], "the %s %s profile's %s" % (side, axis, key))
                      for key in ("mean", "min", "max", "middle")}
            if len({len(v) for v in series.values()}) != 1 or not series["mean"]:
                raise UsageError("the %s %s profile's lists differ in length or are empty"
                                 % (side, axis))
            panels.append((axis, across, middle, series, profile["middle_index"]))
        mean = _finite(profiles["mean"], "the %s profiles' mean" % side)

        def make(top, bottom):
            for axes, (axis, across, middle, series, index) in zip((top, bottom), panels):
                x = range(len(series["mean"]))
                band = axes.fill_between(x, series["min"], series["max"], color=GREY,
                                         alpha=0.35, linewidth=0, label="min to max")
                band.set_gid("profile-%s-band" % across)
                line, = axes.plot(x, series["middle"], "-", color=FIT, linewidth=0.4,
                                  label="%s %d" % (middle, index))
                line.set_gid("profile-%s-middle" % across)
                line, = axes.plot(x, series["mean"], "-", color=INK, linewidth=0.7,
                                  label="mean of each %s" % across)
                line.set_gid("profile-%s" % across)
                axes.axhline(mean, color=LIMIT, linestyle="--", linewidth=0.6,
                             label="mean, %s DN" % _number_plain(mean))
                axes.set_xlim(0, max(1, len(series["mean"]) - 1))
                axes.set_xlabel("%s (%s profile)" % (across, axis))
                axes.set_ylabel("above dark (DN)" if above else "DN")
                axes.legend(loc="upper right", ncol=4)

        stack = self.spatial[side]
        return self.plots.draw(make, 2, 1, height=1.4 * PLOT_HEIGHT), (
            "The %s stack's average frame (%s frames%s): over each column (top) and each row "
            "(bottom), the mean of its pixels, the band from the smallest to the largest, and "
            "the middle row's (column's) values." % (
                side, _text(stack["frames"]), ", the dark stack's subtracted" if above else ""))

    def plot_spectrogram(self, side):
        spectra, why = self.detail(side, "spectrogram", "spectrogram")
        if spectra is None:
            return None, why
        gain = self.figure("gain_K")
        if side == "dark":
            scale, unit, name = (1.0 / gain, "e$^-$", "e&#8315;") if gain else (1.0, "DN", "DN")
            what = "DSNU"
        else:
            signal = _finite(self.spatial["bright"]["mean"], "the bright stack's mean") - \
                _finite(self.spatial["dark"]["mean"], "the dark stack's mean")
            if signal <= 0:
                return None, "the bright stack is not above its dark"
            scale, unit, name, what = 100.0 / signal, "%", "%", "PRNU"
        if any(spectra.get(axis) is None for axis in ("horizontal", "vertical")):
            return None, ("the %s stack's frame is too thin for its spectrograms (they need two "
                          "rows and two columns)" % side)
        panels = []
        for axis in ("horizontal", "vertical"):
            spectrum = spectra[axis]
            frequency = _series(spectrum["frequency"], "the %s spectrogram's frequencies" % side)
            amplitude = _series(spectrum["amplitude"], "the %s spectrogram" % side, gaps=True)
            if len(frequency) != len(amplitude):
                raise UsageError("the %s %s spectrogram has %d frequencies for %d amplitudes"
                                 % (side, axis, len(frequency), len(amplitude)))
            white = _optional(spectrum.get("white_level"), "the spectrogram's white level")
            panels.append((axis, frequency, [math.nan if a is None else a * scale
                                             for a in amplitude],
                           None if white is None else white * scale))
        if not any(f for _, f, _, _ in panels):
            return None, "the %s stack's lines are too short for a spectrogram" % side

        def make(top, bottom):
            for axes, (axis, frequency, amplitude, white) in zip((top, bottom), panels):
                line, = axes.plot(frequency, amplitude, "-", color=INK, linewidth=0.6,
                                  label="%s spectrogram" % axis)
                line.set_gid("spectrogram-%s" % axis)
                if white is not None and white > 0:
                    axes.axhline(white, color=LIMIT, linestyle="--", linewidth=0.8,
                                 label="white noise, %s %s" % (_number_plain(white), unit))
                self.plots.log(axes, "y")
                axes.set_xlim(0, 0.5)
                axes.set_xlabel("spatial frequency (cycles per pixel, %s)" % (
                    "along the rows" if axis == "horizontal" else "down the columns"))
                axes.set_ylabel("%s (%s)" % (what, unit))
                axes.legend(loc="upper right")

        said = ""
        if all(white is None for _, _, _, white in panels):
            said = " No white-noise line: the pixel part's variance is not given."
        return self.plots.draw(make, 2, 1, height=1.4 * PLOT_HEIGHT), (
            "Periodic patterns of the %s frame: each row (top) or column (bottom), its mean "
            "removed, transformed, its power averaged over the rows (columns), the temporal "
            "noise left in the stack subtracted, and its root in %s; the dashed line is the "
            "white-noise level, the pixel part's deviation.%s" % (
                "dark stack's average" if side == "dark" else "bright minus dark average",
                name, said))

    def plot_histogram(self, side, key="histogram"):
        histogram, why = self.detail(side, key, "histogram")
        if histogram is None:
            return None, why
        edges = _series(histogram["edges"], "the %s stack's histogram" % side)
        counts = _series(histogram["counts"], "the %s stack's histogram" % side)
        centres = _series(histogram.get("centres") or [], "the %s histogram's centres" % side)
        expected = _series(histogram.get("expected") or [], "the %s histogram's curve" % side)
        if "mean" in histogram:
            mean = _finite(histogram["mean"], "the %s histogram's mean" % side)
        else:  # a histogram of the frame's values alone
            mean = _finite(self.spatial[side]["mean"], "stack mean")

        def make(axes):
            # Empty bins drawn at a tenth of a pixel, below the log axis's shown range.
            shown = [c if c > 0 else 0.1 for c in counts]
            artist = axes.stairs(shown, [e - mean for e in edges], color=INK, linewidth=0.8,
                                 baseline=0.1, label="pixels per bin")
            artist.set_gid("histogram")
            if expected and len(expected) == len(centres):
                line, = axes.plot([c - mean for c in centres], expected, "-", color=FIT,
                                  linewidth=0.8, label="normal curve of the same mean and deviation")
                line.set_gid("histogram-expected")
            self.plots.log(axes, "y")
            axes.set_ylim(0.5, max(counts) * 30.0)  # room for the legend above the peak
            axes.set_xlim(edges[0] - mean, edges[-1] - mean)
            axes.set_xlabel("deviation from the mean, %s DN (DN)" % _number_plain(mean))
            axes.set_ylabel("pixels")
            axes.legend(loc="upper right")

        frame = "dark stack's average frame" if side == "dark" else \
            "bright stack's average frame minus the dark one"
        if key == "histogram_high_pass":
            frame += (", less its 5 &times; 5 moving average (where the whole window lies "
                      "inside the frame), which takes away the shading of the lens and light")
        quantum = histogram.get("quantum")
        width = histogram.get("bin_quanta")
        bins = "" if quantum is None else (
            " Each bin is %s of the frame's quanta wide (its values are multiples of %s DN)."
            % (_text(width), _number(_finite(quantum, "quantum"))) if width != 1 else
            " Each bin is one of the frame's quanta wide (its values are multiples of %s DN)."
            % _number(_finite(quantum, "quantum")))
        return self.plots.draw(make), (
            "The histogram of the %s, on a logarithmic axis so that the few pixels far from "
            "the rest show, with the normal curve of the same mean and deviation.%s"
            % (frame, bins))

    def plot_accumulated(self, side):
        curve, why = self.detail(side, "accumulated", "accumulated histogram")
        if curve is None:
            return None, why
        x = _series(curve["x"], "the %s accumulated histogram" % side)
        percent = _series(curve["percent"], "the %s accumulated histogram" % side)
        if len(x) != len(percent):
            raise UsageError("the %s accumulated histogram has %d steps for %d shares"
                             % (side, len(x), len(percent)))
        if not x:
            return None, "every pixel of the %s frame has the same value" % side
        pixels = _finite(curve["pixels"], "pixels")

        def make(axes):
            line, = axes.step(x, percent, where="post", color=INK, linewidth=0.8,
                              label="pixels beyond the deviation")
            line.set_gid("accumulated")
            self.plots.log(axes, "y")
            axes.set_ylim(50.0 / pixels, 150.0)
            axes.set_xlim(0, x[-1])
            axes.set_xlabel("absolute deviation from the mean (DN)")
            axes.set_ylabel("share of the pixels (%)")
            axes.legend(loc="upper right")

        frame = "dark stack's average frame" if side == "dark" else (
            "bright stack's average frame minus the dark one, high-pass filtered")
        return self.plots.draw(make), (
            "The share of the pixels of the %s whose deviation from the mean exceeds x, in "
            "per cent of %s pixels: the number of defect pixels beyond a limit is read off it."
            % (frame, _number(pixels)))

    # The points and the images.

    def points_section(self):
        if not self.points:
            return ('<h2 id="points">Operating points</h2><p class="absent">The set has no '
                    "bright points.</p>")
        name, length = _exposure_unit([p["exposure_ns"] for p in self.points])
        head = ["#", "exposure (%s)" % name, "&mu;<sub>p</sub>", "&mu;<sub>y</sub> (DN)",
                "&mu;<sub>y.dark</sub> (DN)", "&sigma;<sup>2</sup><sub>y</sub> (DN&sup2;)",
                "&sigma;<sup>2</sup><sub>y.dark</sub> (DN&sup2;)", "SNR",
                "&delta; (%)", "fits"]
        rows = []
        keys = ("photons", "mu_y", "mu_y_dark", "var_y", "var_y_dark", "snr",
                "linearity_deviation_percent")
        columns = [_column([_finite(p["exposure_ns"], "exposure") / length
                            for p in self.points])]
        columns += [_column([_optional(p[key], "point %d's %s" % (i + 1, key))
                             for i, p in enumerate(self.points)]) for key in keys]
        for i, p in enumerate(self.points):
            fits = [f for f, flag in (("gain", p["in_gain_fit"]),
                                      ("linearity", p["in_linearity_fit"])) if flag]
            cells = [str(i + 1)] + [column[i] for column in columns]
            rows.append('<tr id="point-%d">%s<td>%s</td></tr>' % (
                i + 1, "".join('<td class="number">%s</td>' % c for c in cells),
                ", ".join(fits) or "&mdash;"))
        return ('<h2 id="points">Operating points</h2>\n<p>Each bright point with its dark '
                "point of the same exposure time: the means of the pair, and its temporal "
                "variance, var(A &minus; B)/2.</p>\n<table class=\"points\"><thead><tr>%s</tr>"
                "</thead><tbody>\n%s\n</tbody></table>"
                % ("".join("<th>%s</th>" % h for h in head[:-1]) +
                   '<th style="text-align:left">%s</th>' % head[-1], "\n".join(rows)))

    def link(self, path):
        """An image of the set as a link relative to the page's folder. The descriptor's
        separators are / or \\, whatever the system."""
        given = _clean(path)
        full = os.path.join(self.set_folder, str(path).replace("\\", "/"))
        try:
            relative = os.path.relpath(full, self.page_folder).replace(os.sep, "/")
            href = urllib.parse.quote(relative, errors="surrogateescape")
        except ValueError:  # another drive than the page's
            href = "file:" + urllib.parse.quote(full.replace(os.sep, "/"),
                                                errors="surrogateescape")
        return '<a href="%s">%s</a>' % (html.escape(href, quote=True), html.escape(given))

    def links(self, paths):
        return " ".join(self.link(p) for p in paths) or "&mdash;"

    def images_section(self):
        items = []
        for i, p in enumerate(self.points):
            items.append("<li>Point %d, %s, %s photons: %s; dark: %s</li>" % (
                i + 1, self.exposure(p["exposure_ns"]), _number(_finite(p["photons"], "photons")),
                self.links(p["images"]), self.links(p.get("dark_images") or [])))
        darks = ["<li>Dark point at %s: %s</li>" % (self.exposure(d["exposure_ns"]),
                                                   self.links(d["images"])) for d in self.darks]
        stacks = []
        for side, name in (("dark", "Dark stack"), ("bright", "Bright stack")):
            stack = (self.spatial or {}).get(side)
            if stack:
                stacks.append("<li>%s, %s frames at %s: %s</li>" % (
                    name, _text(stack["frames"]), self.exposure(stack["exposure_ns"]),
                    self.links(stack["images"])))
        parts = ['<section class="appendix">',
                 '<h2 id="images">Appendix: images of the set</h2>',
                 "<details><summary>Every image that the descriptor names, linked from this "
                 "page's folder (not printed)</summary>"]
        for title, group in (("Bright points", items), ("Dark points", darks),
                             ("Stacks", stacks)):
            if group:
                parts.append('<p><b>%s</b></p><ul class="images">\n%s\n</ul>'
                             % (title, "\n".join(group)))
        parts.append("</details>")
        parts.append("</section>")
        return "\n".join(parts)


def _number_plain(value):
    """_number for a plot's legend, in Matplotlib's mathematical text: a power of ten typeset
    as such (1.968 x 10 with -4 raised), never a caret."""
    shown = _number(value)
    found = re.fullmatch(r"(.*)&#8201;&times;&#8201;10<sup>(.*)</sup>", shown)
    if found:
        shown = r"%s$\times10^{%s}$" % (found.group(1), found.group(2).replace("&minus;", "-"))
    return html.unescape(shown)


def _scientific(value):
    """VALUE to four significant digits times a power of ten, whatever its size."""
    if value == 0:
        return "0"
    mantissa, exponent = ("%.3e" % value).split("e")
    return ("%s&#8201;&times;&#8201;10<sup>%d</sup>" % (mantissa, int(exponent))).replace(
        "-", "&minus;")


def _column(values):
    """The cells of a column of numbers (None as a dash) in one notation: plain digits where
    every value is from 0.001 to a million (or 0), else each times a power of ten."""
    given = [v for v in values if v is not None and v != 0]
    plain = all(1e-3 <= abs(v) < 1e6 for v in given)
    return ["&mdash;" if v is None else _number(v) if plain else _scientific(v) for v in values]


def write_report(results, html_path):
    """Write the data sheet of RESULTS (the dict that results.json holds) to HTML_PATH, as one
    page that needs nothing beside it but the set's images, and return the page's warnings (a
    list of messages: Matplotlib missing). Raises UsageError (a ValueError) for results that are
    not of the format or that the page cannot show faithfully, OSError when the page cannot be
    written; either way nothing is left at HTML_PATH that was not there before."""
    report = _Report(results, html_path)
    page = report.page().encode("utf-8")
    folder = os.path.dirname(os.path.abspath(html_path))
    descriptor, temporary = tempfile.mkstemp(prefix=".report-", suffix=".tmp", dir=folder)
    try:
        with os.fdopen(descriptor, "wb") as out:
            out.write(page)
        # mkstemp's file is for its owner alone; the report is for whoever the umask allows.
        mask = os.umask(0)
        os.umask(mask)
        os.chmod(temporary, 0o666 & ~mask)
        os.replace(temporary, html_path)
    except BaseException:
        try:
            os.unlink(temporary)
        except OSError:
            pass
        raise
    return [NO_MATPLOTLIB] if report.plots.matplotlib is None else []
