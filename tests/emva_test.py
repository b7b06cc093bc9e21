"""noisediff-emva's measurement half: the exact stack statistics against rational arithmetic, every
figure of the data sheet against a simulated camera of known truth, the descriptor's checks, and
the command's outputs.

Usage: emva_test.py PART SOURCE_DIR
  PART: stack, rules, figures-exposure-12, figures-light-8, figures-exposure-8, figures-light-16, release,
        refusals, command
"""
import json
import math
import os
import subprocess
import sys
import tempfile
from fractions import Fraction

import numpy as np

PART, SOURCE = sys.argv[1], os.path.abspath(sys.argv[2])
sys.path[:0] = [os.path.join(SOURCE, "examples")]
sys.dont_write_bytecode = True  # nothing written into the source tree's examples/
import noisediff  # noqa: E402  (PYTHONPATH names the build's package)
from noisediff import emva  # noqa: E402
import simulated_camera  # noqa: E402

failures = []


def check(condition, message):
    if not condition:
        failures.append(message)
        print("FAIL: " + message)


# ---------------------------------------------------------------------------------------------
def part_stack():
    """stack_add and stack_statistics give the double nearest the exact rational figure."""
    rng = np.random.default_rng(7)
    for trial in range(30):
        L, M, N = int(rng.integers(2, 6)), int(rng.integers(1, 5)), int(rng.integers(2, 6))
        top = [3, 255, 65535][trial % 3]
        base = rng.integers(0, top + 1, size=(L, M + 1, 2 * N)).astype(np.uint16)
        frames = [b[1:, 1::2] for b in base]  # strided views, as a Bayer plane is
        total = np.zeros((M, N), np.uint64)
        squares = np.zeros((M, N), np.uint64)
        for f in frames:
            check(noisediff.stack_add(total, squares, f) == int(f.astype(np.int64).sum()), "stack_add's sum")
        got = noisediff.stack_statistics(total, squares, L)
        y = [[[int(f[m, n]) for n in range(N)] for m in range(M)] for f in frames]
        P = M * N
        mu = Fraction(sum(y[l][m][n] for l in range(L) for m in range(M) for n in range(N)), L * P)
        pixel = [[[y[l][m][n] for l in range(L)] for n in range(N)] for m in range(M)]
        temporal = sum(Fraction(L * sum(v * v for v in pixel[m][n]) - sum(pixel[m][n]) ** 2, L * (L - 1))
                       for m in range(M) for n in range(N)) / P
        ybar = [[Fraction(sum(pixel[m][n]), L) for n in range(N)] for m in range(M)]
        spatial = sum((ybar[m][n] - mu) ** 2 for m in range(M) for n in range(N)) / (P - 1)
        columns = [sum(ybar[m][n] for m in range(M)) / M for n in range(N)]
        rows = [sum(ybar[m]) / N for m in range(M)]
        want = {"mean": mu, "temporal_variance": temporal, "spatial_variance": spatial,
                "column_variance": sum((c - mu) ** 2 for c in columns) / N,
                "row_variance": sum((r - mu) ** 2 for r in rows) / M}
        for name, exact in want.items():
            check(got[name] == float(exact), "trial %d: %s %r, exact %r" % (trial, name, got[name], float(exact)))
        check(list(got["column_means"]) == [float(c) for c in columns], "trial %d: column means" % trial)
        check(list(got["row_means"]) == [float(r) for r in rows], "trial %d: row means" % trial)
        check(noisediff.frame_sum(frames[0]) == sum(map(sum, y[0])), "frame_sum of a view")
        swapped = frames[0].astype(">u2")
        check(noisediff.frame_sum(swapped) == sum(map(sum, y[0])), "frame_sum of big-endian samples")

    frame = np.zeros((2, 3), np.uint16)
    sums = np.zeros((2, 3), np.uint64)
    refusals = [
        (lambda: noisediff.frame_sum(frame.astype(np.int32)), TypeError),
        (lambda: noisediff.frame_sum(np.zeros(3, np.uint16)), TypeError),
        (lambda: noisediff.stack_add(sums, np.zeros((3, 2), np.uint64), frame), ValueError),
        (lambda: noisediff.stack_add(sums, sums.astype(np.int64), frame), TypeError),
        (lambda: noisediff.stack_add(sums, sums.astype(">u8"), frame), TypeError),
        (lambda: noisediff.frame_sum(frame.astype(np.int16)), TypeError),
        (lambda: noisediff.stack_add(sums[:, ::-1], sums, frame), ValueError),
        (lambda: noisediff.stack_statistics(sums, sums, 1), ValueError),
    ]
    for call, error in refusals:
        try:
            call()
            check(False, "no %s" % error.__name__)
        except error:
            pass


# ---------------------------------------------------------------------------------------------
# The simulated camera's sets: (kind, bits, image format, paths with backslashes).
SETS = {
    "figures-exposure-12": ("exposure", 12, "mixed", False),
    "figures-light-8": ("light", 8, "png", True),
    "figures-exposure-8": ("exposure", 8, "pgm", False),
    "figures-light-16": ("light", 16, "tiff", False),
}


def tolerances(truth, results):
    """The error each figure may have on this set, relative unless said: (tolerance, why). Four
    standard errors of the statistic that limits it, for the set's size, plus what the camera's
    own non-linearity and the quantisation model add."""
    N = truth["width"] * truth["height"]
    L = truth["stack"]
    pair = math.sqrt(2.0 / N)  # relative standard error of one pair's variance
    bend = 2 * simulated_camera.BEND * 0.6  # the gentle non-linearity's bias of V/Y in the fit range
    t = {}
    t["gain_K"] = 4 * pair + bend
    t["gain_inverse"] = t["gain_K"]
    t["responsivity"] = 0.002 + bend / 2
    t["quantum_efficiency"] = t["gain_K"] + t["responsivity"]
    # The dark variance: one pair, or a line's intercept over many (about twice one pair's error).
    var_dark = truth["dark_noise_dn"] ** 2
    t["dark_noise_dn"] = 4 * 2 * pair / 2
    t["dark_noise_e"] = t["gain_K"] + 4 * 2 * pair / 2 * var_dark / (var_dark - 1 / 12)
    t["sensitivity_threshold_photons"] = t["dark_noise_dn"] + t["quantum_efficiency"]
    # The dark current: the slope's error from the dark variances' errors over the exposures.
    exposures = sorted(set(truth["exposures_ns"]))
    if len(exposures) >= 3:
        span = (exposures[-1] - exposures[0]) * 1e-9
        slope = truth["dark_current_dn_per_s"] * truth["gain_K"]  # DN^2/s
        largest = var_dark + slope * span
        t["dark_current_variance_dn_per_s"] = 4 * pair * largest * math.sqrt(12.0 / len(exposures)) / (slope * span) \
            + t["gain_K"]
        t["dark_current_variance_e_per_s"] = t["dark_current_variance_dn_per_s"] + t["gain_K"]
        t["dark_current_mean_dn_per_s"] = 0.01
        t["dark_current_mean_e_per_s"] = 0.01 + t["gain_K"]
    t["stack_temporal_variance_dark_dn2"] = 4 * math.sqrt(2.0 / ((L - 1) * N)) + 0.005
    t["stack_temporal_variance_bright_dn2"] = t["stack_temporal_variance_dark_dn2"] + bend
    # The spatial variances: each part from `count` independent values, with the temporal noise
    # that its correction leaves.
    sv = truth["spatial_variances_dn2"]
    M, Ncol = truth["height"], truth["width"]
    noise = {"dark": truth["stack_temporal_variance_dark_dn2"] / L,
             "bright": truth["stack_temporal_variance_bright_dn2"] / L}
    counts = {"total": N, "pixel": N, "row": M, "column": Ncol}
    averaged = {"total": 1, "pixel": 1, "row": Ncol, "column": M}

    def spread(which, part):
        # The realised pattern x is the truth; the noise e left in the average frame moves
        # s^2(x + e) - var(e) by 2 cov(x, e) + (s^2(e) - var(e)).
        n = noise[which] / averaged[part]
        return 4 * math.sqrt(2.0 / counts[part]) * math.sqrt(2 * abs(sv[which][part]) * n + n * n)

    for part, dsnu, prnu in [("total", "dsnu_e", "prnu_percent"), ("row", "dsnu_row_e", "prnu_row_percent"),
                             ("column", "dsnu_column_e", "prnu_column_percent"),
                             ("pixel", "dsnu_pixel_e", "prnu_pixel_percent")]:
        t[dsnu] = spread("dark", part) / sv["dark"][part] / 2 + t["gain_K"] + 0.005
        diff = sv["bright"][part] - sv["dark"][part]
        t[prnu] = (spread("bright", part) + spread("dark", part)) / diff / 2 + 0.005
    t["dsnu_dn"] = t["dsnu_e"] - t["gain_K"]
    return t


def part_figures(name):
    kind, bits, fmt, backslash = SETS[name]
    with tempfile.TemporaryDirectory() as folder:
        truth = simulated_camera.simulate(folder, kind=kind, bits=bits, fmt=fmt, backslash=backslash)
        results = emva.measure(os.path.join(folder, "set.txt"))
    json.dumps(results, allow_nan=False)
    figures = results["figures"]
    check(results["descriptor"]["kind"] == kind, "kind %s" % results["descriptor"]["kind"])
    for fname, entry in figures.items():
        check(entry["value"] is None or math.isfinite(entry["value"]), "%s not finite" % fname)
    tol = tolerances(truth, results)
    print("%-36s %14s %14s %9s %9s" % ("figure", "measured", "truth", "error", "tolerance"))
    for fname, allowed in sorted(tol.items()):
        measured = figures[fname]["value"]
        want = truth[fname] if fname in truth else truth["dark_current_%s_per_s" %
                                                          ("dn" if "_dn_" in fname else "e")]
        if measured is None:
            check(False, "%s: no value (%s)" % (fname, figures[fname].get("note")))
            continue
        error = measured / want - 1
        print("%-36s %14.6g %14.6g %+8.3f%% %8.3f%%" % (fname, measured, want, 100 * error, 100 * allowed))
        check(abs(error) <= allowed, "%s: %.6g against %.6g, error %.3f %% above %.3f %%" %
              (fname, measured, want, 100 * error, 100 * allowed))
    if kind == "light":
        for fname in ("dark_current_mean_e_per_s", "dark_current_variance_e_per_s"):
            check(figures[fname]["value"] is None and "three" in figures[fname]["note"], fname + " given")

    # Saturation: the point the rule picks on the camera's expected variances, give or take one.
    photons = [p["photons"] for p in results["points"]]
    order = sorted(range(len(truth["photons"])), key=lambda i: truth["photons"][i])
    expected_var = [truth["expected_var_y"][i] for i in order]
    true_sat = max(range(len(expected_var)), key=expected_var.__getitem__)  # the largest variance
    sat = photons.index(figures["saturation_photons"]["value"])
    # The stack's bright point sits among the pairs; the truth has the pairs alone.
    pairs = [p for p in results["points"] if len(p["images"]) == 2]
    sat_pair = [p["photons"] for p in pairs].index(photons[sat]) if len(results["points"][sat]["images"]) == 2 \
        else None
    print("saturation: point %s of the pairs, truth %d" % (sat_pair, true_sat))
    check(sat_pair is not None and abs(sat_pair - true_sat) <= 1, "saturation at pair %s, truth %d" %
          (sat_pair, true_sat))
    eta = truth["quantum_efficiency"] / 100
    p_sat = truth["photons"][order[true_sat]]
    step = truth["photons"][order[1]] - truth["photons"][order[0]]
    e_sat = figures["saturation_capacity_e"]["value"]
    check(abs(e_sat - eta * p_sat) <= eta * step * 1.01 + tol["quantum_efficiency"] * e_sat,
          "saturation capacity %.6g, truth %.6g" % (e_sat, eta * p_sat))
    # The fits' ranges: the gain's from the darkest point to the last at most 70 % of the
    # saturation's Y, the linearity's 5 % to 95 % of it, both up to the saturation point.
    Y = [p["mu_y"] - p["mu_y_dark"] for p in results["points"]]
    last = max(i for i in range(sat + 1) if Y[i] <= 0.7 * Y[sat])
    check([p["in_gain_fit"] for p in results["points"]] == [i <= last for i in range(len(Y))], "the gain's range")
    check(figures["gain_fit_first_photons"]["value"] == photons[0] and
          figures["gain_fit_last_photons"]["value"] == photons[last], "the gain's range's photons")
    check([p["in_linearity_fit"] for p in results["points"]] ==
          [i <= sat and 0.05 * Y[sat] <= y <= 0.95 * Y[sat] for i, y in enumerate(Y)], "the linearity's range")
    # The figures derived from others, against the camera's own: its photons at saturation, its
    # threshold from its dark noise, K and eta; each within the tolerances of what it is made of.
    v = {fname: entry["value"] for fname, entry in figures.items()}
    true_e_sat = eta * p_sat
    true_min = (truth["dark_noise_dn"] / truth["gain_K"] + 0.5) / eta
    sat_tol = eta * step * 1.01 / true_e_sat + tol["quantum_efficiency"]
    for fname, want, allowed in [
            ("snr_max", math.sqrt(true_e_sat), sat_tol / 2),
            ("snr_max_inverse_percent", 100 / math.sqrt(true_e_sat), sat_tol / 2),
            ("sensitivity_threshold_e", eta * true_min, tol["sensitivity_threshold_photons"] +
             tol["quantum_efficiency"]),
            ("dynamic_range", p_sat / true_min, sat_tol + tol["sensitivity_threshold_photons"])]:
        error = v[fname] / want - 1
        print("%-36s %14.6g %14.6g %+8.3f%% %8.3f%%" % (fname, v[fname], want, 100 * error, 100 * allowed))
        check(abs(error) <= allowed, "%s %.6g, the camera's %.6g: error %.3f %% above %.3f %%" %
              (fname, v[fname], want, 100 * error, 100 * allowed))
    # The logarithmic forms of one figure: dB and bits of the same ratio.
    for ratio, db, bits in [("snr_max", "snr_max_db", "snr_max_bits"),
                            ("dynamic_range", "dynamic_range_db", "dynamic_range_bits")]:
        check(math.isclose(10 ** (v[db] / 20), v[ratio], rel_tol=1e-9) and
              math.isclose(2 ** v[bits], v[ratio], rel_tol=1e-9), "%s in dB and bits" % ratio)

    # Linearity: the deviations against the camera's expected means, on the same points.
    dark = {int(t): v[0] for t, v in truth["expected_dark"].items()}
    true_y = {truth["photons"][i]: truth["expected_mu_y"][i] - dark[truth["exposures_ns"][i]]
              for i in range(len(truth["photons"]))}
    used = [p for p in pairs if p["in_linearity_fit"]]
    x = [p["photons"] for p in used]
    y = [true_y[p["photons"]] for p in used]
    # The line that minimises the relative deviations: weights 1 / y on the residuals.
    a, b = np.polyfit(x, y, 1, w=[1 / v for v in y])
    true_dev = [100 * (v - (a * p + b)) / (a * p + b) for p, v in zip(x, y)]
    le = (max(true_dev) - min(true_dev)) / 2
    print("linearity: LE %.4f %% (truth %.4f %%), LE_min %.4f %% (%.4f), LE_max %.4f %% (%.4f)" %
          (figures["linearity_error_percent"]["value"], le, figures["linearity_error_min_percent"]["value"],
           min(true_dev), figures["linearity_error_max_percent"]["value"], max(true_dev)))
    for got, want, what in [(figures["linearity_error_percent"]["value"], le, "LE"),
                            (figures["linearity_error_min_percent"]["value"], min(true_dev), "LE_min"),
                            (figures["linearity_error_max_percent"]["value"], max(true_dev), "LE_max")]:
        check(abs(got - want) <= 0.05, "%s %.4f %%, truth %.4f %% (tolerance 0.05 %%)" % (what, got, want))


# ---------------------------------------------------------------------------------------------
def write_set(folder, lines, images):
    """A descriptor of the given lines and 16-bit PNG images of 4 x 3 pixels (name -> value)."""
    from PIL import Image
    rng = np.random.default_rng(3)
    for name, shape in images.items():
        path = os.path.join(folder, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        if name.endswith(".bad"):
            with open(path, "wb") as out:
                out.write(b"not an image")
            continue
        if name.endswith(".tif"):  # big-endian samples, which are read in the host's order
            import tifffile
            tifffile.imwrite(path, rng.integers(100, 200, size=shape).astype(">u2"), byteorder=">")
            continue
        if name.endswith(".rgb.png"):
            Image.fromarray(rng.integers(0, 255, size=shape + (3,)).astype(np.uint8)).save(path)
            continue
        Image.fromarray(rng.integers(100, 200, size=shape).astype(np.uint16)).save(path, format="PNG")
    descriptor = os.path.join(folder, "set.txt")
    with open(descriptor, "w") as out:
        out.write("\n".join(lines) + "\n")
    return descriptor


GOOD = ["v 4.0", "n 12 4 3", "d 1000", "i a/d1.png", "i a\\d2.tif", "b 1000 50", "i a/b1.png", "i a/b2.png"]
GOOD_IMAGES = {"a/d1.png": (3, 4), "a/d2.tif": (3, 4), "a/b1.png": (3, 4), "a/b2.png": (3, 4)}

REFUSALS = [
    # (lines, images over GOOD_IMAGES, words the message holds)
    (GOOD[:2] + GOOD[5:], {}, "no dark point at that exposure"),
    (GOOD[:3] + ["i a/d1.png"] + GOOD[5:], {}, "at least two images"),
    (GOOD + ["i a/missing.png"], {}, "missing"),
    (GOOD[:1] + ["n 12 5 3"] + GOOD[2:], {}, "5 x 3"),
    (GOOD[:3] + ["i a/d1.png", "i a/d3.bad"] + GOOD[5:], {"a/d3.bad": None}, "not a PNG, TIFF or binary PGM"),
    (GOOD[:1] + ["n 4 4 3"] + GOOD[2:], {}, "above the 4-bit range"),
    (GOOD[:3] + ["i a/d1.png", "i a/d3.rgb.png"] + GOOD[5:], {"a/d3.rgb.png": (3, 4)}, "not an 8- or 16-bit grey"),
    (GOOD[:1] + ["n 12 1 1"] + GOOD[2:], {}, "two pixels or more"),
    (GOOD[:1] + ["n 12 4"] + GOOD[2:], {}, "BITS WIDTH HEIGHT"),
    (GOOD[:2] + ["d -5"] + GOOD[3:], {}, "a number of ns of at least 0"),
    (GOOD[:2] + ["d 1,000,000"] + GOOD[3:], {}, "a number of ns of at least 0"),
    (GOOD[:1] + GOOD[2:], {}, "no n line"),
    (["v 5.0"] + GOOD[1:], {}, "release"),
    (GOOD[:5], {}, "no bright point"),
    (["i a/b1.png"] + GOOD, {}, "before any b or d line"),
    (GOOD[:5] + ["b 1000 lots", "i a/b1.png", "i a/b2.png"], {}, "photons"),
    (GOOD[:1] + GOOD, {}, "a second v line"),
    (GOOD[:2] + GOOD[1:], {}, "a second n line"),
    (GOOD[:4] + ["i   "] + GOOD[4:], {}, "an i line without a path"),
    (GOOD[:2] + ["d 1000 5"] + GOOD[3:], {}, "the d line is EXPOSURE_NS"),
]


def _png(depth, row):
    """A grey PNG of one row at a bit depth below 8."""
    import struct
    import zlib
    bits = "".join(format(v, "0%db" % depth) for v in row)
    bits += "0" * (-len(bits) % 8)
    raw = b"\0" + int(bits, 2).to_bytes(len(bits) // 8, "big")

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", len(row), 1, depth, 0, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))


def part_refusals():
    with tempfile.TemporaryDirectory() as folder:
        images = dict(GOOD_IMAGES)
        descriptor = write_set(folder, GOOD, images)
        results = emva.measure(descriptor)
        check(results["points"][0]["images"] == ["a/b1.png", "a/b2.png"], "paths as written")
        check(results["spatial"] is None and results["figures"]["dsnu_e"]["value"] is None, "no stacks")
        # A pair's mean, and its variance var(A - B) / 2 with the mean difference removed, divisor N - 1.
        d = emva.read_descriptor(descriptor)
        a, b = (emva.read_frame(d, name, 1).astype(np.int64) for name in ("a/b1.png", "a/b2.png"))
        point = results["points"][0]
        check(point["mu_y"] == float(Fraction(int(a.sum() + b.sum()), 2 * a.size)), "the pair's mean")
        check(math.isclose(point["var_y"], float(np.var(a - b, ddof=1)) / 2, rel_tol=1e-12),
              "the pair's variance %r, want %r" % (point["var_y"], float(np.var(a - b, ddof=1)) / 2))
        # The same descriptor as a Windows editor saves it: a byte order mark and CR LF line ends.
        with open(descriptor, "rb") as stream:
            text = stream.read()
        with open(descriptor, "wb") as stream:
            stream.write(b"\xef\xbb\xbf" + text.replace(b"\n", b"\r\n"))
        check(emva.measure(descriptor)["points"] == results["points"], "a descriptor with a BOM and CR LF")
    # Frames of fewer than 8 bits come as written, never stretched to 0-255 as Pillow does.
    row = [0, 1, 2, 3]
    # (A PGM's header has the tool's grammar, which takes no comment: the package's tests.)
    for name, data in [("maxval 63", b"P5 4 1\n63\n" + bytes(row)),
                       ("maxval 255", b"P5\n4\n1\n255\t" + bytes(row)),
                       ("4-bit PNG", _png(4, row)), ("2-bit PNG", _png(2, row))]:
        with tempfile.TemporaryDirectory() as folder:
            with open(os.path.join(folder, "frame"), "wb") as stream:
                stream.write(data)
            d = emva.Descriptor(os.path.join(folder, "set.txt"))
            d.bits, d.width, d.height = 8, 4, 1
            try:
                got = emva.read_frame(d, "frame", 1).tolist()
            except noisediff.NoisediffError as e:
                got = str(e)
            check(got == [row], "%s read as %s" % (name, got))
    with tempfile.TemporaryDirectory() as folder:
        with open(os.path.join(folder, "frame"), "wb") as stream:
            stream.write(b"P5 4 2 255\n" + bytes(row))
        d = emva.Descriptor(os.path.join(folder, "set.txt"))
        d.bits, d.width, d.height = 8, 4, 2
        try:
            emva.read_frame(d, "frame", 1)
            check(False, "a truncated one-byte PGM read")
        except noisediff.NoisediffError as e:
            check("cannot be read" in str(e) and "the raster ends before this sample is whole" in str(e),
                  "truncated PGM: %s" % e)
    for lines, extra, words in REFUSALS:
        with tempfile.TemporaryDirectory() as folder:
            descriptor = write_set(folder, lines, {**GOOD_IMAGES, **extra})
            try:
                emva.measure(descriptor)
                check(False, "accepted a set that should give %r" % words)
            except noisediff.NoisediffError as e:
                check(words in str(e), "message %r lacks %r" % (str(e), words))


def _measured(bright, exposure_ns, photons, mu, variance, stack=None):
    m = emva.Measured(emva.Point(bright, exposure_ns, photons, 1))
    m.mu, m.variance, m.stack = mu, variance, stack
    return m


def _stack(mean, temporal, spatial, column, row, frames=4, rows=1, columns=8):
    return {"mean": mean, "temporal_variance": temporal, "spatial_variance": spatial, "column_variance": column,
            "row_variance": row, "frames": frames, "column_means": [mean] * columns, "row_means": [mean] * rows,
            "histogram": {"edges": [mean, mean + 1], "counts": [rows * columns]}}


K = 0.5  # the hand-made points' gain: Y = 0.3 mu_p and V = K Y above a dark variance of 4 DN^2
RULES = [
    # (what, dark points (exposure ns, mu, variance), the figures wanted: a value, or words of the note)
    ("one dark exposure", [(1000, 100.0, 4.0)], {"dark_noise_dn": 2.0, "dark_current_mean_dn_per_s": "three",
                                                 "saturation_photons": (2000, "may not reach saturation")}),
    ("two: the shortest one's", [(2000, 100.0, 9.0), (1000, 100.0, 4.0)], {"dark_noise_dn": 2.0}),
    ("floored at 0.24 DN^2", [(1000, 100.0, 0.1)],
     {"dark_noise_dn": math.sqrt(0.24), "dark_noise_e": math.sqrt(0.24 - 1 / 12) / K}),
    ("three: the intercept, the slopes in seconds", [(1000, 100.0, 4.0), (2000, 110.0, 5.0), (3000, 120.0, 6.0)],
     {"dark_noise_dn": math.sqrt(3.0), "dark_current_mean_dn_per_s": 1e7, "dark_current_mean_e_per_s": 2e7,
      "dark_current_variance_dn_per_s": 2e6, "dark_current_variance_e_per_s": 4e6}),
    ("falling dark mean and variance", [(1000, 100.0, 4.0), (2000, 99.0, 3.0), (3000, 98.0, 2.0)],
     {"dark_current_mean_e_per_s": "falls", "dark_current_variance_dn_per_s": "falls"}),
]
SATURATION = [
    # The largest variance of the whole set; of equals, the brighter.
    ([1, 2, 3, 4, 5], 4),
    ([1, 2, 5, 4, 3], 2),
    ([1, 2, 9, 2.6, 2.7, 2.5, 2.4, 2.7, 2.6], 2),  # past it a plateau at the read noise, noisy
    ([1, 2, 3, 0, 0, 0], 2),        # a clipped top of no variance
    ([1, 7, 2, 5, 4, 5, 3], 1),
    ([1, 3, 3, 2], 2),
]


SPLIT_NAMES = ["dsnu_row_e", "dsnu_column_e", "dsnu_pixel_e", "prnu_row_percent", "prnu_column_percent",
               "prnu_pixel_percent"]


def part_rules():
    """The choices the definitions leave, on hand-made points: the dark noise from one, two or
    three exposure times and its floor, the dark current's units and signs, the saturation rule,
    and the spatial figures that cannot be given."""
    for what, darks, wanted in RULES:
        d = emva.Descriptor("set.txt")
        d.release, d.bits, d.width, d.height = "4.0", 12, 8, 6
        t = darks[-1][0] if len(darks) == 1 else 1000
        dark_variance = {e: v for e, _, v in darks}[t]
        measured = [_measured(True, t, p, 100 + 0.3 * p, dark_variance + K * 0.3 * p) for p in range(100, 2100, 100)]
        measured += [_measured(False, e, None, mu, v) for e, mu, v in darks]
        figures = emva.compute(d, measured)["figures"]
        for name, want in wanted.items():
            got = figures[name]
            if isinstance(want, str):
                check(got["value"] is None and want in got["note"], "%s: %s %r" % (what, name, got))
            elif isinstance(want, tuple):  # a value with a remark
                check(got["value"] == want[0] and want[1] in got.get("note", ""), "%s: %s %r" % (what, name, got))
            else:
                check(got["value"] is not None and math.isclose(got["value"], want, rel_tol=1e-12),
                      "%s: %s %r, want %r" % (what, name, got, want))
    # One bright point is its own saturation: no point below 70 % of it, no fit, and a note that says so.
    d = emva.Descriptor("set.txt")
    d.release, d.bits, d.width, d.height = "4.0", 12, 8, 6
    figures = emva.compute(d, [_measured(True, 1000, 500, 250, 79), _measured(False, 1000, None, 100, 4)])["figures"]
    for name in ("gain_K", "responsivity"):
        check(figures[name]["value"] is None and "no fit range" in figures[name]["note"], "one point: %s %r" %
              (name, figures[name]))
    for variances, want in SATURATION:
        check(emva.saturation_index(variances) == want, "saturation of %s at %d, want %d" %
              (variances, emva.saturation_index(variances), want))
    # Spatial figures that cannot be given: a one-row frame has no split, a noise-dominated stack
    # no root of its negative variance.
    for what, rows, columns, spatial, words in [("one row", 1, 8, 2.0, "more pixels than rows plus columns"),
                                                ("negative", 6, 8, 0.1, "negative spatial variance")]:
        d = emva.Descriptor("set.txt")
        d.release, d.bits, d.width, d.height = "4.0", 12, columns, rows
        measured = [_measured(True, 1000, p, 100 + 0.3 * p, 4 + K * 0.3 * p) for p in range(100, 2100, 100)]
        measured += [_measured(True, 1000, 1000, 400, 154, _stack(400, 154, 20, 10, 10, rows=rows, columns=columns)),
                     _measured(False, 1000, None, 100, 4, _stack(100, 4, spatial, 0.5, 0.5, rows=rows, columns=columns))]
        figures = emva.compute(d, measured)["figures"]
        for name in ["dsnu_e", "dsnu_dn", "dsnu_pixel_e"] if what == "negative" else SPLIT_NAMES:
            check(figures[name]["value"] is None and words in figures[name]["note"], "%s: %s %r" %
                  (what, name, figures[name]))


def part_release():
    """Release 3.1's figures: LE_min and LE_max but no one LE, no row, column and pixel parts."""
    with tempfile.TemporaryDirectory() as folder:
        simulated_camera.simulate(folder, kind="light", bits=12, width=64, height=48, points=12, stack=4)
        four = emva.measure(os.path.join(folder, "set.txt"), "4.0")
        three = emva.measure(os.path.join(folder, "set.txt"), "3.1")
    check(three["release"] == "3.1" and four["release"] == "4.0", "release recorded")
    for name, entry in three["figures"].items():
        differs = name == "linearity_error_percent" or any(p in name for p in ("_row_", "_column_", "_pixel_"))
        if differs:
            check(entry["value"] is None and entry["note"], "3.1 gives %s" % name)
            check(four["figures"][name]["value"] is not None, "4.0 lacks %s" % name)
        else:
            check(entry["value"] == four["figures"][name]["value"], "%s differs between releases" % name)


def part_command():
    """The command writes results.json (json.dumps of the results) and report.html, or nothing."""
    command = os.path.join(SOURCE, "bin", "noisediff-emva")
    with tempfile.TemporaryDirectory() as folder:
        simulated_camera.simulate(folder, kind="exposure", bits=12, width=64, height=48, points=10, stack=4)
        out = os.path.join(folder, "out")
        run = subprocess.run([sys.executable, command, os.path.join(folder, "set.txt"), "--out", out],
                             capture_output=True, text=True)
        check(run.returncode == 0, "status %d: %s" % (run.returncode, run.stderr))
        check(sorted(os.listdir(out)) == ["report.html", "results.json"], "outputs %s" % os.listdir(out))
        with open(os.path.join(out, "results.json")) as stream:
            text = stream.read()
        results = json.loads(text)
        check(text == json.dumps(results, sort_keys=True, indent=1) + "\n", "results.json's layout")
        check("System gain K [gain_K] = " in run.stdout, "the table on stdout")
        check(os.stat(os.path.join(out, "results.json")).st_mode & 0o644 == 0o644, "results.json unreadable")
        # An ASCII terminal gets escapes; a summary that cannot be written is said so, status 1.
        run = subprocess.run([sys.executable, command, os.path.join(folder, "set.txt"), "--out", out],
                             capture_output=True, text=True, env=dict(os.environ, PYTHONIOENCODING="ascii"))
        check(run.returncode == 0 and "\\u03c3" in run.stdout, "an ASCII terminal: %d %s" % (run.returncode, run.stderr))
        with open("/dev/full", "w") as full:
            run = subprocess.run([sys.executable, command, os.path.join(folder, "set.txt"), "--out", out],
                                 stdout=full, stderr=subprocess.PIPE, text=True)
        check(run.returncode == 1 and "cannot print the summary" in run.stderr and "Traceback" not in run.stderr,
              "a full standard output: %d %s" % (run.returncode, run.stderr))
        # The default folder: ./emva-<stem> in the working folder.
        run = subprocess.run([sys.executable, command, os.path.join(folder, "set.txt")], cwd=folder,
                             capture_output=True, text=True)
        check(run.returncode == 0 and os.path.isfile(os.path.join(folder, "emva-set", "results.json")),
              "default folder: %s" % run.stderr)
        # A refused set: a message, status 1, no folder.
        os.unlink(os.path.join(folder, "images", "dark_0000.png"))
        out = os.path.join(folder, "refused")
        run = subprocess.run([sys.executable, command, os.path.join(folder, "set.txt"), "--out", out],
                             capture_output=True, text=True)
        check(run.returncode == 1 and "missing" in run.stderr and "dark_0000.png" in run.stderr,
              "refusal: %d %s" % (run.returncode, run.stderr))
        check(not os.path.exists(out), "a refused set left %s" % out)


PARTS = {"stack": part_stack, "rules": part_rules, "release": part_release, "refusals": part_refusals, "command": part_command}
if PART in SETS:
    part_figures(PART)
elif PART in PARTS:
    PARTS[PART]()
else:
    sys.exit("unknown part " + PART)
if failures:
    print("%d check(s) failed" % len(failures))
    sys.exit(1)
print("all checks passed")
