"""The one frame reader: formats told by their first bytes, pipes and devices capped, and refusals
that name the file."""
import os

import numpy as np
import pytest

import noisediff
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


def test_the_core_reads_an_open_descriptor_from_where_it_stands(tmp_path):
    header = b"P5\n3 2\n255\n"
    path = write(tmp_path / "f.pgm", b"junk" + header + bytes(range(6)))
    descriptor = os.open(path, os.O_RDONLY)
    try:
        os.lseek(descriptor, 4, os.SEEK_SET)
        samples, maxval = noisediff.read_pgm(descriptor, one_byte=True)
        assert (samples.tolist(), maxval) == ([[0, 1, 2], [3, 4, 5]], 255)
        os.lseek(descriptor, 0, os.SEEK_SET)  # still open
        with pytest.raises(PgmError, match="Error reading file descriptor %d: " % descriptor):
            noisediff.read_pgm(descriptor)
    finally:
        os.close(descriptor)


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


@pytest.mark.parametrize("data", [b"SIMPLE  = T", b"GIF89a", b""], ids=["FITS", "GIF", "empty"])
def test_a_file_of_none_of_the_formats(tmp_path, data):
    """Taken for a PGM, whose reader says what is wrong with it, or refused as of no format."""
    path = write(tmp_path / "frame", data)
    with pytest.raises(PgmError):
        frames.read_frame(path, formats=("png", "pgm"))
    with pytest.raises(frames.UnknownFormat) as refused:
        frames.read_frame(path, formats=("png", "pgm"), others_as_pgm=False)
    assert str(refused.value) == "%s: not a frame of PNG, binary PGM" % path
    assert isinstance(refused.value, ValueError)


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


# Samples of a 2 x 1 frame whose first sample's high byte is a line feed, and their bytes.
RASTER = b"\x0a\x01\x02\x03"
TEXT_MODE_HEADER = "its header ends its lines with CR LF (a file written in Windows text mode)"
TEXT_MODE = [
    # (what, the file's bytes, its samples as read, or the words of the refusal)
    ("a header written in text mode", b"P5\r\n2 1\r\n65535\r\n" + RASTER, TEXT_MODE_HEADER),
    ("one-byte samples", b"P5\r\n2 1\r\n255\r\n\x0a\x01", TEXT_MODE_HEADER),
    ("a header of one line", b"P5 2 1 65535\r\n" + RASTER, TEXT_MODE_HEADER),
    ("the raster too", b"P5\r\n2 1\r\n65535\r\n\x0d\x0a\x01\x02\x03",
     "each line feed byte of its samples is CR LF too"),
    # Good files: their first sample's high byte is a line feed, after one separator.
    ("a good file", b"P5\n2 1\n65535\n" + RASTER, [[0x0a01, 0x0203]]),
    ("a good file of CR LF lines and one CR after maxval", b"P5\r\n2 1\r\n65535\r" + RASTER,
     [[0x0a01, 0x0203]]),
    # Not every line feed of the header is CR LF: not text mode, read as the tool reads it.
    ("a header of mixed line ends", b"P5\n2 1\r\n65535\r\n" + RASTER, [[0x0a0a, 0x0102]]),
    # Bytes over after the samples: more than text mode leaves.
    ("two bytes over", b"P5\r\n2 1\r\n65535\r\n" + RASTER + b"\x00", [[0x0a0a, 0x0102]]),
]


@pytest.mark.parametrize("what, data, want", TEXT_MODE, ids=[case[0] for case in TEXT_MODE])
def test_a_pgm_written_in_text_mode_is_told_from_a_good_one(tmp_path, tool, what, data, want):
    path = write(tmp_path / "frame.pgm", data)
    r, w = os.pipe()
    with os.fdopen(w, "wb") as f:
        f.write(data)
    try:
        for source in (path, "/dev/fd/%d" % r):  # a file, and a pipe read whole
            if isinstance(want, list):
                assert frames.read_frame(source).samples.tolist() == want
                continue
            with pytest.raises(PgmError) as refused:
                frames.read_frame(source)
            message = str(refused.value)
            assert message.startswith(source + ": ") and want in message, message
            assert 'README, section "Headers with CR LF line ends"' in message
    finally:
        os.close(r)
    # The tool itself keeps its grammar: the refusal is the package reader's.
    if data.startswith(b"P5\r\n2 1\r\n65535\r\n"):
        import subprocess
        done = subprocess.run([tool, path, path], capture_output=True)
        assert done.returncode == 0, done.stderr
