"""noisediff.photon_transfer() on series of a simulated sensor of known truth: the fitted gain, the
read noise, the full well and the dynamic range; the pairs left out and why; a curve for each
colour plane; dark pairs; the refusals as typed exceptions and the warnings carried;
noisediff-ptc on it, in process."""
import math
import re

import pytest

import noisediff
from noisediff import MeasurementError, UsageError
from noisediff.cli.ptc import main
from noisediff.frames import read_frame
from noisediff.transfer import ConverterEnd
from noisediff.tests.sensor import Sensor, gain_error, read_noise_adu, write_pgm

N = 200 * 200
# Electrons a pixel: from the read-noise floor to past the full well of 30000 e-, in steps of
# about 2% round it, so that the turn-over is found close.
SERIES = (10, 100, 300, 1000, 3000, 10000, 20000, 26000, 27000, 28000, 29000, 29500, 30000,
          31000, 33000, 40000)


def within(got, want, rel):
    assert abs(got - want) <= rel * abs(want), "%r, expected %r within %.3f%%" % (got, want,
                                                                                100 * rel)


def test_the_curve_of_a_simulated_sensor():
    s = Sensor()
    bias = s.pair()
    # A generator: each pair is made when the curve asks for it.
    r = noisediff.photon_transfer(bias, (s.pair(e) for e in SERIES),
                                  labels=["%d e-" % e for e in SERIES])
    # Several pairs in the fit: one pair's error bounds the fit's.
    one_pair = gain_error(N, 10000, 2.0, 6.0)
    within(r.gain, 2.0, 4 * one_pair)
    assert 0 < r.gain_error <= 2 * one_pair * 2.0
    within(r.read_noise_e, 2.0 * read_noise_adu(6.0, 2.0), 4 * math.hypot(one_pair, 1 / math.sqrt(2 * N)))
    # The noise peaks at the last exposure before the brightest pixels (1% PRNU) fill: up to 3%
    # below the full well, and the 2% steps of the series.
    assert r.full_well_reached
    assert 0.95 * 30000 <= r.full_well_e <= 1.01 * 30000
    true_range = 30000 / (2.0 * read_noise_adu(6.0, 2.0))
    assert 0.94 * true_range <= r.dynamic_range <= 1.02 * true_range
    within(r.dynamic_range_db, 20 * math.log10(r.dynamic_range), 1e-12)
    flags = {p.label: p.flag for p in r.points}
    assert flags["40000 e-"] == "saturated" and flags["33000 e-"] in ("saturated", "past the turn-over")
    assert [p.label for p in r.points] == ["%d e-" % e for e in SERIES]
    fitted = [p for p in r.points if p.fitted]
    # The shot-noise region: V above four read variances (9 ADU^2), below 80% of the turn-over.
    assert fitted and all(p.signal_variance_adu2 >= 36 and p.signal_adu <= 0.8 * r.full_well_adu
                          for p in fitted)
    assert max(abs(p.residual) for p in fitted) < 4
    said = "\n".join(r.warnings)
    assert "40000 e-: saturated, left out of the fit" in said and "disagree" not in said


def test_a_range_of_the_fit_takes_exactly_its_pairs():
    s = Sensor()
    r = noisediff.photon_transfer(s.pair(), [s.pair(e) for e in SERIES], fit_range=(400, 6000))
    assert [p.label for p in r.points if p.fitted] == ["pair 4", "pair 5", "pair 6"]
    assert r.planes[""].fit_signal[0] >= 400 and r.planes[""].fit_signal[1] <= 6000


def test_dark_pairs_of_each_exposure():
    s = Sensor(read_noise=1.6)
    exposures = (1, 3, 10)
    darks = [s.pair(dark=40 * t) for t in exposures]
    pairs = [s.pair(300 * t, dark=40 * t) for t in exposures]
    r = noisediff.photon_transfer(s.pair(), pairs, darks=darks)
    within(r.gain, 2.0, 5 * gain_error(N, 3000, 2.0, 1.6))
    within(r.read_noise_corrected_e, 1.6, 4 * 1.2 * math.sqrt(1 / (2 * N)) + 5 * gain_error(N, 3000, 2.0, 1.6))
    assert [(p.dark_first, p.dark_second) for p in r.points] == [
        ("darks[%d][0]" % i, "darks[%d][1]" % i) for i in range(3)]


def test_a_curve_for_each_colour_plane():
    s = Sensor(cell_gains=(1.5, 2.0, 2.2, 3.0))
    r = noisediff.photon_transfer(s.pair(), [s.pair(e) for e in (1000, 3000, 10000)], bayer="RGGB")
    assert r.gain is None and r.full_well_adu is None
    for plane, truth in (("R", 1.5), ("Gr", 2.0), ("Gb", 2.2), ("B", 3.0)):
        within(r.planes[plane].gain, truth, 4 * gain_error(N // 4, 10000, truth, 6.0))
    assert [p.plane for p in r.points] == [n for n in ("R", "Gr", "Gb", "B") for _ in range(3)]
    assert not any("cell" in w or "halves" in w for w in r.warnings)


@pytest.mark.parametrize("sensor, series, options, words", [
    (dict(half_gains=(2.0, 2.5)), (1000, 3000, 10000), {},
     ["in the fitted pairs, the left and right halves of the frame give gains of 2.0"]),
    (dict(cell_gains=(1.5, 2.0, 2.2, 3.0)), (1000, 3000, 10000), {},
     ["in the fitted pairs, the four places of the 2 x 2 cell"]),
    # A 12-bit converter: the pairs that clip are left out, and said so.
    (dict(adc_top=4095, gain=2.5), (2500, 5000, 7500, 12500, 18950, 19150), {},
     ["pair 5: clipped, left out of the fit", "pair 6: clipped, left out of the fit",
      "the data use 12 of the file's 16 bits"]),
    # A response that compresses towards the full well: the fit says it is no line.
    (dict(gain=0.8), (300, 1000, 3000, 6000, 10000, 16200, 20000, 26400), dict(compress=0.05),
     ["the pairs of the fit disagree with one line V = S / K beyond their errors"]),
])
def test_warnings_are_carried_by_the_result(sensor, series, options, words):
    s = Sensor(**sensor)
    compress = options.get("compress")
    pairs = [s.pair(e) for e in series]
    if compress:
        # Signal above bias squeezed by up to `compress` at the full well.
        bias_level = s.offset

        def squeezed(frame):
            above = frame.astype(float) - bias_level
            return (bias_level + above * (1 - compress * above * 0.8 / 30000)).round().astype(frame.dtype)

        pairs = [tuple(squeezed(f) for f in pair) for pair in pairs]
    r = noisediff.photon_transfer(s.pair(), pairs)
    said = "\n".join(r.warnings)
    assert all(w in said for w in words), said


# (what, series, options, exception, words)
REFUSALS = [
    ("every pair saturated", (100000, 120000), {}, MeasurementError,
     ["every flat pair is saturated or clipped (pair 1 saturated, pair 2 saturated)"]),
    ("no light", (0, 0), {}, MeasurementError, ["no flat pair is above the bias frames"]),
    ("no pair in the range", (1000, 3000), dict(fit_range=(1e6, None)), MeasurementError,
     ["no pair lies in the fit's range"]),
    ("a pair of two levels", (1000, (3000, 6000)), {}, MeasurementError,
     ["pair 2: the flats pairs[1][0] and pairs[1][1] are at different levels"]),
    ("too few pixels", (1000, 3000), dict(region=(0, 0, 4, 4)), MeasurementError,
     ["holds 16 pixels: too few"]),
    ("fewer darks than pairs", (1000, 3000), dict(darks=[None]), UsageError,
     ["darks holds fewer entries than the pairs"]),
    ("more labels than pairs", (1000, 3000), dict(labels=["a", "b", "c"]), UsageError,
     ["labels holds more entries than the 2 pairs"]),
    ("no pairs", (), {}, UsageError, ["no flat pairs"]),
    ("an empty range", (1000, 3000), dict(fit_range=(5, 5)), UsageError, ["LO must be below HI"]),
]


@pytest.mark.parametrize("what, series, options, kind, words", REFUSALS, ids=[r[0] for r in REFUSALS])
def test_refusals_are_typed_and_name_no_program(what, series, options, kind, words):
    s = Sensor(shape=(100, 100))
    pairs = [(s.frame(e[0]), s.frame(e[1])) if isinstance(e, tuple) else s.pair(e) for e in series]
    with pytest.raises(kind) as refused:
        noisediff.photon_transfer(s.pair(), pairs, **options)
    message = str(refused.value)
    assert all(w in message for w in words), message
    assert isinstance(refused.value.warnings, list)
    assert "noisediff-ptc" not in message


def test_a_refusal_carries_the_pairs_left_out_before_it():
    s = Sensor(shape=(100, 100))
    with pytest.raises(MeasurementError) as refused:
        noisediff.photon_transfer(s.pair(), [s.pair(100000)])
    assert any(w.startswith("pair 1: saturated, left out of the fit") for w in refused.value.warnings)


def _listed(folder, sensor, series):
    """The bias pair and a list of the flat pairs, written as PGM files and a tab-separated list."""
    bias = [write_pgm(folder / ("bias_%d.pgm" % i), f) for i, f in enumerate(sensor.pair(), 1)]
    lines = []
    for e in series:
        pair = [write_pgm(folder / ("flat_%d_%d.pgm" % (e, i)), f)
                for i, f in enumerate(sensor.pair(e), 1)]
        lines.append("\t".join(pair + ["%d e-" % e]) + "\n")
    listed = folder / "pairs.txt"
    listed.write_text("".join(lines))
    return bias, str(listed)


def test_the_command_prints_the_functions_figures_and_writes_its_table(tmp_path, capsys):
    s = Sensor(shape=(100, 100))
    bias, listed = _listed(tmp_path, s, (1000, 3000, 10000, 40000))
    out_prefix = str(tmp_path / "curve")
    assert main(["--bias", *bias, "--list", listed, "--no-plot", "--out", out_prefix]) == 0
    out, err = capsys.readouterr()
    pairs = [line.split("\t")[:2] for line in open(listed).read().splitlines()]
    r = noisediff.photon_transfer(tuple(read_frame(p) for p in bias),
                                  [tuple(read_frame(p) for p in pair) for pair in pairs])
    lines = out.splitlines()
    assert lines[1] == "Gain = %.6f +- %.6f e-/ADU = %.6f ADU/e-" % (r.gain, r.gain_error,
                                                                     1 / r.gain)
    assert lines[-1] == "Written: %s.csv" % out_prefix
    assert err.startswith("noisediff-ptc: warning: 40000 e-: saturated, left out of the fit")
    rows = open(out_prefix + ".csv").read().splitlines()
    assert rows[0].startswith("label,first,second,signal_adu") and len(rows) == 5


@pytest.mark.parametrize("argv, status, words", [
    (lambda b, l, t: ["--bias", b[0], b[0], "--list", l, "--no-plot"], 1,
     "noisediff-ptc: the bias pair is one frame twice: {b0}; take two bias frames\n"),
    (lambda b, l, t: ["--bias", *b, "--list", l, "--no-plot", "--out", t + "/nowhere/x"], 1,
     "noisediff-ptc: cannot write {t}/nowhere/x.csv: No such file or directory\n"),
    (lambda b, l, t: ["--bias", *b, "--list", t + "/none.txt"], 2,
     "noisediff-ptc: cannot read the list {t}/none.txt: No such file or directory\n"),
])
def test_the_commands_statuses_and_messages(tmp_path, capsys, argv, status, words):
    bias, listed = _listed(tmp_path, Sensor(shape=(40, 40)), (1000, 3000))
    assert main(argv(bias, listed, str(tmp_path))) == status
    out, err = capsys.readouterr()
    assert (out, err) == ("", words.format(b0=bias[0], t=str(tmp_path)))


def _named(folder, sensor, series, prefix=""):
    """The bias pair (paths) and the lines of a list of the flat pairs by PREFIX and their names,
    the frames written in FOLDER."""
    bias = [write_pgm(folder / ("bias_%d.pgm" % i), f) for i, f in enumerate(sensor.pair(), 1)]
    lines = []
    for e in series:
        names = ["flat_%d_%d.pgm" % (e, i) for i in (1, 2)]
        for name, f in zip(names, sensor.pair(e)):
            write_pgm(folder / name, f)
        lines.append("\t".join(prefix + n for n in names) + "\n")
    return bias, "".join(lines)


# (what, the list's folder under the test's, the prefix of its paths, the working folder, the
#  list as given ("-": standard input), status, the table's first path or the message's words)
LIST_FOLDERS = [
    ("in the working folder", "sub", "", "sub", "pairs.txt", 0, "flat_1000_1.pgm"),
    ("in another folder", "sub", "", "", "sub/pairs.txt", 0, "sub/flat_1000_1.pgm"),
    ("two folders down", "a/b", "", "", "a/b/pairs.txt", 0, "a/b/flat_1000_1.pgm"),
    ("its paths absolute", "sub", "{t}/sub/", "", "sub/pairs.txt", 0, "{t}/sub/flat_1000_1.pgm"),
    ("from standard input", "sub", "", "sub", "-", 0, "flat_1000_1.pgm"),
    ("from standard input, elsewhere", "sub", "", "", "-", 1,
     "4 frames missing:\n  -, line 1: flat_1000_1.pgm (No such file or directory)\n"),
    # A list written for the working folder, as lists were once read: said so.
    ("its paths from the working folder", "sub", "sub/", "", "sub/pairs.txt", 1,
     "4 frames missing; a list's paths are taken from its own folder, and 4 of these name frames "
     "from the working folder:\n  sub/pairs.txt, line 1: sub/sub/flat_1000_1.pgm (No such file "
     "or directory)\n"),
]


@pytest.mark.parametrize("what, folder, prefix, cwd, given, status, words", LIST_FOLDERS,
                         ids=[case[0] for case in LIST_FOLDERS])
def test_a_lists_paths_are_taken_from_its_own_folder(tmp_path, monkeypatch, capsys, what, folder,
                                                     prefix, cwd, given, status, words):
    import io
    import sys
    where = tmp_path / folder
    where.mkdir(parents=True)
    bias, lines = _named(where, Sensor(shape=(40, 40)), (1000, 3000),
                         prefix.format(t=tmp_path))
    (where / "pairs.txt").write_text(lines)
    monkeypatch.chdir(tmp_path / cwd)
    monkeypatch.setattr(sys, "stdin", io.TextIOWrapper(io.BytesIO(lines.encode())))
    out_prefix = str(tmp_path / "curve")
    assert main(["--bias", *bias, "--list", given, "--no-plot", "--out", out_prefix]) == status
    out, err = capsys.readouterr()
    if status:
        assert out == "" and err.startswith("noisediff-ptc: " + words), err
        return
    rows = open(out_prefix + ".csv").read().splitlines()
    assert rows[1].split(",")[1] == words.format(t=tmp_path), rows


@pytest.mark.parametrize("gone, said", [
    # One frame: the reader's words, before any pair is measured.
    (["flat_3000_2.pgm"], "cannot open {t}/flat_3000_2.pgm: No such file or directory\n"),
    # Every frame that is not there, the bias pair's too, at most five and a count of the others.
    (["bias_2.pgm", "flat_1000_1.pgm", "flat_3000_1.pgm", "flat_3000_2.pgm", "flat_5000_1.pgm",
      "flat_7000_1.pgm", "flat_7000_2.pgm"],
     "7 frames missing:\n"
     "  --bias: {t}/bias_2.pgm (No such file or directory)\n"
     "  {t}/pairs.txt, line 1: {t}/flat_1000_1.pgm (No such file or directory)\n"
     "  {t}/pairs.txt, line 2: {t}/flat_3000_1.pgm (No such file or directory)\n"
     "  {t}/pairs.txt, line 2: {t}/flat_3000_2.pgm (No such file or directory)\n"
     "  {t}/pairs.txt, line 3: {t}/flat_5000_1.pgm (No such file or directory)\n"
     "  ... and 2 more\n"),
])
def test_every_missing_frame_of_a_list_is_named(tmp_path, capsys, gone, said):
    bias, lines = _named(tmp_path, Sensor(shape=(40, 40)), (1000, 3000, 5000, 7000))
    (tmp_path / "pairs.txt").write_text(lines)
    for name in gone:
        (tmp_path / name).unlink()
    assert main(["--bias", *bias, "--list", str(tmp_path / "pairs.txt"), "--no-plot",
                 "--out", str(tmp_path / "curve")]) == 1
    out, err = capsys.readouterr()
    assert (out, err) == ("", "noisediff-ptc: " + said.format(t=tmp_path))
    assert not (tmp_path / "curve.csv").exists()


def _measured(folder, sensor, series, capsys):
    """noisediff-ptc on the series written as a list, and photon_transfer() on the same frames:
    (its output lines, its warnings, the result)."""
    bias, lines = _named(folder, sensor, series)
    (folder / "pairs.txt").write_text(lines)
    assert main(["--bias", *bias, "--list", str(folder / "pairs.txt"), "--no-plot",
                 "--out", str(folder / "curve")]) == 0
    out, err = capsys.readouterr()
    pairs = [[str(folder / p) for p in line.split("\t")] for line in lines.splitlines()]
    r = noisediff.photon_transfer(tuple(read_frame(p) for p in bias),
                                  [tuple(read_frame(p) for p in pair) for pair in pairs])
    return out.splitlines(), err, r


# A full well of 12000 e- (6000 ADU) under light that falls off by 30% to the corners: the
# brightest pixels fill first, and the curve turns over well below the full well.
VIGNETTED = dict(shape=(100, 100), full_well=12000, vignetting=0.3)
FULL_WELLS = [
    # (what, the sensor, the series (e- at the centre), the full well in ADU, given as a range)
    ("vignetted, coarse steps", VIGNETTED, (1000, 3000, 6000, 9000, 11000, 14000, 16000), 6000,
     True),
    ("vignetted, fine steps", VIGNETTED,
     (1000, 3000, 6000, 9000, 10500, 11000, 11400, 11800, 12200, 14000), 6000, False),
    # No turn-over among the unsaturated pairs, but saturated ones above: reached all the same.
    ("saturated pairs above", dict(shape=(100, 100)), (1000, 10000, 20000, 26000, 33000, 40000),
     15000, True),
    ("even light, fine steps", dict(shape=(100, 100)), SERIES, 15000, False),
]


@pytest.mark.parametrize("what, sensor, series, truth, ranged", FULL_WELLS,
                         ids=[case[0] for case in FULL_WELLS])
def test_the_full_well_is_a_range_where_the_steps_are_coarse(tmp_path, capsys, what, sensor,
                                                             series, truth, ranged):
    lines, err, r = _measured(tmp_path, Sensor(**sensor), series, capsys)
    well = [line for line in lines if line.startswith("Full well = ")]
    dynamic = [line for line in lines if line.startswith("Dynamic range = ")]
    assert r.full_well_reached and r.converter_end is None
    # Below the full well: no pixel holds more.
    assert r.full_well_adu <= truth
    uneven = [w for w in r.warnings if w.startswith("the flats are unevenly lit")]
    assert bool(uneven) == ("vignetting" in sensor)
    if ranged:
        upper = r.full_well_upper_adu
        assert upper is not None and upper > 1.05 * r.full_well_adu
        assert well == ["Full well = between %.6f and %.6f ADU = between %.6f and %.6f e-" %
                        (r.full_well_adu, upper, r.full_well_e, r.full_well_upper_e)]
        assert dynamic[0].startswith("Dynamic range = between %.6f and %.6f = between " %
                                     (r.dynamic_range, r.dynamic_range_upper))
        # The warning's bound holds: the full well lies at most that share above the range.
        bound = (float(re.search(r"brightest part is ([\d.]+)% above their mean, and fills "
                                 r"first, so the full well lies up to that much above the range "
                                 r"found", uneven[0]).group(1)) / 100 if uneven else 0.01)
        assert truth <= upper * (1 + bound)
    else:
        assert r.full_well_upper_adu is None and r.dynamic_range_upper is None
        assert well == ["Full well = %.6f ADU = %.6f e-" % (r.full_well_adu, r.full_well_e)]
        bound = (float(re.search(r"so the full well found is low by up to ([\d.]+)% \(with the "
                                 r"step of [\d.]+% to the next pair\)", uneven[0]).group(1)) / 100
                 if uneven else 0.05)
        assert truth <= r.full_well_adu * (1 + bound)


def test_a_converter_that_ends_before_the_full_well_is_said_to(tmp_path, capsys):
    # A 12-bit converter: 20000 e- at 2.5 e-/ADU are far past its 4095 ADU.
    lines, err, r = _measured(tmp_path, Sensor(shape=(40, 40), adc_top=4095, gain=2.5),
                              (1000, 3000, 20000), capsys)
    clipped = r.points[2]
    assert clipped.flag == "clipped" and not r.full_well_reached
    # The API's pairs are labelled by their place, the command's by their first frame's name.
    assert r.converter_end == ConverterEnd("pair 3", 4095, clipped.signal_adu,
                                           clipped.signal_adu * r.gain)
    assert [line for line in lines if line.startswith("Full well = ")] == [
        "Full well = not reached: above %.6f ADU = %.6f e-; the converter's end comes first: "
        "flat_20000_1 is clipped at 4095 ADU, at a signal of %.6f ADU = %.6f e-" %
        (r.full_well_adu, r.full_well_e, clipped.signal_adu, clipped.signal_adu * r.gain)]
    assert "flat_20000_1: clipped, left out of the fit" in err


def test_a_label_is_drawn_as_typed_not_as_mathtext(tmp_path, capsys):
    # Dollar signs and backslashes in a label are text: Matplotlib's mathtext must never see them.
    pytest.importorskip("matplotlib")
    sensor = Sensor(shape=(40, 40), adc_top=4095, gain=2.5)
    bias, lines = _named(tmp_path, sensor, (1000, 3000, 20000))
    label = r"$\foo$ at 20000 e-"
    lines = lines.splitlines()
    lines[-1] += "\t" + label
    (tmp_path / "pairs.txt").write_text("\n".join(lines) + "\n")
    assert main(["--bias", *bias, "--list", str(tmp_path / "pairs.txt"),
                 "--out", str(tmp_path / "curve")]) == 0
    svg = (tmp_path / "curve.svg").read_text()
    assert "the converter ends first: %s clipped at 4095 ADU" % label in svg
