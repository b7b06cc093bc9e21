"""What every command shares: its release, and how a refusal, a usage error, Ctrl-C and SIGTERM
end it (one line on standard error, the status), whatever the command."""
import importlib
import os
import signal

import pytest

import noisediff
from noisediff.cli import run
from noisediff.errors import MeasurementError, UsageError


@pytest.mark.parametrize("command", ["gain", "ptc", "emva"])
def test_each_command_names_its_release(command, capsys):
    main = importlib.import_module("noisediff.cli." + command).main
    assert main(["--version"]) == 0
    assert capsys.readouterr().out == "noisediff-%s %s\n" % (command, noisediff.__version__)


def interrupt(argv):
    raise KeyboardInterrupt


def terminate(argv):
    os.kill(os.getpid(), signal.SIGTERM)
    raise AssertionError("SIGTERM did not stop the command")


def refuse(argv):
    raise MeasurementError("the flats are clipped")


def misuse(argv):
    raise UsageError("not X,Y,W,H: 1,2")


@pytest.mark.parametrize("body, status, line", [
    (interrupt, 130, "noisediff-x: interrupted\n"),
    (terminate, 143, "noisediff-x: terminated\n"),
    (refuse, 1, "noisediff-x: the flats are clipped\n"),
    (misuse, 2, "noisediff-x: not X,Y,W,H: 1,2\n"),
])
def test_how_a_command_ends(body, status, line, capsys):
    before = signal.getsignal(signal.SIGTERM)
    assert run("noisediff-x", body, []) == status
    out, err = capsys.readouterr()
    assert (out, err) == ("", line)  # one line, no traceback
    assert signal.getsignal(signal.SIGTERM) is before
