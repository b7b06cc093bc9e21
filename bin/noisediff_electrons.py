# What noisediff-gain and noisediff-ptc share: running noisediff on a pair and reading its four
# lines, and the pair-difference arithmetic that turns those numbers into a gain.
#
# Every number comes from a run of noisediff; nothing here computes a statistic of the frames.
# noisediff's deviation is sd(X1 - X2) / sqrt(2), so var(X1 - X2) = 2 * deviation^2, and its
# mean on (F, B) is mean F - mean B + 1000.
import math
import os
import re
import shutil
import subprocess
import sys
import tempfile

OFFSET = 1000.0

# The tool's output for a good pair, after the two paths that it echoes.
_SIZE = rb" ->Width: (\d+) Height: (\d+) Maxval: (\d+)\n"
_RESULTS = rb"Mean = ([^\n]*)\nStandard deviation = ([^\n]*)\n"


class Failure(Exception):
    """A pair that cannot be measured, or frames that cannot give a gain: the message to print,
    and the status to end with."""

    def __init__(self, message, status=1):
        super().__init__(message)
        self.status = status


def find_tool(me):
    """noisediff as NOISEDIFF names it, or next to this command, or on PATH."""
    named = os.environ.get("NOISEDIFF")
    if named:
        found = shutil.which(named)
        if found is None:
            raise Failure("%s: cannot find %s (the program that NOISEDIFF names)" % (me, named), 2)
        return found
    beside = os.path.join(os.path.dirname(os.path.abspath(sys.argv[0])), "noisediff")
    if os.path.isfile(beside) and os.access(beside, os.X_OK):
        return beside
    found = shutil.which("noisediff")
    if found is None:
        raise Failure("%s: cannot find noisediff (put it on PATH, or name it in NOISEDIFF)" % me, 2)
    return found


class Pair:
    """What noisediff printed for one pair: the frames' size and maxval, the mean and the
    deviation."""

    def __init__(self, width, height, maxval, mean, deviation):
        self.width, self.height, self.maxval = width, height, maxval
        self.mean, self.deviation = mean, deviation

    @property
    def pixels(self):
        return self.width * self.height

    @property
    def variance(self):
        """var(X1 - X2) of the two frames, in ADU^2."""
        return 2.0 * self.deviation * self.deviation


def measure(tool, me, first, second):
    """Runs noisediff on the two paths, as given, and reads its output; on failure passes its
    message through and raises Failure."""
    # An argument list, never a shell: the paths reach noisediff byte for byte.
    try:
        run = subprocess.run([tool, first, second], stdin=subprocess.DEVNULL, capture_output=True)
    except OSError as e:
        raise Failure("%s: cannot run %s: %s" % (me, tool, e.strerror), 2)
    out = run.stdout
    # The whole output is matched against the paths as given, so that a path holding
    # "->Width:" or a line break cannot pass for the size line.
    pattern = (rb"Reading " + re.escape(os.fsencode(first)) + _SIZE + rb"Reading " +
               re.escape(os.fsencode(second)) + _SIZE + _RESULTS)
    match = re.fullmatch(pattern, out) if run.returncode == 0 else None
    if match is None:
        sys.stderr.buffer.write(run.stderr)
        sys.stderr.flush()
        why = "" if run.returncode != 0 else " (its output does not read as noisediff's)"
        raise Failure("%s: cannot measure the pair %s and %s: %s ended with status %d%s" %
                      (me, first, second, tool, run.returncode, why), max(run.returncode, 1))
    w1, h1, m1 = (int(match.group(i)) for i in range(1, 4))
    try:
        mean, deviation = float(match.group(7)), float(match.group(8))
    except ValueError:
        raise Failure("%s: noisediff printed no numbers for %s and %s" % (me, first, second))
    if math.isnan(mean) or math.isnan(deviation):
        raise Failure("%s: %s and %s give no statistics: frames of fewer than two pixels" %
                      (me, first, second))
    # noisediff refuses pairs whose sizes or maxvals differ: the first frame's stand for both.
    return Pair(w1, h1, m1, mean, deviation)


def measure_level(tool, me, frame, like):
    """The mean level of a frame in ADU: noisediff on the frame and a frame of zeros of the same
    size and maxval (written to a temporary folder), minus its offset."""
    try:
        with tempfile.TemporaryDirectory(prefix="noisediff-") as folder:
            zeros = os.path.join(folder, "zeros.pgm")
            with open(zeros, "wb") as f:
                f.write(b"P5\n%d %d\n%d\n" % (like.width, like.height, like.maxval))
                f.write(bytes(2 * like.pixels))
            return measure(tool, me, frame, zeros).mean - OFFSET
    except OSError as e:
        raise Failure("%s: cannot write a frame of zeros in %s: %s" %
                      (me, tempfile.gettempdir(), e.strerror), 2)


class Bias:
    """The bias pair: their difference's variance, the read noise in ADU, the level of B1."""

    def __init__(self, tool, me, b1, b2):
        self.paths = (b1, b2)
        self.pair = measure(tool, me, b1, b2)
        self.variance = self.pair.variance
        self.read_noise = self.pair.deviation
        self.level_1 = measure_level(tool, me, b1, self.pair)
        # mean B1 - mean B2 from the pair's own mean.
        self.level_2 = self.level_1 - (self.pair.mean - OFFSET)


class Flats:
    """One flat pair against the bias pair: signal S, temporal variance V of the signal, the
    total temporal noise of one flat, the flats' levels and the gain K = S / V with its
    statistical error."""

    def __init__(self, tool, me, bias, f1, f2):
        self.paths = (f1, f2)
        one = measure(tool, me, f1, bias.paths[0])
        two = measure(tool, me, f2, bias.paths[1])
        flats = measure(tool, me, f1, f2)
        # noisediff has refused flats of another size or maxval than the bias frames'.
        self.pixels, self.maxval = flats.pixels, flats.maxval
        self.signal_1 = one.mean - OFFSET
        self.signal_2 = two.mean - OFFSET
        self.signal = (self.signal_1 + self.signal_2) / 2.0
        self.flat_variance = flats.variance
        self.variance = (flats.variance - bias.variance) / 2.0
        self.noise = flats.deviation
        self.level_1 = self.signal_1 + bias.level_1
        self.level_2 = self.signal_2 + bias.level_2
        # The variance of a sample variance of N values is about 2 var^2 / (N - 1); the two
        # differences are independent.
        self.variance_error = math.sqrt(2.0 / (self.pixels - 1)) * math.hypot(
            flats.variance, bias.variance) / 2.0

    def near_maxval(self):
        """Why the flats look saturated at the converter's end, or None: a level within 5% of
        the maxval or within four temporal deviations of it."""
        top = max(self.level_1, self.level_2)
        if top >= self.maxval - max(0.05 * self.maxval, 4.0 * self.noise):
            return ("the flats look saturated: their mean level %.6f ADU is near the maxval %d" %
                    (top, self.maxval))
        return None

    def hardly_lit(self):
        """Why the flats' variance gives no gain although above the bias's, or None: it lies
        within three statistical errors of zero, as for flats saturated at the full well."""
        if 0.0 < self.variance < 3.0 * self.variance_error:
            return ("the flats' temporal variance %.6f ADU^2 is not significantly above the bias "
                    "frames' (statistical error %.6f ADU^2): the flats look saturated (every "
                    "pixel at the full well), or they hold almost no light" %
                    (self.variance, self.variance_error))
        return None


def refuse_dark(me, bias, flats):
    """Raises Failure unless the flats carry light above the bias: their signal positive and
    their difference's variance above the bias pair's by more than its statistical error."""
    f1, f2 = flats.paths
    if flats.variance <= 0.0:
        saturated = flats.near_maxval()
        why = (saturated if saturated else "no light reached the flats, or the frames are given "
               "in the wrong order (bias pair first, then the flat pair)")
        raise Failure(
            "%s: the flats' temporal variance is not above the bias frames': var(%s - %s) = "
            "%.6f ADU^2, var(%s - %s) = %.6f ADU^2; %s" %
            (me, f1, f2, flats.flat_variance, bias.paths[0], bias.paths[1], bias.variance, why))
    faint = flats.hardly_lit()
    if faint:
        raise Failure("%s: %s" % (me, faint))
    if flats.signal <= 0.0:
        raise Failure(
            "%s: the flats %s and %s are not above the bias level (signal %.6f ADU); the frames "
            "may be given in the wrong order (bias pair first, then the flat pair)" %
            (me, f1, f2, flats.signal))


def warn(me, message):
    print("%s: warning: %s" % (me, message), file=sys.stderr)


def run_main(main, me):
    """Runs main(), turning Failure into its message and status, and results that cannot be
    written (a full disk, a closed pipe) into status 1."""
    # Every other error of the system is a Failure by now.
    try:
        status = main()
        sys.stdout.flush()
        return status
    except Failure as failure:
        print(failure, file=sys.stderr)
        return failure.status
    except OSError as e:
        # Python would try the flush again at exit, and fail again.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        print("%s: cannot write the results: %s" % (me, e.strerror), file=sys.stderr)
        return 1
