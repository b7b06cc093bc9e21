"""Outputs all or none: a target that cannot be replaced, a writer that fails and an interruption
each leave every target as it was and no hidden file behind; a killed run's half-switched set is
put back by the next run into its folder, and a folder is written by one run at a time."""
import fcntl
import os
import signal
import subprocess
import sys
import threading

import pytest

from noisediff import writer
from noisediff.cli import _terminate, Terminated
from noisediff.errors import OutputError


def contents(folder):
    return {name: (folder / name).read_bytes() for name in sorted(os.listdir(folder))}


@pytest.fixture
def outputs(tmp_path):
    (tmp_path / "a.csv").write_bytes(b"old a")
    (tmp_path / "b.png").write_bytes(b"old b")
    return tmp_path, [(str(tmp_path / "a.csv"), "new a"), (str(tmp_path / "b.png"), b"new b"),
                      (str(tmp_path / "c.svg"), lambda path: open(path, "w").write("new c"))]


def test_all_are_written(outputs):
    folder, files = outputs
    writer.write_all(files)
    assert contents(folder) == {"a.csv": b"new a", "b.png": b"new b", "c.svg": b"new c"}
    assert oct(os.stat(folder / "c.svg").st_mode & 0o777) != oct(0o600)  # not mkstemp's own mode


@pytest.mark.parametrize("call", ["replace", "unlink"])
def test_a_target_that_cannot_be_replaced_leaves_all_as_they_were(outputs, monkeypatch, call):
    folder, files = outputs
    if call == "unlink":  # an old plot to remove with the new table
        files[1] = (files[1][0], None)
    real = getattr(os, call)

    def refuses(*paths):
        if paths[-1].endswith("b.png"):  # as an immutable file refuses it
            raise PermissionError(1, "Operation not permitted")
        real(*paths)
    monkeypatch.setattr(os, call, refuses)
    with pytest.raises(OutputError, match="Operation not permitted") as raised:
        writer.write_all(files)
    monkeypatch.undo()
    assert raised.value.path == str(folder / "b.png")
    assert contents(folder) == {"a.csv": b"old a", "b.png": b"old b"}


def test_an_old_output_is_removed_with_the_set(outputs):
    folder, files = outputs
    writer.write_all([files[0], (files[1][0], None)])
    assert contents(folder) == {"a.csv": b"new a"}


@pytest.mark.parametrize("number, raised", [(signal.SIGINT, KeyboardInterrupt),
                                            (signal.SIGTERM, Terminated)])
def test_a_signal_during_the_roll_back_to_a_reader_thread_leaves_the_old_set(
        outputs, monkeypatch, number, raised):
    folder, files = outputs
    real = os.replace
    reader, woken = threading.Event(), threading.Event()
    thread = threading.Thread(target=lambda: (reader.set(), woken.wait()))
    thread.start()
    reader.wait()

    def replace(source, target):
        if target.endswith("b.png"):
            raise PermissionError(1, "Operation not permitted")
        if source.endswith(".old"):  # putting a.csv back: the signal, to another thread
            signal.pthread_kill(thread.ident, number)
            woken.set()
            thread.join()
        real(source, target)
    monkeypatch.setattr(os, "replace", replace)
    before = signal.signal(signal.SIGTERM, _terminate)  # as the commands take it
    try:
        with pytest.raises(raised):
            writer.write_all(files)
    finally:
        signal.signal(signal.SIGTERM, before)
    monkeypatch.undo()
    assert contents(folder) == {"a.csv": b"old a", "b.png": b"old b"}


KILLED = """
import os, signal, sys
from noisediff import writer
real, done = os.replace, []
def replace(source, target):
    if done:
        os.kill(os.getpid(), signal.SIGKILL)
    real(source, target)
    if not os.path.basename(target).startswith(".noisediff-"):
        done.append(target)
os.replace = replace
folder = sys.argv[1]
writer.write_all([(os.path.join(folder, "a.csv"), "new a"),
                  (os.path.join(folder, "b.png"), b"new b"), (os.path.join(folder, "c.svg"), "new c")])
"""


def test_a_set_cut_short_by_sigkill_is_put_back_by_the_next_run(outputs):
    folder, _ = outputs
    ended = subprocess.run([sys.executable, "-c", KILLED, str(folder)])
    assert ended.returncode == -signal.SIGKILL
    left = contents(folder)
    assert left["a.csv"] == b"new a" and left["b.png"] == b"old b"  # the mix the journal mends
    writer.write_all([(str(folder / "d.txt"), "another run")])
    assert contents(folder) == {"a.csv": b"old a", "b.png": b"old b", "d.txt": b"another run"}


def test_a_folder_is_written_by_one_run_at_a_time(outputs):
    folder, files = outputs
    other = os.open(folder, os.O_RDONLY)

    def meanwhile(path):
        with pytest.raises(BlockingIOError):
            fcntl.flock(other, fcntl.LOCK_EX | fcntl.LOCK_NB)
        open(path, "w").write("new c")
    try:
        writer.write_all(files[:2] + [(files[2][0], meanwhile)])
        fcntl.flock(other, fcntl.LOCK_EX | fcntl.LOCK_NB)  # free again
    finally:
        os.close(other)
    assert contents(folder) == {"a.csv": b"new a", "b.png": b"new b", "c.svg": b"new c"}


@pytest.mark.parametrize("failure", [KeyboardInterrupt, OSError(28, "No space left on device")])
def test_a_writer_that_stops_leaves_no_file(outputs, failure):
    folder, files = outputs

    def stops(path):
        raise failure
    files[2] = (files[2][0], stops)
    with pytest.raises((KeyboardInterrupt, OutputError)):
        writer.write_all(files)
    assert contents(folder) == {"a.csv": b"old a", "b.png": b"old b"}


def test_a_new_folder_goes_again(tmp_path):
    folder = tmp_path / "new"
    folder.mkdir()

    def stops(path):
        raise KeyboardInterrupt
    with pytest.raises(KeyboardInterrupt):
        writer.write_all([(str(folder / "x.json"), "{}"), (str(folder / "y.html"), stops)],
                         made_folder=str(folder))
    assert not folder.exists()


def test_a_journal_that_cannot_be_followed_keeps_what_it_names(tmp_path):
    kept = {".noisediff-0123456789ab.journal": b"[{\"target\": 1}]",
            ".noisediff-0123456789ab-0.old": b"old a"}
    for name, data in kept.items():
        (tmp_path / name).write_bytes(data)
    writer.write_all([(str(tmp_path / "a.csv"), "new a")])  # the run goes on
    assert contents(tmp_path) == dict(kept, **{"a.csv": b"new a"})
