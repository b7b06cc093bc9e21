"""The data sheet's line fits and its saturation point, on plain lists of floats, each sum in
the order of the points."""
import math
from typing import Iterable, Optional, Sequence, Tuple


def slope_through_origin(x: Sequence[float], y: Sequence[float]) -> Optional[float]:
    sxx = sum(a * a for a in x)
    return sum(a * b for a, b in zip(x, y)) / sxx if sxx > 0 else None


def line_fit(x: Sequence[float], y: Sequence[float],
             weights: Optional[Sequence[float]] = None) -> Optional[Tuple[float, float]]:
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


def saturation_index(variances: Sequence[float]) -> int:
    """The point of the largest variance over the whole set (of equals, the brighter). Past it
    the pixels are at the full well or the converter's end and their variance falls to the read
    noise or the quantisation alone, with noise of its own: a scan from the brightest point down
    that stops at the first maximum it meets would stop on that plateau."""
    return max(range(len(variances)), key=lambda i: (variances[i], i))


def positive(value: Optional[float]) -> bool:
    """Whether VALUE is a figure given, finite and above 0."""
    return value is not None and math.isfinite(value) and value > 0


def slope_error(x: Sequence[float], variances: Sequence[float],
                shared: Iterable[Tuple[Sequence[int], float]] = ()) -> Optional[float]:
    """The statistical error of the slope through the origin b = sum(x y) / sum(x^2) of points
    at X whose y have the expected VARIANCES: b is linear in the y, so var(b) is
    sum(x_i^2 var(y_i)) / sum(x^2)^2, plus, for each (indices, variance) of SHARED, points
    whose y share one term of that variance (as points share their dark point's),
    (sum of their x_i)^2 variance / sum(x^2)^2.

    The expected variances, not the points' scatter about the line: a response that bends
    scatters the points far more than their noise does, and that is a bias of the slope (the
    linearity shows it), not an error of its measurement. None without a point above 0."""
    sxx = sum(a * a for a in x)
    if not sxx > 0:
        return None
    variance = sum(a * a * v for a, v in zip(x, variances))
    for indices, shared_variance in shared:
        variance += sum(x[i] for i in indices) ** 2 * shared_variance
    return math.sqrt(variance) / sxx
