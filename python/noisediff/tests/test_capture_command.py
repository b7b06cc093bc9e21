"""noisediff-capture as a command: the worked example of docs/capture.md as it is written there,
the manual against the command's options and the simulated camera's keys, Ctrl-C in the middle
of a series and --resume, --dry-run and the exit statuses."""
import json
import os
import re
import shlex
import signal
import subprocess
import sys
import time

import pytest

import noisediff
from noisediff.capture.sources import sim
from noisediff.cli import capture as command


@pytest.fixture
def source_dir():
    folder = os.environ.get("NOISEDIFF_SOURCE_DIR")
    if not folder or not os.path.isfile(os.path.join(folder, "docs", "capture.md")):
        pytest.skip("NOISEDIFF_SOURCE_DIR names no source tree with docs/capture.md")
    return folder


# The package these tests import, for the commands they start in other folders.
ENV = dict(os.environ, PYTHONPATH=os.path.dirname(os.path.dirname(os.path.abspath(noisediff.__file__))))


def capture_command(source_dir, *args):
    return [sys.executable, os.path.join(source_dir, "bin", "noisediff-capture"), *args]


def blocks(text, kind):
    return re.findall(r"```%s\n(.*?)```" % kind, text, re.S)


def test_the_worked_example_prints_what_the_docs_show(source_dir, tmp_path):
    with open(os.path.join(source_dir, "docs", "capture.md"), encoding="utf-8") as stream:
        text = stream.read()
    example = text[text.index("## A worked example"):]
    line = blocks(example, "sh")[0].strip()
    words = shlex.split(line)
    assert words[0] == "noisediff-capture"
    done = subprocess.run(capture_command(source_dir, *words[1:]), cwd=tmp_path,
                          capture_output=True, text=True, stdin=subprocess.DEVNULL, env=ENV)
    assert done.returncode == 0, done.stderr
    printed = done.stdout.splitlines()
    for shown in blocks(example, "text")[:2]:
        for want in shown.splitlines():
            assert want in printed
    for name in ("series.txt", "camera.toml", "capture.json", "plan.json", "sheet/report.html"):
        assert (tmp_path / "run" / name).is_file()
    # The Python example, as it stands.
    (python,) = blocks(example, "python")
    done = subprocess.run([sys.executable, "-c", python], cwd=tmp_path, capture_output=True,
                          text=True, env=ENV)
    assert done.returncode == 0, done.stderr
    assert done.stdout.startswith("2") and "run-py/series.txt" in done.stdout


def test_the_manual_names_every_option_and_sim_key(source_dir):
    done = subprocess.run(["groff", "-man", "-Tascii", "-P", "-cbou",
                           os.path.join(source_dir, "man", "noisediff-capture.1")],
                          capture_output=True, text=True)
    if done.returncode != 0:
        pytest.skip("groff cannot render the manual: %s" % done.stderr)
    manual = re.sub(r"-\n\s*", "-", done.stdout)
    options = [o for action in command.parser()._actions for o in action.option_strings
               if o.startswith("--") and o != "--help"]
    assert [o for o in options if o not in manual] == []
    assert [k for k in sim.DEFAULTS if k not in manual] == []
    with open(os.path.join(source_dir, "docs", "capture.md"), encoding="utf-8") as stream:
        docs = stream.read()
    assert [o for o in options if o not in docs and o not in ("--version", "--format")] == []


def test_ctrl_c_keeps_the_frames_and_resume_completes(source_dir, tmp_path):
    out = tmp_path / "run"
    args = ["--source", "sim:width=32,height=24,frame_ms=3", "--out", str(out), "--stack", "4",
            "--no-sheet"]
    process = subprocess.Popen(capture_command(source_dir, *args), stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, text=True, stdin=subprocess.DEVNULL, env=ENV)
    deadline = time.monotonic() + 60
    while not (out / "capture.json").exists() and time.monotonic() < deadline:
        time.sleep(0.05)
    process.send_signal(signal.SIGINT)
    _, stderr = process.communicate(timeout=60)
    assert process.returncode == 130, stderr
    lines = stderr.strip().splitlines()
    assert lines[-1] == "noisediff-capture: interrupted"
    assert re.fullmatch(r"noisediff-capture: warning: \d+ frames kept in .*run; noisediff-capture "
                        r"--resume with the same --source and --out continues", lines[-2])
    assert not (out / "series.txt").exists()
    done = subprocess.run(capture_command(source_dir, *args, "--resume"), capture_output=True,
                          text=True, stdin=subprocess.DEVNULL, env=ENV)
    assert done.returncode == 0, done.stderr
    assert done.stdout.startswith("resuming: ")
    with open(out / "capture.json", encoding="utf-8") as stream:
        assert json.load(stream)["complete"] is True


@pytest.mark.parametrize("args, status, words", [
    (["--dry-run"], 0, "frames, about"),
    (["--steps", "10"], 2, "noisediff-capture: a series has at least 50 exposure steps, not 10"),
    (["--dark", "shutter", "--dark-command", "true"], 2, "give one way to make the dark frames"),
    (["--gains", "1,x"], 2, "--gains takes numbers separated by commas"),
    (["--version"], 0, "noisediff-capture "),
])
def test_statuses_and_what_the_command_says(tmp_path, capsys, args, status, words):
    out = tmp_path / "run"
    assert command.main(["--source", "sim:width=32,height=24", "--out", str(out), *args]) == status
    said = capsys.readouterr()
    assert words in said.out + said.err
    assert not out.exists()


def test_a_lost_camera_is_one_line_that_says_how_to_go_on(tmp_path, capsys, monkeypatch):
    from noisediff.capture import run
    from noisediff.capture.errors import CameraLost
    from noisediff.tests.test_capture import Faulty
    monkeypatch.setattr(run, "open_source", lambda text: Faulty(text, 100, CameraLost(
        "the camera went away")))
    out = tmp_path / "run"
    assert command.main(["--source", "sim:width=32,height=24", "--out", str(out)]) == 1
    line = capsys.readouterr().err.strip().splitlines()[-1]
    assert re.fullmatch(r"noisediff-capture: the camera went away \(\d+ frames kept in .*run; "
                        r"noisediff-capture --resume with the same --source and --out "
                        r"continues\)", line)
