"""The data sheet's page: one web page a person reads and prints, made from the results that
results.json also holds (noisediff.emva).

    page, warnings = render(results, html_path)      # the page's bytes
    warnings = write_report(results, html_path)     # written whole, or not at all

The page holds everything itself: the plots are SVG files drawn by Matplotlib (without pyplot,
so that the caller's backend is left alone) and embedded as data: URLs, the style is inline, and
there is no script, font or link to fetch. The only links are to the set's own images, relative
to the page's folder, so that the folder of the set and its report can be moved together. Every
string of the results (paths, labels, notes) is escaped: paths may hold <, & and quotes.
write_report writes the page through noisediff.writer, so that a reader never sees half a
report, and a failure leaves an older report as it was.

Without Matplotlib the page is written all the same, with a note in place of each plot, and
write_report returns that note for the caller to pass on."""
import html
import importlib.resources
import os
import urllib.parse
from typing import Any, Callable, Dict, List, Optional, Tuple, cast

from noisediff import writer
from noisediff.emva import schema
from noisediff.emva import typeset as ts
from noisediff.emva.camera import Camera
from noisediff.emva.plots import GENERATOR, NO_MATPLOTLIB, Plots
from noisediff.emva.schema import FORMAT
from noisediff.emva.schema import finite, optional
from noisediff.errors import OutputError

ARRAYS = "frames given as arrays"
# The pages' style sheet, inline in each page.
PAGE_STYLE = importlib.resources.files(__package__).joinpath("page.css").read_text(encoding="utf-8")

FIGURE_COLUMNS = ('<colgroup><col style="width:32%"><col style="width:12%">'
                  '<col style="width:12%"><col style="width:10%"><col></colgroup>'
                  "<thead><tr><th>Figure</th><th>Symbol</th><th>Value</th><th>Unit</th>"
                  "<th>Note</th></tr></thead>")
# The summary's figures: a quantity a row, its other units and its value per area beside it.
SUMMARY_COLUMNS = ('<colgroup><col style="width:32%"><col style="width:12%">'
                   '<col style="width:12%"><col style="width:12%"><col></colgroup>'
                   "<thead><tr><th>Figure</th><th>Symbol</th><th>Value</th><th>Unit</th>"
                   "<th>Also</th></tr></thead>")
AREA = "_per_um2"  # the per-area figure of NAME is NAME + AREA
# The camera file's keys as the set's table shows them (name, unit after a number).
CAMERA_ROWS = [("sensor", "Sensor", ""), ("pixel_size_um", "Pixel size", "&#8201;&micro;m"),
               ("shutter", "Shutter", ""), ("interface", "Interface", ""),
               ("light_source", "Light source", ""), ("wavelength_nm", "Wavelength", "&#8201;nm"),
               ("temperature_c", "Temperature", "&#8201;&deg;C"), ("settings", "Settings", ""),
               ("notes", "Notes", "")]


class _Report:
    def __init__(self, results: Dict[str, Any], html_path: str,
                 setting: Optional[str] = None) -> None:
        self.setting = setting
        self.values = schema.validate(results)
        self.release = ts.clean(results["release"])
        self.descriptor = results["descriptor"]
        self.figures = results["figures"]
        self.points = results["points"]
        self.darks = results["darks"]
        self.fits = results["fits"]
        self.spatial: Any = results.get("spatial")
        # What the command said on standard error (results of an older format have none).
        self.warnings = results.get("warnings") or []
        self.camera: Any = results.get("camera")
        # A set given as arrays (datasheet_from_frames) has no descriptor file and no images.
        path = self.descriptor["path"]
        self.set_folder = os.path.dirname(os.path.abspath(path)) if path is not None else None
        self.page_folder = os.path.dirname(os.path.abspath(html_path))
        self.plots = Plots(results, self.values)

    def figure(self, name: str) -> Optional[float]:
        return self.values.get(name)

    # The page's parts.

    def camera_named(self) -> bool:
        camera = self.camera or {}
        return any(camera.get(key) for key in ("vendor", "model", "serial"))

    def title(self) -> str:
        """The camera's name (the camera file's vendor, model and serial) or, without one, the
        descriptor's file name."""
        camera = self.camera or {}
        named = Camera(path=camera.get("file") or "", vendor=camera.get("vendor"),
                       model=camera.get("model"), serial=camera.get("serial")).title()
        if named:
            return named
        path = self.descriptor["path"]
        return os.path.basename(ts.clean(path)) if path is not None else ARRAYS

    def heading(self) -> str:
        """The title, with the setting among several compared that this sheet is of."""
        title = self.title()
        return "%s, %s" % (title, self.setting) if self.setting else title

    def page(self) -> str:
        title = ts.text(self.heading())
        parts = [
            "<!DOCTYPE html>",
            '<html lang="en">',
            "<head>",
            '<meta charset="utf-8">',
            '<meta name="viewport" content="width=device-width, initial-scale=1">',
            '<meta name="generator" content="%s">' % GENERATOR,
            "<title>Data sheet: %s</title>" % title,
            "<style>\n%s</style>" % PAGE_STYLE,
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
            % (GENERATOR, ts.text(FORMAT)),
            "</main>",
            "</body>",
            "</html>",
            "",
        ]
        return "\n".join(parts)

    def warnings_section(self) -> str:
        """The cautions of the measurement, before anything they qualify."""
        return ('<h2 id="warnings">Warnings</h2>\n<ul class="warnings">\n%s\n</ul>'
                % "\n".join("<li>%s</li>" % ts.typeset(w) for w in self.warnings))

    def summary_section(self, title: str) -> str:
        """The first printed page: the camera, the main figures, photon transfer and SNR."""
        d = self.descriptor
        camera = self.camera or {}
        named = self.title() if self.camera_named() else None
        rows = [("Camera", ts.text(named) if named else "not named: no camera file")]
        if camera.get("sensor"):
            rows.append(("Sensor", ts.text(camera["sensor"])))
        if camera.get("pixel_size_um") is not None:
            rows.append(("Pixel size", "%s&#8201;&micro;m" % ts.given(camera["pixel_size_um"])))
        if camera.get("settings"):
            rows.append(("Settings", self.settings(camera["settings"])))
        path = d["path"]
        rows.append(("Set", "%s: %s bits, %s &times; %s pixels, %d bright and %d dark points"
                     % (ts.text(os.path.basename(ts.clean(path))) if path is not None else ARRAYS,
                        ts.text(d["bits"]), ts.text(d["width"]), ts.text(d["height"]),
                        len(self.points), len(self.darks))))
        rows.append(("Definitions applied", "EMVA 1288 Release %s" % ts.text(self.release)))
        figures = self.summary_rows()
        conditions = self.conditions()
        return "\n".join([
            '<section id="summary" class="summary">',
            "<header><h1>Data sheet: %s</h1>%s</header>" % (
                title, '<p class="conditions">%s</p>' % conditions if conditions else ""),
            '<p class="lead">The camera characterised after EMVA 1288 Release %s, from the '
            "images of one set. Each figure is defined in the command's manual (man "
            "noisediff-emva); every number of this page is also in results.json.</p>"
            % ts.text(self.release),
            *([self.warnings_section()] if self.warnings else []),
            '<table class="set">%s</table>'
            % "".join("<tr><th>%s</th><td>%s</td></tr>" % row for row in rows),
            '<table class="figures summary-figures">' + SUMMARY_COLUMNS +
            "<tbody>\n%s\n</tbody></table>" % "\n".join(figures),
            self.plot_html("photon-transfer", "Photon transfer", self.plots.plot_photon_transfer),
            self.plot_html("snr", "Signal-to-noise ratio", self.plots.plot_snr),
            "</section>"])

    def summary_rows(self) -> List[str]:
        """The summary's figures, a row for each quantity: its value in its first unit, and
        beside it the same in its other units (SNR_max in dB and bits) and per area where the
        pixel size is given; a note only where the figure has no value."""
        rows: Dict[Tuple[str, str], List[str]] = {}
        for name in schema.SUMMARY:
            if name not in self.figures:
                continue
            row = schema.BY_NAME[name[:-len(AREA)] if name.endswith(AREA) else name]
            key = (row.label, row.symbol)
            rows.setdefault(key, []).append(name)
        out = []
        for names in rows.values():
            first, rest = names[0], names[1:]
            figure, value = self.figures[first], self.values[first]
            also = [self.quantity(n) + (" per area" if n.endswith(AREA) else "")
                    for n in rest if self.values[n] is not None]
            if value is None:
                cell = '<td class="value null">&mdash;</td>'
                also.insert(0, ts.typeset(figure.get("note") or "not given"))
            else:
                cell = '<td class="value" title="%r">%s</td>' % (value, ts.number(value))
            out.append('<tr data-names="%s"><td class="label">%s</td><td class="symbol">%s</td>'
                       '%s<td class="unit">%s</td><td class="note">%s</td></tr>'
                       % (" ".join(names), ts.label(first, ts.clean(figure.get("label") or first)),
                          ts.symbol(first), cell, ts.unit(figure.get("unit") or ""),
                          "; ".join(also)))
        return out

    def quantity(self, name: str) -> str:
        """A figure's value with its unit: 42.05 dB, 126.6 (a ratio)."""
        unit = ts.unit(self.figures[name].get("unit") or "")
        return ts.number(cast(float, self.values[name])) + ("&#8201;" + unit if unit else "")

    def conditions(self) -> str:
        """The light and the temperature of the measurement, as the camera file gives them
        (Light: 525 nm, LED · Temperature: 24.5 °C), or nothing."""
        camera = self.camera or {}
        light = []
        if camera.get("wavelength_nm") is not None:
            light.append("%s&#8201;nm"
                         % ts.given(finite(camera["wavelength_nm"], "the wavelength")))
        if camera.get("light_source"):
            light.append(ts.text(camera["light_source"]))
        parts = ["Light: %s" % ", ".join(light)] if light else []
        if camera.get("temperature_c") is not None:
            parts.append("Temperature: %s&#8201;&deg;C"
                         % ts.given(finite(camera["temperature_c"], "the temperature")))
        return " &ensp;&middot;&ensp; ".join(parts)

    @staticmethod
    def settings(settings: Dict[str, Any]) -> str:
        return ", ".join("%s = %s" % (ts.text(k), ts.text(ts.setting(v))) for k, v in settings.items())

    def set_section(self) -> str:
        d = self.descriptor
        kinds = {"exposure": "the exposure time, at fixed light",
                 "light": "the light, at one exposure time"}
        rows = []
        camera = self.camera
        if camera:
            title = Camera(path="", vendor=camera.get("vendor"), model=camera.get("model"),
                           serial=camera.get("serial")).title()
            rows.append(("Camera", ts.text(title) if title else "not named by its file"))
            # By its name: the path is the measuring machine's, of no use to the reader.
            rows.append(("Camera file", ts.text(os.path.basename(ts.clean(camera.get("file")
                                                                          or "")))))
            for key, name, unit in CAMERA_ROWS:
                value = camera.get(key)
                if value is None:
                    continue
                if key == "settings":
                    shown = self.settings(value)
                elif isinstance(value, (int, float)) and not isinstance(value, bool):
                    shown = ts.given(finite(value, "the camera's %s" % key)) + unit
                else:
                    shown = ts.text(value)
                rows.append((name, shown))
            for key, value in (camera.get("extra") or {}).items():
                rows.append((ts.text(key), ts.text(ts.setting(value))))
        else:
            rows.append(("Camera", "not named: no camera file"))
        rows += [
            ("Descriptor", ts.text(d["path"]) if d["path"] is not None else "none: %s" % ARRAYS),
            ("Release of the set", "EMVA 1288 Release %s" % ts.text(d["release"])
             if d["release"] is not None else "not declared"),
            ("Definitions applied", "EMVA 1288 Release %s" % ts.text(self.release)),
            ("Converter", "%s bits" % ts.text(d["bits"])),
            ("Image size", "%s &times; %s pixels (width &times; height)"
             % (ts.text(d["width"]), ts.text(d["height"]))),
            ("What varies", ts.text(kinds.get(d["kind"], d["kind"]))),
            *([] if d.get("light_calibrated", True) else [
                ("Light", "not calibrated: no photon counts; the figures that need them are not "
                 "given, and the exposure time stands for the light")]),
            ("Bright operating points", str(len(self.points))),
            ("Dark operating points", str(len(self.darks))),
        ]
        if self.spatial:
            for side, name in (("dark", "Dark stack"), ("bright", "Bright stack")):
                stack = self.spatial.get(side)
                if stack:
                    rows.append((name, "%s frames at %s%s" % (
                        ts.text(stack["frames"]), self.exposure(stack["exposure_ns"]),
                        self.stack_pair(side, stack))))
        else:
            rows.append(("Stacks", "none: the set has no spatial stacks"))
        body = "".join("<tr><th>%s</th><td>%s</td></tr>" % row for row in rows)
        return '<h2 id="set">The camera and the set</h2>\n<table class="set">%s</table>' % body

    def stack_pair(self, side: str, stack: Dict[str, Any]) -> str:
        """Where a point's pair is among the stack's frames (the descriptor gives the stack as
        more frames of that point), the words that say so, as the stack's count is not its
        line's."""
        images = stack.get("images") or []
        if len(images) <= 2:
            return ""
        points = self.points if side == "bright" else self.darks
        for i, p in enumerate(points):
            if list(p["images"][:2]) == list(images[:2]):
                what = ("point %d" % (i + 1)) if side == "bright" else "the dark point"
                return ": %s&rsquo;s pair and %d more frames" % (what, len(images) - 2)
        return ""

    def exposure(self, ns: Any) -> str:
        name, length = ts.exposure_unit([ns])
        return "%s&#8201;%s" % (ts.number(finite(ns, "exposure time") / length), name)

    def figures_section(self) -> str:
        rows = []
        groups = [(title, [n for n in names if n in self.figures])
                  for title, names in schema.sections()]
        named = set(schema.BY_NAME)
        groups.append(("Other figures", sorted(n for n in self.figures if n not in named)))
        for title, names in groups:
            if not names:
                continue
            rows.append('<tr class="group"><th colspan="5">%s</th></tr>' % ts.text(title))
            for name in names:
                rows.append(self.figure_row(name, self.figures[name], self.values[name]))
        return ('<h2 id="figures">Figures</h2>\n<table class="figures">' + FIGURE_COLUMNS +
                "<tbody>\n%s\n</tbody></table>" % "\n".join(rows))

    @staticmethod
    def figure_row(name: str, figure: Dict[str, Any], value: Optional[float], ident: bool = True,
                   notes: bool = True) -> str:
        """A figure's row of the table; without NOTES (the summary) a note only where the
        figure has no value."""
        note = figure.get("note") or "" if notes or value is None else ""
        if value is None:
            cell = '<td class="value null">&mdash;</td>'
            attribute = ""
            if not note:
                note = "not given"
        else:
            cell = '<td class="value" title="%r">%s</td>' % (value, ts.number(value))
            attribute = ' data-value="%r"' % value
        note = ts.typeset(note)
        error = figure.get("error")  # its statistical error, where it has one
        if notes and value is not None and error is not None:
            note = "&plusmn;&#8201;%s, its statistical error%s" % (
                ts.uncertainty(error), "; " + note if note else "")
        return ('<tr%s%s><td class="label">%s</td><td class="symbol">%s</td>%s'
                '<td class="unit">%s</td><td class="note">%s</td></tr>'
                % (' id="figure-%s"' % ts.text(name) if ident else "", attribute,
                   ts.label(name, ts.clean(figure.get("label") or name)), ts.symbol(name),
                   cell, ts.unit(figure.get("unit") or ""), note))

    # The plots.

    def plot_html(self, ident: str, title: str,
                  make: Callable[[], Tuple[Optional[str], str]]) -> str:
        """A plot as a figure with its caption, or the note that says why there is none."""
        if self.plots.canvas.matplotlib is None:
            url, caption = None, NO_MATPLOTLIB
        else:
            url, caption = make()
        if url is None:
            return ('<figure id="plot-%s" class="absent"><figcaption><b>%s.</b>'
                    '</figcaption><p class="absent">No plot: %s.</p></figure>'
                    % (ident, title, ts.text(caption)))
        return ('<figure id="plot-%s"><img src="%s" alt="%s"><figcaption>'
                "<b>%s.</b> %s</figcaption></figure>" % (ident, url, ts.text(title), title, caption))

    def plots_section(self) -> str:
        parts = ['<h2 id="plots">Plots</h2>',
                 "<p>The photon transfer and the signal-to-noise ratio are on the first page.</p>"]
        for ident, title, make in [
            ("sensitivity", "Sensitivity", self.plots.plot_sensitivity),
            ("linearity", "Linearity", self.plots.plot_linearity),
            ("linearity-deviation", "Deviation from linearity", self.plots.plot_deviation),
            ("dark-current", "Dark current", self.plots.plot_dark_current),
        ]:
            parts.append(self.plot_html(ident, title, make))
        return "\n".join(parts)

    def spatial_section(self) -> str:
        parts = ['<h2 id="spatial">Spatial non-uniformity of the stacks</h2>',
                 "<p>From the average frames of the stacks: the dark one for DSNU, the bright "
                 "one minus the dark one for PRNU. Every curve's numbers are in results.json "
                 "(<code>spatial</code>).</p>"]
        for ident, title, make in [
            ("prnu-profiles", "PRNU profiles", lambda: self.plots.plot_profiles("bright")),
            ("dsnu-profiles", "DSNU profiles", lambda: self.plots.plot_profiles("dark")),
            ("prnu-spectrogram", "PRNU spectrograms", lambda: self.plots.plot_spectrogram("bright")),
            ("dsnu-spectrogram", "DSNU spectrograms", lambda: self.plots.plot_spectrogram("dark")),
            ("dsnu-histogram", "DSNU histogram", lambda: self.plots.plot_histogram("dark")),
            ("prnu-histogram", "PRNU histogram", lambda: self.plots.plot_histogram("bright")),
            ("prnu-histogram-high-pass", "PRNU histogram, high-pass filtered",
             lambda: self.plots.plot_histogram("bright", "histogram_high_pass")),
            ("dsnu-accumulated", "DSNU accumulated histogram",
             lambda: self.plots.plot_accumulated("dark")),
            ("prnu-accumulated", "PRNU accumulated histogram, high-pass filtered",
             lambda: self.plots.plot_accumulated("bright")),
        ]:
            parts.append(self.plot_html(ident, title, make))
        return "\n".join(parts)

    def points_section(self) -> str:
        if not self.points:
            return ('<h2 id="points">Operating points</h2><p class="absent">The set has no '
                    "bright points.</p>")
        name, length = ts.exposure_unit([p["exposure_ns"] for p in self.points])
        head = ["#", "exposure (%s)" % name, "&mu;<sub>p</sub>", "&mu;<sub>y</sub> (DN)",
                "&mu;<sub>y.dark</sub> (DN)", "&sigma;<sup>2</sup><sub>y</sub> (DN&sup2;)",
                "&sigma;<sup>2</sup><sub>y.dark</sub> (DN&sup2;)", "SNR",
                "&delta; (%)", "fits, saturation"]
        rows = []
        keys = ("photons", "mu_y", "mu_y_dark", "var_y", "var_y_dark", "snr",
                "linearity_deviation_percent")
        columns = [ts.column([finite(p["exposure_ns"], "exposure") / length
                            for p in self.points])]
        columns += [(ts.plain if key == "linearity_deviation_percent" else ts.column)(
            [optional(p[key], "point %d's %s" % (i + 1, key)) for i, p in enumerate(self.points)])
            for key in keys]
        past = self.plots.past_saturation()
        for i, p in enumerate(self.points):
            fits = [f for f, flag in (("gain", p["in_gain_fit"]),
                                      ("linearity", p["in_linearity_fit"])) if flag]
            if past[i]:
                fits.append("past saturation")
            cells = [str(i + 1)] + [column[i] for column in columns]
            rows.append('<tr id="point-%d"%s>%s<td>%s</td></tr>' % (
                i + 1, ' class="saturated"' if past[i] else "",
                "".join('<td class="number">%s</td>' % c for c in cells),
                ", ".join(fits) or "&mdash;"))
        return ('<h2 id="points">Operating points</h2>\n<p>Each bright point with its dark '
                "point of the same exposure time: the means of the pair, and its temporal "
                "variance, var(A &minus; B)/2.</p>\n<table class=\"points\"><thead><tr>%s</tr>"
                "</thead><tbody>\n%s\n</tbody></table>"
                % ("".join("<th>%s</th>" % h for h in head[:-1]) +
                   '<th style="text-align:left">%s</th>' % head[-1], "\n".join(rows)))

    def link(self, path: Any) -> str:
        """An image of the set as a link relative to the page's folder. The descriptor's
        separators are / or \\, whatever the system."""
        given = ts.clean(path)
        full = os.path.join(self.set_folder, str(path).replace("\\", "/"))
        try:
            relative = os.path.relpath(full, self.page_folder).replace(os.sep, "/")
            href = urllib.parse.quote(relative, errors="surrogateescape")
        except ValueError:  # another drive than the page's
            href = "file:" + urllib.parse.quote(full.replace(os.sep, "/"),
                                                errors="surrogateescape")
        return '<a href="%s">%s</a>' % (html.escape(href, quote=True), html.escape(given))

    def links(self, paths: List[Any]) -> str:
        return " ".join(self.link(p) for p in paths) or "&mdash;"

    def images_section(self) -> str:
        items = []
        for i, p in enumerate(self.points):
            items.append("<li>Point %d, %s, %s: %s; dark: %s</li>" % (
                i + 1, self.exposure(p["exposure_ns"]), "no photon count" if p["photons"] is None
                else "%s photons" % ts.number(finite(p["photons"], "photons")),
                self.links(p["images"]), self.links(p.get("dark_images") or [])))
        darks = ["<li>Dark point at %s: %s</li>" % (self.exposure(d["exposure_ns"]),
                                                   self.links(d["images"])) for d in self.darks]
        stacks = []
        for side, name in (("dark", "Dark stack"), ("bright", "Bright stack")):
            stack = (self.spatial or {}).get(side)
            if stack:
                stacks.append("<li>%s, %s frames at %s: %s</li>" % (
                    name, ts.text(stack["frames"]), self.exposure(stack["exposure_ns"]),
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


def render(results: Dict[str, Any], html_path: str,
           setting: Optional[str] = None) -> Tuple[bytes, List[str]]:
    """The data sheet of RESULTS (the dict that results.json holds) as the bytes of one page
    that needs nothing beside it but the set's images, which it links relative to HTML_PATH's
    folder, where the page is to be written; and the page's warnings (a list of messages:
    Matplotlib missing). Raises UsageError (a ValueError) for results that are not of the
    format or that the page cannot show faithfully. SETTING names the setting the sheet is of,
    where several are compared, for its title."""
    report = _Report(results, html_path, setting)
    page = report.page().encode("utf-8")
    return page, [NO_MATPLOTLIB] if report.plots.canvas.matplotlib is None else []


def write_report(results: Dict[str, Any], html_path: str) -> List[str]:
    """Write the page of RESULTS (render's) to HTML_PATH and return its warnings. Raises
    UsageError as render does, and OSError when the page cannot be written; either way
    nothing is left at HTML_PATH that was not there before."""
    page, notes = render(results, html_path)
    write_page(html_path, page)
    return notes


def write_page(path: str, page: bytes) -> None:
    """PAGE's bytes written to PATH whole (noisediff.writer), or an OSError, with the writer's
    reason, and nothing changed at PATH."""
    try:
        writer.write_all([(path, page)])
    except OutputError as e:
        raise OSError(str(e)) from None
