"""noisediff-emva's outputs beyond a good run's: results.json readable by all as the umask allows,
the summary escaped for a terminal that cannot show its symbols, a summary that cannot be written
said so with status 1, and the default folder beside the working folder."""
import io
import os
import stat
import sys

import pytest

from noisediff.cli import emva as command
from noisediff.tests import camera


@pytest.fixture(scope="module")
def descriptor(tmp_path_factory):
    folder = tmp_path_factory.mktemp("camera")
    camera.simulate(folder, kind="exposure", bits=12, width=48, height=32, points=10, stack=3)
    return str(folder / "set.txt")


@pytest.fixture(autouse=True)
def no_plots(monkeypatch):
    # None of these outputs is a plot: the page without them is drawn in a fraction of the time.
    monkeypatch.setitem(sys.modules, "matplotlib", None)


def test_results_are_readable_as_the_umask_allows(descriptor, tmp_path, capsys):
    mask = os.umask(0o022)
    try:
        assert command.main([descriptor, "--out", str(tmp_path / "out")]) == 0
    finally:
        os.umask(mask)
    for name in ("results.json", "report.html"):
        assert stat.S_IMODE(os.stat(tmp_path / "out" / name).st_mode) == 0o644


def test_an_ascii_terminal_gets_escapes(descriptor, tmp_path, monkeypatch):
    terminal = io.TextIOWrapper(io.BytesIO(), encoding="ascii")
    monkeypatch.setattr(sys, "stdout", terminal)
    assert command.main([descriptor, "--out", str(tmp_path / "out")]) == 0
    terminal.flush()
    assert b"\\u03c3" in terminal.buffer.getvalue()


def test_a_summary_that_cannot_be_written_is_said_so(descriptor, tmp_path, monkeypatch, capsys):
    with open("/dev/full", "w") as full:
        monkeypatch.setattr(sys, "stdout", full)
        assert command.main([descriptor, "--out", str(tmp_path / "out")]) == 1
    err = capsys.readouterr().err
    assert "cannot print the summary" in err and "Traceback" not in err
    # The files are whole all the same.
    assert sorted(os.listdir(tmp_path / "out")) == ["report.html", "results.json"]


def test_the_default_folder_is_emva_and_the_descriptors_stem(descriptor, tmp_path, monkeypatch,
                                                             capsys):
    monkeypatch.chdir(tmp_path)
    assert command.main([descriptor]) == 0
    assert (tmp_path / "emva-set" / "results.json").is_file()
