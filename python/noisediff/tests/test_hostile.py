"""The commands against input and events that a careful tester tries: a signal while a frame's
pipe delivers nothing, a signal once the outputs are written, an old plot that cannot be
removed; each ends with its status and says what it left."""
import os
import signal
import subprocess
import sys
import time

import pytest

from noisediff.cli import ptc
from noisediff.tests.sensor import Sensor, write_pgm


@pytest.fixture
def measured(tmp_path):
    """A bias pair and a list of two flat pairs of a small sensor, and the prefix of the outputs."""
    s = Sensor(shape=(40, 40))
    bias = [write_pgm(tmp_path / ("bias_%d.pgm" % i), f) for i, f in enumerate(s.pair(), 1)]
    lines = []
    for e in (1000, 3000):
        pair = [write_pgm(tmp_path / ("flat_%d_%d.pgm" % (e, i)), f)
                for i, f in enumerate(s.pair(e), 1)]
        lines.append("\t".join(pair) + "\n")
    (tmp_path / "pairs.txt").write_text("".join(lines))
    return ["--bias", *bias, "--list", str(tmp_path / "pairs.txt"), "--out",
            str(tmp_path / "ptc")]


COMMAND = "import sys; from noisediff.cli.gain import main; sys.exit(main())"


@pytest.mark.parametrize("number, status, said", [(signal.SIGINT, 130, "interrupted"),
                                                  (signal.SIGTERM, 143, "terminated")])
def test_a_signal_while_a_pipe_delivers_nothing_ends_the_command(tmp_path, number, status, said):
    fifos = [str(tmp_path / name) for name in ("b1", "b2", "f1", "f2")]
    for path in fifos:
        os.mkfifo(path)
    command = subprocess.Popen([sys.executable, "-c", COMMAND, *fifos], stderr=subprocess.PIPE,
                               preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
    writer = None
    try:
        for _ in range(3000):  # until a reader has the first pipe open, and waits on it
            try:
                writer = os.open(fifos[0], os.O_WRONLY | os.O_NONBLOCK)
                break
            except OSError:
                time.sleep(0.01)
        assert writer is not None
        command.send_signal(number)
        _, err = command.communicate(timeout=20)  # not when the pipe's writer ends
    finally:
        command.kill()
        if writer is not None:
            os.close(writer)
    assert (command.returncode, err.decode()) == (status, "noisediff-gain: %s\n" % said)


def test_a_sigterm_once_the_outputs_are_written_says_they_are_whole(measured, monkeypatch,
                                                                     capsys):
    real = ptc.write_all

    def then_sigterm(files):
        real(files)
        os.kill(os.getpid(), signal.SIGTERM)
    monkeypatch.setattr(ptc, "write_all", then_sigterm)
    assert ptc.main(measured + ["--no-plot"]) == 143
    csv = measured[-1] + ".csv"
    assert capsys.readouterr().err.endswith(
        "noisediff-ptc: terminated; its outputs were written whole: %s\n" % csv)
    assert open(csv).read().startswith("label,")


def test_an_old_plot_that_cannot_be_removed_leaves_the_old_table(measured, monkeypatch, capsys):
    prefix = measured[-1]
    for suffix in (".csv", ".png"):
        with open(prefix + suffix, "w") as f:
            f.write("an earlier run's")
    real = os.unlink

    def unlink(path, *args, **kwargs):
        if path == prefix + ".png":  # as an immutable file refuses it
            raise PermissionError(1, "Operation not permitted")
        real(path, *args, **kwargs)
    monkeypatch.setattr(os, "unlink", unlink)
    assert ptc.main(measured + ["--no-plot"]) == 2
    assert capsys.readouterr().err.endswith(
        "noisediff-ptc: cannot remove the plot of an earlier run %s.png: Operation not "
        "permitted\n" % prefix)
    monkeypatch.undo()
    assert [open(prefix + s).read() for s in (".csv", ".png")] == ["an earlier run's"] * 2
    assert not [n for n in os.listdir(os.path.dirname(prefix)) if n.startswith(".")]
