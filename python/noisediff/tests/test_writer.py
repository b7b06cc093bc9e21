"""Outputs all or none: a target that cannot be replaced, a writer that fails and an interruption
each leave every target as it was and no hidden file behind."""
import os

import pytest

from noisediff import writer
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


def test_a_target_that_cannot_be_replaced_leaves_all_as_they_were(outputs, monkeypatch):
    folder, files = outputs
    real = os.replace

    def replace(source, target):
        if target.endswith("b.png"):  # as an immutable file refuses it
            raise PermissionError(1, "Operation not permitted")
        real(source, target)
    monkeypatch.setattr(os, "replace", replace)
    with pytest.raises(OutputError, match="Operation not permitted"):
        writer.write_all(files)
    monkeypatch.undo()
    assert contents(folder) == {"a.csv": b"old a", "b.png": b"old b"}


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
