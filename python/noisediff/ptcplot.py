"""The photon transfer curve drawn: the temporal noise of one frame against the signal on log-log
axes, with the read-noise floor, the shot-noise line of the fitted gain and the full well, above
V/S against S, which is flat for a linear sensor."""
import io
import math
from typing import Any, Optional, Sequence, Tuple

from noisediff.transfer import PlaneCurve

PLOT_SIZE = (8.0, 9.0)  # inches, at PLOT_DPI: 800 x 900 pixels
PLOT_DPI = 100


def plot(curves: Sequence[PlaneCurve]) -> Optional[Tuple[bytes, bytes]]:
    """The curves as PNG and SVG bytes; None if Matplotlib is missing."""
    try:
        import matplotlib  # type: ignore[import]
        matplotlib.use("Agg")
        from matplotlib import pyplot
    except ImportError:
        return None
    # For this plot alone, not for the caller's: the same SVG from the same table, text that stays
    # text, and labels (file names, lists a person typed) whose dollar signs and backslashes are
    # text, as this plot writes no formula of its own.
    style = {"svg.hashsalt": "noisediff-ptc", "svg.fonttype": "none", "text.parse_math": False}
    with matplotlib.rc_context(style):
        return _draw(curves, pyplot)


def _draw(curves: Sequence[PlaneCurve], pyplot: Any) -> Tuple[bytes, bytes]:
    figure, (axes, ratio) = pyplot.subplots(2, 1, figsize=PLOT_SIZE, dpi=PLOT_DPI, sharex=True,
                                            gridspec_kw={"height_ratios": [3, 2]})
    axes.set_xscale("log")
    axes.set_yscale("log")
    shown_all = [p for c in curves for p in c.points if p.signal_adu > 0 and p.noise_adu > 0]
    lo = min(p.signal_adu for p in shown_all) / 2.0
    hi = max(p.signal_adu for p in shown_all) * 2.0
    span = [lo * (hi / lo) ** (i / 100.0) for i in range(101)]
    for i, c in enumerate(curves):
        colour = "C%d" % (i % 10) if len(curves) > 1 else "C0"
        name = "%s: " % c.plane if c.plane else ""
        read = c.read_noise_adu
        shown = [p for p in c.points if p.signal_adu > 0 and p.noise_adu > 0]
        fitted = sorted(c.fitted, key=lambda p: p.signal_adu)  # as the fit took them
        others = [p for p in shown if not p.fitted and not p.flag]
        flagged = [p for p in shown if p.flag and p.flag != "dark"]
        axes.plot([p.signal_adu for p in fitted], [p.noise_adu for p in fitted], "o",
                  color=colour, label="%spairs in the fit" % name)
        if others:
            axes.plot([p.signal_adu for p in others], [p.noise_adu for p in others], "o",
                      color=colour, markerfacecolor="none", label="%sother pairs" % name)
        if flagged:
            axes.plot([p.signal_adu for p in flagged], [p.noise_adu for p in flagged], "x",
                      color=colour, label="%sclipped or saturated" % name)
        axes.plot(span, [math.sqrt(s / c.gain) for s in span], "--", color=colour,
                  label="%sshot noise, slope 1/2: gain %.4g e-/ADU" % (name, c.gain))
        axes.plot(span, [math.sqrt(read ** 2 + s / c.gain) for s in span], "-",
                  color="0.6", linewidth=0.8)
        first, last = c.fit_signal
        if len(curves) == 1:
            axes.axhline(read, color="C2", linestyle=":",
                         label="read-noise floor: %.3g ADU = %.3g e-" % (read, read * c.gain))
            axes.axvspan(first, last, color="C0", alpha=0.08, label="range of the fit")
            axes.annotate("read-noise floor", (lo * 1.1, read), xytext=(0, -12),
                          textcoords="offset points", color="C2")
            middle = math.sqrt(first * last)
            axes.annotate("shot noise", (middle, math.sqrt(middle / c.gain)), xytext=(8, -14),
                          textcoords="offset points", color="C1")
        if c.full_well_upper_adu is not None and c.full_well_upper_e is not None:
            # Exposures too far apart there: the full well lies somewhere in the band.
            axes.axvspan(c.full_well_adu, c.full_well_upper_adu,
                         color=colour if len(curves) > 1 else "C3", alpha=0.12,
                         label="%sfull well: between %.0f and %.0f ADU = %.0f and %.0f e-" %
                         (name, c.full_well_adu, c.full_well_upper_adu, c.full_well_e,
                          c.full_well_upper_e))
        elif c.full_well_reached:
            axes.axvline(c.full_well_adu, color=colour if len(curves) > 1 else "C3",
                         linestyle="-.", label="%sfull well: %.0f ADU = %.0f e-" %
                         (name, c.full_well_adu, c.full_well_e))
        elif c.converter_end is not None:
            end = c.converter_end
            axes.axvline(end.signal_adu, color=colour if len(curves) > 1 else "C3",
                         linestyle=":", label="%sthe converter ends first: %s clipped at %d ADU"
                         % (name, end.label, end.level_adu))
        if c.full_well_reached and len(curves) == 1:
            axes.annotate("full well", (c.full_well_adu, read), xytext=(-4, 4),
                          textcoords="offset points", color="C3", ha="right")
        # V/S against S: flat at 1/K for a linear sensor; a bend is a non-linearity.
        # Pairs past the turn-over or clipped would only stretch the axis.
        for group, face, what in ((fitted, colour, "in the fit"),
                                  ([p for p in shown if not p.flag and not p.fitted],
                                   "none", "other pairs")):
            if group:
                ratio.errorbar([p.signal_adu for p in group],
                               [p.signal_variance_adu2 / p.signal_adu for p in group],
                               yerr=[p.variance_error_adu2 / p.signal_adu for p in group],
                               fmt="o", color=colour, markerfacecolor=face, markersize=4,
                               capsize=2, label="%sV/S, %s" % (name, what))
        ratio.axhline(1.0 / c.gain, color=colour, linestyle="--", linewidth=0.8,
                      label="%s1/K of the fit" % name)
    ratio.set_xscale("log")
    ratio.set_xlabel("signal above bias (ADU)")
    ratio.set_ylabel("V / S (ADU/e-)")
    ratio.grid(True, which="both", linewidth=0.3)
    ratio.legend(loc="best", fontsize="small", ncol=2 if len(curves) > 1 else 1)
    ratio.set_title("Linearity: V/S is 1/K everywhere for a linear sensor", fontsize="medium")
    axes.set_xlim(lo, hi)
    floor = min(c.read_noise_adu for c in curves)
    axes.set_ylim(min(floor, min(p.noise_adu for p in shown_all)) / 2.0,
                  max(p.noise_adu for p in shown_all) * 2.0)
    axes.set_ylabel("temporal noise of one frame (ADU)")
    axes.set_title("Photon transfer curve")
    axes.grid(True, which="both", linewidth=0.3)
    axes.legend(loc="upper left", fontsize="small")
    figure.tight_layout()
    png, svg = io.BytesIO(), io.BytesIO()
    try:
        figure.savefig(png, format="png", metadata={"Software": None})
        figure.savefig(svg, format="svg", metadata={"Date": None})
    finally:
        pyplot.close(figure)
    return png.getvalue(), svg.getvalue()
