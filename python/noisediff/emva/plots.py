"""The data sheet's plots, as functions of results that the schema has checked, so that none
of them refuses what it is given: each plot_* method gives the SVG of one plot as a data: URL
and its caption (or None and why there is none). They are drawn by Matplotlib without pyplot,
so that the caller's backend is left alone, in one style, with SVG ids salted by the
generator's name, so that the same results give the same bytes."""
import base64
import html
import io
import math
from typing import Any, Callable, Dict, List, Optional, Sequence, Tuple, cast

from noisediff.emva import typeset as ts
from noisediff.emva.figures import snr_model
from noisediff.emva.schema import above_dark, fit_span, light_of
from noisediff.emva.schema import finite, optional, series
from noisediff.emva.stacks import snr_span

# The page names what wrote it (its generator, its footer), and its plots' SVG ids are salted
# with the same name, so that the same results give the same bytes.
GENERATOR = "noisediff-emva"
NO_MATPLOTLIB = ("no plots in the report: Matplotlib is missing (apt-get install "
                 "python3-matplotlib)")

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
EXPOSURE = r"exposure time, $t$ (s)"  # the light of a set without photon counts
NO_PHOTONS = "needs the irradiance: the light is not calibrated, the points have no photon count"
MEAN_ABOVE_DARK = r"mean above dark, $\mu_y - \mu_{y.\mathrm{dark}}$ (DN)"
# Black for what was measured, blue for fits and models, red for the limits, grey for the rest:
# still apart when printed in grey.
INK, FIT, LIMIT, GREY = "black", "#1f4e9a", "#a5322a", "0.55"


class Canvas:
    """Matplotlib, loaded once a page is drawn, or None where it is missing."""

    def __init__(self) -> None:
        self.matplotlib: Any
        self.Figure: Any
        try:
            import matplotlib  # type: ignore[import]
            from matplotlib.figure import Figure  # type: ignore[import]
        except ImportError:
            self.matplotlib = None
            return
        from matplotlib import cycler
        self.matplotlib = matplotlib
        self.Figure = Figure
        self.style: Dict[str, Any] = dict(STYLE)
        self.style["axes.prop_cycle"] = cycler(color=[INK, FIT, LIMIT, GREY])

    def log(self, axes: Any, which: str) -> None:
        """A logarithmic axis whose ticks read as plain numbers (0.5, 20, 1000; 10 with a
        raised power beyond a million): no mathematical text to lay out for each tick."""
        from matplotlib.ticker import LogFormatter  # type: ignore[import]

        class Plain(LogFormatter):  # type: ignore[misc]
            def _num_to_string(self, x: float, vmin: float, vmax: float) -> str:
                return ts.tick(x)

        axis = axes.xaxis if which == "x" else axes.yaxis
        (axes.set_xscale if which == "x" else axes.set_yscale)("log")
        axis.set_major_formatter(Plain(labelOnlyBase=False))
        axis.set_minor_formatter(Plain(labelOnlyBase=False))

    def draw(self, make: Callable[..., None], rows: int = 1, columns: int = 1,
             height: float = PLOT_HEIGHT, fitted: bool = False,
             widths: Optional[List[float]] = None) -> str:
        """The SVG, as a data: URL, of the axes that MAKE(axes) fills. The margins are fixed, in
        inches, wide enough for the page's labels (FITTED: fitted to them, which costs a
        drawing of its own); WIDTHS: the columns' shares of the width."""
        with self.matplotlib.rc_context(self.style):
            figure = self.Figure(figsize=(PLOT_WIDTH, height))
            axes = figure.subplots(rows, columns, squeeze=False,
                                   gridspec_kw={"width_ratios": widths} if widths else None
                                   ).ravel().tolist()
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


class Plots:
    """The plots of one results dict, checked by schema.validate (VALUES, the figures' values by
    name, is what it returns), on one Canvas."""

    def __init__(self, results: Dict[str, Any], values: Dict[str, Optional[float]]) -> None:
        self.values = values
        self.points = results["points"]
        self.darks = results["darks"]
        self.fits = results["fits"]
        self.spatial: Any = results.get("spatial")
        self.canvas = Canvas()
        # Without photon counts the exposure time stands for the light (schema.light_of).
        self.calibrated = results["descriptor"].get("light_calibrated", True)
        self.light = PHOTONS if self.calibrated else EXPOSURE

    def figure(self, name: str) -> Optional[float]:
        return self.values.get(name)

    def above_dark(self) -> List[Tuple[float, float, float]]:
        return above_dark(self.points)

    def fit_span(self, fit: Dict[str, Any]) -> Optional[Tuple[int, int]]:
        return fit_span(fit, len(self.points))

    def past_saturation(self) -> List[bool]:
        """Per point, whether it lies past the saturation point: its pixels at the full well or
        the converter's end, their noise collapsed. Results that do not say (older ones) by its
        photons above the saturation's."""
        saturation = self.figure("saturation_photons")
        top = saturation if saturation is not None and saturation > 0 else math.inf
        return [bool(p["beyond_saturation"]) if "beyond_saturation" in p
                else finite(p["photons"], "photons") > top for p in self.points]

    @staticmethod
    def split(points: List[Tuple[float, float]], chosen: List[bool]
              ) -> Tuple[List[Tuple[float, float]], List[Tuple[float, float]]]:
        """The points whose flag is set, and the others, as two lists of (x, y)."""
        inside = [xy for xy, flag in zip(points, chosen) if flag]
        outside = [xy for xy, flag in zip(points, chosen) if not flag]
        return inside, outside

    @staticmethod
    def scatter(axes: Any, points: Sequence[Tuple[float, float]], gid: str, label: Optional[str],
                filled: bool = True, color: str = INK, marker: str = "o", clip: bool = True
                ) -> None:
        if not points:
            return
        line, = axes.plot([x for x, _ in points], [y for _, y in points], marker, color=color,
                          markerfacecolor=color if filled else "none", clip_on=clip,
                          label="_nolegend_" if label is None else label)
        line.set_gid(gid)

    def saturation_line(self, axes: Any, x: Optional[float]) -> None:
        if x is not None:
            axes.axvline(x, color=LIMIT, linestyle=":", linewidth=0.9,
                         label="saturation, %s photons" % ts.number_plain(x))

    def line_plot(self, fit: Dict[str, Any], flag: str,
                  pick: Callable[[float, float, float], Tuple[float, float]],
                  line: Optional[Callable[[float], float]], label: str, xlabel: str, ylabel: str,
                  shade: bool = False, saturation: bool = False, height: float = PLOT_HEIGHT
                  ) -> Tuple[str, str]:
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

        def make(axes: Any) -> None:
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
        return self.canvas.draw(make, height=height), words

    def plot_sensitivity(self) -> Tuple[Optional[str], str]:
        if not self.points:
            return None, "the set has no bright points"
        if not self.calibrated:
            return None, NO_PHOTONS
        slope = optional(self.fits["responsivity"]["slope"], "the responsivity's slope")
        url, words = self.line_plot(
            self.fits["gain"], "in_gain_fit", lambda x, y, v: (x, y),
            None if slope is None else lambda x: cast(float, slope) * x,
            "fit through 0: R = %s DN/photon" % ts.number_plain(slope or 0), PHOTONS,
            MEAN_ABOVE_DARK, saturation=True)
        return url, (
            "The mean signal above dark against the photons a pixel received; filled points "
            "are those of the fit (%s), the line its slope, the responsivity." % words)

    def plot_photon_transfer(self) -> Tuple[Optional[str], str]:
        if not self.points:
            return None, "the set has no bright points"
        slope = optional(self.fits["gain"]["slope"], "the gain's slope")
        url, words = self.line_plot(
            self.fits["gain"], "in_gain_fit", lambda x, y, v: (y, v),
            None if slope is None else lambda x: cast(float, slope) * x,
            "fit through 0: K = %s DN/e$^-$" % ts.number_plain(slope or 0), MEAN_ABOVE_DARK,
            r"variance above dark, $\sigma^2_y - \sigma^2_{y.\mathrm{dark}}$ (DN$^2$)", shade=True,
            height=SUMMARY_HEIGHT)
        return url, (
            "The temporal variance above dark against the mean above dark; the shaded range "
            "holds the points of the fit (%s), whose slope through the origin is the system "
            "gain K." % words)

    def plot_snr(self) -> Tuple[Optional[str], str]:
        # Without photon counts, against the exposure time: the measured points alone, as the
        # ideal sensor, the model and the total SNR are of photons.
        shown = [(light_of(p, "point %d" % (i + 1)), p["snr"], past)
                 for i, (p, past) in enumerate(zip(self.points, self.past_saturation()))
                 if p["snr"] is not None and p["snr"] > 0]
        shown = [(x, finite(y, "SNR"), past) for x, y, past in shown if x > 0]
        if not shown:
            return None, "the set has no bright point with a signal above dark"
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

        def make(axes: Any) -> None:
            self.canvas.log(axes, "x")
            self.canvas.log(axes, "y")
            # The ideal sensor: every photon converted (eta = 1), no noise but the photons'.
            if self.calibrated:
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
                                 label="its limit, 100 / PRNU = %s" % ts.number_plain(100.0 / prnu))
            # Past saturation the variance collapses, and with it the noise: those SNRs are
            # no sensor's, and stand apart.
            self.scatter(axes, [(x, y) for x, y, past in shown if not past], "points-measured",
                         "measured")
            self.scatter(axes, [(x, y) for x, y, past in shown if past],
                         "points-beyond-saturation", "past saturation (not a measure of noise)",
                         filled=False, color=GREY, marker="s")
            if threshold is not None and threshold > 0:
                axes.axvline(threshold, color=LIMIT, linestyle="--", linewidth=0.9,
                             label="threshold, %s photons" % ts.number_plain(threshold))
            if saturation is not None and saturation > 0:
                self.saturation_line(axes, saturation)
            axes.axhline(1.0, color=GREY, linewidth=0.6)
            axes.set_xlim(low, high)
            axes.set_xlabel(self.light)
            axes.set_ylabel("SNR")
            axes.legend(loc="upper left", ncol=2, fontsize=6.0)

        missing = [no_model] if no_model else []
        if total is None:
            note = ((self.spatial or {}).get("total_snr") or {}).get("note") or \
                "the set has no stacks"
            missing.append("no total SNR: %s" % note)
        if not self.calibrated:
            return self.canvas.draw(make, height=SUMMARY_HEIGHT), (
                "The measured SNR against the exposure time, without the ideal sensor, the "
                "model and the total SNR, which are drawn against the photons: the light is not "
                "calibrated, the points have no photon count.")
        return self.canvas.draw(make, height=SUMMARY_HEIGHT), (
            "The measured SNR against the photons, with the ideal sensor's "
            "&radic;&mu;<sub>p</sub> (no noise but the photons'), the model of K, "
            "\u03c3<sub>d</sub> and \u03b7 (\u03c3<sup>2</sup><sub>q</sub> = 1/12 "
            "DN<sup>2</sup>) and the total SNR, DSNU and PRNU counted in: "
            "&eta;&mu;<sub>p</sub> / &radic;(&sigma;<sub>d</sub><sup>2</sup> + "
            "&sigma;<sub>q</sub><sup>2</sup>/K<sup>2</sup> + &eta;&mu;<sub>p</sub> + "
            "DSNU<sup>2</sup> + (PRNU &eta;&mu;<sub>p</sub>)<sup>2</sup>), whose limit is "
            "100 / PRNU%s." % "".join("; " + ts.text(m) for m in missing))

    def total_snr(self) -> Optional[Tuple[List[float], List[float]]]:
        """The total SNR's (photons, snr) of the results, or None where they give none."""
        total = (self.spatial or {}).get("total_snr") or {}
        if not total.get("snr"):
            return None
        photons = [finite(v, "the total SNR's photons") for v in total["photons"]]
        snr = [finite(v, "the total SNR") for v in total["snr"]]
        return photons, snr

    def plot_linearity(self) -> Tuple[Optional[str], str]:
        if not self.points:
            return None, "the set has no bright points"
        fit = self.fits["linearity"]
        a = optional(fit["a"], "the linearity fit's a")
        b = optional(fit["b"], "the linearity fit's b")
        url, words = self.line_plot(
            fit, "in_linearity_fit", lambda x, y, v: (x, y),
            None if a is None or b is None else lambda x: cast(float, a) * x + cast(float, b),
            r"fit: $a\,%s + b$, a = %s DN/%s, b = %s DN"
            % ("\\mu_p" if self.calibrated else "t", ts.number_plain(a or 0),
               "photon" if self.calibrated else "s", ts.number_plain(b or 0)), self.light,
            MEAN_ABOVE_DARK, saturation=True)
        return url, (
            "The mean above dark against the %s, with the straight line fitted to the "
            "filled points (those between 5&#8239;%% and 95&#8239;%% of the saturation's "
            "signal: %s), weighted so that relative deviations count." % (
                "photons" if self.calibrated else "exposure time", words))

    def plot_deviation(self) -> Tuple[Optional[str], str]:
        chosen = [(light_of(p, "point %d" % (i + 1)), p["linearity_deviation_percent"],
                   bool(p["in_linearity_fit"]), past)
                  for i, (p, past) in enumerate(zip(self.points, self.past_saturation()))
                  if p["linearity_deviation_percent"] is not None]
        if not chosen:
            return None, "no point has a deviation from the linearity fit"
        rows = [(x, finite(d, "deviation"), f, past) for x, d, f, past in chosen]
        inside, outside = self.split([(x, d) for x, d, _, _ in rows], [f for _, _, f, _ in rows])
        past = {(x, d) for x, d, f, b in rows if b and not f}
        error = self.figure("linearity_error_percent")
        low = self.figure("linearity_error_min_percent")
        high = self.figure("linearity_error_max_percent")
        # The axis shows the fit's range well: points above saturation, which may deviate by
        # tens of per cent, would flatten the deviations that the linearity error is made of.
        # They stand at the axis's edge as triangles; the points' table has their values.
        beyond = []
        window: Optional[Tuple[float, float]] = None
        if inside:
            values = [d for _, d in inside] + [v for v in (low, high) if v is not None]
            pad = max(max(values) - min(values), 0.01)
            window = (min(values) - pad, max(values) + pad)
            beyond = [(x, d) for x, d in outside if not window[0] <= d <= window[1]]
            outside = [xy for xy in outside if xy not in beyond]
        # Within the axis, the points past saturation apart from the others, as on every plot.
        saturated = [xy for xy in outside if xy in past]
        outside = [xy for xy in outside if xy not in past]

        def make(axes: Any) -> None:
            if inside:
                axes.axvspan(min(x for x, _ in inside), max(x for x, _ in inside), color=FIT,
                             alpha=0.08, linewidth=0, label="range of the fit")
            axes.axhline(0.0, color=GREY, linewidth=0.6)
            self.scatter(axes, inside, "points-in-fit", "points of the fit")
            self.scatter(axes, outside, "points-outside-fit", "other points", filled=False)
            self.scatter(axes, saturated, "points-beyond-saturation", "past saturation",
                         filled=False, color=GREY, marker="s")
            if beyond:
                assert window is not None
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
                                 label="%s = %s %%" % (name, ts.number_plain(value)))
            axes.set_xlim(left=0)
            axes.set_xlabel(self.light)
            axes.set_ylabel(r"deviation from the fit, $\delta$ (%)")
            axes.legend(loc="best")

        said = ""
        if error is not None:
            said += " The linearity error LE is %s&#8201;%%." % ts.number(error)
        if len(beyond) == 1:
            said += (" 1 point lies beyond the axis, at %s&#8201;%%: it is drawn at the axis's "
                     "edge as a hollow triangle." % ts.number(beyond[0][1]))
        elif beyond:
            said += (" %d points lie beyond the axis, from %s&#8201;%% to %s&#8201;%%: they are "
                     "drawn at the axis's edge as hollow triangles." % (
                         len(beyond), ts.number(min(d for _, d in beyond)),
                         ts.number(max(d for _, d in beyond))))
        return self.canvas.draw(make), (
            "The deviation of each point from the fitted line, in per cent of the line." + said)

    def plot_dark_current(self) -> Tuple[Optional[str], str]:
        darks = [(finite(d["exposure_ns"], "exposure time"), finite(d["mu_y_dark"], "dark mean"),
                  finite(d["var_y_dark"], "dark variance")) for d in self.darks]
        times = sorted({t for t, _, _ in darks})
        if len(times) < 3:
            return None, ("the set has %d dark exposure time%s; the dark current needs at "
                          "least three" % (len(times), "" if len(times) == 1 else "s"))
        name, length = ts.exposure_unit(times)
        name = html.unescape(name)
        mean_fit = self.fits.get("dark_current_mean")
        variance_fit = self.fits.get("dark_current_variance")

        def line(axes: Any, fit: Dict[str, Any], unit: str, what: str) -> None:
            if fit is None:
                return
            slope = finite(fit["slope"], what + " slope")
            intercept = finite(fit["intercept"], what + " intercept")
            ends = [0.0, times[-1] * 1.05]
            axes.plot([t / length for t in ends], [intercept + slope * t / 1e9 for t in ends],
                      "-", color=FIT, label="fit: %s %s/s" % (ts.number_plain(slope), unit))

        def make(left: Any, right: Any) -> None:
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
        return self.canvas.draw(make, 1, 2), (
            "The mean and the temporal variance of the dark points against the exposure time, "
            "with the lines whose slopes give the dark current." + said)

    def stack(self, side: str) -> Tuple[Optional[Dict[str, Any]], Optional[str]]:
        stack = (self.spatial or {}).get(side)
        if not stack:
            what = "dark" if side == "dark" else "bright"
            return None, "the set has no %s stack" % what
        return stack, None

    def detail(self, side: str, key: str, what: str) -> Tuple[Any, Optional[str]]:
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

    def plot_profiles(self, side: str) -> Tuple[Optional[str], str]:
        profiles, why = self.detail(side, "profiles", "profiles")
        if profiles is None:
            assert why is not None
            return None, why
        above = side == "bright"
        panels = []
        for axis, across, middle in (("horizontal", "column", "row"),
                                     ("vertical", "row", "column")):
            profile = profiles[axis]
            lines = {key: cast(List[float], series(profile[key], "the %s %s profile's %s"
                                                   % (side, axis, key)))
                     for key in ("mean", "min", "max", "middle")}
            panels.append((axis, across, middle, lines, profile["middle_index"]))
        mean = finite(profiles["mean"], "the %s profiles' mean" % side)
        units = self.unit(side)
        if units is None:
            return None, "the bright stack is not above its dark"
        scale, unit, name, what = units
        # In the unit of the figure: the deviation from the frame's mean.
        panels = [(axis, across, middle, {k: [(v - mean) * scale for v in values]
                                          for k, values in lines.items()}, index)
                  for axis, across, middle, lines, index in panels]

        def make(wide: Any, upright: Any) -> None:
            # The horizontal profile across the columns, as wide as the frame; the vertical
            # one upright beside it, its rows down from the top as the frame's are.
            for axes, (axis, across, middle, lines, index) in zip((wide, upright), panels):
                along = range(len(lines["mean"]))
                last = max(1, len(lines["mean"]) - 1)
                draw: Callable[..., Any]
                if axis == "horizontal":
                    fill, draw = axes.fill_between, lambda a, b, *k, **w: axes.plot(a, b, *k, **w)
                else:
                    fill, draw = axes.fill_betweenx, lambda a, b, *k, **w: axes.plot(b, a, *k, **w)
                band = fill(along, lines["min"], lines["max"], color=GREY, alpha=0.35,
                            linewidth=0, label="min to max")
                band.set_gid("profile-%s-band" % across)
                line, = draw(along, lines["middle"], "-", color=FIT, linewidth=0.4,
                             label="middle %s (%d)" % (middle, index))
                line.set_gid("profile-%s-middle" % across)
                line, = draw(along, lines["mean"], "-", color=INK, linewidth=0.7,
                             label="mean of each %s or %s" % (across, middle))
                line.set_gid("profile-%s" % across)
                low, high = min(lines["min"]), max(lines["max"])
                span = (high - low) or 1.0
                if axis == "horizontal":
                    axes.axhline(0, color=LIMIT, linestyle="--", linewidth=0.6,
                                 label="the frame's mean, %s DN" % ts.number_plain(mean))
                    axes.set_xlim(0, last)
                    axes.set_ylim(low - 0.05 * span, high + 0.45 * span)  # room for the legend
                    axes.set_xlabel("column")
                    axes.set_ylabel("%s: deviation from the mean (%s)" % (what, unit))
                    axes.legend(loc="upper right", ncol=2)
                else:
                    axes.axvline(0, color=LIMIT, linestyle="--", linewidth=0.6)
                    axes.set_ylim(last, 0)
                    axes.set_xlim(low - 0.05 * span, high + 0.05 * span)
                    axes.set_ylabel("row")
                    axes.set_xlabel("deviation (%s)" % unit)

        stack = self.spatial[side]
        dn = self.in_dn(scale, name, what)
        return self.canvas.draw(make, 1, 2, height=PLOT_HEIGHT, widths=[3, 1]), (
            "The %s stack's average frame (%s frames%s), in %s of %s from its mean of "
            "%s&#8201;DN%s: over each column (left) and each row (right, upright as the frame's "
            "rows stand), the mean of its pixels, the band from the smallest to the largest, "
            "and the middle row's (column's) values." % (
                side, ts.text(stack["frames"]), ", the dark stack's subtracted" if above else "",
                name, what, ts.number(mean), " (%s)" % dn if dn else ""))

    def unit(self, side: str) -> Optional[Tuple[float, str, str, str]]:
        """The unit of the non-uniformity the SIDE's frame shows, as the figures give it (DSNU
        in e⁻, PRNU in % of the signal; DSNU in DN without a gain): (DN to it, its name in a
        plot, on the page, the figure's name), or None where the bright stack is not above its
        dark."""
        if side == "dark":
            gain = self.figure("gain_K")
            return (1.0 / gain, "e\u207b", "e&#8315;", "DSNU") if gain else (1.0, "DN", "DN",
                                                                             "DSNU")
        signal = finite(self.spatial["bright"]["mean"], "the bright stack's mean") - \
            finite(self.spatial["dark"]["mean"], "the dark stack's mean")
        return (100.0 / signal, "%", "%", "PRNU") if signal > 0 else None

    @staticmethod
    def in_dn(scale: float, name: str, what: str) -> str:
        """The words that give the figure's unit in DN, for a caption: "1 e⁻ is 0.1994 DN" (at
        the bright stack's signal, for PRNU: "1 % is 20.55 DN"); none where the unit is DN."""
        if scale == 1.0:
            return ""
        return "1&#8201;%s of %s is %s&#8201;DN" % (name, what, ts.number(1.0 / scale))

    def plot_spectrogram(self, side: str) -> Tuple[Optional[str], str]:
        spectra, why = self.detail(side, "spectrogram", "spectrogram")
        if spectra is None:
            assert why is not None
            return None, why
        units = self.unit(side)
        if units is None:
            return None, "the bright stack is not above its dark"
        scale, unit, name, what = units
        if any(spectra.get(axis) is None for axis in ("horizontal", "vertical")):
            return None, ("the %s stack's frame is too thin for its spectrograms (they need two "
                          "rows and two columns)" % side)
        panels = []
        for axis in ("horizontal", "vertical"):
            spectrum = spectra[axis]
            frequency = cast(List[float], series(spectrum["frequency"],
                                                 "the %s spectrogram's frequencies" % side))
            amplitude = series(spectrum["amplitude"], "the %s spectrogram" % side, gaps=True)
            white = optional(spectrum.get("white_level"), "the spectrogram's white level")
            noise = optional(spectrum.get("noise_subtracted"), "the temporal noise subtracted")
            panels.append((axis, frequency, [None if a is None else a * scale for a in amplitude],
                           None if white is None else white * scale,
                           None if noise is None or noise <= 0 else math.sqrt(noise) * scale))
        if not any(f for _, f, _, _, _ in panels):
            return None, "the %s stack's lines are too short for a spectrogram" % side
        below = sum(a is None for _, _, amplitude, _, _ in panels for a in amplitude)

        def make(top: Any, bottom: Any) -> None:
            for axes, (axis, frequency, amplitude, white, noise) in zip((top, bottom), panels):
                # A bin whose power the temporal noise's subtraction leaves negative is below
                # that noise: drawn at the floor, under the smallest measured amplitude, and
                # marked, so that the curve stays whole.
                levels = [a for a in amplitude if a is not None and a > 0] + \
                    [v for v in (white, noise) if v is not None and v > 0]
                floor = min(levels) / 3.0 if levels else 1.0
                shown = [floor if a is None or a <= 0 else a for a in amplitude]
                line, = axes.plot(frequency, shown, "-", color=INK, linewidth=0.6,
                                  label="%s spectrogram" % axis)
                line.set_gid("spectrogram-%s" % axis)
                empty = [f for f, a in zip(frequency, amplitude) if a is None or a <= 0]
                if empty:
                    marks, = axes.plot(empty, [floor] * len(empty), "|", color=GREY,
                                       markersize=5, clip_on=False,
                                       label="below the temporal noise (%d of %d)"
                                       % (len(empty), len(amplitude)))
                    marks.set_gid("spectrogram-%s-below" % axis)
                if white is not None and white > 0:
                    axes.axhline(white, color=LIMIT, linestyle="--", linewidth=0.8,
                                 label="white noise, %s %s" % (ts.number_plain(white), unit))
                if noise is not None:
                    axes.axhline(noise, color=GREY, linestyle=":", linewidth=0.9,
                                 label="temporal noise subtracted, %s %s"
                                 % (ts.number_plain(noise), unit))
                self.canvas.log(axes, "y")
                if empty:  # the floor in sight, and room above the highest line for the legend
                    axes.set_ylim(floor / 1.3, max(shown + levels) * 8.0)
                axes.set_xlim(0, 0.5)
                axes.set_xlabel("spatial frequency (cycles per pixel, %s)" % (
                    "along the rows" if axis == "horizontal" else "down the columns"))
                axes.set_ylabel("%s (%s)" % (what, unit))
                axes.legend(loc="upper right", ncol=2)

        said = ""
        if all(white is None for _, _, _, white, _ in panels):
            said = " No white-noise line: the pixel part's variance is not given."
        if below:
            said += (" Bins whose power lies below the temporal noise subtracted are drawn at "
                     "the floor and marked.")
        return self.canvas.draw(make, 2, 1, height=1.4 * PLOT_HEIGHT), (
            "Periodic patterns of the %s frame: each row (top) or column (bottom), its mean "
            "removed, transformed, its power averaged over the rows (columns), the temporal "
            "noise left in the stack subtracted (the dotted line), and its root in %s; the "
            "dashed line is the white-noise level, the pixel part's deviation.%s" % (
                "dark stack's average" if side == "dark" else "bright minus dark average",
                name, said))

    def plot_histogram(self, side: str, key: str = "histogram") -> Tuple[Optional[str], str]:
        histogram, why = self.detail(side, key, "histogram")
        if histogram is None:
            assert why is not None
            return None, why
        edges = cast(List[float], series(histogram["edges"], "the %s stack's histogram" % side))
        counts = cast(List[float], series(histogram["counts"], "the %s stack's histogram" % side))
        centres = cast(List[float], series(histogram.get("centres") or [], "the %s histogram's centres" % side))
        expected = cast(List[float], series(histogram.get("expected") or [], "the %s histogram's curve" % side))
        if "mean" in histogram:
            mean = finite(histogram["mean"], "the %s histogram's mean" % side)
        else:  # a histogram of the frame's values alone
            mean = finite(self.spatial[side]["mean"], "stack mean")
        units = self.unit(side)
        if units is None:
            return None, "the bright stack is not above its dark"
        scale, unit, name, what = units

        def make(axes: Any) -> None:
            # Empty bins drawn at a tenth of a pixel, below the log axis's shown range.
            shown = [c if c > 0 else 0.1 for c in counts]
            artist = axes.stairs(shown, [(e - mean) * scale for e in edges], color=INK,
                                 linewidth=0.8, baseline=0.1, label="pixels per bin")
            artist.set_gid("histogram")
            if expected and len(expected) == len(centres):
                line, = axes.plot([(c - mean) * scale for c in centres], expected, "-",
                                  color=FIT, linewidth=0.8,
                                  label="normal curve of the same mean and deviation")
                line.set_gid("histogram-expected")
            self.canvas.log(axes, "y")
            axes.set_ylim(0.5, max(counts) * 30.0)  # room for the legend above the peak
            axes.set_xlim((edges[0] - mean) * scale, (edges[-1] - mean) * scale)
            axes.set_xlabel("deviation from the mean (%s)" % unit)
            axes.set_ylabel("pixels")
            axes.legend(loc="upper right")

        frame = "dark stack's average frame" if side == "dark" else \
            "bright stack's average frame minus the dark one"
        if key == "histogram_high_pass":
            frame += (", less its 5 &times; 5 moving average (where the whole window lies "
                      "inside the frame), which takes away the shading of the lens and light")
        quantum = histogram.get("quantum")
        width = histogram.get("bin_quanta")
        bins = ""
        if quantum is not None and isinstance(width, int) and width >= 1:
            step = finite(quantum, "quantum")
            bins = (" Each bin is %s&#8201;DN wide%s: the average of whole-numbered frames "
                    "takes values %s&#8201;DN apart, and a bin a whole number of them wide "
                    "holds as many of them as the next one." % (
                        ts.number(step * width), "" if scale == 1.0 else " (%s&#8201;%s)"
                        % (ts.number(step * width * scale), name), ts.number(step)))
        dn = self.in_dn(scale, name, what)
        return self.canvas.draw(make), (
            "The histogram of the %s, in %s of %s%s, from the mean of %s&#8201;DN, on a "
            "logarithmic axis so that the few pixels far from the rest show, with the normal "
            "curve of the same mean and deviation.%s"
            % (frame, name, what, " (%s)" % dn if dn else "", ts.number(mean), bins))

    def plot_accumulated(self, side: str) -> Tuple[Optional[str], str]:
        curve, why = self.detail(side, "accumulated", "accumulated histogram")
        if curve is None:
            assert why is not None
            return None, why
        x = cast(List[float], series(curve["x"], "the %s accumulated histogram" % side))
        percent = cast(List[float], series(curve["percent"], "the %s accumulated histogram" % side))
        if not x:
            return None, "every pixel of the %s frame has the same value" % side
        pixels = finite(curve["pixels"], "pixels")
        units = self.unit(side)
        if units is None:
            return None, "the bright stack is not above its dark"
        scale, unit, name, what = units

        def make(axes: Any) -> None:
            line, = axes.step([v * scale for v in x], percent, where="post", color=INK,
                              linewidth=0.8, label="pixels beyond the deviation")
            line.set_gid("accumulated")
            self.canvas.log(axes, "y")
            axes.set_ylim(50.0 / pixels, 150.0)
            axes.set_xlim(0, x[-1] * scale)
            axes.set_xlabel("absolute deviation from the mean (%s)" % unit)
            axes.set_ylabel("share of the pixels (%)")
            axes.legend(loc="upper right")

        frame = "dark stack's average frame" if side == "dark" else (
            "bright stack's average frame minus the dark one, high-pass filtered")
        dn = self.in_dn(scale, name, what)
        return self.canvas.draw(make), (
            "The share of the pixels of the %s whose deviation from the mean exceeds x (in %s "
            "of %s%s), in per cent of %s pixels: the number of defect pixels beyond a limit is "
            "read off it." % (frame, name, what, "; %s" % dn if dn else "", ts.number(pixels)))

    # The points and the images.
