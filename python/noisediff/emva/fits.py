"""The data sheet's line fits and its saturation point, on plain lists of floats, each sum in
the order of the points."""
import math


def slope_through_origin(x, y):
    sxx = sum(a * a for a in x)
    return sum(a * b for a, b in zip(x, y)) / sxx if sxx > 0 else None


def line_fit(x, y, weights=None):
    """(slope, intercept) of the weighted least-squares line, or None for fewer than two
    distinct x."""
    w = weights or [1.0] * len(x)
    sw = sum(w)
    if len(x) < 2 or sw <= 0:
        return None
    mx = sum(wi * xi for wi, xi in zip(w, x)) / sw
    my = sum(wi * yi for wi, yi in zip(w, y)) / sw
    sxx = sum(wi * (xi - mx) ** 2 for wi, xi in zip(w, x))
    if sxx <= 0:
        return None
    slope = sum(wi * (xi - mx) * (yi - my) for wi, xi, yi in zip(w, x, y)) / sxx
    return slope, my - slope * mx


def saturation_index(variances):
    """The point of the largest variance over the whole set (of equals, the brighter). Past it
    the pixels are at the full well or the converter's end and their variance falls to the read
    noise or the quantisation alone, with noise of its own: a scan from the brightest point down
    that stops at the first maximum it meets would stop on that plateau."""
    return max(range(len(variances)), key=lambda i: (variances[i], i))


def positive(value):
    """Whether VALUE is a figure given, finite and above 0."""
    return value is not None and math.isfinite(value) and value > 0
