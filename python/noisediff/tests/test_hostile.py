"""The commands against input and events that a careful tester tries: /dev/zero or an endless
pipe for any input, a signal while a frame's pipe delivers nothing, a signal once the outputs
are written, an old plot that cannot be removed; each ends with its status and says what it
left."""
import csv
import io
import os
import signal
import subprocess
import sys
import threading
import time

import numpy as np
import pytest

import noisediff
from noisediff import frames, inputs, transfer
from noisediff.cli import emva, ptc
from noisediff.errors import FrameError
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


def test_a_sigterm_as_the_command_ends_leaves_its_status(monkeypatch, capsys):
    from noisediff.cli import gain
    monkeypatch.setattr(sys, "argv", ["noisediff-gain", "--version"])
    before = signal.getsignal(signal.SIGTERM)
    try:
        assert gain.main() == 0  # as the command runs it, its arguments from the command line
        assert signal.getsignal(signal.SIGTERM) is signal.SIG_IGN
    finally:
        signal.signal(signal.SIGTERM, before)
    assert capsys.readouterr().out.startswith("noisediff-gain ")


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
    assert ptc.main(measured + ["--no-plot"]) == 1
    assert capsys.readouterr().err.endswith(
        "noisediff-ptc: cannot remove the plot of an earlier run %s.png: Operation not "
        "permitted\n" % prefix)
    monkeypatch.undo()
    assert [open(prefix + s).read() for s in (".csv", ".png")] == ["an earlier run's"] * 2
    assert not [n for n in os.listdir(os.path.dirname(prefix)) if n.startswith(".")]


def endless(data=b"flat_1.pgm\tflat_2.pgm\n" * 4096):
    """The read end of a pipe whose writer writes `data` again and again until it is closed."""
    r, w = os.pipe()

    def write():
        try:
            with os.fdopen(w, "wb") as f:
                while True:
                    f.write(data)
        except OSError:
            pass
    threading.Thread(target=write, daemon=True).start()
    return os.fdopen(r, "rb")


@pytest.mark.parametrize("argv, status, said", [
    (lambda t: ptc.main(["--bias", "b1", "b2", "--list", "/dev/zero"]), 2,
     "noisediff-ptc: the list /dev/zero is not text: it holds a NUL byte at byte 0"),
    (lambda t: ptc.main(["--bias", "b1", "b2", "--list", "-"]), 2,
     "noisediff-ptc: the list on standard input holds more than the %d bytes read here"
     % inputs.TEXT_BYTES),
    (lambda t: emva.main(["/dev/zero", "--out", t]), 1,
     "noisediff-emva: the descriptor /dev/zero is not text: it holds a NUL byte at byte 0"),
    (lambda t: emva.main([t + "/large.txt", "--out", t]), 1,
     "noisediff-emva: the descriptor {t}/large.txt holds %d bytes, more than the %d bytes read "
     "here" % (inputs.TEXT_BYTES + 1, inputs.TEXT_BYTES)),
    (lambda t: emva.main(["set.txt", "--camera", "/dev/zero", "--out", t]), 1,
     "noisediff-emva: the camera file /dev/zero is not text: it holds a NUL byte at byte 0"),
])
def test_every_input_is_read_within_a_limit(tmp_path, monkeypatch, capsys, argv, status, said):
    with open(tmp_path / "large.txt", "wb") as f:
        f.truncate(inputs.TEXT_BYTES + 1)  # a file's size alone rules it out
    stdin = endless()
    monkeypatch.setattr(sys, "stdin", io.TextIOWrapper(stdin))
    try:
        assert argv(str(tmp_path)) == status
    finally:
        stdin.close()
    assert capsys.readouterr().err.startswith(said.format(t=tmp_path))


def test_frames_read_from_pipes_at_once_share_one_limit(monkeypatch):
    monkeypatch.setattr(frames, "MAX_STREAM_BYTES", 1 << 20)
    refused, pipes = threading.Event(), []
    for _ in range(2):  # each alone within the limit, together above it
        r, w = os.pipe()
        pipes.append(r)

        def write(w=w):
            try:
                with os.fdopen(w, "wb") as f:
                    f.write(b"P5" + b"\0" * (3 << 18))
                    refused.wait(20)
            except BrokenPipeError:
                pass  # the refused one's reader stopped
        threading.Thread(target=write, daemon=True).start()
    said = []

    def read(r):
        try:
            frames.read_frame("/dev/fd/%d" % r)
        except FrameError as e:
            said.append(str(e))
            if "together" in str(e):
                refused.set()
    readers = [threading.Thread(target=read, args=(r,)) for r in pipes]
    for t in readers:
        t.start()
    for t in readers:
        t.join()
    for r in pipes:
        os.close(r)
    assert refused.is_set() and any("hold more than 1048576 bytes together" in e for e in said)


@pytest.mark.parametrize("argv, said", [
    (["--region", "-1,0,10,10", "b1", "b2", "f1", "f2"],
     "argument --region: X and Y must be 0 or more"),
    (["--saturation", "-5", "b1", "b2", "f1", "f2"], "argument --saturation: not within"),
])
def test_an_options_value_may_begin_with_a_minus(argv, said, capsys):
    from noisediff.cli import gain
    assert gain.main(argv) == 2
    assert said in capsys.readouterr().err
    assert ptc.parser().parse_args(["--bias", "b1", "b2", "--list", "l", "--fit-range",
                                    "-50:3000"]).fit_range == (-50.0, 3000.0)


def test_a_fit_range_past_every_pair_does_not_blame_saturation():
    s = Sensor(shape=(40, 40))
    with pytest.raises(noisediff.MeasurementError) as refused:
        noisediff.photon_transfer(s.pair(), [s.pair(e) for e in (1000, 3000, 40000)],
                                  fit_range=(20000, 30000))
    assert "no pair lies in the fit's range" in str(refused.value)
    assert "saturated from its first lit pair" not in str(refused.value)


def test_a_path_holds_any_character_but_a_line_end(tmp_path):
    from noisediff.emva.descriptor import read_descriptor
    odd = "b\u2028\x0c1.pgm"  # a line separator and a form feed
    for name in ("d0.pgm", "d1.pgm", "b0.pgm", odd):
        (tmp_path / name).write_bytes(b"")
    path = tmp_path / "set.txt"
    path.write_bytes(("v 4.0\r\nn 8 4 3\r\nd 1000\r\ni d0.pgm\r\ni d1.pgm\nb 1000 80\ri b0.pgm\n"
                      "i %s\n" % odd).encode())
    read_descriptor(str(path))  # every image there, none cut at its odd character


def test_a_label_or_path_like_a_formula_is_text_to_a_spreadsheet():
    s = Sensor(shape=(40, 40))
    labels = ["=HYPERLINK(\"x\")", "+1", "-10C", "@SUM(A1)", "plain"]
    r = noisediff.photon_transfer(s.pair(), [s.pair(e) for e in (300, 1000, 3000, 6000, 10000)],
                                  labels=labels)
    rows = list(csv.reader(io.StringIO(transfer.table(r.planes.values()).decode())))
    assert [row[0] for row in rows[1:]] == ["'" + label for label in labels[:4]] + ["plain"]


@pytest.mark.parametrize("descriptors, names", [
    (["g/set.txt", "g/set.dat", "g/set-2.txt"], ["g-set", "g-set-3", "g-set-2"]),
    (["a/index.html.txt", "a/comparison.json.txt"], ["index.html-2", "comparison.json-2"]),
    (["g0/set.txt", "g1/set.txt"], ["g0-set", "g1-set"]),
])
def test_each_setting_has_a_folder_of_its_own(descriptors, names):
    assert emva._names(descriptors) == names


def test_a_frame_from_a_file_does_not_count_against_the_pipes(tmp_path, monkeypatch):
    Image = pytest.importorskip("PIL.Image")
    Image.fromarray(np.arange(12, dtype=np.uint8).reshape(3, 4)).save(tmp_path / "f.png")
    monkeypatch.setattr(inputs, "_shared_held", frames.MAX_STREAM_BYTES)  # pipes hold it all
    assert frames.read_frame(str(tmp_path / "f.png")).samples.shape == (3, 4)
