#!/usr/bin/env python3
"""Runs the commands that the README and the manual give for turning camera files into frames,
for measuring them and for measuring many pairs, on frames made here, and checks each result
against the samples put in.

    recipes_test.py convert NOISEDIFF SOURCE_DIR   # FITS, TIFF, pipes and regions
    recipes_test.py pairs NOISEDIFF SOURCE_DIR     # examples/pairs_to_csv.sh

Every command inside the code blocks of the two sections must be one that this test runs, and
every command that it runs must stand in those blocks, so the documents show nothing untested.
"""
import csv
import io
import os
import random
import re
import shutil
import struct
import subprocess
import sys
import tempfile

WIDTH, HEIGHT, MAXVAL = 64, 48, 65535
REGION = (16, 8, 32, 16)  # left, top, width, height: holds every pixel in which the pair differs

FITS = "fitstopnm -quiet -min=0 -max=65535 -omaxval=65535"
MAGICK = "-strip -colorspace Gray -depth 16"
CUT = "pamcut -left=16 -top=8 -width=32 -height=16"

# Conversions: the command and the frame (0 first, 1 second) that the file it writes must hold.
CONVERSIONS = [
    (f"{FITS} bias_1.fit > bias_1.pgm", "bias_1.pgm", 0),
    (f"{FITS} bias_2.fit > bias_2.pgm", "bias_2.pgm", 1),
    (f"convert bias_1.tif {MAGICK} bias_1.pgm", "bias_1.pgm", 0),
    (f"convert bias_2.tif {MAGICK} bias_2.pgm", "bias_2.pgm", 1),
    ("tifftopnm -byrow bias_1.tif > bias_1.pgm", "bias_1.pgm", 0),
    ("tifftopnm -byrow bias_2.tif > bias_2.pgm", "bias_2.pgm", 1),
]

# Measurements: the command and the part of the frames whose numbers it must print (None: whole).
MEASUREMENTS = [
    (f"noisediff <({FITS} bias_1.fit) <({FITS} bias_2.fit)", None),
    ("noisediff <(tifftopnm -byrow bias_1.tif) <(tifftopnm -byrow bias_2.tif)", None),
    (f"noisediff <(convert bias_1.tif {MAGICK} pgm:-) <(convert bias_2.tif {MAGICK} pgm:-)", None),
    (f"noisediff <({CUT} bias_1.pgm) <({CUT} bias_2.pgm)", REGION),
    (f"noisediff <({FITS} bias_1.fit | {CUT}) <({FITS} bias_2.fit | {CUT})", REGION),
]

# What the documents warn of: each conversion without the options that the recipes insist on,
# and the message it ends in, or None where it gives numbers that are wrong.
TRAPS = [
    ("noisediff <(fitstopnm -quiet bias_1.fit) <(fitstopnm -quiet bias_2.fit)", "Files are not compatible."),
    ("noisediff <(convert bias_1.tif -colorspace Gray -depth 16 pgm:-) <(convert bias_2.tif -colorspace Gray -depth 16 pgm:-)",
     "Error reading file"),
    ("noisediff <(tifftopnm bias_1.tif) <(tifftopnm bias_2.tif)", None),
]

PAIRS_COMMANDS = [
    "examples/pairs_to_csv.sh --folder darks > darks.csv",
    "examples/pairs_to_csv.sh --list pairs.txt > pairs.csv",
]

TOOLS = {
    "convert": {"bash": "bash", "fitstopnm": "netpbm", "tifftopnm": "netpbm", "pamcut": "netpbm",
                "convert": "imagemagick"},
    "pairs": {"bash": "bash", "awk": "mawk or gawk"},
}

failures = []


def fail(message):
    failures.append(message)
    print("FAIL: " + message, file=sys.stderr)


# ---- frames


def make_frames():
    """Two bias frames: a shared column pattern, noise of their own, hits in the second frame's
    region, and in the first frame the samples at the ends of the range and around 32768."""
    rng = random.Random(20261222)
    columns = [rng.randint(-20, 20) for _ in range(WIDTH)]
    frames = []
    for _ in range(2):
        frames.append([[min(MAXVAL, max(0, 2048 + columns[c] + round(rng.gauss(0.0, 5.0))))
                        for c in range(WIDTH)] for _ in range(HEIGHT)])
    left, top, width, height = REGION
    for _ in range(6):
        frames[1][top + rng.randrange(height)][left + rng.randrange(width)] += 3000
    frames[0][0][:6] = [0, 1, 32767, 32768, 65534, 65535]
    return frames


def cut(frame, region):
    left, top, width, height = region
    return [row[left:left + width] for row in frame[top:top + height]]


def pgm_bytes(frame):
    samples = [v for row in frame for v in row]
    return (b"P5\n%d %d\n%d\n" % (len(frame[0]), len(frame), MAXVAL)
            + struct.pack(">%dH" % len(samples), *samples))


def fits_bytes(frame):
    """BITPIX 16 with BZERO 32768, rows in the order of the frame: the file a camera writes."""
    def card(key, value):
        return ("%-8s= %20s" % (key, value)).ljust(80).encode()

    header = (card("SIMPLE", "T") + card("BITPIX", 16) + card("NAXIS", 2)
              + card("NAXIS1", len(frame[0])) + card("NAXIS2", len(frame))
              + card("BZERO", 32768) + card("BSCALE", 1) + b"END".ljust(80))
    data = b"".join(struct.pack(">h", v - 32768) for row in frame for v in row)
    pad = lambda block, fill: block + fill * (-len(block) % 2880)
    return pad(header, b" ") + pad(data, b"\0")


def tiff_bytes(frame, order):
    """One strip of 16-bit grey samples, uncompressed, in the byte order given ("<" or ">"),
    with an image description, as cameras write one."""
    height, width = len(frame), len(frame[0])
    data = b"".join(struct.pack(order + "H", v) for row in frame for v in row)
    description = b"noisediff test camera\0"
    count = 10
    data_at = 8 + 2 + 12 * count + 4
    description_at = data_at + len(data)
    short, long_, ascii_ = 3, 4, 2
    tags = [(256, short, 1, width), (257, short, 1, height), (258, short, 1, 16),
            (259, short, 1, 1), (262, short, 1, 1),
            (270, ascii_, len(description), description_at), (273, long_, 1, data_at),
            (277, short, 1, 1), (278, short, 1, height), (279, long_, 1, len(data))]
    assert len(tags) == count
    out = (b"II" if order == "<" else b"MM") + struct.pack(order + "HIH", 42, 8, count)
    for tag, kind, number, value in tags:
        if kind == short:
            out += struct.pack(order + "HHIHH", tag, kind, number, value, 0)
        else:
            out += struct.pack(order + "HHII", tag, kind, number, value)
    return out + struct.pack(order + "I", 0) + data + description


def read_pgm(path):
    """The frame in a 16-bit PGM file that holds nothing but the header and the raster, or the
    reason why it is not one."""
    try:
        with open(path, "rb") as f:
            data = f.read()
    except OSError as e:
        return None, str(e)
    m = re.match(rb"P5\s(\d+)\s+(\d+)\s+(\d+)\s", data)
    if not m:
        return None, "no plain P5 header (a comment?): %r" % data[:40]
    width, height, maxval = map(int, m.groups())
    raster = data[m.end():]
    if maxval != MAXVAL or len(raster) != 2 * width * height:
        return None, "maxval %d with %d bytes of raster for %d x %d" % (maxval, len(raster), width, height)
    samples = struct.unpack(">%dH" % (width * height), raster)
    return [list(samples[r * width:(r + 1) * width]) for r in range(height)], None


def compare_frames(got, want):
    if len(got) != len(want) or len(got[0]) != len(want[0]):
        return "%d x %d instead of %d x %d" % (len(got[0]), len(got), len(want[0]), len(want))
    for r, (row_got, row_want) in enumerate(zip(got, want)):
        for c, (g, w) in enumerate(zip(row_got, row_want)):
            if g != w:
                return "sample at column %d, row %d is %d instead of %d" % (c, r, g, w)
    return None


# ---- running


def run(command, cwd, env):
    return subprocess.run(["bash", "-c", command], cwd=cwd, env=env, capture_output=True, text=True)


def printed(stdout):
    """The tool's output with the paths left out of its progress lines."""
    return re.sub(r"^Reading .* ->", "Reading ->", stdout, flags=re.M)


def workspace(root, files):
    d = tempfile.mkdtemp(dir=root)
    for name, data in files.items():
        path = os.path.join(d, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
    return d


def reference(root, env, first, second):
    """What the tool prints for two frames written here as PGM files."""
    d = workspace(root, {"1.pgm": pgm_bytes(first), "2.pgm": pgm_bytes(second)})
    result = run("noisediff 1.pgm 2.pgm", d, env)
    if result.returncode != 0:
        fail("noisediff fails on the frames made here: " + result.stderr.strip())
    return printed(result.stdout)


def check_conversions(root, env, frames):
    whole = reference(root, env, *frames)
    region = reference(root, env, *(cut(f, REGION) for f in frames))
    if whole == region:
        fail("the region and the whole frames give the same numbers, so the cut is not seen")
    for order in "<>":
        inputs = {"bias_%d.fit" % (i + 1): fits_bytes(f) for i, f in enumerate(frames)}
        inputs.update({"bias_%d.tif" % (i + 1): tiff_bytes(f, order) for i, f in enumerate(frames)})
        endian = " (%s-endian TIFF)" % ("little" if order == "<" else "big")
        label = lambda command: endian if ".tif" in command else ""
        # The big-endian pass runs the TIFF commands alone: the others have run already.
        runs = lambda table: [row for row in table if order == "<" or ".tif" in row[0]]
        for command, written, index in runs(CONVERSIONS):
            d = workspace(root, inputs)
            result = run(command, d, env)
            got, why = read_pgm(os.path.join(d, written))
            why = why or compare_frames(got, frames[index])
            if result.returncode != 0 or why:
                fail("%s%s: status %d, %s %s" % (command, label(command), result.returncode, why, result.stderr.strip()))
        inputs.update({"bias_%d.pgm" % (i + 1): pgm_bytes(f) for i, f in enumerate(frames)})
        for command, part in runs(MEASUREMENTS):
            result = run(command, workspace(root, inputs), env)
            want = whole if part is None else region
            if result.returncode != 0 or printed(result.stdout) != want:
                fail("%s%s: status %d, printed\n%s\ninstead of\n%s%s" % (
                    command, label(command), result.returncode, printed(result.stdout), want, result.stderr))
        for command, message in runs(TRAPS):
            result = run(command, workspace(root, inputs), env)
            if message is None:
                if result.returncode != 0 or printed(result.stdout) == whole:
                    fail("%s%s: should print numbers unlike the frames', printed\n%s%s" % (
                        command, label(command), result.stdout, result.stderr))
            elif result.returncode != 1 or message not in result.stderr:
                fail("%s%s: should fail with %r, status %d, %s" % (
                    command, label(command), message, result.returncode, result.stderr.strip()))


def csv_rows(text):
    return list(csv.reader(io.StringIO(text, newline="")))


def check_pairs(root, env, frames, src):
    first, second = frames

    def numbers(*pair):  # the two numbers of the pair, as the table must hold them
        mean, deviation = reference(root, env, *pair).splitlines()[-2:]
        return [mean.removeprefix("Mean = "), deviation.removeprefix("Standard deviation = ")]

    good, backwards = numbers(first, second), numbers(second, first)
    short = pgm_bytes(first)[:100]  # the raster ends in row 0, column 42
    small = pgm_bytes(cut(first, REGION))
    with open(os.path.join(src, "examples", "pairs_to_csv.sh"), "rb") as f:
        script = f.read()
    inputs = {
        "examples/pairs_to_csv.sh": script,
        # Names in byte order; commas, quotes, spaces and a leading minus sign must pass through.
        "darks/-01 a,b.pgm": pgm_bytes(first), 'darks/02 "x".pgm': pgm_bytes(second),
        "darks/03.pgm": short, "darks/04.pgm": pgm_bytes(second), "darks/05.pgm": pgm_bytes(first),
        "good/1.pgm": pgm_bytes(first), "good/2.pgm": pgm_bytes(second),
        "-a,b.pgm": pgm_bytes(first), 'q"x".pgm': pgm_bytes(second), "small.pgm": small,
        "pairs.txt": '-a,b.pgm\tq"x".pgm\nmissing.pgm\tq"x".pgm\n\n-a,b.pgm\tsmall.pgm\none path only\n'
                     'q"x".pgm\t-a,b.pgm'.encode(),
    }
    d = workspace(root, inputs)
    os.chmod(os.path.join(d, "examples", "pairs_to_csv.sh"), 0o755)
    header = ["first", "second", "mean", "deviation", "error"]
    cases = [  # command, the table it must write, its status
        (PAIRS_COMMANDS[0], "darks.csv", [
            ["darks/-01 a,b.pgm", 'darks/02 "x".pgm', *good, ""],
            ["darks/03.pgm", "darks/04.pgm", "", "", "Read 0 items- 42 0; Error reading file darks/03.pgm"],
            ["darks/05.pgm", "", "", "", "no second frame to pair with"]], 1),
        (PAIRS_COMMANDS[1], "pairs.csv", [
            ["-a,b.pgm", 'q"x".pgm', *good, ""],
            ["missing.pgm", 'q"x".pgm', "", "", "All input files could not be open."],
            ["-a,b.pgm", "small.pgm", "", "", "Files are not compatible."],
            ["one path only", "", "", "", "not two paths separated by one tab"],
            ['q"x".pgm', "-a,b.pgm", *backwards, ""]], 1),
        ("examples/pairs_to_csv.sh --folder good > good.csv", "good.csv",
         [["good/1.pgm", "good/2.pgm", *good, ""]], 0),
        # A path that reads standard input must not take the rest of a list read from there.
        ("printf '/dev/stdin\\tgood/2.pgm\\ngood/1.pgm\\tgood/2.pgm\\n' | examples/pairs_to_csv.sh --list - > stdin.csv",
         "stdin.csv", [["/dev/stdin", "good/2.pgm", "", "", "Error reading file /dev/stdin"],
                       ["good/1.pgm", "good/2.pgm", *good, ""]], 1),
    ]
    for command, table, rows, status in cases:
        result = run(command, d, env)
        with open(os.path.join(d, table), newline="") as f:
            got = csv_rows(f.read())
        if result.returncode != status or got != [header] + rows:
            fail("%s: status %d (want %d), wrote\n%s\ninstead of\n%s\n%s" % (
                command, result.returncode, status, got, [header] + rows, result.stderr))
        bad = sum(1 for row in rows if row[4])
        count = "%d of %d pairs could not be measured" % (bad, len(rows)) if bad else ""
        if (count not in result.stderr) if bad else result.stderr:
            fail("%s: standard error should say %r, says %r" % (command, count, result.stderr))
    refusals = [  # command, its message: nothing to measure, or nothing to measure with
        ("examples/pairs_to_csv.sh --folder nowhere", "not a folder: nowhere"),
        ("examples/pairs_to_csv.sh --list nowhere.txt", "cannot read the list nowhere.txt"),
        ("examples/pairs_to_csv.sh --folder examples", "no pairs to measure in examples"),
        ("NOISEDIFF=./nowhere examples/pairs_to_csv.sh --folder good", "cannot find ./nowhere"),
        ("examples/pairs_to_csv.sh good", "Usage:"),
        ("examples/pairs_to_csv.sh --folder good > /dev/full", "cannot write the table"),
    ]
    for command, message in refusals:
        result = run(command, d, env)
        if result.returncode != 2 or message not in result.stderr:
            fail("%s: status %d instead of 2, %r lacks %r" % (command, result.returncode, result.stderr, message))


# ---- the documents


def commands(lines):
    """The commands of code lines: a line that ends in a backslash goes on in the next one."""
    out, pending = [], ""
    for line in lines:
        line = pending + line.strip()
        if line.endswith("\\"):
            pending = line[:-1].rstrip() + " "
            continue
        pending = ""
        if line:
            out.append(re.sub(r"\s+", " ", line))
    return out


def sections(lines, first, second, heading):
    """The lines from the heading `first` up to the first heading after `second`."""
    if first not in lines or second not in lines[lines.index(first):]:
        fail("the document lacks the headings %r and %r, in this order" % (first, second))
        return []
    start = lines.index(first)
    after = lines.index(second, start)
    end = next((i for i in range(after + 1, len(lines)) if heading(lines[i])), len(lines))
    return lines[start:end]


def readme_commands(src):
    with open(os.path.join(src, "README.md")) as f:
        lines = f.read().splitlines()
    part = sections(lines, "## From the camera to two PGM files", "## Reading the numbers",
                    lambda line: line.startswith("## "))
    code, inside = [], False
    for line in part:
        if line.startswith("```"):
            inside = not inside
        elif inside:
            code.append(line)
    return commands(code)


def manual_commands(src):
    with open(os.path.join(src, "man", "noisediff.1")) as f:
        lines = f.read().splitlines()
    part = sections(lines, '.SH "FROM THE CAMERA TO TWO PGM FILES"', '.SH "READING THE NUMBERS"',
                    lambda line: line.startswith(".SH"))
    code, inside, ignored = [], False, False
    for line in part:
        # Between .ig and .. stands the Windows manual's text, which the Windows build tests.
        if line in (".ig", ".."):
            ignored = line == ".ig"
        elif ignored:
            continue
        elif line in (".nf", ".fi"):
            inside = line == ".nf"
        elif inside:
            # A bare - or ' prints as a hyphen or a curly quote, which a shell does not take.
            if re.search(r"(?<!\\)-|'|`", line):
                fail("the manual's command needs \\- and \\(aq: " + line)
            code.append(line.replace("\\-", "-").replace("\\(aq", "'").replace("\\e", "\\"))
    return commands(code)


def check_documents(src, ran, in_manual):
    for name, found, want in [("README", readme_commands(src), ran),
                              ("manual", manual_commands(src), in_manual)]:
        for command in sorted(set(found) - set(want)):
            fail("the %s shows a command that no test runs: %s" % (name, command))
        for command in sorted(set(want) - set(found)):
            fail("the %s lacks the tested command: %s" % (name, command))


def main():
    if len(sys.argv) != 4 or sys.argv[1] not in TOOLS:
        sys.exit("usage: recipes_test.py convert|pairs NOISEDIFF SOURCE_DIR")
    part, tool, src = sys.argv[1], os.path.abspath(sys.argv[2]), os.path.abspath(sys.argv[3])
    missing = ["%s (from %s)" % (name, package) for name, package in TOOLS[part].items() if not shutil.which(name)]
    if not os.access(tool, os.X_OK):
        missing.append(tool)
    if missing:
        sys.exit("FAIL: cannot run the recipes without " + ", ".join(missing))
    with tempfile.TemporaryDirectory() as root:
        bin_dir = os.path.join(root, "bin")
        os.mkdir(bin_dir)
        os.symlink(tool, os.path.join(bin_dir, "noisediff"))
        env = dict(os.environ, PATH=bin_dir + os.pathsep + os.environ.get("PATH", ""), LC_ALL="C")
        frames = make_frames()
        if part == "convert":
            check_conversions(root, env, frames)
            tested = [c for c, _, _ in CONVERSIONS] + [c for c, _ in MEASUREMENTS]
            check_documents(src, tested + PAIRS_COMMANDS, tested)
        else:
            check_pairs(root, env, frames, src)
    if failures:
        sys.exit("recipes %s: FAILED" % part)
    print("recipes %s: ok" % part)


if __name__ == "__main__":
    main()
