"""The one frame reader: formats told by their first bytes, pipes and devices capped, and refusals
that name the file."""
import os

import numpy as np
import pytest

from noisediff import frames
from noisediff.errors import FrameError, PgmError


def write(path, data):
    path.write_bytes(data)
    return str(path)


def test_one_byte_and_two_byte_pgm(tmp_path):
    small = write(tmp_path / "small.pgm", b"P5\n3 2\n255\n" + bytes(range(6)))
    wide = write(tmp_path / "wide.pgm", b"P5\n2 1\n65535\n\x01\x02\xff\xfe")
    assert frames.read_frame(small).samples.tolist() == [[0, 1, 2], [3, 4, 5]]
    assert frames.read_frame(wide).samples.tolist() == [[258, 65534]]
    assert frames.read_frame(wide).maxval == 65535


def test_a_pipe_reads_as_the_file_does(tmp_path):
    path = write(tmp_path / "f.pgm", b"P5\n3 2\n65535\n" + np.arange(6, dtype=">u2").tobytes())
    r, w = os.pipe()
    with os.fdopen(w, "wb") as f:
        f.write(open(path, "rb").read())
    try:
        got = frames.read_frame("/dev/fd/%d" % r)
    finally:
        os.close(r)
    assert np.array_equal(got.samples, frames.read_frame(path).samples)


def test_a_device_that_never_ends_is_refused_at_the_cap(monkeypatch):
    monkeypatch.setattr(frames, "MAX_STREAM_BYTES", 1 << 20)
    with pytest.raises(FrameError, match="more than 1048576 bytes"):
        frames.read_frame("/dev/zero")


@pytest.mark.parametrize("data, kind, words", [
    (b"P5\n# a comment\n2 1\n255\n\x01\x02", PgmError, "Error reading file"),
    (b"P5\n4 4\n255\n\x01\x02", PgmError, "Read 0 items-"),
    (b"\x89PNG\r\n\x1a\nbroken", FrameError, "cannot read the PNG frame"),
])
def test_refusals_name_the_file(tmp_path, data, kind, words):
    path = write(tmp_path / "bad", data)
    with pytest.raises(kind) as caught:
        frames.read_frame(path)
    assert words in str(caught.value) and path in str(caught.value)
    assert "0x" not in str(caught.value)  # no object's address in a message


def test_a_folder_and_a_missing_file(tmp_path):
    with pytest.raises(FrameError, match="it is a folder"):
        frames.read_frame(str(tmp_path))
    with pytest.raises(FrameError, match="cannot open .*: No such file"):
        frames.read_frame(str(tmp_path / "none.pgm"))


def test_same_file(tmp_path):
    a = write(tmp_path / "a.pgm", b"x")
    os.link(a, tmp_path / "b.pgm")
    assert frames.same_file(a, str(tmp_path / "b.pgm"))
    assert frames.same_file(a, str(tmp_path / "." / "a.pgm"))
    assert not frames.same_file(a, write(tmp_path / "c.pgm", b"x"))
