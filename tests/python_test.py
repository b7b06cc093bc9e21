"""The Python module against the tool: the same samples, the same refusals, the same doubles.

Usage: python_test.py TOOL SOURCE_DIR, with the built module on PYTHONPATH.

The doubles are checked two ways: against the tool's printed lines for every frame pair here, and
bit for bit against the algorithm written out in Python, whose float additions and products are
the same IEEE double operations in the same order.
"""
import glob
import math
import os
import struct
import subprocess
import sys
import tempfile
import unittest

import numpy as np

import noisediff

TOOL, SOURCE = sys.argv[1], sys.argv[2]


def pgm(width, height, samples, maxval=65535, header=None):
    head = header if header is not None else b"P5\n%d %d\n%d\n" % (width, height, maxval)
    return head + b"".join(struct.pack(">H", int(v)) for v in samples)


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


def bits(value):
    return "nan" if math.isnan(value) else struct.pack("<d", value).hex()


def printed(value):
    # What the tool's "%lf" shows; every NaN prints as "nan".
    return "nan" if math.isnan(value) else "%f" % value


class Files(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        self.addCleanup(self.folder.cleanup)

    def write(self, name, data):
        path = os.path.join(self.folder.name, name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def tool(self, first, second):
        return subprocess.run([TOOL, first, second], capture_output=True)


def frame_pairs(rng):
    """Pairs that take every road of the second pass: tails, whole blocks and a block plus one,
    squares that tie, values at both ends of the range, and constant frames."""
    pairs = []
    for height, width in [(1, 1), (1, 2), (3, 4), (33, 1), (1, 511), (1, 512), (1, 513), (17, 61), (64, 48)]:
        pairs.append(rng.integers(0, 65536, (height, width), dtype=np.uint16))
        pairs.append(rng.normal(2048, 5, (height, width)).round().astype(np.uint16))
    pairs.append(np.full((8, 80), 65535, np.uint16))
    pairs.append(np.arange(640, dtype=np.uint16).reshape(8, 80) % 3)
    return [(p, rng.permutation(p.reshape(-1)).reshape(p.shape)) for p in pairs]


class TheSameDoubles(Files):
    def test_every_pair_gives_the_algorithms_bits_and_the_tools_lines(self):
        rng = np.random.default_rng(7)
        pairs = frame_pairs(rng)
        # The example frames and the fuzzer's readable seeds are frames of the suite too.
        readable = []
        for path in sorted(glob.glob(os.path.join(SOURCE, "examples", "*.pgm")) +
                           glob.glob(os.path.join(SOURCE, "fuzz", "corpus", "read_pgm", "*"))):
            try:
                readable.append(noisediff.read_pgm(path)[0])
            except noisediff.PgmError:
                pass
        self.assertGreater(len(readable), 3)
        for frame in readable:
            pairs.append((frame, frame[::-1].copy()))
        examples = [noisediff.read_pgm(os.path.join(SOURCE, "examples", "bias_%d.pgm" % i))[0] for i in (1, 2)]
        pairs.append(tuple(examples))
        for index, (first, second) in enumerate(pairs):
            with self.subTest(shape=first.shape, pair=index):
                got = noisediff.difference_stats(first, second)
                self.assertEqual([bits(v) for v in got], [bits(v) for v in algorithm(first, second)])
                a = self.write("a.pgm", pgm(first.shape[1], first.shape[0], first.reshape(-1)))
                b = self.write("b.pgm", pgm(second.shape[1], second.shape[0], second.reshape(-1)))
                run = self.tool(a, b)
                self.assertEqual(run.returncode, 0, run.stderr)
                lines = run.stdout.decode().splitlines()[-2:]
                self.assertEqual(lines, ["Mean = " + printed(got[0]), "Standard deviation = " + printed(got[1])])

    def test_views_are_their_samples_row_by_row(self):
        rng = np.random.default_rng(11)
        first = rng.integers(0, 4096, (40, 66), dtype=np.uint16)
        second = rng.integers(0, 4096, (40, 66), dtype=np.uint16)
        views = {
            "region": (slice(5, 30), slice(7, 60)),
            "Bayer plane": (slice(1, None, 2), slice(0, None, 2)),
            "reversed rows": (slice(None, None, -1), slice(None)),
        }
        for name, where in views.items():
            with self.subTest(view=name):
                a, b = first[where], second[where]
                self.assertFalse(a.flags.c_contiguous)
                expected = algorithm(np.ascontiguousarray(a), np.ascontiguousarray(b))
                self.assertEqual([bits(v) for v in noisediff.difference_stats(a, b)], [bits(v) for v in expected])
        # A transposed frame is its columns taken as rows; big-endian samples keep their values.
        self.assertEqual(noisediff.difference_stats(first.T, second.T), algorithm(first.T.copy(), second.T.copy()))
        self.assertEqual(noisediff.difference_stats(first.astype(">u2"), second), algorithm(first, second))
        # Samples at an odd address, as numpy.frombuffer cuts them from a file's bytes.
        raw = b"\0" + first.tobytes()
        unaligned = np.frombuffer(raw, np.uint16, first.size, 1).reshape(first.shape)
        self.assertFalse(unaligned.flags.aligned)
        self.assertEqual(noisediff.difference_stats(unaligned, second), algorithm(first, second))

    def test_arrays_it_cannot_take(self):
        frame = np.zeros((4, 4), np.uint16)
        cases = [
            (frame.astype(np.int32), frame, TypeError, "must hold uint16 samples, not int32"),
            (frame.astype(np.float64), frame, TypeError, "not float64"),
            (frame.reshape(-1), frame.reshape(-1), TypeError, "must be 2-D (rows, columns), not 1-D"),
            (frame, np.zeros((4, 5), np.uint16), ValueError, "differ in shape, (4, 4) and (4, 5)"),
        ]
        for first, second, error, words in cases:
            with self.subTest(words=words):
                with self.assertRaises(error) as raised:
                    noisediff.difference_stats(first, second)
                self.assertIn(words, str(raised.exception))


class TheToolsReader(Files):
    def test_reads_what_the_tool_reads(self):
        samples = [0, 1, 258, 0x0A28, 0xFF00, 65535, 7, 8, 9, 10, 11, 12]
        path = self.write("a.pgm", pgm(4, 3, samples, maxval=4095) + b"trailing bytes")
        frame, maxval = noisediff.read_pgm(path)
        self.assertEqual((frame.dtype, frame.shape, maxval), (np.dtype(np.uint16), (3, 4), 4095))
        self.assertEqual(frame.reshape(-1).tolist(), samples)
        self.assertTrue(frame.flags.c_contiguous and frame.flags.owndata is False and frame.flags.writeable)
        empty, _ = noisediff.read_pgm(self.write("e.pgm", b"P5\n0 7\n65535\n"))
        self.assertEqual(empty.shape, (7, 0))
        # Paths as bytes and as path objects; a pipe's name from process substitution.
        import pathlib
        self.assertEqual(noisediff.read_pgm(os.fsencode(path))[1], 4095)
        self.assertEqual(noisediff.read_pgm(pathlib.Path(path))[1], 4095)
        read, write = os.pipe()
        with open(path, "rb") as f:
            os.write(write, f.read())
        os.close(write)
        try:
            self.assertEqual(noisediff.read_pgm("/dev/fd/%d" % read)[0].reshape(-1).tolist(), samples)
        finally:
            os.close(read)

    def test_refusals_carry_the_tools_message(self):
        cases = [
            ("magic", b"P6\n2 1\n65535\n\0\0\0\0", "does not begin with P5"),
            ("comment", b"P5\n# made by hand\n2 1\n65535\n\0\0\0\0", "header number"),
            ("too wide", b"P5\n8193 1\n65535\n", "width 8193 and height 1 must each lie in 0 to 8192"),
            ("negative", b"P5\n2 -1\n65535\n", "must each lie in 0 to 8192"),
            ("short", pgm(4, 3, range(12))[:-1], "Read 0 items- 3 2"),
            ("ten and a half", pgm(4, 3, range(10)) + b"\x01", "Read 0 items- 2 2"),
        ]
        for name, data, words in cases:
            with self.subTest(name):
                path = self.write(name + ".pgm", data)
                with self.assertRaises(noisediff.PgmError) as raised:
                    noisediff.read_pgm(path)
                message = str(raised.exception)
                self.assertTrue(message.startswith("Error reading file " + path), message)
                self.assertIn(words, message)
                self.assertIsInstance(raised.exception, ValueError)
                # The tool refuses the same file; its raster line is the module's word for word.
                run = self.tool(path, path)
                self.assertEqual(run.returncode, 1)
                self.assertIn(b"\nError reading file " + os.fsencode(path) + b"\n", run.stderr)
                raster = run.stderr.split(b"\n")[0].decode()
                if raster:
                    self.assertIn(raster, message)

    def test_a_raised_limit_reads_larger_frames(self):
        path = self.write("wide.pgm", pgm(9576, 2, range(9576 * 2)))
        with self.assertRaises(noisediff.PgmError):
            noisediff.read_pgm(path)
        frame, _ = noisediff.read_pgm(path, max_dimension=10000)
        self.assertEqual(frame.shape, (2, 9576))
        self.assertEqual(int(frame[1, 9575]), (9576 * 2 - 1) % 65536)
        with self.assertRaises(ValueError):
            noisediff.read_pgm(path, max_dimension=-1)

    def test_one_byte_samples_only_when_asked(self):
        # As Netpbm writes a maxval below 256: one byte a sample, here with a trailing byte.
        one = bytes([0, 1, 2, 0x0A, 0x20, 0x7F, 0x80, 0xFE, 0xFF, 9, 10, 11])
        path = self.write("one.pgm", b"P5\n4 3\n255\n" + one + b"x")
        frame, maxval = noisediff.read_pgm(path, one_byte=True)
        self.assertEqual((frame.dtype, frame.shape, maxval), (np.dtype(np.uint16), (3, 4), 255))
        self.assertEqual(frame.reshape(-1).tolist(), list(one))
        # By default, as the tool: two bytes a sample, so these twelve bytes hold six.
        with self.assertRaises(noisediff.PgmError) as raised:
            noisediff.read_pgm(path)
        self.assertIn("Read 0 items- 2 1 (the raster ends", str(raised.exception))
        two = self.write("two.pgm", b"P5\n2 1\n255\n\x01\x02\x03\x04")
        self.assertEqual(noisediff.read_pgm(two)[0].tolist(), [[258, 772]])
        self.assertEqual(noisediff.read_pgm(two, one_byte=False)[0].tolist(), [[258, 772]])
        # A maxval of 256 and above keeps two bytes a sample when asked for one.
        wide = self.write("wide.pgm", b"P5\n2 1\n256\n\x01\x02\x03\x04")
        self.assertEqual(noisediff.read_pgm(wide, one_byte=True)[0].tolist(), [[258, 772]])
        # A short one-byte raster names its first lost sample.
        short = self.write("short.pgm", b"P5\n4 3\n255\n" + one[:9])
        with self.assertRaises(noisediff.PgmError) as raised:
            noisediff.read_pgm(short, one_byte=True)
        self.assertIn("Read 0 items- 1 2 (the raster ends", str(raised.exception))
        # The option is keyword-only: a third argument in place is refused.
        with self.assertRaises(TypeError):
            noisediff.read_pgm(path, 8192, True)

    def test_files_that_cannot_be_opened_or_read(self):
        missing = os.path.join(self.folder.name, "missing.pgm")
        with self.assertRaises(FileNotFoundError) as raised:
            noisediff.read_pgm(missing)
        self.assertEqual(raised.exception.filename, missing)
        # A folder opens but cannot be read: the system's reason, not the magic's.
        with self.assertRaises(IsADirectoryError) as raised:
            noisediff.read_pgm(self.folder.name)
        self.assertEqual(raised.exception.filename, self.folder.name)
        # A name with a NUL byte is refused, as open() refuses it, not cut short to another file.
        good = self.write("good.pgm", pgm(2, 1, [1, 2]))
        with self.assertRaises(ValueError) as raised:
            noisediff.read_pgm(good + "\0.fits")
        self.assertIn("embedded null byte", str(raised.exception))

    def test_a_name_that_is_not_utf8(self):
        good = self.write("good.pgm", pgm(2, 1, [1, 2]))
        short = self.write("short.pgm", pgm(2, 1, [1, 2])[:-1])
        folder = os.fsencode(self.folder.name)
        for old, new in ((good, b"good\xff.pgm"), (short, b"short\xff.pgm")):
            os.rename(old, os.path.join(folder, new))
        self.assertEqual(noisediff.read_pgm(os.path.join(folder, b"good\xff.pgm"))[0].tolist(), [[1, 2]])
        with self.assertRaises(noisediff.PgmError) as raised:
            noisediff.read_pgm(os.path.join(folder, b"short\xff.pgm"))
        self.assertIn(os.fsdecode(os.path.join(folder, b"short\xff.pgm")) + ": Read 0 items- 1 0",
                      str(raised.exception))


class TheSameRefusals(Files):
    """The module and the tool accept and refuse the same files: the fuzzer's seeds and seeded
    mutations of valid frames (truncated, a header byte changed, a byte put in or taken out), with
    the tool's dimensions line and, for a file read, its statistics against the rows reversed."""

    def mutations(self, rng):
        valid = [pgm(4, 3, range(12)), pgm(1, 1, [0x0A0D]), pgm(17, 5, rng.integers(0, 65536, 85), maxval=4095)]
        with open(os.path.join(SOURCE, "examples", "bias_1.pgm"), "rb") as f:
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

    def test_the_module_reads_what_the_tool_reads(self):
        rng = np.random.default_rng(19)
        corpus = sorted(glob.glob(os.path.join(SOURCE, "fuzz", "corpus", "read_pgm", "*")))
        self.assertGreater(len(corpus), 20)
        files = []
        for path in corpus:
            with open(path, "rb") as f:
                files.append(f.read())
        files.extend(self.mutations(rng))
        read = refused = 0
        for index, data in enumerate(files):
            with self.subTest(index=index, head=data[:24]):
                path = self.write("f.pgm", data)
                run = self.tool(path, path)
                try:
                    frame, maxval = noisediff.read_pgm(path)
                except (noisediff.PgmError, MemoryError):
                    self.assertEqual(run.returncode, 1, run.stdout)
                    refused += 1
                    continue
                self.assertEqual(run.returncode, 0, run.stderr)
                line = "Width: %d Height: %d Maxval: %d" % (frame.shape[1], frame.shape[0], maxval)
                self.assertEqual(run.stdout.decode().split("\n")[0], "Reading %s ->%s" % (path, line))
                other = self.write("r.pgm", pgm(frame.shape[1], frame.shape[0], frame[::-1].reshape(-1), maxval))
                got = noisediff.difference_stats(frame, frame[::-1])
                self.assertEqual(self.tool(path, other).stdout.decode().splitlines()[-2:],
                                 ["Mean = " + printed(got[0]), "Standard deviation = " + printed(got[1])])
                read += 1
        # Both kinds are well represented, or the comparison says little.
        self.assertGreater(min(read, refused), 50, (read, refused))

    def test_constants(self):
        self.assertEqual((noisediff.diff_offset, noisediff.max_dimension), (1000, 8192))
        with open(os.path.join(SOURCE, "CMakeLists.txt")) as f:
            self.assertIn("VERSION " + noisediff.__version__ + " ", f.read())


def docs_examples():
    """docs/python.md's examples, each run as it stands from the examples folder. The FITS one
    needs astropy: without it the part is skipped, as need.sh skips."""
    try:
        import astropy  # noqa: F401
    except ImportError:
        print("SKIPPED: astropy is not installed (apt-get install python3-astropy)")
        return 77
    with open(os.path.join(SOURCE, "docs", "python.md"), encoding="utf-8") as f:
        text = f.read()
    blocks = [b.split("```", 1)[0] for b in text.split("```python\n")[1:]]
    assert len(blocks) >= 5, "docs/python.md shows %d examples" % len(blocks)
    examples = os.path.join(SOURCE, "examples")
    tool = subprocess.run([os.path.abspath(TOOL), "bias_1.pgm", "bias_2.pgm"], cwd=examples, capture_output=True,
                          check=True)
    results = tool.stdout.decode().splitlines()[-2:]
    pair = [noisediff.read_pgm(os.path.join(examples, "bias_%d.pgm" % i))[0] for i in (1, 2)]
    expected = repr(noisediff.difference_stats(*pair))
    environment = dict(os.environ, PYTHONPATH=os.path.dirname(os.path.dirname(os.path.abspath(noisediff.__file__))))
    for block in blocks:
        if block.lstrip().startswith("samples, maxval = noisediff.read_pgm(path"):
            continue  # the API's outline, not an example
        run = subprocess.run([sys.executable, "-c", block], cwd=examples, capture_output=True, text=True,
                             env=environment)
        if run.returncode != 0:
            print("FAIL: an example of docs/python.md ends with status %d:\n%s\n%s" % (run.returncode, block, run.stderr))
            return 1
        if "Mean = " in block and run.stdout.splitlines() != results:
            print("FAIL: the first example printed %r, the tool %r" % (run.stdout, results))
            return 1
        if "fits.getdata" in block and run.stdout != "uint16 " + expected + "\n":
            print("FAIL: the FITS example printed %r" % run.stdout)
            return 1
    print("docs/python.md: %d examples ran" % len(blocks))
    return 0


if __name__ == "__main__":
    if sys.argv[3:] == ["docs"]:
        sys.exit(docs_examples())
    unittest.main(argv=sys.argv[:1], verbosity=1)
