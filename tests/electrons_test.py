"""noisediff-gain and noisediff-ptc on frames of simulated sensors of known gain, read noise and
full well (examples/simulated_sensor.py), with the noisediff module on PYTHONPATH.

    electrons_test.py PART NOISEDIFF SOURCE_DIR

PART is one of:
  gain      the gain and read noise come back within their statistical error; they are what four
            runs of noisediff give; fixed patterns and the pixels' response do not leak in
  ptc       the fitted gain, the read noise and the full well of the curve come back
  cases     sensors that real cameras make (clipping converters, pairs of two exposures, a
            compressing response, saturation, vignetting, dark current, sub-ADU read noise, a
            colour pattern, two amplifiers, shifted samples, frames above 8192): a table of cases,
            each with its truth and tolerance, or the refusal or warning it must give
  refusals  every refusal and warning, with its message and status
  formats   FITS and TIFF frames give the PGM's digits; paths of a process substitution
  plot      the table's rows, the PNG's size, the SVG; without Matplotlib, the table and a hint;
            no stale plot; a plot that cannot be written leaves nothing written
  docs      the runs that the manuals and docs/electrons.md show print what they show, and its
            Python examples

Tolerances: the temporal variance V of a flat pair is a sample variance of N pixel differences,
whose relative standard deviation is sqrt(2 / N); K = S / V inherits it (S is known far better),
and the read noise, a standard deviation, has sqrt(1 / (2 N)). The checks allow four of those
standard deviations, so that a right answer fails about once in 16000 runs, and a wrong method
(a pattern or the response leaking into V, a wrong pair of frames) lies far outside.
Status 77: a part that cannot run here (no Matplotlib for the plot), said as tests/need.sh says it.
"""
import csv
import math
import os
import re
import shutil
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ElementTree

SKIP = 77
# The simulated sensor's defaults (examples/simulated_sensor.py).
GAIN, READ_E, FULL_WELL, RATE = 2.0, 6.0, 30000, 1000.0
SIZE = 200
N = SIZE * SIZE
REL_V = math.sqrt(2.0 / N)
REL_SD = math.sqrt(1.0 / (2.0 * N))
# Rounding to whole ADU adds 1/12 ADU^2 to each bias frame; it cancels in V, not in the read noise.
READ_ADU = math.sqrt((READ_E / GAIN) ** 2 + 1.0 / 12.0)

part, noisediff, src = sys.argv[1], os.path.abspath(sys.argv[2]), os.path.abspath(sys.argv[3])
bin_dir = os.path.join(src, "bin")
tmp = tempfile.mkdtemp(prefix="electrons-test-")
failures = []
# A sanitized build's module needs the sanitizer's runtime preloaded into Python; the tool has
# its own, and other programs want none.
NATIVE = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}


def fail(message):
    failures.append(message)
    print("FAIL: " + message, file=sys.stderr)


def skip(program, package):
    # As tests/need.sh's want says it, so that CI, which installs the package, fails on it.
    print("SKIPPED: %s is not installed for %s (apt-get install %s)" %
          (program, sys.executable, package))
    shutil.rmtree(tmp)
    sys.exit(SKIP)


def sensor(name, *options):
    folder = os.path.join(tmp, name)
    subprocess.run([sys.executable, os.path.join(src, "examples", "simulated_sensor.py"), folder,
                    *options], check=True)
    return folder


def run(command, *args, env=None, cwd=None, stdin=""):
    """The command of bin/ under this test's Python: (status, out, err)."""
    environment = dict(os.environ)
    environment.update(env or {})
    done = subprocess.run([sys.executable, os.path.join(bin_dir, command), *args], input=stdin,
                          capture_output=True, text=True, env=environment, cwd=cwd or tmp)
    return done.returncode, done.stdout, done.stderr


def numbers(out, name):
    """The numbers of the output line that begins with NAME."""
    for line in out.splitlines():
        if line.startswith(name + " = "):
            return [float(x) for x in re.findall(r"-?\d+(?:\.\d+)?", line[len(name):])]
    fail("no line %r in: %s" % (name, out))
    return [math.nan] * 4


def near(what, got, want, rel):
    if not abs(got - want) <= rel * abs(want):
        fail("%s: %.6f, expected %.6f within %.2f%%" % (what, got, want, 100 * rel))


def frames(folder, exposure, second=None):
    return [os.path.join(folder, "bias_1.pgm"), os.path.join(folder, "bias_2.pgm"),
            os.path.join(folder, "flat_%ss_1.pgm" % exposure),
            os.path.join(folder, "flat_%ss_2.pgm" % (exposure if second is None else second))]


def darks(folder, exposure):
    return [os.path.join(folder, "dark_%ss_%d.pgm" % (exposure, i)) for i in (1, 2)]


def ptc_args(folder, out, *more):
    return ["--bias", *frames(folder, 0)[:2], "--list", os.path.join(folder, "pairs.txt"),
            "--out", os.path.join(tmp, out), "--no-plot", *more]


def tool_pair(a, b):
    out = subprocess.run([noisediff, a, b], capture_output=True, text=True, check=True,
                         env=NATIVE).stdout
    return [float(x) for x in re.findall(r"= (\S+)", out)]


def read_table(out):
    with open(os.path.join(tmp, out + ".csv"), newline="") as f:
        return list(csv.DictReader(f))


def check_gain():
    plain = sensor("plain", "--exposures", "5", "--pattern", "0", "--prnu", "0")
    patterned = sensor("patterned", "--exposures", "5", "--pattern", "200", "--prnu", "0")
    responding = sensor("responding", "--exposures", "5", "--prnu", "0.05")
    outputs = {}
    for folder in (plain, patterned, responding):
        status, out, err = run("noisediff-gain", *frames(folder, 5))
        outputs[folder] = out
        if status != 0 or err:
            fail("noisediff-gain on %s: status %d, %s" % (folder, status, err))
            continue
        # Flats of 5 s hold 5000 e- a pixel on average: V is shot noise, 2500 ADU^2, against
        # a read variance of 9, so V's error is sqrt(2 / N) of it.
        gain = numbers(out, "Gain")[0]
        near(folder + " gain", gain, GAIN, 4 * REL_V)
        read_adu, read_e = numbers(out, "Read noise")
        near(folder + " read noise ADU", read_adu, READ_ADU, 4 * REL_SD)
        near(folder + " read noise e-", read_e, READ_ADU * GAIN, 4 * math.hypot(REL_V, REL_SD))
        signal_adu, signal_e = numbers(out, "Flat signal")
        # The mean response is 1 within its sd / sqrt(N), at most 0.05 / 200.
        near(folder + " flat signal", signal_adu, RATE * 5 / GAIN, 4 * 0.05 / SIZE)
        near(folder + " flat signal e-", signal_e, signal_adu * gain, 1e-6)
    # A column and row pattern of whole ADU cancels exactly in every difference: the same noise
    # under it gives the same digits.
    if outputs[plain] != outputs[patterned]:
        fail("the pattern changes the results:\n%s\n%s" % (outputs[plain], outputs[patterned]))

    # Four runs of noisediff, by hand: the command must give their numbers to the digit.
    b1, b2, f1, f2 = frames(responding, 5)
    m1, _ = tool_pair(f1, b1)
    m2, _ = tool_pair(f2, b2)
    _, dev_f = tool_pair(f1, f2)
    _, dev_b = tool_pair(b1, b2)
    signal = ((m1 - 1000) + (m2 - 1000)) / 2
    variance = (2 * dev_f ** 2 - 2 * dev_b ** 2) / 2
    shown = outputs[responding]
    if "Gain = %.6f e-/ADU" % (signal / variance) not in shown or (
            "Flat signal = %.6f ADU" % signal not in shown) or (
            "Read noise = %.6f ADU" % dev_b not in shown):
        fail("noisediff-gain differs from four runs of noisediff (S %.6f, K %.6f, read %.6f): %s" %
             (signal, signal / variance, dev_b, shown))


def check_ptc():
    # Exposures of 1.7% steps round the full well (30 s), so that the turn-over is found close.
    folder = sensor("ptc", "--exposures", "0.01,0.1,0.3,1,3,10,20,26,27,28,29,29.5,30,31,33,40")
    status, out, err = run("noisediff-ptc", *ptc_args(folder, "ptc"))
    if status != 0:
        fail("noisediff-ptc: status %d, %s" % (status, err))
        return
    gain, gain_error, _ = numbers(out, "Gain")
    # Several pairs in the fit: the error of one pair bounds that of the fit.
    near("fitted gain", gain, GAIN, 4 * REL_V)
    if not 0 < gain_error <= 2 * REL_V * GAIN:
        fail("the gain's stated error %.6f is not that of the pairs, about %.6f or less" %
             (gain_error, REL_V * GAIN))
    near("read noise e-", numbers(out, "Read noise")[1], READ_ADU * GAIN,
         4 * math.hypot(REL_V, REL_SD))
    well_adu, well_e = numbers(out, "Full well")
    # The noise peaks at the last exposure before the brightest pixels clip: with a response
    # spread of 1%, up to about 3% below the full well, plus the 1.7% step of the exposures.
    if not 0.95 * FULL_WELL <= well_e <= 1.01 * FULL_WELL:
        fail("full well %.1f e-, expected %.1f e- from -5%% to +1%%" % (well_e, FULL_WELL))
    near("full well ADU", well_adu, well_e / gain, 1e-6)
    fitted = numbers(out, "Pairs")
    # The fit keeps to the shot-noise region: above 4 read variances (36 ADU^2, past 0.1 s),
    # below 80% of the turn-over.
    if not (fitted[2] > 36 and fitted[3] <= 0.8 * well_adu):
        fail("the fit's range leaves the shot-noise region: %s" % out)
    if "saturated" not in err or "disagree" in err:
        fail("the saturated pairs unsaid, or a linear sensor taken for a non-linear one: %s" % err)
    # The residuals of a linear sensor's fitted pairs are those of their errors.
    rows = read_table("ptc")
    residuals = [float(r["residual"]) for r in rows if r["fitted"] == "1"]
    if not residuals or max(abs(r) for r in residuals) > 4:
        fail("residuals of a linear sensor beyond four errors: %s" % residuals)

    # An overridden range: the fit takes exactly the pairs in it; the list from standard input,
    # whose paths are taken from the working folder.
    with open(os.path.join(folder, "pairs.txt")) as f:
        listed = f.read()
    status, out, err = run("noisediff-ptc", "--bias", *frames(folder, 0)[:2], "--list", "-",
                           "--out", os.path.join(tmp, "ranged"), "--no-plot", "--fit-range",
                           "400:6000", stdin=listed, cwd=folder)
    lo_hi = numbers(out, "Pairs")
    if status != 0 or not (lo_hi[1] == 3 and 400 <= lo_hi[2] and lo_hi[3] <= 6000):
        fail("--fit-range 400:6000 (the 1 s, 3 s and 10 s pairs): %s %s" % (out, err))


def check_cases():
    # A 12-bit converter whose values are stored as they are in 16-bit files (maxval 65535).
    twelve = sensor("twelve", "--gain", "2.5", "--adc-top", "4095", "--maxval", "65535",
                    "--exposures", "1,2,3,5,7.58,7.66")
    # Two exposures, 4 s and 8 s.
    two = sensor("two", "--exposures", "4,8")
    # A response that compresses 5% at the full well: pairs up to 88% of it.
    bent = sensor("bent", "--gain", "0.8", "--compression", "0.05",
                  "--exposures", "0.3,1,3,6,10,16.2,20,26.4")
    saturated = sensor("saturated", "--size", "100x100", "--exposures", "35,40,50")
    vignetted = sensor("vignetted", "--full-well", "12000", "--vignetting", "0.3",
                       "--exposures", "1,3,6,9,10,11,11.2,11.4,11.6,11.8,12,12.5,14,16")
    vignetted_one = sensor("vignetted_one", "--full-well", "12000", "--vignetting", "0.3",
                           "--exposures", "1,3,6,9,10.5,11,11.4,11.8,12.2,14")
    dark = sensor("dark", "--read-noise", "1.6", "--dark-current", "40", "--rate", "300",
                  "--exposures", "1,3,10")
    fine = sensor("fine", "--gain", "4", "--read-noise", "1.6", "--dither", "--exposures", "5")
    bayer = sensor("bayer", "--bayer-gains", "1.5,2,2.2,3", "--exposures", "1,3,10")
    halves = sensor("halves", "--amplifier-gains", "2,2.5", "--exposures", "1,3,10")
    shifted = sensor("shifted", "--adc-top", "4095", "--shift", "4", "--exposures", "1,3")
    wide = sensor("wide", "--size", "8200x3", "--exposures", "5")
    centre = ["--region", "80,80,40,40"]
    quarter = N / 4
    # (name, command, arguments, status, words on stderr, [(output line, index, truth,
    #  relative tolerance)]); the tolerances are four statistical errors of the frames measured.
    cases = [
        ("12-bit converter, unclipped", "noisediff-gain", frames(twelve, 5), 0, [],
         [("Gain", 0, 2.5, 4 * REL_V)]),
        ("12-bit converter, 10% clipped", "noisediff-gain", frames(twelve, 7.58), 1,
         ["the flats are clipped", "at the clip level 4095 ADU", "the data use 12 of the file's "
          "16 bits (maxval 65535)"], []),
        ("12-bit converter, 30% clipped", "noisediff-gain", frames(twelve, 7.66), 1,
         ["the flats are clipped", "at the clip level 4095 ADU"], []),
        ("12-bit converter, curve", "noisediff-ptc", ptc_args(twelve, "twelve"), 0,
         ["7.58s: clipped, left out of the fit", "7.66s: clipped, left out of the fit"],
         [("Gain", 0, 2.5, 4 * REL_V)]),
        ("a pair of 4 s and 8 s", "noisediff-gain", frames(two, 4, 8), 1,
         ["are at different levels: 2000.", " ADU and 4000."], []),
        ("a pair of 4 s and 8 s in a curve", "noisediff-ptc",
         ["--bias", *frames(two, 0)[:2], "--list", "-", "--no-plot"], 1,
         ["4s: the flats", "are at different levels: 2000."], []),
        # One pair cannot show a bent response: the curve does, in its fit and its V/S column.
        ("compressing response", "noisediff-ptc", ptc_args(bent, "bent"), 0,
         ["the pairs of the fit disagree with one line V = S / K beyond their errors",
          "not linear"], []),
        ("saturated flats", "noisediff-gain", frames(saturated, 40), 1,
         ["the flats are saturated", "the pixels are at their full well"], []),
        ("saturated series", "noisediff-ptc", ptc_args(saturated, "saturated"), 1,
         ["35s: saturated", "every flat pair is saturated or clipped"], []),
        # The exposures step too far past the turn-over there: a range.
        ("vignetted flats", "noisediff-ptc", ptc_args(vignetted, "vignetted"), 0,
         ["the flats are unevenly lit", "--region", "above the range found"], []),
        ("vignetted flats, one figure", "noisediff-ptc", ptc_args(vignetted_one, "one"), 0,
         ["the flats are unevenly lit", "(with the step of"], []),
        ("vignetted flats, their centre", "noisediff-ptc",
         ptc_args(vignetted, "centre", *centre), 0, [],
         # The turn-over's place: -5% (the response's spread, the steps) to +1%.
         [("Full well", 1, 12000 * 0.98, 0.03)]),
        ("dark current, dark pair of the exposure", "noisediff-gain",
         ["--dark", *darks(dark, 10), *frames(dark, 10)], 0, [],
         [("Gain", 0, GAIN, 5 * REL_V),
          ("Read noise corrected for quantisation", 1, 1.6, 4 * 1.2 * REL_SD + 5 * REL_V)]),
        ("dark current, dark pairs in the list", "noisediff-ptc", ptc_args(dark, "dark"), 0, [],
         [("Gain", 0, GAIN, 5 * REL_V),
          ("Read noise corrected for quantisation", 1, 1.6, 4 * 1.2 * REL_SD + 5 * REL_V)]),
        # The dark pair's own shot noise adds to V's error: five errors of a plain pair.
        # 0.4 ADU: a third of the measured variance is the rounding's; the correction's own
        # error is (r / c)^2 = 1.5 times the read noise's.
        ("sub-ADU read noise", "noisediff-gain", frames(fine, 5), 0, [],
         [("Gain", 0, 4.0, 4 * REL_V), ("Read noise", 0, 0.4933, 4 * REL_SD),
          ("Read noise corrected for quantisation", 1, 1.6, 4 * 1.52 * REL_SD + 4 * REL_V)]),
        ("Bayer sensor, a gain a plane", "noisediff-gain", ["--bayer", "RGGB", *frames(bayer, 10)],
         0, [], [("%s: Gain" % p, 0, g, 4 * math.sqrt(2 / quarter))
                 for p, g in (("R", 1.5), ("Gr", 2), ("Gb", 2.2), ("B", 3))]),
        ("Bayer sensor, measured whole", "noisediff-gain", frames(bayer, 10), 0,
         ["the four places of the 2 x 2 cell", "give gains of 1.5", "--bayer"], []),
        ("Bayer sensor, a curve measured whole", "noisediff-ptc", ptc_args(bayer, "mixed"), 0,
         ["the four places of the 2 x 2 cell"], []),
        ("Bayer sensor, a curve a plane", "noisediff-ptc",
         ptc_args(bayer, "bayer", "--bayer", "GBRG"), 0, [],
         [("%s: Gain" % p, 0, g, 4 * math.sqrt(2 / quarter))
          for p, g in (("Gb", 1.5), ("B", 2), ("R", 2.2), ("Gr", 3))]),
        ("two amplifiers, the whole frame", "noisediff-gain", frames(halves, 10), 0,
         ["the left and right halves of the frame give gains of 2.0", " and 2.5", "--region"], []),
        ("two amplifiers, the whole curve", "noisediff-ptc", ptc_args(halves, "whole"), 0,
         ["the left and right halves of the frame give gains of 2.0"], []),
        ("two amplifiers, the left half", "noisediff-gain",
         ["--region", "0,0,100,200", *frames(halves, 10)], 0, [],
         [("Gain", 0, 2.0, 4 * math.sqrt(2 / (N / 2)))]),
        ("two amplifiers, the right half", "noisediff-ptc",
         ptc_args(halves, "halves", "--region", "100,0,100,200"), 0, [],
         [("Gain", 0, 2.5, 4 * math.sqrt(2 / (N / 2)))]),
        # A 12-bit converter shifted up by 4 bits: 16 file ADU a step of the converter.
        ("shifted samples", "noisediff-gain", ["--converter-units", *frames(shifted, 3)], 0,
         ["every sample is a multiple of 16"],
         [("Gain", 0, GAIN / 16, 4 * REL_V), ("Gain in the converter's units", 0, GAIN, 4 * REL_V)]),
        ("frames wider than 8192", "noisediff-gain", frames(wide, 5), 0, [],
         [("Gain", 0, GAIN, 4 * math.sqrt(2 / (8200 * 3)))]),
    ]
    with open(os.path.join(two, "pairs.txt")) as f:
        # From standard input, paths are the working folder's.
        two_list = "".join("\t".join(os.path.join(two, x) if x.endswith(".pgm") else x
                                     for x in line.split("\t"))
                           for line in f).replace("flat_4s_2", "flat_8s_2")
    outputs = {}
    for name, command, args, status, words, truths in cases:
        got, out, err = run(command, *args, stdin=two_list if "-" in args else "")
        outputs[name] = out, err
        print("== %s: %s %s\n%s%s" % (name, command, " ".join(args), out, err))
        if got != status or not all(w in err for w in words):
            fail("%s: status %d (want %d), wanted %s on stderr: %s" % (name, got, status, words, err))
            continue
        for line, index, truth, tolerance in truths:
            near("%s: %s" % (name, line), numbers(out, line)[index], truth, tolerance)
        if status != 0 and out:
            fail("%s printed results though it failed: %s" % (name, out))
        # Halves and cells that agree are never said to disagree.
        if not any("halves" in w for w in words) and "halves of the frame" in err:
            fail("%s: halves said to disagree: %s" % (name, err))
        if not any("2 x 2 cell" in w for w in words) and "2 x 2 cell" in err:
            fail("%s: the cell's places said to disagree: %s" % (name, err))
        # Saturation is never taken for a lack of light.
        if "saturated" in name and "no light" in err:
            fail("%s: said as no light: %s" % (name, err))
    # The full wells that docs/electrons.md quotes are these runs', and the uneven light's bound
    # holds: the true 12000 e- lie at most the warning's share above the figure or the range.
    with open(os.path.join(src, "docs", "electrons.md"), encoding="utf-8") as f:
        page = " ".join(f.read().split())
    for name, bound in (("vignetted flats", r"(\d+\.\d)% above their mean, and fills first, so "
                                            r"the full well lies up to that much above the range"),
                        ("vignetted flats, one figure", r"so the full well found is low by up to "
                                                        r"(\d+\.\d)% \(with the step of [\d.]+% to "
                                                        r"the next pair\)"),
                        ("12-bit converter, curve", None)):
        out, err = outputs[name]
        well = [line for line in out.splitlines() if line.startswith("Full well = ")]
        if not well or well[0] not in page:
            fail("%s: docs/electrons.md lacks its line %s" % (name, well))
            continue
        if bound is None:
            continue
        said = re.search(bound, err)
        if not said or (name.endswith("figure") and said.group(0) not in page):
            fail("%s: no bound, or not the one docs/electrons.md quotes: %s" % (name, err))
            continue
        electrons = numbers(out, "Full well")[len(numbers(out, "Full well")) // 2:]
        if not electrons[0] <= 12000 <= electrons[-1] * (1 + float(said.group(1)) / 100):
            fail("%s: the full well %s e- and the bound %s%% miss the true 12000 e-" %
                 (name, electrons, said.group(1)))

    # The bent response: V/S falls by more than its errors from the fit's first pair to its last.
    rows = [r for r in read_table("bent") if r["fitted"] == "1"]
    first, last = rows[0], rows[-1]
    drop = float(first["v_over_s"]) - float(last["v_over_s"])
    error = math.hypot(float(first["variance_error_adu2"]) / float(first["signal_adu"]),
                       float(last["variance_error_adu2"]) / float(last["signal_adu"]))
    if not drop > 4 * error or max(abs(float(r["residual"])) for r in rows) < 4:
        fail("a bent response does not show in V/S and the residuals: %s" % rows)


def check_refusals():
    folder = sensor("small", "--size", "40x30", "--exposures", "5,40")
    # A 12-bit converter: at 6 s the level is 4000 ADU, at 10 s every pixel is at 4095.
    clipped = sensor("clipped", "--size", "40x30", "--exposures", "1,6,10", "--adc-top", "4095")
    b1, b2, f1, f2 = frames(folder, 5)
    other = sensor("other", "--size", "30x40", "--exposures", "5")
    single = sensor("single", "--size", "1x1", "--exposures", "5")
    copy = os.path.join(tmp, "bias_copy.pgm")
    shutil.copy(b1, copy)
    flat_copy = os.path.join(tmp, "flat_copy.pgm")
    shutil.copy(f1, flat_copy)
    too_wide = os.path.join(tmp, "too_wide.pgm")
    with open(too_wide, "wb") as f:
        f.write(b"P5\n40000 1\n65535\n")
    odd = os.path.join(tmp, "odd")
    os.mkdir(odd)
    # flat_1s_1 has no partner: pairing by order alone would pair it with flat_20s_1.
    for name in ("flat_10s_1.pgm", "flat_10s_2.pgm", "flat_1s_1.pgm", "flat_20s_1.pgm",
                 "flat_20s_2.pgm"):
        shutil.copy(f1, os.path.join(odd, name))
    # Names that end in no digit pair in order.
    plain_names = os.path.join(tmp, "plain_names")
    os.mkdir(plain_names)
    shutil.copy(f1, os.path.join(plain_names, "first.pgm"))
    shutil.copy(f2, os.path.join(plain_names, "second.pgm"))
    lists = {
        "bad": "%s\t%s\n%s\n" % (f1, f2, f1),
        "dark": "%s\t%s\n" % (b1, b2),
        "good": "%s\t%s\n" % (f1, f2),
        "copied": "%s\t%s\n%s\t%s\n" % (f1, f2, f1, flat_copy),
        "twice": "%s\t%s\t5s\n%s\t%s\t5s again\n" % (f1, f2, f2, f1),
    }
    for name, text in lists.items():
        with open(os.path.join(tmp, name + ".txt"), "w") as f:
            f.write(text)
    ptc = ["--no-plot", "--out", os.path.join(tmp, "refused"), "--bias", b1, b2]

    def listed(name):
        return ptc + ["--list", os.path.join(tmp, name + ".txt")]

    fake = os.path.join(tmp, "fake")
    for module in ("numpy", "noisediff"):
        os.makedirs(os.path.join(fake, module, module))
        with open(os.path.join(fake, module, module, "__init__.py"), "w") as f:
            f.write("raise ImportError('no %s here')\n" % module)

    def shadowed(module):
        # The fake before the package's folder, as a missing or broken install shows it.
        return os.path.join(fake, module) + os.pathsep + os.environ.get("PYTHONPATH", "")
    cases = [
        # (command, arguments, environment, status, words on stderr)
        ("noisediff-gain", [f1, f2, b1, b2], None, 1, ["carry no light", "wrong order"]),
        ("noisediff-gain", [b1, b2, b1, b2], None, 1, ["carry no light", "no light reached"]),
        ("noisediff-gain", [b1, b2, f1, "nowhere.pgm"], None, 1,
         ["cannot open nowhere.pgm: No such file or directory"]),
        ("noisediff-gain", [b1, b2, *frames(other, 5)[2:]], None, 1, ["differ in size"]),
        ("noisediff-gain", [b1, b2, f1, too_wide], None, 1,
         ["%s: width 40000 and height 1 must each lie in 0 to 32768, the largest frames read "
          "here" % too_wide]),
        ("noisediff-gain", frames(folder, 40), None, 1, ["the flats are saturated"]),
        ("noisediff-gain", frames(clipped, 6), None, 1,
         ["the flats are clipped", "at the clip level 4095 ADU", "--saturation"]),
        # The second flat alone clipped (a pair of two light levels, for the check).
        ("noisediff-gain", frames(clipped, 1)[:3] + frames(clipped, 6)[3:], None, 1,
         ["the flats are clipped", "0.000%% of %s" % frames(clipped, 1)[2]]),
        # A clip level named above the samples: no longer clipped, and the levels then differ.
        ("noisediff-gain", ["--saturation", "4096"] + frames(clipped, 1)[:3] +
         frames(clipped, 6)[3:], None, 1, ["at different levels"]),
        ("noisediff-gain", frames(clipped, 10), None, 1, ["the flats are clipped", "100.000%"]),
        # A clip level named above the converter's own: its pile-up is said, not hidden.
        ("noisediff-gain", ["--saturation", "65535"] + frames(clipped, 6), None, 0,
         ["warning: the flats pile up at 4095 ADU, below the clip level named, 65535 ADU"]),
        ("noisediff-gain", frames(single, 5), None, 1,
         ["the frame %s (1 x 1) holds 1 pixel: too few" % frames(single, 5)[0]]),
        # Too few pixels to show shot noise: once "saturated", or "identical" for a plane of two.
        ("noisediff-gain", ["--region", "38,28,2,2", b1, b2, f1, f2], None, 1,
         ["the region 38,28,2,2 holds 4 pixels: too few", "(20 at the least)"]),
        ("noisediff-ptc", listed("good") + ["--bayer", "RGGB", "--region", "0,0,3,3"], None, 1,
         ["the region 0,0,3,3 holds 1 pixel in its B plane: too few"]),
        ("noisediff-gain", [b1, b1, f1, f2], None, 1, ["the bias pair is one frame twice"]),
        ("noisediff-gain", [b1, copy, f1, f2], None, 1, ["the bias frames %s and %s are "
                                                         "identical" % (b1, copy)]),
        # A flat copied: once called saturated, "the pixels are at their full well".
        ("noisediff-gain", [b1, b2, f1, flat_copy], None, 1, ["the flat frames %s and %s are "
                                                              "identical" % (f1, flat_copy)]),
        ("noisediff-ptc", listed("copied"), None, 1, ["the flat frames %s and %s are identical" %
                                                      (f1, flat_copy)]),
        ("noisediff-gain", [b1, b2, f1], None, 2, ["usage: noisediff-gain"]),
        ("noisediff-gain", ["--region", "30,20,20,20", b1, b2, f1, f2], None, 1,
         ["the region 30,20,20,20 does not lie inside"]),
        ("noisediff-gain", ["--region", "1,2,3", b1, b2, f1, f2], None, 2, ["not X,Y,W,H"]),
        ("noisediff-gain", ["--bayer", "RGBG", b1, b2, f1, f2], None, 2, ["not one of RGGB"]),
        ("noisediff-gain", ["--saturation", "0", b1, b2, f1, f2], None, 2, ["not within 1 ... 65535"]),
        ("noisediff-gain", [b1, b2, f1, f2], {"PYTHONPATH": shadowed("numpy")}, 2,
         ["NumPy is missing", "apt-get install python3-numpy"]),
        ("noisediff-gain", [b1, b2, f1, f2], {"PYTHONPATH": shadowed("noisediff")}, 2,
         ["cannot load the module noisediff"]),
        ("noisediff-ptc", listed("dark"), None, 1, ["no flat pair is above the bias"]),
        ("noisediff-ptc", listed("bad"), None, 2, ["bad.txt, line 2: not two paths"]),
        ("noisediff-ptc", listed("twice"), None, 2,
         ["twice.txt, line 2: the pair %s and %s again (%s, line 1)" %
          (f2, f1, os.path.join(tmp, "twice.txt"))]),
        ("noisediff-ptc", ptc + ["--list", "nowhere.txt"], None, 2, ["cannot read the list nowhere.txt"]),
        ("noisediff-ptc", ptc + ["--folder", odd], None, 2,
         ["no second frame to pair with %s" % os.path.join(odd, "flat_1s_1.pgm")]),
        ("noisediff-ptc", ["--no-plot", "--out", os.path.join(tmp, "plain"), *ptc[3:],
                           "--folder", plain_names], None, 0, []),
        ("noisediff-ptc", ptc + ["--folder", os.path.join(tmp, "nowhere")], None, 2,
         ["cannot read the folder"]),
        ("noisediff-ptc", listed("good") + ["--fit-range", "9000:"], None, 1,
         ["no pair lies in the fit's range"]),
        ("noisediff-ptc", listed("good") + ["--fit-range", "9"], None, 2, ["not LO:HI"]),
        # The same file twice as the bias pair, once a ZeroDivisionError after writing the files.
        ("noisediff-ptc", ptc[:4] + [b1, b1, "--list", os.path.join(tmp, "good.txt")], None, 1,
         ["the bias pair is one frame twice"]),
        ("noisediff-ptc", ptc[:4] + [b1, copy, "--list", os.path.join(tmp, "good.txt")], None, 1,
         ["are identical"]),
        ("noisediff-ptc", ptc[:4] + frames(clipped, 0)[:2] + ["--list", os.path.join(clipped, "pairs.txt")],
         None, 0, ["6s: clipped, left out of the fit", "at the clip level 4095 ADU",
                   "10s: clipped"]),
        ("noisediff-ptc", ptc[:4] + frames(clipped, 0)[:2] + ["--saturation", "65535", "--list",
                                                              os.path.join(clipped, "pairs.txt")],
         None, 0, ["6s: the flats pile up at 4095 ADU, below the clip level named",
                   "10s: saturated, left out of the fit", "no pixel is at 65535 ADU, but the flats pile up"]),
    ]
    for command, args, env, status, words in cases:
        got, out, err = run(command, *args, env=env)
        if got != status or not all(w in err for w in words):
            fail("%s %s: status %d (want %d), stderr: %s" % (command, args, got, status, err))
        if status != 0 and out:
            fail("%s %s printed results though it failed: %s" % (command, args, out))
        if status != 0 and os.path.exists(os.path.join(tmp, "refused.csv")):
            fail("%s %s failed but wrote its table" % (command, args))
            os.unlink(os.path.join(tmp, "refused.csv"))
        if "Traceback" in err:
            fail("%s %s: a traceback: %s" % (command, args, err))

    # Results that cannot be written are a failure.
    for command, args in (("noisediff-gain", [b1, b2, f1, f2]), ("noisediff-ptc", listed("good"))):
        with open("/dev/full", "w") as full:
            done = subprocess.run([sys.executable, os.path.join(bin_dir, command), *args],
                                  stdout=full, stderr=subprocess.PIPE, text=True)
        if done.returncode != 1 or "cannot write the results" not in done.stderr:
            fail("%s > /dev/full: status %d, %s" % (command, done.returncode, done.stderr))
    status, out, err = run("noisediff-ptc", *ptc[:2], os.path.join(tmp, "nowhere", "x"),
                           *ptc[3:], "--list", os.path.join(tmp, "good.txt"))
    if status != 1 or "cannot write" not in err:
        fail("noisediff-ptc --out into no folder: status %d, %s" % (status, err))

    # A list as an editor on another system writes it: a byte-order mark, CR LF line ends,
    # labels. The labels come back without a CR, the table holds a row a pair.
    crlf = os.path.join(clipped, "crlf.txt")
    with open(os.path.join(clipped, "pairs.txt")) as f:
        pairs = [line.rstrip("\n") for line in f]
    with open(crlf, "wb") as f:
        f.write(b"\xef\xbb\xbf" + "".join(p + " exposure\r\n" for p in pairs).encode())
    status, out, err = run("noisediff-ptc", *ptc[:4], *frames(clipped, 0)[:2], "--list", crlf)
    rows = read_table("refused")
    if status != 0 or [r["label"] for r in rows] != [p.split("\t")[2] + " exposure"
                                                     for p in pairs]:
        fail("a list of CR LF lines and a BOM: status %d, %s, rows %s" % (status, err, rows))

    # The simulated sensor's own usage errors: a message, never a traceback or a PGM whose
    # samples or maxval leave 16 bits.
    for options in (["--size", "200"], ["--bayer-gains", "1,2,3"], ["--adc-top", "4095", "--shift", "5"],
                    ["--gain", "0"], ["--exposures", "1,abc"]):
        done = subprocess.run([sys.executable, os.path.join(src, "examples", "simulated_sensor.py"),
                               os.path.join(tmp, "unmade"), "--size", "8x8", "--exposures", "1", *options],
                              capture_output=True, text=True)
        if done.returncode != 2 or "error:" not in done.stderr or os.path.exists(os.path.join(tmp, "unmade")):
            fail("simulated_sensor.py %s: status %d, %s" % (options, done.returncode, done.stderr))

    # Paths reach the reader as given.
    strange = os.path.join(tmp, "it's a $(touch pwned) `frame`; \"b\".pgm")
    shutil.copy(f2, strange)
    status, out, err = run("noisediff-gain", b1, b2, f1, strange)
    if status != 0 or os.path.exists(os.path.join(tmp, "pwned")):
        fail("a path of shell characters: status %d, %s" % (status, err))


def check_formats():
    try:
        import numpy
        from astropy.io import fits
    except ImportError:
        skip("astropy", "python3-astropy")
    try:
        import tifffile
    except ImportError:
        skip("tifffile", "python3-tifffile")
    folder = sensor("formats", "--exposures", "5")
    pgm = frames(folder, 5)
    status, want, err = run("noisediff-gain", *pgm)
    if status != 0:
        fail("noisediff-gain on PGM: %d %s" % (status, err))
    converted = {"fits": [], "tiff": []}
    for path in pgm:
        with open(path, "rb") as f:
            data = f.read()
        samples = numpy.frombuffer(data[-2 * N:], dtype=">u2").reshape(SIZE, SIZE)
        stem = path[:-4]
        # As cameras write FITS: BITPIX 16 with BZERO 32768.
        fits.PrimaryHDU(samples.astype(numpy.uint16)).writeto(stem + ".fits")
        tifffile.imwrite(stem + ".tif", samples.astype(numpy.uint16))
        converted["fits"].append(stem + ".fits")
        converted["tiff"].append(stem + ".tif")
    for kind, paths in converted.items():
        status, out, err = run("noisediff-gain", *paths)
        if status != 0 or out != want:
            fail("%s frames: status %d, %s%s, want %s" % (kind, status, out, err, want))
    # Frames of every kind through process substitution (pipes named /dev/fd/N, which say
    # nothing of their kind), and a PGM under a FITS file's name: each told by its first bytes.
    shutil.copy(pgm[3], os.path.join(tmp, "flat.fits"))
    command = ("%s %s <(cat %s) <(cat %s) <(cat %s) %s" %
               (sys.executable, os.path.join(bin_dir, "noisediff-gain"), converted["fits"][0],
                converted["tiff"][1], pgm[2], os.path.join(tmp, "flat.fits")))
    done = subprocess.run(["bash", "-c", command], capture_output=True, text=True)
    if done.returncode != 0 or done.stdout != want:
        fail("process substitution: status %d, %s%s" % (done.returncode, done.stdout, done.stderr))
    # A float frame is refused, with its type.
    fits.PrimaryHDU(numpy.zeros((4, 4), dtype=numpy.float32)).writeto(os.path.join(tmp, "f.fits"))
    status, out, err = run("noisediff-gain", *pgm[:3], os.path.join(tmp, "f.fits"))
    if status != 1 or "samples of type float32" not in err:
        fail("a float FITS frame: status %d, %s" % (status, err))


def check_plot():
    try:
        import matplotlib  # noqa: F401
    except ImportError:
        skip("Matplotlib", "python3-matplotlib")
    folder = sensor("plot", "--exposures", "0.1,1,10,20,40")
    prefix = os.path.join(tmp, "curve")
    args = ["--bias", *frames(folder, 0)[:2], "--folder", folder, "--out", prefix]
    status, out, err = run("noisediff-ptc", *args)
    if status != 0:
        fail("noisediff-ptc --folder: status %d, %s" % (status, err))
        return
    with open(prefix + ".png", "rb") as f:
        head = f.read(24)
    if head[:8] != b"\x89PNG\r\n\x1a\n" or (int.from_bytes(head[16:20], "big"),
                                             int.from_bytes(head[20:24], "big")) != (800, 900):
        fail("not a PNG of 800 x 900: %r" % head)
    try:
        text = ElementTree.tostring(ElementTree.parse(prefix + ".svg").getroot(),
                                    encoding="unicode")
        if "Photon transfer curve" not in text or "V / S" not in text:
            fail("the SVG is no plot of the curve and its V/S")
    except ElementTree.ParseError as e:
        fail("the SVG does not parse: %s" % e)
    # The folder's pairs in byte order of names, the bias frames left out.
    names = sorted(n for n in os.listdir(folder) if n.startswith("flat_"))
    rows = read_table("curve")
    want = [(os.path.join(folder, names[i]), os.path.join(folder, names[i + 1]))
            for i in range(0, len(names), 2)]
    if [(r["first"], r["second"]) for r in rows] != want or [r["label"] for r in rows] != [
            os.path.basename(a)[:-4] for a, _ in want]:
        fail("the table's rows are not the folder's pairs: %s" % rows)
    if sum(int(r["fitted"]) for r in rows) != numbers(out, "Pairs")[1]:
        fail("the table's fitted column disagrees with the output: %s" % out)

    # Without Matplotlib: the table, the numbers, a word on how to get the plot, and the plot
    # of the run before removed, since it would pass for this table's.
    fake = os.path.join(tmp, "nomatplotlib")
    os.makedirs(os.path.join(fake, "matplotlib"))
    with open(os.path.join(fake, "matplotlib", "__init__.py"), "w") as f:
        f.write("raise ImportError('no matplotlib here')\n")
    status, out, err = run("noisediff-ptc", *args,
                           env={"PYTHONPATH": fake + os.pathsep + os.environ.get("PYTHONPATH", "")})
    if (status != 0 or "apt-get install python3-matplotlib" not in err or
            not os.path.exists(prefix + ".csv") or os.path.exists(prefix + ".png") or
            os.path.exists(prefix + ".svg") or "removed the plot of an earlier run" not in err or
            "Gain = " not in out):
        fail("without Matplotlib: status %d, out %s, err %s" % (status, out, err))

    # A plot that cannot be written: nothing is written, the table neither.
    os.mkdir(prefix + ".svg")
    os.unlink(prefix + ".csv")
    status, out, err = run("noisediff-ptc", *args)
    if (status != 1 or "cannot write" not in err or out or os.path.exists(prefix + ".csv") or
            os.path.exists(prefix + ".png") or [n for n in os.listdir(tmp) if n.startswith(".")]):
        fail("a plot that cannot be written: status %d, out %s, err %s, files %s" %
             (status, out, err, os.listdir(tmp)))


def check_docs():
    if shutil.which("groff") is None:
        fail("groff is not installed (apt-get install groff-base)")
        return
    # The documents' runs, on the simulated sensor of the generator's defaults in "sim".
    subprocess.run([sys.executable, os.path.join(src, "examples", "simulated_sensor.py"), "sim"],
                   cwd=tmp, check=True)
    runs = {
        "noisediff-gain": ["sim/bias_1.pgm", "sim/bias_2.pgm", "sim/flat_10s_1.pgm",
                           "sim/flat_10s_2.pgm"],
        "noisediff-ptc": ["--bias", "sim/bias_1.pgm", "sim/bias_2.pgm", "--list", "sim/pairs.txt",
                          "--no-plot"],
    }
    with open(os.path.join(src, "docs", "electrons.md"), encoding="utf-8") as f:
        page = f.read().splitlines()
    for command, args in runs.items():
        rendered = subprocess.run(["groff", "-man", "-Tascii", "-P", "-cbou",
                                   os.path.join(src, "man", command + ".1")],
                                  capture_output=True, text=True, check=True, env=NATIVE).stdout
        manual = [line.strip() for line in rendered.splitlines()]
        status, out, err = run(command, *args)
        # Without --no-plot the last line names the plot's files too.
        out = out.replace("Written: ptc.csv\n", "Written: ptc.csv, ptc.png, ptc.svg\n")
        for line in out.splitlines():
            if line not in manual:
                fail("the manual of %s lacks the output line: %s" % (command, line))
            if line not in page:
                fail("docs/electrons.md lacks the output line of %s: %s" % (command, line))
    # The examples of "From Python", one script in the same folder: together they print the
    # blocks that follow them.
    section = "\n".join(page).split("\n## From Python\n", 1)[1].split("\n## ", 1)[0]
    blocks = re.findall(r"```(python)?\n(.*?)```", section, re.S)
    code = "".join(body for kind, body in blocks if kind)
    shown = "".join(body for kind, body in blocks if not kind)
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, cwd=tmp)
    if not code or done.returncode != 0 or done.stdout != shown:
        fail("the examples of docs/electrons.md's From Python: status %d, printed %s%s, not %s" %
             (done.returncode, done.stdout, done.stderr, shown))


checks = {"gain": check_gain, "ptc": check_ptc, "cases": check_cases, "refusals": check_refusals,
          "formats": check_formats, "plot": check_plot, "docs": check_docs}
try:
    checks[part]()
finally:
    shutil.rmtree(tmp, ignore_errors=True)
if failures:
    sys.exit(1)
print("%s: ok" % part)
