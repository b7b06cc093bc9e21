"""Every refusal and warning of noisediff-gain and noisediff-ptc, with its message and status, and
never results, a table or a traceback where a run fails; results that cannot be written; a list
as an editor on another system writes it; the simulated sensor's own usage errors; and the
commands' scripts where the package or NumPy is missing."""
import csv
import importlib
import os
import shutil
import subprocess
import sys

import pytest

from noisediff.tests.sensor import sensor_frames as frames, simulated_sensor


@pytest.fixture(scope="module")
def sets(tmp_path_factory):
    """The frames and lists of the refusals, made once: a dict of their paths."""
    tmp = tmp_path_factory.mktemp("refusals")
    folder = simulated_sensor(tmp / "small", "--size", "40x30", "--exposures", "5,40")
    # A 12-bit converter: at 6 s the level is 4000 ADU, at 10 s every pixel is at 4095.
    clipped = simulated_sensor(tmp / "clipped", "--size", "40x30", "--exposures", "1,6,10",
                               "--adc-top", "4095")
    b1, b2, f1, f2 = frames(folder, 5)
    s = {"tmp": str(tmp), "folder": folder, "clipped": clipped,
         "b1": b1, "b2": b2, "f1": f1, "f2": f2,
         "other": simulated_sensor(tmp / "other", "--size", "30x40", "--exposures", "5"),
         "single": simulated_sensor(tmp / "single", "--size", "1x1", "--exposures", "5"),
         "copy": str(tmp / "bias_copy.pgm"), "flat_copy": str(tmp / "flat_copy.pgm"),
         "too_wide": str(tmp / "too_wide.pgm"), "odd": str(tmp / "odd"),
         "plain_names": str(tmp / "plain_names")}
    shutil.copy(b1, s["copy"])
    shutil.copy(f1, s["flat_copy"])
    (tmp / "too_wide.pgm").write_bytes(b"P5\n40000 1\n65535\n")
    os.mkdir(s["odd"])
    # flat_1s_1 has no partner: pairing by order alone would pair it with flat_20s_1.
    for name in ("flat_10s_1.pgm", "flat_10s_2.pgm", "flat_1s_1.pgm", "flat_20s_1.pgm",
                 "flat_20s_2.pgm"):
        shutil.copy(f1, os.path.join(s["odd"], name))
    # Names that end in no digit pair in order.
    os.mkdir(s["plain_names"])
    shutil.copy(f1, os.path.join(s["plain_names"], "first.pgm"))
    shutil.copy(f2, os.path.join(s["plain_names"], "second.pgm"))
    lists = {
        "bad": "%s\t%s\n%s\n" % (f1, f2, f1),
        "dark": "%s\t%s\n" % (b1, b2),
        "good": "%s\t%s\n" % (f1, f2),
        "copied": "%s\t%s\n%s\t%s\n" % (f1, f2, f1, s["flat_copy"]),
        "twice": "%s\t%s\t5s\n%s\t%s\t5s again\n" % (f1, f2, f2, f1),
    }
    for name, text in lists.items():
        (tmp / (name + ".txt")).write_text(text)
    return s


def ptc(s, *more):
    return ["--no-plot", "--out", os.path.join(s["tmp"], "refused"), "--bias", s["b1"], s["b2"],
            *more]


def listed(s, name, *more):
    return ptc(s, "--list", os.path.join(s["tmp"], name + ".txt"), *more)


def clipped(s, exposure):
    return frames(s["clipped"], exposure)


def four(s, *more):
    """MORE, then the good bias and flat pairs."""
    return [*more, s["b1"], s["b2"], s["f1"], s["f2"]]


def biased(s, first, second, *more):
    """A curve of the good list over the bias pair FIRST, SECOND."""
    return [*ptc(s)[:4], first, second, "--list", os.path.join(s["tmp"], "good.txt"), *more]


def clipped_curve(s, *more):
    """A curve of the clipping converter's pairs over its bias pair."""
    return [*ptc(s)[:4], *clipped(s, 0)[:2], *more,
            "--list", os.path.join(s["clipped"], "pairs.txt")]


REFUSALS = [
    # (command, arguments of the sets, status, words on stderr)
    ("noisediff-gain", lambda s: [s["f1"], s["f2"], s["b1"], s["b2"]], 1,
     ["carry no light", "wrong order"]),
    ("noisediff-gain", lambda s: [s["b1"], s["b2"], s["b1"], s["b2"]], 1,
     ["carry no light", "no light reached"]),
    ("noisediff-gain", lambda s: [s["b1"], s["b2"], s["f1"], "nowhere.pgm"], 1,
     ["cannot open nowhere.pgm: No such file or directory"]),
    ("noisediff-gain", lambda s: [s["b1"], s["b2"], *frames(s["other"], 5)[2:]], 1,
     ["differ in size"]),
    ("noisediff-gain", lambda s: [s["b1"], s["b2"], s["f1"], s["too_wide"]], 1,
     ["{too_wide}: width 40000 and height 1 must each lie in 0 to 32768, the largest frames "
      "read here"]),
    ("noisediff-gain", lambda s: frames(s["folder"], 40), 1, ["the flats are saturated"]),
    ("noisediff-gain", lambda s: clipped(s, 6), 1,
     ["the flats are clipped", "at the clip level 4095 ADU", "--saturation"]),
    # The second flat alone clipped (a pair of two light levels, for the check).
    ("noisediff-gain", lambda s: clipped(s, 1)[:3] + clipped(s, 6)[3:], 1,
     ["the flats are clipped", "0.000% of {clipped}/flat_1s_1.pgm"]),
    # A clip level named above the samples: no longer clipped, and the levels then differ.
    ("noisediff-gain", lambda s: ["--saturation", "4096"] + clipped(s, 1)[:3] + clipped(s, 6)[3:],
     1, ["at different levels"]),
    ("noisediff-gain", lambda s: clipped(s, 10), 1, ["the flats are clipped", "100.000%"]),
    # A clip level named above the converter's own: its pile-up is said, not hidden.
    ("noisediff-gain", lambda s: ["--saturation", "65535"] + clipped(s, 6), 0,
     ["warning: the flats pile up at 4095 ADU, below the clip level named, 65535 ADU"]),
    ("noisediff-gain", lambda s: frames(s["single"], 5), 1,
     ["the frame {single}/bias_1.pgm (1 x 1) holds 1 pixel: too few"]),
    # Too few pixels to show shot noise: once "saturated", or "identical" for a plane of two.
    ("noisediff-gain", lambda s: four(s, "--region", "38,28,2,2"), 1,
     ["the region 38,28,2,2 holds 4 pixels: too few", "(20 at the least)"]),
    ("noisediff-ptc", lambda s: listed(s, "good", "--bayer", "RGGB", "--region", "0,0,3,3"), 1,
     ["the region 0,0,3,3 holds 1 pixel in its B plane: too few"]),
    ("noisediff-gain", lambda s: [s["b1"], s["b1"], s["f1"], s["f2"]], 1,
     ["the bias pair is one frame twice"]),
    ("noisediff-gain", lambda s: [s["b1"], s["copy"], s["f1"], s["f2"]], 1,
     ["the bias frames {b1} and {copy} are identical"]),
    # A flat copied: once called saturated, "the pixels are at their full well".
    ("noisediff-gain", lambda s: [s["b1"], s["b2"], s["f1"], s["flat_copy"]], 1,
     ["the flat frames {f1} and {flat_copy} are identical"]),
    ("noisediff-ptc", lambda s: listed(s, "copied"), 1,
     ["the flat frames {f1} and {flat_copy} are identical"]),
    ("noisediff-gain", lambda s: four(s)[:3], 2, ["usage: noisediff-gain"]),
    ("noisediff-gain", lambda s: four(s, "--region", "30,20,20,20"), 1,
     ["the region 30,20,20,20 does not lie inside"]),
    ("noisediff-gain", lambda s: four(s, "--region", "1,2,3"), 2, ["not X,Y,W,H"]),
    ("noisediff-gain", lambda s: four(s, "--bayer", "RGBG"), 2, ["not one of RGGB"]),
    ("noisediff-gain", lambda s: four(s, "--saturation", "0"), 2, ["not within 1 ... 65535"]),
    ("noisediff-ptc", lambda s: listed(s, "dark"), 1, ["no flat pair is above the bias"]),
    ("noisediff-ptc", lambda s: listed(s, "bad"), 2, ["bad.txt, line 2: not two paths"]),
    ("noisediff-ptc", lambda s: listed(s, "twice"), 2,
     ["twice.txt, line 2: the pair {f2} and {f1} again ({tmp}/twice.txt, line 1)"]),
    ("noisediff-ptc", lambda s: ptc(s, "--list", "nowhere.txt"), 2,
     ["cannot read the list nowhere.txt"]),
    ("noisediff-ptc", lambda s: ptc(s, "--folder", s["odd"]), 2,
     ["no second frame to pair with {odd}/flat_1s_1.pgm"]),
    ("noisediff-ptc", lambda s: ["--no-plot", "--out", os.path.join(s["tmp"], "plain"),
                                 *ptc(s)[3:], "--folder", s["plain_names"]], 0, []),
    ("noisediff-ptc", lambda s: ptc(s, "--folder", os.path.join(s["tmp"], "nowhere")), 2,
     ["cannot read the folder"]),
    ("noisediff-ptc", lambda s: listed(s, "good", "--fit-range", "9000:"), 1,
     ["no pair lies in the fit's range"]),
    ("noisediff-ptc", lambda s: listed(s, "good", "--fit-range", "9"), 2, ["not LO:HI"]),
    # The same file twice as the bias pair, once a ZeroDivisionError after writing the files.
    ("noisediff-ptc", lambda s: biased(s, s["b1"], s["b1"]), 1,
     ["the bias pair is one frame twice"]),
    ("noisediff-ptc", lambda s: biased(s, s["b1"], s["copy"]), 1, ["are identical"]),
    ("noisediff-ptc", lambda s: clipped_curve(s), 0,
     ["6s: clipped, left out of the fit", "at the clip level 4095 ADU", "10s: clipped"]),
    ("noisediff-ptc", lambda s: clipped_curve(s, "--saturation", "65535"), 0,
     ["6s: the flats pile up at 4095 ADU, below the clip level named",
      "10s: saturated, left out of the fit", "no pixel is at 65535 ADU, but the flats pile up"]),
]


def case_id(case):
    command, _, _, words = case
    return "%s %s" % (command[len("noisediff-"):], words[0] if words else "good")


@pytest.mark.parametrize("command, args, status, words", REFUSALS, ids=map(case_id, REFUSALS))
def test_refusals_and_warnings(sets, run, command, args, status, words):
    given = args(sets)
    got, out, err = run(command, *given)
    assert got == status, err
    for w in words:
        assert w.format(**sets) in err
    assert "Traceback" not in err
    if status != 0:
        # Neither results nor a table of a run that failed.
        assert out == ""
        assert not os.path.exists(os.path.join(sets["tmp"], "refused.csv"))
    elif os.path.exists(os.path.join(sets["tmp"], "refused.csv")):
        os.unlink(os.path.join(sets["tmp"], "refused.csv"))


@pytest.mark.parametrize("command, args", [
    ("noisediff-gain", lambda s: [s["b1"], s["b2"], s["f1"], s["f2"]]),
    ("noisediff-ptc", lambda s: listed(s, "good")),
], ids=["gain", "ptc"])
def test_results_that_cannot_be_written_are_a_failure(sets, capsys, monkeypatch, command, args):
    main = importlib.import_module("noisediff.cli." + command[len("noisediff-"):]).main
    with open("/dev/full", "w") as full:
        with monkeypatch.context() as patch:
            patch.setattr(sys, "stdout", full)
            status = main(args(sets))
    assert status == 1
    assert "cannot write the results" in capsys.readouterr().err


def test_a_table_into_no_folder_is_a_usage_error(sets, run):
    status, _, err = run("noisediff-ptc", "--no-plot", "--out",
                         os.path.join(sets["tmp"], "nowhere", "x"),
                         *biased(sets, sets["b1"], sets["b2"])[3:])
    assert status == 1 and "cannot write" in err


def test_a_list_of_crlf_lines_and_a_byte_order_mark(sets, run):
    """As an editor on another system writes it, with labels: the labels come back without a CR,
    the table holds a row a pair."""
    crlf = os.path.join(sets["clipped"], "crlf.txt")
    with open(os.path.join(sets["clipped"], "pairs.txt")) as f:
        pairs = [line.rstrip("\n") for line in f]
    with open(crlf, "wb") as f:
        f.write(b"\xef\xbb\xbf" + "".join(p + " exposure\r\n" for p in pairs).encode())
    status, _, err = run("noisediff-ptc", *clipped_curve(sets)[:-2], "--list", crlf)
    assert status == 0, err
    with open(os.path.join(sets["tmp"], "refused.csv"), newline="") as f:
        rows = list(csv.DictReader(f))
    assert [r["label"] for r in rows] == [p.split("\t")[2] + " exposure" for p in pairs]


@pytest.mark.parametrize("options", [["--size", "200"], ["--bayer-gains", "1,2,3"],
                                     ["--adc-top", "4095", "--shift", "5"], ["--gain", "0"],
                                     ["--exposures", "1,abc"]])
def test_the_simulated_sensors_usage_errors(tmp_path, capsys, options):
    """A message, never a traceback or a PGM whose samples or maxval leave 16 bits."""
    with pytest.raises(SystemExit) as ended:
        simulated_sensor(tmp_path / "unmade", "--size", "8x8", "--exposures", "1", *options)
    assert ended.value.code == 2
    assert "error:" in capsys.readouterr().err
    assert not (tmp_path / "unmade").exists()


def test_a_path_of_shell_characters_reaches_the_reader_as_given(sets, run, tmp_path):
    strange = tmp_path / "it's a $(touch pwned) `frame`; \"b\".pgm"
    shutil.copy(sets["f2"], strange)
    status, _, err = run("noisediff-gain", *four(sets)[:3], strange, cwd=tmp_path)
    assert status == 0, err
    assert not (tmp_path / "pwned").exists()


@pytest.mark.parametrize("module, words", [
    ("numpy", ["NumPy is missing", "apt-get install python3-numpy"]),
    ("noisediff", ["cannot load the module noisediff"]),
])
def test_the_script_says_what_is_missing(sets, source, tmp_path, module, words):
    """The command's script in bin/, with a broken MODULE before the package's folder on the
    path, as a missing or broken install shows it: a message and status 2, no traceback."""
    fake = tmp_path / module
    fake.mkdir()
    (fake / "__init__.py").write_text("raise ImportError('no %s here')\n" % module)
    path = os.pathsep.join([str(tmp_path)] + [p for p in [os.environ.get("PYTHONPATH")] if p])
    done = subprocess.run([sys.executable, os.path.join(source, "bin", "noisediff-gain"),
                           sets["b1"], sets["b2"], sets["f1"], sets["f2"]],
                          capture_output=True, text=True, env=dict(os.environ, PYTHONPATH=path))
    assert done.returncode == 2 and done.stdout == ""
    for w in words:
        assert w in done.stderr
    assert "Traceback" not in done.stderr
