"""noisediff-gain and noisediff-ptc on the frames of simulated sensors of known gain, read noise and
full well (examples/simulated_sensor.py): the gain and read noise come back within their
statistical error and are what four runs of the tool give; the curve's gain, read noise and full
well; and a table of the sensors real cameras make, each with its truth and tolerance or the
refusal or warning it must give.

Tolerances: the temporal variance V of a flat pair is a sample variance of N pixel differences,
whose relative standard deviation is sqrt(2 / N); K = S / V inherits it (S is known far better),
and the read noise, a standard deviation, has sqrt(1 / (2 N)). The checks allow four of those
standard deviations, so that a right answer fails about once in 16000 runs, and a wrong method
(a pattern or the response leaking into V, a wrong pair of frames) lies far outside."""
import csv
import math
import os
import re
import subprocess

import pytest

from noisediff.tests.sensor import numbers, sensor_frames as frames, simulated_sensor

# The simulated sensor's defaults (examples/simulated_sensor.py).
GAIN, READ_E, FULL_WELL, RATE = 2.0, 6.0, 30000, 1000.0
SIZE = 200
N = SIZE * SIZE
REL_V = math.sqrt(2.0 / N)
REL_SD = math.sqrt(1.0 / (2.0 * N))
# Rounding to whole ADU adds 1/12 ADU^2 to each bias frame; it cancels in V, not in the read noise.
READ_ADU = math.sqrt((READ_E / GAIN) ** 2 + 1.0 / 12.0)

# The sensors of the tests, by name: the options of simulated_sensor.py.
SENSORS = {
    "plain": ["--exposures", "5", "--pattern", "0", "--prnu", "0"],
    "patterned": ["--exposures", "5", "--pattern", "200", "--prnu", "0"],
    "responding": ["--exposures", "5", "--prnu", "0.05"],
    # Exposures of 1.7% steps round the full well (30 s), so that the turn-over is found close.
    "ptc": ["--exposures", "0.01,0.1,0.3,1,3,10,20,26,27,28,29,29.5,30,31,33,40"],
    # A 12-bit converter whose values are stored as they are in 16-bit files (maxval 65535).
    "twelve": ["--gain", "2.5", "--adc-top", "4095", "--maxval", "65535",
               "--exposures", "1,2,3,5,7.58,7.66"],
    "two": ["--exposures", "4,8"],
    # A response that compresses 5% at the full well: pairs up to 88% of it.
    "bent": ["--gain", "0.8", "--compression", "0.05", "--exposures", "0.3,1,3,6,10,16.2,20,26.4"],
    "saturated": ["--size", "100x100", "--exposures", "35,40,50"],
    "vignetted": ["--full-well", "12000", "--vignetting", "0.3",
                  "--exposures", "1,3,6,9,10,11,11.2,11.4,11.6,11.8,12,12.5,14,16"],
    "vignetted_one": ["--full-well", "12000", "--vignetting", "0.3",
                      "--exposures", "1,3,6,9,10.5,11,11.4,11.8,12.2,14"],
    "dark": ["--read-noise", "1.6", "--dark-current", "40", "--rate", "300",
             "--exposures", "1,3,10"],
    "fine": ["--gain", "4", "--read-noise", "1.6", "--dither", "--exposures", "5"],
    "bayer": ["--bayer-gains", "1.5,2,2.2,3", "--exposures", "1,3,10"],
    "halves": ["--amplifier-gains", "2,2.5", "--exposures", "1,3,10"],
    "shifted": ["--adc-top", "4095", "--shift", "4", "--exposures", "1,3"],
    "wide": ["--size", "8200x3", "--exposures", "5"],
}


@pytest.fixture(scope="module")
def sensor(tmp_path_factory):
    """sensor(NAME) -> the folder of the sensor NAME of SENSORS, made once for the module."""
    made = {}
    root = tmp_path_factory.mktemp("sensors")

    def folder(name):
        if name not in made:
            made[name] = simulated_sensor(root / name, *SENSORS[name])
        return made[name]
    return folder


def near(got, want, rel):
    return abs(got - want) <= rel * abs(want)


def ptc_args(folder, out, *more):
    return ["--bias", *frames(folder, 0)[:2], "--list", os.path.join(folder, "pairs.txt"),
            "--out", out, "--no-plot", *more]


def read_table(prefix):
    with open(str(prefix) + ".csv", newline="") as f:
        return list(csv.DictReader(f))


def test_the_gain_read_noise_and_signal_and_no_pattern_leaks_in(sensor, run):
    outputs = {}
    for name in ("plain", "patterned", "responding"):
        status, out, err = run("noisediff-gain", *frames(sensor(name), 5))
        assert (status, err) == (0, ""), name
        outputs[name] = out
        # Flats of 5 s hold 5000 e- a pixel on average: V is shot noise, 2500 ADU^2, against
        # a read variance of 9, so V's error is sqrt(2 / N) of it.
        gain = numbers(out, "Gain")[0]
        assert near(gain, GAIN, 4 * REL_V), (name, gain)
        read_adu, read_e = numbers(out, "Read noise")
        assert near(read_adu, READ_ADU, 4 * REL_SD), (name, read_adu)
        assert near(read_e, READ_ADU * GAIN, 4 * math.hypot(REL_V, REL_SD)), (name, read_e)
        signal_adu, signal_e = numbers(out, "Flat signal")
        # The mean response is 1 within its sd / sqrt(N), at most 0.05 / 200.
        assert near(signal_adu, RATE * 5 / GAIN, 4 * 0.05 / SIZE), (name, signal_adu)
        assert near(signal_e, signal_adu * gain, 1e-6), (name, signal_e)
    # A column and row pattern of whole ADU cancels exactly in every difference: the same noise
    # under it gives the same digits.
    assert outputs["plain"] == outputs["patterned"]


def test_the_gain_is_four_runs_of_the_tool(sensor, run, tool):
    def pair(a, b):
        out = subprocess.run([tool, a, b], capture_output=True, text=True, check=True).stdout
        return [float(x) for x in re.findall(r"= (\S+)", out)]
    b1, b2, f1, f2 = frames(sensor("responding"), 5)
    m1, _ = pair(f1, b1)
    m2, _ = pair(f2, b2)
    _, dev_f = pair(f1, f2)
    _, dev_b = pair(b1, b2)
    signal = ((m1 - 1000) + (m2 - 1000)) / 2
    variance = (2 * dev_f ** 2 - 2 * dev_b ** 2) / 2
    status, shown, _ = run("noisediff-gain", b1, b2, f1, f2)
    assert status == 0
    for line in ("Gain = %.6f e-/ADU" % (signal / variance), "Flat signal = %.6f ADU" % signal,
                 "Read noise = %.6f ADU" % dev_b):
        assert line in shown


def test_the_curve_gives_the_gain_read_noise_and_full_well(sensor, run, tmp_path):
    status, out, err = run("noisediff-ptc", *ptc_args(sensor("ptc"), tmp_path / "ptc"))
    assert status == 0, err
    gain, gain_error, _ = numbers(out, "Gain")
    # Several pairs in the fit: the error of one pair bounds that of the fit.
    assert near(gain, GAIN, 4 * REL_V)
    assert 0 < gain_error <= 2 * REL_V * GAIN
    assert near(numbers(out, "Read noise")[1], READ_ADU * GAIN, 4 * math.hypot(REL_V, REL_SD))
    well_adu, well_e = numbers(out, "Full well")
    # The noise peaks at the last exposure before the brightest pixels clip: with a response
    # spread of 1%, up to about 3% below the full well, plus the 1.7% step of the exposures.
    assert 0.95 * FULL_WELL <= well_e <= 1.01 * FULL_WELL
    assert near(well_adu, well_e / gain, 1e-6)
    fitted = numbers(out, "Pairs")
    # The fit keeps to the shot-noise region: above 4 read variances (36 ADU^2, past 0.1 s),
    # below 80% of the turn-over.
    assert fitted[2] > 36 and fitted[3] <= 0.8 * well_adu, out
    # The saturated pairs said, and a linear sensor not taken for a non-linear one.
    assert "saturated" in err and "disagree" not in err
    # The residuals of a linear sensor's fitted pairs are those of their errors.
    residuals = [float(r["residual"]) for r in read_table(tmp_path / "ptc") if r["fitted"] == "1"]
    assert residuals and max(abs(r) for r in residuals) <= 4


def test_a_range_of_the_fit_takes_exactly_its_pairs_of_a_list_on_standard_input(sensor, run,
                                                                                tmp_path):
    folder = sensor("ptc")
    with open(os.path.join(folder, "pairs.txt")) as f:
        listed = f.read()
    # The list's paths are taken from the working folder.
    status, out, err = run("noisediff-ptc", "--bias", *frames(folder, 0)[:2], "--list", "-",
                           "--out", tmp_path / "ranged", "--no-plot", "--fit-range", "400:6000",
                           stdin=listed, cwd=folder)
    lo_hi = numbers(out, "Pairs")
    # The 1 s, 3 s and 10 s pairs.
    assert status == 0 and lo_hi[1] == 3 and 400 <= lo_hi[2] and lo_hi[3] <= 6000, (out, err)


def gains(planes, pixels):
    return [("%s: Gain" % p, 0, g, 4 * math.sqrt(2 / pixels)) for p, g in planes]


def two_list(sensor):
    """The pairs of 4 s and 8 s, from standard input, whose paths are the working folder's."""
    two = sensor("two")
    with open(os.path.join(two, "pairs.txt")) as f:
        lines = ["\t".join(os.path.join(two, x) if x.endswith(".pgm") else x
                           for x in line.split("\t")) for line in f]
    return "".join(lines).replace("flat_4s_2", "flat_8s_2")


CENTRE = ["--region", "80,80,40,40"]
QUARTER = N / 4
# (name, command, arguments of the sensor's folder and the output prefix, status, words on
# stderr, [(output line, index, truth, relative tolerance)]); the tolerances are four
# statistical errors of the frames measured.
CASES = [
    ("12-bit converter, unclipped", "noisediff-gain", lambda s, o: frames(s("twelve"), 5), 0, [],
     [("Gain", 0, 2.5, 4 * REL_V)]),
    ("12-bit converter, 10% clipped", "noisediff-gain", lambda s, o: frames(s("twelve"), 7.58), 1,
     ["the flats are clipped", "at the clip level 4095 ADU",
      "the data use 12 of the file's 16 bits (maxval 65535)"], []),
    ("12-bit converter, 30% clipped", "noisediff-gain", lambda s, o: frames(s("twelve"), 7.66), 1,
     ["the flats are clipped", "at the clip level 4095 ADU"], []),
    ("12-bit converter, curve", "noisediff-ptc", lambda s, o: ptc_args(s("twelve"), o), 0,
     ["7.58s: clipped, left out of the fit", "7.66s: clipped, left out of the fit"],
     [("Gain", 0, 2.5, 4 * REL_V)]),
    ("a pair of 4 s and 8 s", "noisediff-gain", lambda s, o: frames(s("two"), 4, 8), 1,
     ["are at different levels: 2000.", " ADU and 4000."], []),
    ("a pair of 4 s and 8 s in a curve", "noisediff-ptc",
     lambda s, o: ["--bias", *frames(s("two"), 0)[:2], "--list", "-", "--no-plot"], 1,
     ["4s: the flats", "are at different levels: 2000."], []),
    # One pair cannot show a bent response: the curve does, in its fit and its V/S column.
    ("compressing response", "noisediff-ptc", lambda s, o: ptc_args(s("bent"), o), 0,
     ["the pairs of the fit disagree with one line V = S / K beyond their errors", "not linear"],
     []),
    ("saturated flats", "noisediff-gain", lambda s, o: frames(s("saturated"), 40), 1,
     ["the flats are saturated", "the pixels are at their full well"], []),
    ("saturated series", "noisediff-ptc", lambda s, o: ptc_args(s("saturated"), o), 1,
     ["35s: saturated", "every flat pair is saturated or clipped"], []),
    # The exposures step too far past the turn-over there: a range.
    ("vignetted flats", "noisediff-ptc", lambda s, o: ptc_args(s("vignetted"), o), 0,
     ["the flats are unevenly lit", "--region", "above the range found"], []),
    ("vignetted flats, one figure", "noisediff-ptc", lambda s, o: ptc_args(s("vignetted_one"), o),
     0, ["the flats are unevenly lit", "(with the step of"], []),
    # The turn-over's place: -5% (the response's spread, the steps) to +1%.
    ("vignetted flats, their centre", "noisediff-ptc",
     lambda s, o: ptc_args(s("vignetted"), o, *CENTRE), 0, [],
     [("Full well", 1, 12000 * 0.98, 0.03)]),
    # The dark pair's own shot noise adds to V's error: five errors of a plain pair.
    ("dark current, dark pair of the exposure", "noisediff-gain",
     lambda s, o: ["--dark", *[os.path.join(s("dark"), "dark_10s_%d.pgm" % i) for i in (1, 2)],
                   *frames(s("dark"), 10)], 0, [],
     [("Gain", 0, GAIN, 5 * REL_V),
      ("Read noise corrected for quantisation", 1, 1.6, 4 * 1.2 * REL_SD + 5 * REL_V)]),
    ("dark current, dark pairs in the list", "noisediff-ptc", lambda s, o: ptc_args(s("dark"), o),
     0, [],
     [("Gain", 0, GAIN, 5 * REL_V),
      ("Read noise corrected for quantisation", 1, 1.6, 4 * 1.2 * REL_SD + 5 * REL_V)]),
    # 0.4 ADU: a third of the measured variance is the rounding's; the correction's own error is
    # (r / c)^2 = 1.5 times the read noise's.
    ("sub-ADU read noise", "noisediff-gain", lambda s, o: frames(s("fine"), 5), 0, [],
     [("Gain", 0, 4.0, 4 * REL_V), ("Read noise", 0, 0.4933, 4 * REL_SD),
      ("Read noise corrected for quantisation", 1, 1.6, 4 * 1.52 * REL_SD + 4 * REL_V)]),
    ("Bayer sensor, a gain a plane", "noisediff-gain",
     lambda s, o: ["--bayer", "RGGB", *frames(s("bayer"), 10)], 0, [],
     gains((("R", 1.5), ("Gr", 2), ("Gb", 2.2), ("B", 3)), QUARTER)),
    ("Bayer sensor, measured whole", "noisediff-gain", lambda s, o: frames(s("bayer"), 10), 0,
     ["the four places of the 2 x 2 cell", "give gains of 1.5", "--bayer"], []),
    ("Bayer sensor, a curve measured whole", "noisediff-ptc", lambda s, o: ptc_args(s("bayer"), o),
     0, ["the four places of the 2 x 2 cell"], []),
    ("Bayer sensor, a curve a plane", "noisediff-ptc",
     lambda s, o: ptc_args(s("bayer"), o, "--bayer", "GBRG"), 0, [],
     gains((("Gb", 1.5), ("B", 2), ("R", 2.2), ("Gr", 3)), QUARTER)),
    ("two amplifiers, the whole frame", "noisediff-gain", lambda s, o: frames(s("halves"), 10), 0,
     ["the left and right halves of the frame give gains of 2.0", " and 2.5", "--region"], []),
    ("two amplifiers, the whole curve", "noisediff-ptc", lambda s, o: ptc_args(s("halves"), o), 0,
     ["the left and right halves of the frame give gains of 2.0"], []),
    ("two amplifiers, the left half", "noisediff-gain",
     lambda s, o: ["--region", "0,0,100,200", *frames(s("halves"), 10)], 0, [],
     [("Gain", 0, 2.0, 4 * math.sqrt(2 / (N / 2)))]),
    ("two amplifiers, the right half", "noisediff-ptc",
     lambda s, o: ptc_args(s("halves"), o, "--region", "100,0,100,200"), 0, [],
     [("Gain", 0, 2.5, 4 * math.sqrt(2 / (N / 2)))]),
    # A 12-bit converter shifted up by 4 bits: 16 file ADU a step of the converter.
    ("shifted samples", "noisediff-gain",
     lambda s, o: ["--converter-units", *frames(s("shifted"), 3)], 0,
     ["every sample is a multiple of 16"],
     [("Gain", 0, GAIN / 16, 4 * REL_V), ("Gain in the converter's units", 0, GAIN, 4 * REL_V)]),
    ("frames wider than 8192", "noisediff-gain", lambda s, o: frames(s("wide"), 5), 0, [],
     [("Gain", 0, GAIN, 4 * math.sqrt(2 / (8200 * 3)))]),
]
CASE = {case[0]: case for case in CASES}


def run_case(name, sensor, run, prefix):
    _, command, args, _, _, _ = CASE[name]
    given = args(sensor, prefix)
    return run(command, *given, stdin=two_list(sensor) if "-" in given else "")


@pytest.mark.parametrize("name, command, args, status, words, truths", CASES, ids=list(CASE))
def test_what_real_cameras_make(sensor, run, tmp_path, name, command, args, status, words, truths):
    got, out, err = run_case(name, sensor, run, tmp_path / "out")
    assert got == status, err
    for w in words:
        assert w in err
    for line, index, truth, tolerance in truths:
        assert near(numbers(out, line)[index], truth, tolerance), (line, out)
    if status != 0:
        assert out == ""
    # Halves and cells that agree are never said to disagree.
    if not any("halves" in w for w in words):
        assert "halves of the frame" not in err
    if not any("2 x 2 cell" in w for w in words):
        assert "2 x 2 cell" not in err
    # Saturation is never taken for a lack of light.
    if "saturated" in name:
        assert "no light" not in err


@pytest.mark.parametrize("name, bound", [
    ("vignetted flats", r"(\d+\.\d)% above their mean, and fills first, so the full well lies "
                        r"up to that much above the range"),
    ("vignetted flats, one figure", r"so the full well found is low by up to (\d+\.\d)% \(with "
                                    r"the step of [\d.]+% to the next pair\)"),
    ("12-bit converter, curve", None),
])
def test_the_full_wells_of_docs_electrons_are_these_runs(sensor, run, tmp_path, source, name,
                                                         bound):
    """The full wells that the page quotes are these runs', and the uneven light's bound holds:
    the true 12000 e- lie at most the warning's share above the figure or the range."""
    with open(os.path.join(source, "docs", "electrons.md"), encoding="utf-8") as f:
        page = " ".join(f.read().split())
    _, out, err = run_case(name, sensor, run, tmp_path / "out")
    well = [line for line in out.splitlines() if line.startswith("Full well = ")]
    assert well and well[0] in page
    if bound is None:
        return
    said = re.search(bound, err)
    assert said, err
    if name.endswith("figure"):
        assert said.group(0) in page
    electrons = numbers(out, "Full well")[len(numbers(out, "Full well")) // 2:]
    assert electrons[0] <= 12000 <= electrons[-1] * (1 + float(said.group(1)) / 100)


def test_a_bent_response_shows_in_v_over_s_and_the_residuals(sensor, run, tmp_path):
    """V/S falls by more than its errors from the fit's first pair to its last."""
    assert run_case("compressing response", sensor, run, tmp_path / "bent")[0] == 0
    rows = [r for r in read_table(tmp_path / "bent") if r["fitted"] == "1"]
    first, last = rows[0], rows[-1]
    drop = float(first["v_over_s"]) - float(last["v_over_s"])
    error = math.hypot(float(first["variance_error_adu2"]) / float(first["signal_adu"]),
                       float(last["variance_error_adu2"]) / float(last["signal_adu"]))
    assert drop > 4 * error
    assert max(abs(float(r["residual"])) for r in rows) >= 4
