"""Data sheets of one camera at several settings side by side: the comparison that
noisediff-emva writes beside each setting's own page (index.html and comparison.json).

    comparison = compare([(name, results), ...])
    warnings = write_comparison(comparison, html_path)

A setting is named by what differs between the camera files' [settings] tables ("gain = 6");
where they do not differ, or no camera file gives settings, by its folder's name. Where exactly
one setting differs and each of its values is a number, the plots have it as their x axis;
otherwise the settings stand in the order given."""
import html
import math
import textwrap
import urllib.parse
from typing import Any, Dict, List, Optional, Sequence, Tuple

from noisediff.errors import UsageError
from noisediff.emva import schema
from noisediff.emva import typeset as ts
from noisediff.emva.page import PAGE_STYLE, write_page
from noisediff.emva.plots import GENERATOR, NO_MATPLOTLIB, PLOT_WIDTH, Canvas
from noisediff.emva.schema import finite, optional

# The comparison's format, which comparison.json and its page name (a setting's is schema.FORMAT).
COMPARISON_FORMAT = "noisediff-emva comparison 1"
# The figures compared, in the table's and the plots' order.
COMPARED = schema.COMPARED


def _numeric(value: Any) -> bool:
    return isinstance(value, (int, float)) and not isinstance(value, bool) and math.isfinite(value)


def compare(settings: Sequence[Tuple[str, Dict[str, Any]]]) -> Dict[str, Any]:
    """The comparison of SETTINGS, a list of (name, results): each results dict as results.json
    holds it, name the folder of its page (relative to the comparison's). Returns the dict that
    comparison.json holds."""
    if not settings:
        raise UsageError("a comparison needs at least one setting")
    tables = [((results.get("camera") or {}).get("settings") or {}) for _, results in settings]
    keys = []
    for table in tables:
        keys += [k for k in table if k not in keys]
    differing = [k for k in keys if len({repr(t.get(k)) for t in tables}) > 1]
    axis = None
    if len(differing) == 1 and all(_numeric(t.get(differing[0])) for t in tables):
        axis = differing[0]
    out = []
    for (name, results), table in zip(settings, tables):
        label = ", ".join("%s = %s" % (k, ts.setting(table.get(k, "none"))) for k in differing)
        out.append({
            "name": name,
            "label": label or name,
            "x": table[axis] if axis else None,
            "descriptor": results["descriptor"]["path"],
            "camera": results.get("camera"),
            "report": "%s/report.html" % name,
            "results": "%s/results.json" % name,
            "figures": results["figures"],
            "warnings": list(results.get("warnings") or []),
        })
    return {"format": COMPARISON_FORMAT, "axis": axis, "differing": differing,
            "compared": COMPARED, "settings": out}


def render(comparison: Dict[str, Any]) -> Tuple[bytes, List[str]]:
    """The comparison page of COMPARISON (compare's dict), as bytes, and its warnings
    (Matplotlib missing). The page links each setting's own page, relative to its folder."""
    if comparison.get("format") != COMPARISON_FORMAT:
        raise UsageError("the comparison is not in the format %r" % COMPARISON_FORMAT)
    settings = comparison["settings"]
    values = {name: [optional((s["figures"].get(name) or {}).get("value"),
                               "%s's %s" % (s["name"], name)) for s in settings]
              for name in comparison["compared"]}
    plots = Canvas()
    title = _title(settings)
    head = "".join("<th>%s</th>" % h for h in
                   ["Setting"] + ["%s<br>%s" % (ts.symbol(n) or ts.text(n), _unit_of(settings, n))
                                  for n in comparison["compared"]])
    rows = []
    for i, s in enumerate(settings):
        cells = ['<th><a href="%s">%s</a></th>' % (
            html.escape(urllib.parse.quote(s["report"]), quote=True), ts.text(s["label"]))]
        for name in comparison["compared"]:
            value = values[name][i]
            cells.append('<td class="number">%s</td>' % (
                "&mdash;" if value is None else
                '<span title="%r">%s</span>' % (value, ts.number(value))))
        rows.append('<tr id="setting-%d">%s</tr>' % (i + 1, "".join(cells)))
    if plots.matplotlib is None:
        plot = '<p class="absent">No plot: %s.</p>' % ts.text(NO_MATPLOTLIB)
    else:
        plot = '<figure id="plot-comparison"><img src="%s" alt="the figures against the ' \
               'setting"><figcaption><b>The figures against the setting.</b> %s</figcaption>' \
               "</figure>" % (_draw(plots, comparison, values), _words(comparison))
    parts = [
        "<!DOCTYPE html>", '<html lang="en">', "<head>", '<meta charset="utf-8">',
        '<meta name="viewport" content="width=device-width, initial-scale=1">',
        '<meta name="generator" content="%s">' % GENERATOR,
        "<title>Data sheets compared: %s</title>" % title,
        "<style>\n%s</style>" % PAGE_STYLE, "</head>", "<body>", "<main>",
        "<h1>Data sheets compared: %s</h1>" % title,
        '<p class="lead">%d settings of the camera, each with its own data sheet (follow its '
        "name); every number is also in comparison.json and in each setting's results.json."
        "</p>" % len(settings),
        *_warnings(settings),
        '<h2 id="figures">The main figures</h2>',
        '<table class="points comparison"><thead><tr>%s</tr></thead><tbody>\n%s\n</tbody>'
        "</table>" % (head, "\n".join(rows)),
        '<h2 id="plots">Plots</h2>', plot,
        '<h2 id="settings">The settings</h2>',
        '<table class="set">%s</table>' % "".join(
            "<tr><th>%s</th><td>%s</td></tr>" % (ts.text(s["label"]), ts.text(s["descriptor"] or ""))
            for s in settings),
        "<footer>Written by %s from results of the format &ldquo;%s&rdquo;.</footer>"
        % (GENERATOR, ts.text(COMPARISON_FORMAT)),
        "</main>", "</body>", "</html>", ""]
    return "\n".join(parts).encode("utf-8"), [NO_MATPLOTLIB] if plots.matplotlib is None else []


def write_comparison(comparison: Dict[str, Any], html_path: str) -> List[str]:
    """Writes the comparison page (render's) to HTML_PATH, whole or not at all; returns its
    warnings."""
    page, notes = render(comparison)
    write_page(html_path, page)
    return notes


def _warnings(settings: List[Dict[str, Any]]) -> List[str]:
    """Each setting's cautions, under its name, before the figures they qualify."""
    said = [s for s in settings if s.get("warnings")]
    if not said:
        return []
    items = ["<li><b>%s</b><ul>%s</ul></li>" % (
        ts.text(s["label"]), "".join("<li>%s</li>" % ts.typeset(w) for w in s["warnings"]))
        for s in said]
    return ['<h2 id="warnings">Warnings</h2>',
            '<ul class="warnings">\n%s\n</ul>' % "\n".join(items)]


def _title(settings: List[Dict[str, Any]]) -> str:
    from noisediff.emva.camera import Camera
    names = set()
    for s in settings:
        camera = s.get("camera") or {}
        names.add(Camera(path="", vendor=camera.get("vendor"), model=camera.get("model"),
                         serial=camera.get("serial")).title())
    if len(names) == 1 and None not in names:
        return ts.text(names.pop())
    return "%d settings" % len(settings)


def _unit_of(settings: List[Dict[str, Any]], name: str) -> str:
    for s in settings:
        entry = s["figures"].get(name)
        if entry:
            return "(%s)" % ts.unit(entry["unit"]) if ts.unit(entry["unit"]) else ""
    return ""


def _words(comparison: Dict[str, Any]) -> str:
    if comparison["axis"]:
        return "Each figure against the setting %s." % ts.text(comparison["axis"])
    return "Each figure at each setting, in the order given."


# A setting's name on the axis: wrapped at this many characters a line, so that long names
# (several settings that differ) leave the panels their room.
TICK_WIDTH = 16
TICK_LINES = 3


def _tick(label: str) -> str:
    """A setting's name for the axis, as typed, in lines of TICK_WIDTH (at most TICK_LINES, the
    rest cut with an ellipsis: the table above the plot shows it whole)."""
    lines = textwrap.wrap(label, TICK_WIDTH) or [""]
    if len(lines) > TICK_LINES:
        lines = lines[:TICK_LINES]
        lines[-1] = lines[-1][:TICK_WIDTH - 1] + "\u2026"
    return "\n".join(ts.plotted(line) for line in lines)


def _draw(plots: Canvas, comparison: Dict[str, Any],
          values: Dict[str, List[Optional[float]]]) -> str:
    settings = comparison["settings"]
    numeric = comparison["axis"] is not None
    xs = [finite(s["x"], "a setting") for s in settings] if numeric else \
        list(range(1, len(settings) + 1))
    names = comparison["compared"]
    labels = {n: (settings[0]["figures"].get(n) or {}).get("label", n) for n in names}
    units = {n: (settings[0]["figures"].get(n) or {}).get("unit", "") for n in names}

    def make(*axes: Any) -> None:
        for one, name in zip(axes, names):
            points = [(x, v) for x, v in zip(xs, values[name]) if v is not None]
            if points:
                line, = one.plot([x for x, _ in points], [v for _, v in points], "o-",
                                 color="black", linewidth=0.8)
                line.set_gid("comparison-%s" % name)
                # From zero, so that a figure that hardly changes is not drawn as a deep V.
                low, high = min(v for _, v in points), max(v for _, v in points)
                if low >= 0:
                    one.set_ylim(0, high * 1.15 if high > 0 else 1.0)
                elif high <= 0:
                    one.set_ylim(low * 1.15, 0)
            unit = ts.plot_unit(units[name])
            words, mark = ts.label_plain(name, labels[name]), ts.plot_symbol(name)
            if words == mark.strip("$").replace("\\mathrm{", "").replace("}", ""):
                words = ""  # a symbol of words, DSNU, is its own label
            one.set_title(" ".join(part for part in (words, mark, "(%s)" % unit if unit else "")
                                   if part))
            if numeric:
                one.set_xlabel(ts.plotted(comparison["axis"]))
            else:
                one.set_xticks(xs)
                one.set_xticklabels([_tick(s["label"]) for s in settings], fontsize=6.5)
        for one in axes[len(names):]:
            one.set_visible(False)
    rows = (len(names) + 1) // 2
    lines = 1 if numeric else max(_tick(s["label"]).count("\n") + 1 for s in settings)
    return plots.draw(make, rows, 2, height=PLOT_WIDTH * (0.28 + 0.04 * lines) * rows,
                      fitted=True)
