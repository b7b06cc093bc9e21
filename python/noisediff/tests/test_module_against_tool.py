"""The module against the tool: the same samples, the same refusals, the same doubles. The doubles
are checked two ways: against the tool's printed lines for every frame pair here, and bit for bit
against the algorithm written out in Python, whose float additions and products are the same IEEE
double operations in the same order. Needs the tool (NOISEDIFF_TOOL) and the source tree
(NOISEDIFF_SOURCE_DIR), for the example frames and the fuzzer's seeds."""
import glob
import math
import os
import pathlib
import struct
import subprocess

import numpy as np
import pytest

import noisediff


def pgm(width, height, samples, maxval=65535):
    return b"P5\n%d %d\n%d\n" % (width, height, maxval) + b"".join(
        struct.pack(">H", int(v)) for v in samples)


def frame_pgm(frame, maxval=65535):
    return pgm(frame.shape[1], frame.shape[0], frame.reshape(-1), maxval)


def algorithm(first, second):
    """The statistics as written: two passes in file order, one rounding per operation."""
    a = [int(v) for v in first.reshape(-1)]
    b = [int(v) for v in second.reshape(-1)]
    n = len(a)
    total = 0.0
    for x, y in zip(a, b):
        total += float((x + 1000) - y)
    mean = total / float(n) if n else math.nan
    squares = 0.0
    for x, y in zip(a, b):
        u = float(y) + (mean - float(x + 1000))
        squares += u * u
    with np.errstate(invalid="ignore"):  # a single pixel: 0 / 0
        variance = float(np.float64(squares) / np.float64(n - 1))
    deviation = math.sqrt(variance) / math.sqrt(2.0) if n else math.nan
    return mean, deviation


def bits(values):
    return ["nan" if math.isnan(v) else struct.pack("<d", v).hex() for v in values]


def printed(values):
    # What the tool's "%lf" shows; every NaN prints as "nan".
    return ["%s = %s" % (name, "nan" if math.isnan(v) else "%f" % v)
            for name, v in zip(("Mean", "Standard deviation"), values)]


def run_tool(tool, first, second):
    return subprocess.run([tool, str(first), str(second)], capture_output=True)


def frame_pairs():
    """Pairs that take every road of the second pass: tails, whole blocks and a block plus one,
    squares that tie, values at both ends of the range, and constant frames."""
    rng = np.random.default_rng(7)
    frames = []
    for height, width in [(1, 1), (1, 2), (3, 4), (33, 1), (1, 511), (1, 512), (1, 513),
                          (17, 61), (64, 48)]:
        frames.append(rng.integers(0, 65536, (height, width), dtype=np.uint16))
        frames.append(rng.normal(2048, 5, (height, width)).round().astype(np.uint16))
    frames.append(np.full((8, 80), 65535, np.uint16))
    frames.append(np.arange(640, dtype=np.uint16).reshape(8, 80) % 3)
    return [(f, rng.permutation(f.reshape(-1)).reshape(f.shape)) for f in frames]


def seeds(source):
    return sorted(glob.glob(os.path.join(source, "fuzz", "corpus", "read_pgm", "*")))


def readable_pairs(source):
    """The example frames and the fuzzer's readable seeds, each against its rows reversed, and
    the example pair."""
    readable = []
    for path in sorted(glob.glob(os.path.join(source, "examples", "*.pgm"))) + seeds(source):
        try:
            readable.append(noisediff.read_pgm(path)[0])
        except noisediff.PgmError:
            pass
    assert len(readable) > 3
    pairs = [(frame, frame[::-1].copy()) for frame in readable]
    pairs.append(tuple(noisediff.read_pgm(os.path.join(source, "examples", "bias_%d.pgm" % i))[0]
                       for i in (1, 2)))
    return pairs


def test_every_pair_gives_the_algorithms_bits_and_the_tools_lines(tool, source, tmp_path):
    for index, (first, second) in enumerate(frame_pairs() + readable_pairs(source)):
        got = noisediff.difference_stats(first, second)
        assert bits(got) == bits(algorithm(first, second)), (index, first.shape)
        a, b = tmp_path / "a.pgm", tmp_path / "b.pgm"
        a.write_bytes(frame_pgm(first))
        b.write_bytes(frame_pgm(second))
        run = run_tool(tool, a, b)
        assert run.returncode == 0, run.stderr
        assert run.stdout.decode().splitlines()[-2:] == printed(got), (index, first.shape)


@pytest.fixture(scope="module")
def two_frames():
    rng = np.random.default_rng(11)
    return (rng.integers(0, 4096, (40, 66), dtype=np.uint16),
            rng.integers(0, 4096, (40, 66), dtype=np.uint16))


@pytest.mark.parametrize("where", [(slice(5, 30), slice(7, 60)),
                                   (slice(1, None, 2), slice(0, None, 2)),
                                   (slice(None, None, -1), slice(None))],
                         ids=["region", "Bayer plane", "reversed rows"])
def test_views_are_their_samples_row_by_row(two_frames, where):
    first, second = two_frames
    a, b = first[where], second[where]
    assert not a.flags.c_contiguous
    expected = algorithm(np.ascontiguousarray(a), np.ascontiguousarray(b))
    assert bits(noisediff.difference_stats(a, b)) == bits(expected)


def unaligned(frame):
    # Samples at an odd address, as numpy.frombuffer cuts them from a file's bytes.
    cut = np.frombuffer(b"\0" + frame.tobytes(), np.uint16, frame.size, 1).reshape(frame.shape)
    assert not cut.flags.aligned
    return cut


@pytest.mark.parametrize("make", [
    # A transposed frame is its columns taken as rows; big-endian samples keep their values.
    lambda f, s: ((f.T, s.T), (f.T.copy(), s.T.copy())),
    lambda f, s: ((f.astype(">u2"), s), (f, s)),
    lambda f, s: ((unaligned(f), s), (f, s)),
], ids=["transposed", "big-endian", "unaligned"])
def test_other_layouts_are_their_samples(two_frames, make):
    given, plain = make(*two_frames)
    assert bits(noisediff.difference_stats(*given)) == bits(algorithm(*plain))


@pytest.mark.parametrize("first, second, error, words", [
    (np.zeros((4, 4), np.int32), np.zeros((4, 4), np.uint16), TypeError,
     "must hold uint16 samples, not int32"),
    (np.zeros((4, 4), np.float64), np.zeros((4, 4), np.uint16), TypeError, "not float64"),
    (np.zeros(16, np.uint16), np.zeros(16, np.uint16), TypeError,
     "must be 2-D (rows, columns), not 1-D"),
    (np.zeros((4, 4), np.uint16), np.zeros((4, 5), np.uint16), ValueError,
     "differ in shape, (4, 4) and (4, 5)"),
])
def test_arrays_it_cannot_take(first, second, error, words):
    with pytest.raises(error) as raised:
        noisediff.difference_stats(first, second)
    assert words in str(raised.value)


def test_reads_what_the_tool_reads(tmp_path):
    samples = [0, 1, 258, 0x0A28, 0xFF00, 65535, 7, 8, 9, 10, 11, 12]
    path = tmp_path / "a.pgm"
    path.write_bytes(pgm(4, 3, samples, maxval=4095) + b"trailing bytes")
    frame, maxval = noisediff.read_pgm(str(path))
    assert (frame.dtype, frame.shape, maxval) == (np.dtype(np.uint16), (3, 4), 4095)
    assert frame.reshape(-1).tolist() == samples
    assert frame.flags.c_contiguous and frame.flags.owndata is False and frame.flags.writeable
    (tmp_path / "e.pgm").write_bytes(b"P5\n0 7\n65535\n")
    assert noisediff.read_pgm(str(tmp_path / "e.pgm"))[0].shape == (7, 0)
    # Paths as bytes and as path objects; a pipe's name from process substitution.
    assert noisediff.read_pgm(os.fsencode(str(path)))[1] == 4095
    assert noisediff.read_pgm(pathlib.Path(path))[1] == 4095
    read, write = os.pipe()
    os.write(write, path.read_bytes())
    os.close(write)
    try:
        assert noisediff.read_pgm("/dev/fd/%d" % read)[0].reshape(-1).tolist() == samples
    finally:
        os.close(read)


@pytest.mark.parametrize("name, data, words", [
    ("magic", b"P6\n2 1\n65535\n\0\0\0\0", "does not begin with P5"),
    ("comment", b"P5\n# made by hand\n2 1\n65535\n\0\0\0\0", "header number"),
    ("too wide", b"P5\n8193 1\n65535\n", "width 8193 and height 1 must each lie in 0 to 8192"),
    ("negative", b"P5\n2 -1\n65535\n", "must each lie in 0 to 8192"),
    ("short", pgm(4, 3, range(12))[:-1], "Read 0 items- 3 2"),
    ("ten and a half", pgm(4, 3, range(10)) + b"\x01", "Read 0 items- 2 2"),
])
def test_refusals_carry_the_tools_message(tool, tmp_path, name, data, words):
    path = tmp_path / (name + ".pgm")
    path.write_bytes(data)
    with pytest.raises(noisediff.PgmError) as raised:
        noisediff.read_pgm(str(path))
    message = str(raised.value)
    assert message.startswith("Error reading file %s" % path)
    assert words in message
    assert isinstance(raised.value, ValueError)
    # The tool refuses the same file; its raster line is the module's word for word.
    run = run_tool(tool, path, path)
    assert run.returncode == 1
    assert b"\nError reading file " + os.fsencode(str(path)) + b"\n" in run.stderr
    raster = run.stderr.split(b"\n")[0].decode()
    assert raster in message


def test_a_raised_limit_reads_larger_frames(tmp_path):
    path = tmp_path / "wide.pgm"
    path.write_bytes(pgm(9576, 2, range(9576 * 2)))
    with pytest.raises(noisediff.PgmError):
        noisediff.read_pgm(str(path))
    frame, _ = noisediff.read_pgm(str(path), max_dimension=10000)
    assert frame.shape == (2, 9576)
    assert int(frame[1, 9575]) == (9576 * 2 - 1) % 65536
    with pytest.raises(ValueError):
        noisediff.read_pgm(str(path), max_dimension=-1)


def test_one_byte_samples_only_when_asked(tmp_path):
    def written(name, data):
        (tmp_path / name).write_bytes(data)
        return str(tmp_path / name)

    # As Netpbm writes a maxval below 256: one byte a sample, here with a trailing byte.
    one = bytes([0, 1, 2, 0x0A, 0x20, 0x7F, 0x80, 0xFE, 0xFF, 9, 10, 11])
    path = written("one.pgm", b"P5\n4 3\n255\n" + one + b"x")
    frame, maxval = noisediff.read_pgm(path, one_byte=True)
    assert (frame.dtype, frame.shape, maxval) == (np.dtype(np.uint16), (3, 4), 255)
    assert frame.reshape(-1).tolist() == list(one)
    # By default, as the tool: two bytes a sample, so these twelve bytes hold six.
    with pytest.raises(noisediff.PgmError, match=r"Read 0 items- 2 1 \(the raster ends"):
        noisediff.read_pgm(path)
    two = written("two.pgm", b"P5\n2 1\n255\n\x01\x02\x03\x04")
    assert noisediff.read_pgm(two)[0].tolist() == [[258, 772]]
    assert noisediff.read_pgm(two, one_byte=False)[0].tolist() == [[258, 772]]
    # A maxval of 256 and above keeps two bytes a sample when asked for one.
    wide = written("wide.pgm", b"P5\n2 1\n256\n\x01\x02\x03\x04")
    assert noisediff.read_pgm(wide, one_byte=True)[0].tolist() == [[258, 772]]
    # A short one-byte raster names its first lost sample.
    short = written("short.pgm", b"P5\n4 3\n255\n" + one[:9])
    with pytest.raises(noisediff.PgmError, match=r"Read 0 items- 1 2 \(the raster ends"):
        noisediff.read_pgm(short, one_byte=True)
    # The option is keyword-only: a third argument in place is refused.
    with pytest.raises(TypeError):
        noisediff.read_pgm(path, 8192, True)


def test_files_that_cannot_be_opened_or_read(tmp_path):
    missing = str(tmp_path / "missing.pgm")
    with pytest.raises(FileNotFoundError) as raised:
        noisediff.read_pgm(missing)
    assert raised.value.filename == missing
    # A folder opens but cannot be read: the system's reason, not the magic's.
    with pytest.raises(IsADirectoryError) as raised:
        noisediff.read_pgm(str(tmp_path))
    assert raised.value.filename == str(tmp_path)
    # A name with a NUL byte is refused, as open() refuses it, not cut short to another file.
    (tmp_path / "good.pgm").write_bytes(pgm(2, 1, [1, 2]))
    with pytest.raises(ValueError, match="embedded null byte"):
        noisediff.read_pgm(str(tmp_path / "good.pgm") + "\0.fits")


def test_a_name_that_is_not_utf8(tmp_path):
    folder = os.fsencode(str(tmp_path))
    good, short = os.path.join(folder, b"good\xff.pgm"), os.path.join(folder, b"short\xff.pgm")
    with open(good, "wb") as f:
        f.write(pgm(2, 1, [1, 2]))
    with open(short, "wb") as f:
        f.write(pgm(2, 1, [1, 2])[:-1])
    assert noisediff.read_pgm(good)[0].tolist() == [[1, 2]]
    with pytest.raises(noisediff.PgmError) as raised:
        noisediff.read_pgm(short)
    assert os.fsdecode(short) + ": Read 0 items- 1 0" in str(raised.value)


def mutations(source, rng):
    """Seeded mutations of valid frames: truncated, a header byte changed, a byte put in or
    taken out."""
    valid = [pgm(4, 3, range(12)), pgm(1, 1, [0x0A0D]),
             pgm(17, 5, rng.integers(0, 65536, 85), maxval=4095)]
    with open(os.path.join(source, "examples", "bias_1.pgm"), "rb") as f:
        valid.append(f.read())
    interesting = b" \t\n\r\v\f#+-0123456789P5\xff\x00"
    for _ in range(300):
        data = bytearray(valid[rng.integers(len(valid))])
        head = data.index(b"\n", data.index(b"\n", 3) + 1) + 2  # through maxval and its separator
        kind = rng.integers(4)
        at = int(rng.integers(head))
        if kind == 0:
            data = data[:int(rng.integers(len(data) + 1))]
        elif kind == 1:
            data[at] = interesting[rng.integers(len(interesting))]
        elif kind == 2:
            data.insert(at, interesting[rng.integers(len(interesting))])
        else:
            del data[at]
        yield bytes(data)


def test_the_module_reads_what_the_tool_reads(tool, source, tmp_path):
    """The fuzzer's seeds and the mutations, accepted and refused alike by both, with the tool's
    dimensions line and, for a file read, its statistics against the rows reversed."""
    corpus = seeds(source)
    assert len(corpus) > 20
    files = [open(path, "rb").read() for path in corpus]
    files.extend(mutations(source, np.random.default_rng(19)))
    path, other = tmp_path / "f.pgm", tmp_path / "r.pgm"
    read = refused = 0
    for index, data in enumerate(files):
        path.write_bytes(data)
        run = run_tool(tool, path, path)
        try:
            frame, maxval = noisediff.read_pgm(str(path))
        except (noisediff.PgmError, MemoryError):
            assert run.returncode == 1, (index, data[:24], run.stdout)
            refused += 1
            continue
        assert run.returncode == 0, (index, data[:24], run.stderr)
        line = "Width: %d Height: %d Maxval: %d" % (frame.shape[1], frame.shape[0], maxval)
        assert run.stdout.decode().split("\n")[0] == "Reading %s ->%s" % (path, line)
        other.write_bytes(frame_pgm(frame[::-1], maxval))
        got = noisediff.difference_stats(frame, frame[::-1])
        assert run_tool(tool, path, other).stdout.decode().splitlines()[-2:] == printed(got)
        read += 1
    # Both kinds are well represented, or the comparison says little.
    assert min(read, refused) > 50, (read, refused)


def test_constants(source):
    assert (noisediff.diff_offset, noisediff.max_dimension) == (1000, 8192)
    with open(os.path.join(source, "CMakeLists.txt")) as f:
        assert "VERSION " + noisediff.__version__ + " " in f.read()
