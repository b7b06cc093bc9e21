"""noisediff-gain and noisediff-ptc on frames of a simulated sensor of known gain, read noise and
full well (examples/simulated_sensor.py).

    electrons_test.py PART NOISEDIFF SOURCE_DIR

PART is one of:
  gain      the gain and read noise come back within their statistical error; they are what four
            runs of noisediff give; fixed patterns and the pixels' response do not leak in
  ptc       the fitted gain, the read noise and the full well of the curve come back
  refusals  every refusal and warning, with its message and status
  plot      the table's rows, the PNG's size, the SVG; without Matplotlib, the table and a hint
  docs      the runs that the manuals and docs/electrons.md show print what they show

Tolerances: the temporal variance V of a flat pair is a sample variance of N pixel differences,
whose relative standard deviation is sqrt(2 / N); K = S / V inherits it (S is known far better),
and the read noise, a standard deviation, has sqrt(1 / (2 N)). The checks allow four of those
standard deviations, so that a right answer fails about once in 16000 runs, and a wrong method
(a pattern or the response leaking into V, a wrong pair of frames) lies far outside.
Status 77: a part that cannot run here (no Matplotlib for the plot), said as tests/need.sh says it.
"""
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


def fail(message):
    failures.append(message)
    print("FAIL: " + message, file=sys.stderr)


def sensor(name, *options):
    folder = os.path.join(tmp, name)
    subprocess.run([sys.executable, os.path.join(src, "examples", "simulated_sensor.py"), folder,
                    *options], check=True)
    return folder


def run(command, *args, env=None, cwd=None, stdin=""):
    """The command of bin/ under this test's Python, with NOISEDIFF set: (status, out, err)."""
    environment = dict(os.environ, NOISEDIFF=noisediff)
    environment.update(env or {})
    done = subprocess.run([sys.executable, os.path.join(bin_dir, command), *args], input=stdin,
                          capture_output=True, text=True, env=environment, cwd=cwd or tmp)
    return done.returncode, done.stdout, done.stderr


def numbers(out, name):
    """The numbers of the output line that begins with NAME."""
    for line in out.splitlines():
        if line.startswith(name + " = "):
            return [float(x) for x in re.findall(r"-?\d+(?:\.\d+)?", line)]
    fail("no line %r in: %s" % (name, out))
    return [math.nan] * 4


def near(what, got, want, rel):
    if not abs(got - want) <= rel * abs(want):
        fail("%s: %.6f, expected %.6f within %.2f%%" % (what, got, want, 100 * rel))


def frames(folder, exposure):
    return [os.path.join(folder, "bias_1.pgm"), os.path.join(folder, "bias_2.pgm"),
            os.path.join(folder, "flat_%ss_1.pgm" % exposure),
            os.path.join(folder, "flat_%ss_2.pgm" % exposure)]


def tool_pair(a, b):
    out = subprocess.run([noisediff, a, b], capture_output=True, text=True, check=True).stdout
    return [float(x) for x in re.findall(r"= (\S+)", out)]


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

    # The four runs of noisediff, by hand: the command must give their numbers to the digit.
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
    status, out, err = run("noisediff-ptc", "--bias", *frames(folder, 0)[:2], "--list",
                           os.path.join(folder, "pairs.txt"), "--out", os.path.join(tmp, "ptc"),
                           "--no-plot")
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
    if "look saturated" not in err:
        fail("no word of the saturated flats: %s" % err)

    # An overridden range: the fit takes exactly the pairs in it; the list from standard input.
    with open(os.path.join(folder, "pairs.txt")) as f:
        listed = f.read()
    status, out, err = run("noisediff-ptc", "--bias", *frames(folder, 0)[:2], "--list", "-",
                           "--out", os.path.join(tmp, "ranged"), "--no-plot", "--fit-range",
                           "400:6000", stdin=listed)
    lo_hi = numbers(out, "Pairs")
    if status != 0 or not (lo_hi[1] == 3 and 400 <= lo_hi[2] and lo_hi[3] <= 6000):
        fail("--fit-range 400:6000 (the 1 s, 3 s and 10 s pairs): %s %s" %
             (out, err))


def check_refusals():
    folder = sensor("small", "--size", "40x30", "--exposures", "5,40")
    # A 12-bit converter: at 6 s the level is 4000 ADU, at 10 s every pixel is at 4095.
    clipped = sensor("clipped", "--size", "40x30", "--exposures", "1,6,10", "--adc-top", "4095")
    b1, b2, f1, f2 = frames(folder, 5)
    other = sensor("other", "--size", "30x40", "--exposures", "5")
    single = sensor("single", "--size", "1x1", "--exposures", "5")
    odd = os.path.join(tmp, "odd")
    os.mkdir(odd)
    shutil.copy(f1, odd)
    badlist = os.path.join(tmp, "bad.txt")
    with open(badlist, "w") as f:
        f.write("%s\t%s\n%s\n" % (f1, f2, f1))
    darklist = os.path.join(tmp, "dark.txt")
    with open(darklist, "w") as f:
        f.write("%s\t%s\n" % (b1, b2))
    goodlist = os.path.join(tmp, "good.txt")
    with open(goodlist, "w") as f:
        f.write("%s\t%s\n" % (f1, f2))
    ptc = ["--no-plot", "--out", os.path.join(tmp, "refused"), "--bias", b1, b2]
    # Executable, but no program: running it fails.
    with open(os.path.join(tmp, "not_a_program"), "w") as f:
        f.write("\0\0\0\0")
    os.chmod(os.path.join(tmp, "not_a_program"), 0o755)
    cases = [
        # (command, arguments, environment, status, words on stderr)
        ("noisediff-gain", [f1, f2, b1, b2], None, 1, ["not above the bias frames'", "wrong order"]),
        ("noisediff-gain", [b1, b2, b1, b2], None, 1, ["not above the bias frames'", "no light"]),
        ("noisediff-gain", [b1, b2, f1, "nowhere.pgm"], None, 1,
         ["\nAll input files could not be open.\n", "cannot measure the pair nowhere.pgm and %s" % b2]),
        ("noisediff-gain", [b1, b2, *frames(other, 5)[2:]], None, 1, ["\nFiles are not compatible.\n"]),
        ("noisediff-gain", frames(folder, 40), None, 1, ["not significantly above", "full well"]),
        ("noisediff-gain", frames(clipped, 6), None, 0, ["look saturated", "near the maxval 4095"]),
        # The second flat alone near the maxval (a pair of two light levels, for the check).
        ("noisediff-gain", frames(clipped, 1)[:3] + frames(clipped, 6)[3:], None, 0,
         ["look saturated", "near the maxval 4095"]),
        ("noisediff-gain", frames(clipped, 10), None, 1, ["not above the bias frames'", "saturated",
                                                          "near the maxval 4095"]),
        ("noisediff-gain", frames(single, 5), None, 1, ["give no statistics"]),
        ("noisediff-gain", [b1, b2, f1, f2], {"NOISEDIFF": "echo"}, 1, ["does not read as noisediff's"]),
        ("noisediff-gain", [b1, b2, f1], None, 2, ["Usage: noisediff-gain"]),
        ("noisediff-gain", [b1, b2, f1, f2], {"NOISEDIFF": "./nowhere"}, 2, ["cannot find ./nowhere"]),
        ("noisediff-gain", [b1, b2, f1, f2], {"NOISEDIFF": "./not_a_program"}, 2,
         ["cannot run ./not_a_program"]),
        ("noisediff-ptc", ptc + ["--list", darklist], None, 1, ["no flat pair is above the bias"]),
        ("noisediff-ptc", ptc + ["--list", badlist], None, 2, ["bad.txt, line 2: not two paths"]),
        ("noisediff-ptc", ptc + ["--list", "nowhere.txt"], None, 2, ["cannot read the list nowhere.txt"]),
        ("noisediff-ptc", ptc + ["--folder", odd], None, 2, ["no second frame to pair with"]),
        ("noisediff-ptc", ptc + ["--folder", os.path.join(tmp, "nowhere")], None, 2,
         ["cannot read the folder"]),
        ("noisediff-ptc", ptc + ["--list", goodlist, "--fit-range", "9000:"], None, 1,
         ["no pair lies in the fit's range"]),
        ("noisediff-ptc", ptc + ["--list", goodlist, "--fit-range", "9"], None, 2, ["not LO:HI"]),
        ("noisediff-ptc", ptc[:4] + frames(clipped, 0)[:2] + ["--list", os.path.join(clipped, "pairs.txt")],
         None, 0,
         ["6s: the flats look saturated", "near the maxval 4095"]),
    ]
    for command, args, env, status, words in cases:
        got, out, err = run(command, *args, env=env)
        if got != status or not all(w in err for w in words):
            fail("%s %s: status %d (want %d), stderr: %s" % (command, args, got, status, err))
        if status != 0 and out:
            fail("%s %s printed results though it failed: %s" % (command, args, out))

    # Results that cannot be written are a failure.
    for command, args in (("noisediff-gain", [b1, b2, f1, f2]),
                          ("noisediff-ptc", ptc + ["--list", goodlist])):
        with open("/dev/full", "w") as full:
            done = subprocess.run([sys.executable, os.path.join(bin_dir, command), *args],
                                  stdout=full, stderr=subprocess.PIPE, text=True,
                                  env=dict(os.environ, NOISEDIFF=noisediff))
        if done.returncode != 1 or "cannot write the results" not in done.stderr:
            fail("%s > /dev/full: status %d, %s" % (command, done.returncode, done.stderr))
    status, out, err = run("noisediff-ptc", *ptc[:2], os.path.join(tmp, "nowhere", "x"),
                           *ptc[3:], "--list", goodlist)
    if status != 2 or "cannot write the table" not in err:
        fail("noisediff-ptc --out into no folder: status %d, %s" % (status, err))

    # Paths reach noisediff as given, never through a shell.
    strange = os.path.join(tmp, "it's a $(touch pwned) `frame`; \"b\".pgm")
    shutil.copy(f2, strange)
    status, out, err = run("noisediff-gain", b1, b2, f1, strange)
    if status != 0 or os.path.exists(os.path.join(tmp, "pwned")):
        fail("a path of shell characters: status %d, %s" % (status, err))


def check_plot():
    try:
        import matplotlib  # noqa: F401
    except ImportError:
        # As tests/need.sh's want says it, so that CI, which installs Matplotlib, fails on it.
        print("SKIPPED: Matplotlib is not installed for %s (apt-get install python3-matplotlib)" %
              sys.executable)
        sys.exit(SKIP)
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
                                             int.from_bytes(head[20:24], "big")) != (800, 600):
        fail("not a PNG of 800 x 600: %r" % head)
    try:
        root = ElementTree.parse(prefix + ".svg").getroot()
        if not root.tag.endswith("svg") or "Photon transfer curve" not in ElementTree.tostring(
                root, encoding="unicode"):
            fail("the SVG is no plot of the curve")
    except ElementTree.ParseError as e:
        fail("the SVG does not parse: %s" % e)
    # The folder's pairs in byte order of names, the bias frames left out.
    names = sorted(n for n in os.listdir(folder) if n.startswith("flat_"))
    with open(prefix + ".csv") as f:
        rows = [line.rstrip("\n").split(",") for line in f][1:]
    want = [(os.path.join(folder, names[i]), os.path.join(folder, names[i + 1]))
            for i in range(0, len(names), 2)]
    if [(r[1], r[2]) for r in rows] != want or [r[0] for r in rows] != [
            os.path.basename(a)[:-4] for a, _ in want]:
        fail("the table's rows are not the folder's pairs: %s" % rows)
    if sum(int(r[7]) for r in rows) != numbers(out, "Pairs")[1]:
        fail("the table's fitted column disagrees with the output: %s" % out)

    # Without Matplotlib: the table, the numbers and a word on how to get the plot.
    fake = os.path.join(tmp, "nomatplotlib")
    os.makedirs(os.path.join(fake, "matplotlib"))
    with open(os.path.join(fake, "matplotlib", "__init__.py"), "w") as f:
        f.write("raise ImportError('no matplotlib here')\n")
    bare = os.path.join(tmp, "bare")
    args[-1] = bare
    status, out, err = run("noisediff-ptc", *args, env={"PYTHONPATH": fake})
    if (status != 0 or "apt-get install python3-matplotlib" not in err or
            not os.path.exists(bare + ".csv") or os.path.exists(bare + ".png") or
            "Gain = " not in out):
        fail("without Matplotlib: status %d, out %s, err %s" % (status, out, err))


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
                                  capture_output=True, text=True, check=True).stdout
        manual = [line.strip() for line in rendered.splitlines()]
        status, out, err = run(command, *args)
        # Without --no-plot the last line names the plot's files too.
        out = out.replace("Written: ptc.csv\n", "Written: ptc.csv, ptc.png, ptc.svg\n")
        for line in out.splitlines():
            if line not in manual:
                fail("the manual of %s lacks the output line: %s" % (command, line))
            if line not in page:
                fail("docs/electrons.md lacks the output line of %s: %s" % (command, line))


checks = {"gain": check_gain, "ptc": check_ptc, "refusals": check_refusals, "plot": check_plot,
          "docs": check_docs}
try:
    checks[part]()
finally:
    shutil.rmtree(tmp)
if failures:
    sys.exit(1)
print("%s: ok" % part)
