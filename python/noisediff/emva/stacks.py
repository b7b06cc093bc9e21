"""The spatial detail of a stack beside its figures: profiles, spectrograms, histograms of the
pixels' deviations, the accumulated share of far pixels, the high-pass filter that removes
shading, and the SNR with the non-uniformity counted in.

Each function takes a stack's average frame (a float array of M rows and N columns, in DN: the
per-pixel sums divided by the L frames) or numbers from its figures, and returns plain numbers,
lists and dicts that JSON carries as they are, so that a reader of results.json can draw each
curve again.

Beside them, the stacks' figures: DSNU, PRNU and their row, column and pixel parts from the
set's bright and dark stacks, and the total SNR over the SNR plot's photons."""
from __future__ import annotations

import math
from typing import TYPE_CHECKING, Any, Dict, List, Mapping, Optional, Sequence, Tuple, Union

import numpy as np

from noisediff.emva import schema
from noisediff.emva.fits import positive
from noisediff.emva.schema import QUANTISATION_DN2
from noisediff.errors import UsageError

if TYPE_CHECKING:
    import numpy.typing as npt

    from noisediff.emva.descriptor import Descriptor
    from noisediff.emva.figures import Figures
    from noisediff.emva.measure import Measured

    Floats = npt.NDArray[np.float64]

MAX_BINS = 256
MAX_POINTS = 256
AXES = ("horizontal", "vertical")
SPECTRUM_LINES = 256  # lines transformed together


def _frame(array: Any, name: str, smallest: int = 1) -> Floats:
    frame: Floats = np.asarray(array, dtype=np.float64)
    if frame.ndim != 2 or min(frame.shape) < smallest:
        raise UsageError("%s must be a frame of rows and columns (at least %d x %d), not of shape %s" %
                         (name, smallest, smallest, frame.shape))
    if not np.isfinite(frame).all():
        raise UsageError("%s holds a value that is no finite number" % name)
    return frame


def _values(values: Any, name: str = "the values") -> Floats:
    v: Floats = np.asarray(values, dtype=np.float64).ravel()
    if v.size == 0:
        raise UsageError("%s are empty" % name)
    if not np.isfinite(v).all():
        raise UsageError("%s hold a value that is no finite number" % name)
    return v


def _number(value: Any, name: str, low: Optional[float] = None,
            above: Optional[float] = None) -> float:
    if isinstance(value, bool) or not isinstance(value, (int, float, np.integer, np.floating)) \
            or not math.isfinite(value):
        raise UsageError("%s must be a finite number, not %r" % (name, value))
    if low is not None and value < low:
        raise UsageError("%s must be at least %g, not %r" % (name, low, value))
    if above is not None and value <= above:
        raise UsageError("%s must be above %g, not %r" % (name, above, value))
    return float(value)


def profiles(average: Any, dark_average: Any = None) -> Dict[str, Any]:
    """The horizontal and vertical profiles of an average frame, in DN; with `dark_average`,
    of the frame minus it (the bright stack's profiles are taken above dark).

    Returns {"mean": the frame's mean,
             "horizontal": {"mean", "min", "max": per column, over the column's M pixels;
                            "middle": the middle row's value in each column; "middle_index": that
                            row, M // 2 counted from 0 (the second of the two middles of an even M)},
             "vertical": likewise per row, over the row's N pixels, with the middle column N // 2}.
    The lists run in the frame's order: column 0 first, row 0 first."""
    frame = _frame(average, "the average frame")
    if dark_average is not None:
        dark = _frame(dark_average, "the dark average frame")
        if dark.shape != frame.shape:
            raise UsageError("the dark average frame is %d x %d, the bright one %d x %d" %
                             (dark.shape[1], dark.shape[0], frame.shape[1], frame.shape[0]))
        frame = frame - dark
    rows, columns = frame.shape

    def along(axis: int, middle: Floats) -> Dict[str, Any]:
        return {"mean": frame.mean(axis=axis).tolist(), "min": frame.min(axis=axis).tolist(),
                "max": frame.max(axis=axis).tolist(), "middle": middle.tolist()}

    horizontal = along(0, frame[rows // 2])
    horizontal["middle_index"] = rows // 2
    vertical = along(1, frame[:, columns // 2])
    vertical["middle_index"] = columns // 2
    return {"mean": float(frame.mean()), "horizontal": horizontal, "vertical": vertical}


def _noise_left(temporal_variance: Any, frames: Any) -> float:
    """sigma^2_stack / L summed over the stacks a frame is made of (one, or a bright and a dark)."""
    variances = temporal_variance if isinstance(temporal_variance, (list, tuple)) else [temporal_variance]
    lengths = frames if isinstance(frames, (list, tuple)) else [frames]
    if len(variances) != len(lengths):
        raise UsageError("give a temporal variance for each stack's number of frames (%d and %d given)" %
                         (len(variances), len(lengths)))
    noise = 0.0
    for variance, length in zip(variances, lengths):
        variance = _number(variance, "the stack's temporal variance", low=0.0)
        if isinstance(length, bool) or not isinstance(length, (int, np.integer)) or length < 1:
            raise UsageError("a stack's number of frames must be a whole number of at least 1, not %r" % (length,))
        noise += variance / int(length)
    return noise


def spectrogram(average: Any, temporal_variance: Any, frames: Any, axis: str, *,
                pixel_variance: Optional[float] = None) -> Dict[str, Any]:
    """The spectrogram of an average frame along `axis`, in DN.

    "horizontal": each row of the frame, its mean removed, is transformed (numpy.fft.rfft over
    its N pixels); the squared magnitudes are averaged over the M rows and divided by N. The
    temporal noise left in the stack, sigma^2_stack / L (`temporal_variance` in DN^2 over `frames`
    L), is white with that variance, and is subtracted. "vertical" likewise over the columns
    (each column of M pixels, averaged over the N columns). For a frame made of two stacks (the
    bright minus the dark average), give both: temporal_variance=(bright, dark), frames=(L_b, L_d);
    the noise left is the sum of each sigma^2 / L.

    The normalisation: for white spatial noise of variance s^2 the power is s^2 at every
    frequency, and its root, the amplitude, is s, the standard deviation of the pixels (Parseval:
    the mean power over the N frequencies of the full transform is the line's variance). A sine of
    amplitude a at one of the frequencies k / N shows as a^2 N / 4 in its bin (amplitude
    a sqrt(N) / 2): a pattern stands out of the white noise more, the longer the lines.

    The frequencies are k / N cycles per pixel for k = 1 .. N // 2 (0.5 at most): the zero
    frequency, which removing each line's mean leaves at 0, is not given. Where the temporal
    noise's subtraction leaves a negative power, the amplitude is None (no root of a negative
    number, as the spatial figures give none); the power is given as it is.

    `pixel_variance`, the pixel part's spatial variance s^2_pixel in DN^2 (for the bright minus
    dark frame, the bright's minus the dark's), gives the white-noise level sqrt(s^2_pixel) to
    draw as a line; None where it is not given or negative.

    Returns {"axis", "frequency": [...], "power": [...] (DN^2), "amplitude": [...] (DN, or None),
    "white_level" (DN or None), "noise_subtracted" (DN^2), "lines" (rows or columns averaged),
    "length" (pixels in a line)}. For DSNU in e- divide the amplitudes by K; for PRNU in % of the
    signal multiply them by 100 / (mu_y - mu_y.dark)."""
    if axis not in AXES:
        raise UsageError("the axis is one of %s, not %r" % (", ".join(AXES), axis))
    frame = _frame(average, "the average frame")
    lines = frame if axis == "horizontal" else frame.T
    count, length = lines.shape
    if length < 2:
        raise UsageError("a %s spectrogram needs lines of two pixels or more, not %d" % (axis, length))
    noise = _noise_left(temporal_variance, frames)
    summed = np.zeros(length // 2)
    for first in range(0, count, SPECTRUM_LINES):  # a block of lines at a time: bounded memory
        block = lines[first:first + SPECTRUM_LINES]
        transform = np.fft.rfft(block - block.mean(axis=1, keepdims=True), axis=1)[:, 1:]
        summed += (transform.real ** 2 + transform.imag ** 2).sum(axis=0)
    power = summed / (count * length) - noise
    white: Optional[float] = None
    if pixel_variance is not None:
        s2 = _number(pixel_variance, "the pixel part's variance")
        white = math.sqrt(s2) if s2 >= 0 else None
    return {"axis": axis,
            "frequency": (np.arange(1, length // 2 + 1) / length).tolist(),
            "power": power.tolist(),
            "amplitude": [math.sqrt(p) if p >= 0 else None for p in power.tolist()],
            "white_level": white, "noise_subtracted": noise, "lines": count, "length": length}


def histogram(values: Any, quantum: float, *, max_bins: int = MAX_BINS) -> Dict[str, Any]:
    """A histogram of values that are whole multiples of `quantum` (an average of L integer frames
    is a multiple of 1/L DN; the bright minus the dark average of L_b and L_d frames a multiple of
    1 / lcm(L_b, L_d); high_pass's result of divisor L a multiple of 1 / (25 L)).

    Each bin holds the same odd number w of multiples, w the smallest odd number that keeps the
    bins at most `max_bins`: its centre is a multiple and its edges lie half a quantum beyond its
    outer multiples. Bins of unequal numbers of multiples would make the counts alternate and look
    like missing codes; these do not. Values more than a millionth of a quantum from a multiple
    are refused: the quantum is not theirs.

    Returns {"edges": bins + 1 values, "centres", "counts" (ints), "expected": the normal curve of
    the values' mean and standard deviation (divisor n - 1) at each centre, as counts
    (n w quantum density); "mean", "deviation", "pixels", "quantum", "bin_quanta": w}. Plot the
    deviations from the mean by subtracting "mean" from the edges and centres."""
    v = _values(values)
    q = _number(quantum, "the quantum", above=0.0)
    if isinstance(max_bins, bool) or not isinstance(max_bins, (int, np.integer)) or max_bins < 1:
        raise UsageError("the most bins must be a whole number of at least 1, not %r" % (max_bins,))
    scaled = v / q
    if np.abs(scaled).max() >= 2.0 ** 52:
        raise UsageError("the values span more than 2^52 quanta of %g" % q)
    k = np.rint(scaled)
    off = float(np.abs(scaled - k).max())
    if off > 1e-6:
        raise UsageError("the values are not whole multiples of the quantum %r (one is %.3g of it off): "
                         "give the frame's own quantum (1/L DN for an average of L frames)" % (q, off))
    k = k.astype(np.int64)
    low = int(k.min())
    span = int(k.max()) - low + 1
    width = -(-span // int(max_bins))
    if width % 2 == 0:
        width += 1
    bins = -(-span // width)
    counts = np.bincount((k - low) // width, minlength=bins)
    half = width // 2
    centres = (low + half + width * np.arange(bins)) * q
    edges = (low - 0.5 + width * np.arange(bins + 1)) * q
    n = v.size
    mean = float(v.mean())
    deviation = float(v.std(ddof=1)) if n > 1 else 0.0
    if deviation > 0:
        z = (centres - mean) / deviation
        expected = n * width * q * np.exp(-0.5 * z * z) / (deviation * math.sqrt(2.0 * math.pi))
    else:  # every value the same: all of them in its bin
        expected = counts.astype(np.float64)
    return {"edges": edges.tolist(), "centres": centres.tolist(), "counts": counts.tolist(),
            "expected": expected.tolist(), "mean": mean, "deviation": deviation, "pixels": n,
            "quantum": q, "bin_quanta": width}


def high_pass(frame: Any, divisor: float = 1) -> Floats:
    """The frame minus its 5 x 5 moving average, where the whole window lies inside the frame:
    (M - 4) x (N - 4) values, value [i][j] belonging to the frame's pixel [i + 2][j + 2].

    Each value is (25 y - S) / (25 divisor), S the window's sum: give the stack's per-pixel
    integer sums and divisor=L for the average frame's high-pass, exact: the sums and S are
    integers (int64), and the one division is correctly rounded. A float frame is summed in
    float64 the same way (exact too where its values are whole numbers below 2^47). The result of
    divisor L is a multiple of 1 / (25 L): the quantum to give histogram()."""
    raw = np.asarray(frame)
    if raw.ndim != 2 or min(raw.shape) < 5:
        raise UsageError("the high-pass filter needs a frame of at least 5 x 5 pixels, not of shape %s" %
                         (raw.shape,))
    divisor = _number(divisor, "the divisor", above=0.0)
    if np.issubdtype(raw.dtype, np.integer) or raw.dtype == np.bool_:
        if raw.size and (int(raw.max()) >= 2 ** 47 or int(raw.min()) <= -2 ** 47):
            raise UsageError("the frame's sums reach 2^47, beyond the filter's exact range")
        y: npt.NDArray[Any] = raw.astype(np.int64)
    else:
        y = _frame(raw, "the frame", 5)
    rows, columns = y.shape
    across = y[:, 0:columns - 4] + y[:, 1:columns - 3] + y[:, 2:columns - 2] + y[:, 3:columns - 1] + y[:, 4:]
    window = across[0:rows - 4] + across[1:rows - 3] + across[2:rows - 2] + across[3:rows - 1] + across[4:]
    filtered: Floats = (25 * y[2:rows - 2, 2:columns - 2] - window) / (25.0 * divisor)
    return filtered


def accumulated(values: Any, quantum: Optional[float] = None, *,
                max_points: int = MAX_POINTS) -> Dict[str, Any]:
    """The accumulated histogram: the share of the values (%) whose absolute deviation from their
    mean exceeds x, for x from 0 in equal steps up to the largest deviation (excluded: the share
    is 0 there, which a log axis cannot show). With `quantum` (the one histogram() takes), the step
    is a whole number of quanta, the fewest that keep the points at most `max_points`; without, the
    largest deviation / max_points.

    Returns {"x": [...], "percent": [...], "count": the values beyond each x, "pixels", "mean",
    "largest": the largest absolute deviation}."""
    v = _values(values)
    if isinstance(max_points, bool) or not isinstance(max_points, (int, np.integer)) or max_points < 1:
        raise UsageError("the most points must be a whole number of at least 1, not %r" % (max_points,))
    mean = float(v.mean())
    deviations = np.sort(np.abs(v - mean))
    largest = float(deviations[-1])
    if quantum is not None:
        q = _number(quantum, "the quantum", above=0.0)
        step = q * max(1, math.ceil(largest / q / max_points))
    else:
        step = largest / max_points
    if largest > 0 and step > 0:
        x = step * np.arange(math.ceil(largest / step) + 1)
        x = x[x < largest]
    else:  # every value the same: none deviates
        x = np.zeros(0)
    count = v.size - np.searchsorted(deviations, x, side="right")
    return {"x": x.tolist(), "percent": (100.0 * count / v.size).tolist(), "count": count.tolist(),
            "pixels": int(v.size), "mean": mean, "largest": largest}


def total_snr(mu_p: Any, eta: float, sigma_d_e: float, K: float, dsnu_e: float,
              prnu_percent: float) -> Union[float, List[float]]:
    """The SNR with the spatial non-uniformity counted in, at mu_p photons per pixel:

        SNR_tot = eta mu_p / sqrt(sigma_d^2 + sigma_q^2 / K^2 + eta mu_p + DSNU^2 + (PRNU/100 eta mu_p)^2)

    with sigma_q^2 = 1/12 DN^2. The units are the data sheet's figures': `eta` the quantum
    efficiency as a fraction (results.json's quantum_efficiency / 100, not in %), `sigma_d_e` the
    temporal dark noise in e- (dark_noise_e, sqrt(sigma^2_y.dark - 1/12) / K: so that
    sigma_d^2 + sigma_q^2 / K^2 = sigma^2_y.dark / K^2), `K` the system gain in DN/e- (gain_K, the
    slope of the variance against the mean; 1/K is e-/DN), `dsnu_e` the DSNU in e- (dsnu_e) and
    `prnu_percent` the PRNU in % (prnu_percent).

    With PRNU = DSNU = 0 this is the temporal SNR; at high signal it tends to 100 / PRNU.
    `mu_p` a number gives a float; a sequence or array gives a list of floats."""
    eta = _number(eta, "the quantum efficiency eta (a fraction)", above=0.0)
    sigma_d_e = _number(sigma_d_e, "the dark noise sigma_d (e-)", low=0.0)
    K = _number(K, "the system gain K (DN/e-)", above=0.0)
    dsnu_e = _number(dsnu_e, "the DSNU (e-)", low=0.0)
    prnu = _number(prnu_percent, "the PRNU (%)", low=0.0) / 100.0
    photons = np.asarray(mu_p, dtype=np.float64)
    if not np.isfinite(photons).all() or (photons < 0).any():
        raise UsageError("the photons must be finite numbers of at least 0")
    signal = eta * photons
    variance = sigma_d_e ** 2 + QUANTISATION_DN2 / (K * K) + signal + dsnu_e ** 2 + (prnu * signal) ** 2
    snr = signal / np.sqrt(variance)
    curve: List[float] = snr.tolist()
    return float(snr) if snr.ndim == 0 else curve


# ---------------------------------------------------------------------------------------------
# The stacks' figures

def spatial_parts(stats: Mapping[str, Any], rows: int, columns: int
                  ) -> Tuple[float, Optional[float], Optional[float], Optional[float]]:
    """The corrected spatial variance of a stack and its column, row and pixel parts (the
    definitions of docs/data-sheet.md); the parts may be negative."""
    L, M, N = stats["frames"], rows, columns
    t = stats["temporal_variance"]
    s2 = stats["spatial_variance"] - t / L
    cav = stats["column_variance"] - t / (L * M)
    rav = stats["row_variance"] - t / (L * N)
    d = M * N - M - N
    if d <= 0:
        return s2, None, None, None
    col = ((M * N - M) * cav - N * (s2 - rav)) / d
    row = ((M * N - N) * rav - M * (s2 - cav)) / d
    pixel = M * N * (s2 - cav - rav) / d
    return s2, row, col, pixel


def _stack(m: Measured) -> Dict[str, Any]:
    """The stack statistics of a point that has them: the callers take the points of stacks."""
    assert m.stack is not None
    return m.stack


def _sums(m: Measured) -> npt.NDArray[np.uint64]:
    """The per-pixel sums of a stack measured from its frames."""
    assert m.sums is not None
    return m.sums


def frames_of(m: Measured) -> int:
    """A stack's number of frames."""
    return int(_stack(m)["frames"])


def _stack_record(m: Measured) -> Dict[str, Any]:
    s = _stack(m)
    return {"frames": s["frames"], "exposure_ns": m.point.exposure_ns, "mean": s["mean"],
            "column_profile": [float(v) for v in s["column_means"]],
            "row_profile": [float(v) for v in s["row_means"]], "images": list(m.point.images)}


THIN = "the row, column and pixel split needs more pixels than rows plus columns (MN > M + N)"
SPLIT = {"dsnu": ["dsnu_row_e", "dsnu_column_e", "dsnu_pixel_e"],
         "prnu": ["prnu_row_percent", "prnu_column_percent", "prnu_pixel_percent"]}


def bright_stack(measured: Sequence[Measured]) -> Optional[Measured]:
    """The bright stack: the bright point with the most images (more than two; of equals, the
    first), or None."""
    stacks = [m for m in measured if m.stack is not None and m.point.bright]
    return max(stacks, key=frames_of) if stacks else None


def stack_figures(descriptor: Descriptor, f: Figures, measured: Sequence[Measured],
                  K: Optional[float], release: str) -> Optional[Dict[str, Any]]:
    """DSNU and PRNU from the stacks: the bright stack is the bright point with the most images
    (more than two), its dark the dark point with the most images at its exposure."""
    _, N, M = descriptor.size()
    stacks = [m for m in measured if m.stack is not None]
    bright = bright_stack(measured)
    dark_candidates = [m for m in stacks if not m.point.bright and
                       (bright is None or m.point.exposure_ns == bright.point.exposure_ns)]
    dark = max(dark_candidates, key=frames_of, default=None)
    if dark is None:
        f.null(schema.group("stacks"), "the set has no dark stack (a dark point of more than two images%s)" %
               (" at the bright stack's exposure" if bright else ""))
        return None
    split_note = None if release == "4.0" else "the row, column and pixel parts are Release 4.0's"
    dark_stack = _stack(dark)
    f.set("stack_temporal_variance_dark_dn2", dark_stack["temporal_variance"],
          "%d frames, divisor L - 1" % dark_stack["frames"])
    d_total, d_row, d_col, d_pixel = spatial_parts(dark_stack, M, N)
    d_parts = [d_row, d_col, d_pixel]

    def dsnu(var: Optional[float]) -> Tuple[Optional[float], Optional[str]]:
        if var is None:
            return None, THIN
        if var < 0:
            return None, "negative spatial variance: no figure"
        return (math.sqrt(var) / K, None) if K else (None, "needs the gain")

    value, note = dsnu(d_total)
    f.set("dsnu_e", value, note)
    f.set("dsnu_dn", math.sqrt(d_total) if d_total >= 0 else None,
          None if d_total >= 0 else "negative spatial variance: no figure")
    for name, var in zip(SPLIT["dsnu"], d_parts):
        if split_note:
            f.set(name, None, split_note)
        else:
            f.set(name, *dsnu(var))
    result: Dict[str, Any] = {"dark": _stack_record(dark), "bright": None}
    if dark.sums is not None:  # measured here, not made by hand
        result["dark"].update(_dark_detail(dark, None if split_note else d_pixel))
    if bright is None:
        f.null(["prnu_percent", "stack_temporal_variance_bright_dn2"] + SPLIT["prnu"],
               "the set has no bright stack (a bright point of more than two images)")
        return result
    bright_stack_ = _stack(bright)
    f.set("stack_temporal_variance_bright_dn2", bright_stack_["temporal_variance"],
          "%d frames, divisor L - 1" % bright_stack_["frames"])
    b_total, b_row, b_col, b_pixel = spatial_parts(bright_stack_, M, N)
    signal = bright_stack_["mean"] - dark_stack["mean"]

    def prnu(b: Optional[float], d: Optional[float]) -> Tuple[Optional[float], Optional[str]]:
        if b is None or d is None:
            return None, THIN
        if b - d < 0:
            return None, "negative spatial variance: no figure"
        if signal <= 0:
            return None, "the bright stack is not above its dark"
        return 100.0 * math.sqrt(b - d) / signal, None

    f.set("prnu_percent", *prnu(b_total, d_total))
    for name, b, d in zip(SPLIT["prnu"], [b_row, b_col, b_pixel], d_parts):
        if split_note:
            f.set(name, None, split_note)
        else:
            f.set(name, *prnu(b, d))
    result["bright"] = _stack_record(bright)
    if bright.sums is not None and dark.sums is not None:
        result["bright"].update(_bright_detail(
            bright, dark,
            None if split_note or b_pixel is None or d_pixel is None else b_pixel - d_pixel))
    return result


# ---------------------------------------------------------------------------------------------
# The stacks' spatial detail: profiles, spectrograms, histograms on the stack's own quantum, the
# high-pass filtered PRNU, the accumulated share of far pixels, and the total SNR (noisediff.emva.stacks)

def _spectrograms(frame: Floats, temporal_variance: Any, frames: Any,
                  pixel_variance: Optional[float]) -> Dict[str, Optional[Dict[str, Any]]]:
    """Along the rows and down the columns; None along lines of one pixel (a frame of one row
    has no vertical spectrogram)."""
    lengths = {"horizontal": frame.shape[1], "vertical": frame.shape[0]}
    return {axis: spectrogram(frame, temporal_variance, frames, axis,
                                      pixel_variance=pixel_variance)
            if lengths[axis] >= 2 else None for axis in AXES}


def _dark_detail(dark: Measured, pixel_variance: Optional[float]) -> Dict[str, Any]:
    """The dark stack's profiles, spectrograms (DN), histogram and accumulated histogram: its
    average frame is a multiple of 1/L DN, and so are its bins."""
    L = _stack(dark)["frames"]
    average = _sums(dark) / float(L)
    quantum = 1.0 / L
    return {"profiles": profiles(average),
            "spectrogram": _spectrograms(average, _stack(dark)["temporal_variance"], L,
                                         pixel_variance),
            "histogram": histogram(average, quantum),
            "accumulated": accumulated(average, quantum)}


def _bright_detail(bright: Measured, dark: Measured,
                   pixel_variance: Optional[float]) -> Dict[str, Any]:
    """The bright stack's detail, of its average frame minus the dark stack's: that difference
    is a multiple of 1 / lcm(L_b, L_d) DN, formed exactly from the integer sums; its high-pass
    filtered form, from the sums too, a multiple of 1 / (25 L_b L_d) (1 / (25 L) for stacks of
    one length)."""
    L_b, L_d = _stack(bright)["frames"], _stack(dark)["frames"]
    sums_b = _sums(bright).astype(np.int64)
    sums_d = _sums(dark).astype(np.int64)
    common = math.lcm(L_b, L_d)
    above = (sums_b * (common // L_b) - sums_d * (common // L_d)) / float(common)
    filtered: Optional[Floats] = None
    quantum = 0.0
    if min(above.shape) >= 5:  # else no whole 5 x 5 window
        if L_b == L_d:
            filtered, quantum = high_pass(sums_b - sums_d, L_b), 1.0 / (25 * L_b)
        else:
            filtered = high_pass(L_d * sums_b - L_b * sums_d, L_b * L_d)
            quantum = 1.0 / (25 * L_b * L_d)
    detail: Dict[str, Any] = {
        "profiles": profiles(above),
        "spectrogram": _spectrograms(above, (_stack(bright)["temporal_variance"],
                                             _stack(dark)["temporal_variance"]), (L_b, L_d),
                                     pixel_variance),
        "histogram": histogram(above, 1.0 / common)}
    if filtered is not None:
        detail["histogram_high_pass"] = histogram(filtered, quantum)
        detail["accumulated"] = accumulated(filtered, quantum)
    else:
        detail["histogram_high_pass"] = detail["accumulated"] = None
    return detail


TOTAL_SNR_POINTS = 201


def snr_span(low: float, high: float) -> List[float]:
    """The photons of the SNR plot's curves: from LOW to HIGH in equal steps of log."""
    steps = TOTAL_SNR_POINTS - 1
    return [low * (high / low) ** (i / steps) for i in range(TOTAL_SNR_POINTS)]


def total_snr_curve(f: Figures, photons: Sequence[float]) -> Dict[str, Any]:
    """The SNR with DSNU and PRNU counted in, over the photons of the SNR plot (half the lowest
    of the points and the threshold to 1.5 times the highest of the points and the saturation,
    in equal steps of log), or None and a note where a figure it needs is not given."""
    need = [("quantum_efficiency", "\u03b7"), ("dark_noise_e", "\u03c3_d"), ("gain_K", "K"),
            ("dsnu_e", "DSNU"), ("prnu_percent", "PRNU")]
    eta, sigma_d, K, dsnu, prnu = (f.value(name) for name, _ in need)
    shown = [p for p in photons if p > 0]
    if eta is None or sigma_d is None or K is None or dsnu is None or prnu is None or not shown:
        missing = [symbol for name, symbol in need if f.value(name) is None]
        return {"photons": None, "snr": None,
                "note": "needs %s" % ", ".join(missing) if missing else
                "no bright point above 0 photons"}
    low, high = min(shown), max(shown)
    threshold, saturation = f.value("sensitivity_threshold_photons"), f.value("saturation_photons")
    if threshold is not None and positive(threshold):
        low = min(low, threshold)
    if saturation is not None and positive(saturation):
        high = max(high, saturation)
    grid = snr_span(low / 2.0, high * 1.5)
    return {"photons": grid, "snr": total_snr(grid, eta / 100.0, sigma_d, K, dsnu, prnu),
            "note": None}
