"""noisediff-gain and noisediff-ptc beyond PGM and the terminal: FITS and TIFF frames give the
PGM's digits, pipes of a process substitution are told by their first bytes; the curve's plot
and table, without Matplotlib the table and a hint, no stale plot, and a plot that cannot be
written leaving nothing written; the runs that the manuals and docs/electrons.md show, and its
Python examples."""
import csv
import os
import re
import shutil
import subprocess
import sys
import threading
import xml.etree.ElementTree as ElementTree

import numpy as np
import pytest

from noisediff.tests.conftest import need
from noisediff.tests.sensor import numbers, sensor_frames as frames, simulated_sensor


def piped(path):
    """A pipe's name (/dev/fd/N) that gives the bytes of PATH, as bash's <(cat PATH) does: the
    name says nothing of the frame's kind."""
    read, write = os.pipe()
    data = open(path, "rb").read()

    def feed():
        with os.fdopen(write, "wb") as f:
            f.write(data)
    threading.Thread(target=feed, daemon=True).start()
    return read, "/dev/fd/%d" % read


def test_fits_tiff_and_pipes_give_the_pgms_digits(run, tmp_path):
    fits = need("astropy.io.fits", "astropy", "python3-astropy")
    tifffile = need("tifffile", "tifffile", "python3-tifffile")
    pgm = frames(simulated_sensor(tmp_path / "formats", "--exposures", "5"), 5)
    status, want, err = run("noisediff-gain", *pgm)
    assert status == 0, err
    converted = {"fits": [], "tiff": []}
    for path in pgm:
        data = open(path, "rb").read()
        samples = np.frombuffer(data[-2 * 200 * 200:], dtype=">u2").reshape(200, 200)
        stem = path[:-4]
        # As cameras write FITS: BITPIX 16 with BZERO 32768.
        fits.PrimaryHDU(samples.astype(np.uint16)).writeto(stem + ".fits")
        tifffile.imwrite(stem + ".tif", samples.astype(np.uint16))
        converted["fits"].append(stem + ".fits")
        converted["tiff"].append(stem + ".tif")
    for kind, paths in converted.items():
        assert run("noisediff-gain", *paths) == (0, want, ""), kind
    # Frames of every kind through pipes, and a PGM under a FITS file's name: each told by its
    # first bytes.
    shutil.copy(pgm[3], tmp_path / "flat.fits")
    pipes = [piped(p) for p in (converted["fits"][0], converted["tiff"][1], pgm[2])]
    try:
        names = [name for _, name in pipes]
        assert run("noisediff-gain", *names, tmp_path / "flat.fits") == (0, want, "")
    finally:
        for fd, _ in pipes:
            os.close(fd)
    # A float frame is refused, with its type.
    fits.PrimaryHDU(np.zeros((4, 4), dtype=np.float32)).writeto(str(tmp_path / "f.fits"))
    status, _, err = run("noisediff-gain", *pgm[:3], tmp_path / "f.fits")
    assert status == 1 and "samples of type float32" in err


@pytest.fixture
def curve(tmp_path):
    """The arguments of a curve from a folder of pairs, written under tmp_path/curve."""
    folder = simulated_sensor(tmp_path / "plot", "--exposures", "0.1,1,10,20,40")
    prefix = str(tmp_path / "curve")
    return folder, prefix, ["--bias", *frames(folder, 0)[:2], "--folder", folder, "--out", prefix]


def table(prefix):
    with open(prefix + ".csv", newline="") as f:
        return list(csv.DictReader(f))


def test_the_plot_and_the_table_of_a_folder(run, curve):
    need("matplotlib", "Matplotlib", "python3-matplotlib")
    folder, prefix, args = curve
    status, out, err = run("noisediff-ptc", *args)
    assert status == 0, err
    head = open(prefix + ".png", "rb").read(24)
    assert head[:8] == b"\x89PNG\r\n\x1a\n"
    assert (int.from_bytes(head[16:20], "big"), int.from_bytes(head[20:24], "big")) == (800, 900)
    text = ElementTree.tostring(ElementTree.parse(prefix + ".svg").getroot(), encoding="unicode")
    assert "Photon transfer curve" in text and "V / S" in text
    # The folder's pairs in byte order of names, the bias frames left out.
    names = sorted(n for n in os.listdir(folder) if n.startswith("flat_"))
    rows = table(prefix)
    want = [(os.path.join(folder, names[i]), os.path.join(folder, names[i + 1]))
            for i in range(0, len(names), 2)]
    assert [(r["first"], r["second"]) for r in rows] == want
    assert [r["label"] for r in rows] == [os.path.basename(a)[:-4] for a, _ in want]
    assert sum(int(r["fitted"]) for r in rows) == numbers(out, "Pairs")[1]


def test_without_matplotlib_the_table_a_hint_and_no_stale_plot(run, curve, monkeypatch):
    """The plot of the run before is removed, since it would pass for this table's."""
    need("matplotlib", "Matplotlib", "python3-matplotlib")
    _, prefix, args = curve
    assert run("noisediff-ptc", *args)[0] == 0
    monkeypatch.setitem(sys.modules, "matplotlib", None)
    status, out, err = run("noisediff-ptc", *args)
    assert status == 0 and "Gain = " in out
    assert "apt-get install python3-matplotlib" in err
    assert "removed the plot of an earlier run" in err
    assert os.path.exists(prefix + ".csv")
    assert not os.path.exists(prefix + ".png") and not os.path.exists(prefix + ".svg")


def test_a_plot_that_cannot_be_written_leaves_nothing_written(run, curve, tmp_path):
    need("matplotlib", "Matplotlib", "python3-matplotlib")
    _, prefix, args = curve
    os.mkdir(prefix + ".svg")
    status, out, err = run("noisediff-ptc", *args)
    assert status == 1 and "cannot write" in err and out == ""
    assert not os.path.exists(prefix + ".csv") and not os.path.exists(prefix + ".png")
    assert [n for n in os.listdir(tmp_path) if n.startswith(".")] == []


@pytest.fixture(scope="module")
def documented(tmp_path_factory):
    """The folder of the documents' runs: the simulated sensor of the generator's defaults in
    "sim"."""
    folder = tmp_path_factory.mktemp("documented")
    simulated_sensor(folder / "sim")
    return folder


@pytest.mark.parametrize("command, args", [
    ("noisediff-gain", ["sim/bias_1.pgm", "sim/bias_2.pgm", "sim/flat_10s_1.pgm",
                        "sim/flat_10s_2.pgm"]),
    ("noisediff-ptc", ["--bias", "sim/bias_1.pgm", "sim/bias_2.pgm", "--list", "sim/pairs.txt",
                       "--no-plot"]),
])
def test_the_manual_and_the_page_show_the_commands_lines(documented, source, run, command, args):
    assert shutil.which("groff"), "groff is not installed (apt-get install groff-base)"
    rendered = subprocess.run(["groff", "-man", "-Tascii", "-P", "-cbou",
                               os.path.join(source, "man", command + ".1")],
                              capture_output=True, text=True, check=True).stdout
    manual = [line.strip() for line in rendered.splitlines()]
    with open(os.path.join(source, "docs", "electrons.md"), encoding="utf-8") as f:
        page = f.read().splitlines()
    status, out, err = run(command, *args, cwd=documented)
    assert status == 0, err
    # Without --no-plot the last line names the plot's files too.
    out = out.replace("Written: ptc.csv\n", "Written: ptc.csv, ptc.png, ptc.svg\n")
    for line in out.splitlines():
        assert line in manual
        assert line in page


def test_the_python_examples_print_what_the_page_shows(documented, source, monkeypatch, capsys):
    """The examples of "From Python", one script in the same folder: together they print the
    blocks that follow them."""
    with open(os.path.join(source, "docs", "electrons.md"), encoding="utf-8") as f:
        section = f.read().split("\n## From Python\n", 1)[1].split("\n## ", 1)[0]
    blocks = re.findall(r"```(python)?\n(.*?)```", section, re.S)
    code = "".join(body for kind, body in blocks if kind)
    shown = "".join(body for kind, body in blocks if not kind)
    assert code
    monkeypatch.chdir(documented)
    exec(compile(code, "docs/electrons.md", "exec"), {"__name__": "__main__"})
    assert capsys.readouterr().out == shown
