# What noisediff-gain and noisediff-ptc share: reading each frame once, the per-pixel checks of
# the flats, and the pair-difference arithmetic that turns them into a gain.
#
# The statistics of a difference come from the noisediff module, the tool's own C++ code: the
# same bits as the noisediff command prints. Means are exact integer sums of the samples.
# var(X1 - X2) = 2 * deviation^2, deviation being what noisediff prints.
import concurrent.futures
import io
import math
import os
import sys
import threading

# Frames up to 32768 a side: 2 GiB of samples at most, whatever a header claims.
MAX_DIMENSION = 32768
# A flat with more than this share of its pixels clipped gives no gain: clipped pixels carry no
# noise, and V falls faster than S.
CLIP_SHARE = 0.001
# Two flats of one pair may differ in level by this share at most, whatever their pattern.
LEVEL_SHARE = 0.05
# The quantisation's correction is given for a measured read noise of at least this many steps;
# below, the rounding error is no longer uniform and independent of the signal.
QUANTISATION_FLOOR = 0.4
# The correction is shown once the quantisation is this share of the measured read variance.
QUANTISATION_SHOWN = 0.01
# Flats whose brightest block is this much above their mean are said to be unevenly lit.
UNEVEN_SHARE = 0.05
BAYER = ("RGGB", "GRBG", "GBRG", "BGGR")
# Samples for the checks of a flat's pattern: a regular subset of at most about this many.
PATTERN_SAMPLES = 1 << 18
# Parts of a plane (its halves, the places of the 2 x 2 cell) whose gains differ by more than this
# many of their combined errors, and by more than this share of the gain, are said to disagree.
PARTS_SIGMAS = 5.0
PARTS_SHARE = 0.02
# A plane of fewer pixels can never show a flat's shot noise above three of V's statistical
# errors (3 sqrt(2 / (N - 1)) >= 1): every flat would pass for saturated, or for identical frames.
MIN_PIXELS = 20
FITS_SUFFIXES = (".fits", ".fit", ".fts")
TIFF_SUFFIXES = (".tif", ".tiff")


class Failure(Exception):
    """Frames that cannot be measured, or that cannot give a gain: the message to print, and the
    status to end with."""

    def __init__(self, message, status=1):
        super().__init__(message)
        self.status = status


def warn(me, message):
    print("%s: warning: %s" % (me, message), file=sys.stderr)


def run_main(main, me):
    """Runs main(), turning Failure into its message and status, and results that cannot be
    written (a full disk, a closed pipe) into status 1."""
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


_pool = None


def parallel(calls):
    """The results of the calls, in their order, run side by side: reading a frame, its sums and
    the difference statistics let other threads run meanwhile. The first call's failure, in
    order, is raised."""
    global _pool
    if len(calls) < 2:
        return [call() for call in calls]
    if _pool is None:
        _pool = concurrent.futures.ThreadPoolExecutor(max_workers=min(8, os.cpu_count() or 1))
    return [future.result() for future in [_pool.submit(call) for call in calls]]


def pair_statistics(first, second):
    """noisediff's mean and deviation of the difference of two planes."""
    return core.difference_stats(first.view, second.view)


def load_core(me):
    """NumPy and the noisediff module: where Python finds it, else where cmake --install put it
    under the command's prefix, else the build beside a source tree's bin/ (build/python)."""
    global np, core
    try:
        import numpy as np
    except ImportError:
        raise Failure("%s: NumPy is missing (Debian, Ubuntu: apt-get install python3-numpy; "
                      "Fedora: dnf install python3-numpy)" % me, 2)
    prefix = os.path.join(os.path.dirname(os.path.abspath(sys.argv[0])), os.pardir)
    minor = "python%d.%d" % sys.version_info[:2]
    for folder in (os.path.join("lib", "python3", "dist-packages"),
                   os.path.join("lib", minor, "dist-packages"),
                   os.path.join("lib64", minor, "site-packages"),
                   os.path.join("lib", minor, "site-packages"),
                   os.path.join("build", "python")):
        folder = os.path.normpath(os.path.join(prefix, folder))
        if os.path.isdir(folder) and folder not in sys.path:
            sys.path.append(folder)
    try:
        import noisediff as core
    except ImportError as e:
        raise Failure("%s: cannot load the module noisediff (%s): install noisediff, or build "
                      "it in build/ beside bin/" % (me, e), 2)


def parse_region(text):
    """X,Y,W,H in pixels, or ValueError."""
    fields = text.split(",")
    if len(fields) != 4:
        raise ValueError("not X,Y,W,H: %s" % text)
    try:
        x, y, w, h = (int(f) for f in fields)
    except ValueError:
        raise ValueError("not X,Y,W,H in whole pixels: %s" % text)
    if x < 0 or y < 0 or w < 1 or h < 1:
        raise ValueError("X and Y must be 0 or more, W and H 1 or more: %s" % text)
    return x, y, w, h


def parse_level(text):
    """A clip level in ADU: a whole number 1 ... 65535, or ValueError."""
    try:
        level = int(text)
    except ValueError:
        raise ValueError("not a whole number of ADU: %s" % text)
    if not 1 <= level <= 65535:
        raise ValueError("not within 1 ... 65535: %s" % text)
    return level


def parse_bayer(text):
    if text.upper() not in BAYER:
        raise ValueError("not one of %s: %s" % (", ".join(BAYER), text))
    return text.upper()


def _kind_of(head):
    """fits, tiff or pgm, by a file's first bytes."""
    if head.startswith(b"SIMPLE  ="):
        return "fits"
    if head[:4] in (b"II*\0", b"MM\0*", b"II+\0", b"MM\0+"):
        return "tiff"
    return "pgm"


def _read_bytes(me, path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except OSError as e:
        raise Failure("%s: cannot open %s: %s" % (me, os.fsdecode(path), e.strerror))


def _integer_samples(me, path, data, what):
    """A 2-D array of whole numbers 0 ... 65535 as uint16, and its maxval."""
    if data is None or data.ndim != 2:
        shape = "no image" if data is None else "an array of shape %s" % (data.shape,)
        raise Failure("%s: %s holds %s, not one 2-D frame" % (me, path, shape))
    if data.dtype.kind not in "ui":
        raise Failure("%s: %s holds samples of type %s: %s takes whole numbers of 8 or 16 bits" %
                      (me, path, data.dtype.name, what))
    if data.size and (int(data.min()) < 0 or int(data.max()) > 65535):
        raise Failure("%s: %s holds samples from %d to %d, outside 0 ... 65535" %
                      (me, path, int(data.min()), int(data.max())))
    maxval = 255 if data.dtype.itemsize == 1 else 65535
    return np.ascontiguousarray(data, dtype=np.uint16), maxval


def _read_fits(me, path, data):
    try:
        from astropy.io import fits
    except ImportError:
        raise Failure("%s: %s is a FITS frame: reading it needs astropy (Debian, Ubuntu: apt-get "
                      "install python3-astropy; Fedora: dnf install python3-astropy)" % (me, path))
    try:
        with fits.open(io.BytesIO(data), memmap=False) as hdus:
            image = next((h.data for h in hdus if h.data is not None and h.data.ndim == 2), None)
            if image is None:
                image = next((h.data for h in hdus if h.data is not None), None)
            return _integer_samples(me, path, image, "a FITS frame")
    except (OSError, ValueError, TypeError) as e:
        raise Failure("%s: cannot read the FITS frame %s: %s" % (me, path, e))


def _read_tiff(me, path, data):
    try:
        import tifffile
    except ImportError:
        raise Failure("%s: %s is a TIFF frame: reading it needs tifffile (Debian, Ubuntu: apt-get "
                      "install python3-tifffile; Fedora: dnf install python3-tifffile)" % (me, path))
    try:
        image = tifffile.imread(io.BytesIO(data))
    except Exception as e:  # tifffile raises many kinds on a broken file
        raise Failure("%s: cannot read the TIFF frame %s: %s" % (me, path, e))
    return _integer_samples(me, path, image, "a TIFF frame")


def _read_pgm(me, path, shown):
    try:
        return core.read_pgm(path, max_dimension=MAX_DIMENSION)
    except core.PgmError as e:
        # The module's hint is for Python callers: a command's user has no max_dimension to raise.
        message = str(e).rstrip("\n").replace(os.fsdecode(path), shown, 1)
        message = message.replace(" (raise max_dimension for larger frames)",
                                  ", the largest frames that %s reads" % me)
        raise Failure("%s: %s" % (me, message))
    except OSError as e:
        raise Failure("%s: cannot open %s: %s" % (me, shown, e.strerror or e))
    except MemoryError:
        raise Failure("%s: not enough memory for the frame %s" % (me, shown))


def _read_pgm_bytes(me, path, data):
    """A PGM already read from a pipe, handed to the tool's reader through a pipe of our own."""
    r, w = os.pipe()

    def feed():
        try:
            with os.fdopen(w, "wb") as f:
                f.write(data)
        except OSError:
            pass  # the reader stopped early, and says why

    feeder = threading.Thread(target=feed, daemon=True)
    feeder.start()
    try:
        return _read_pgm(me, "/dev/fd/%d" % r, path)
    finally:
        os.close(r)
        feeder.join()


class Frame:
    """One frame, read once: its samples (2-D uint16), maxval, and what the bit checks need of
    all of it. A regular file is told by its first bytes; a pipe (a process substitution's
    /dev/fd/63) is read whole first and told the same way."""

    def __init__(self, me, path):
        self.path = path
        readers = {"fits": _read_fits, "tiff": _read_tiff}
        if os.path.isfile(path):
            try:
                with open(path, "rb") as f:
                    kind = _kind_of(f.read(9))
            except OSError:
                kind = "pgm"  # the reader says why
            if kind == "pgm":
                self.samples, self.maxval = _read_pgm(me, path, path)
            else:
                self.samples, self.maxval = readers[kind](me, path, _read_bytes(me, path))
        else:
            data = _read_bytes(me, path)
            kind = _kind_of(data[:9])
            reader = readers.get(kind, _read_pgm_bytes)
            self.samples, self.maxval = reader(me, path, data)
            del data
        self.height, self.width = self.samples.shape
        flat = self.samples.reshape(-1)
        self.top = int(flat.max()) if flat.size else 0
        self.bits = int(np.bitwise_or.reduce(flat)) if flat.size else 0

    def release(self):
        """Drops the samples once measured; the bit checks keep what they need."""
        self.samples = None


def frames_match(me, frames):
    """Raises Failure unless the frames share one size and one maxval."""
    first = frames[0]
    for other in frames[1:]:
        if (other.width, other.height) != (first.width, first.height):
            raise Failure("%s: the frames %s (%d x %d) and %s (%d x %d) differ in size" %
                          (me, first.path, first.width, first.height, other.path, other.width,
                           other.height))
        if other.maxval != first.maxval:
            raise Failure("%s: the frames %s (maxval %d) and %s (maxval %d) differ in maxval" %
                          (me, first.path, first.maxval, other.path, other.maxval))


def same_file(a, b):
    if a == b:
        return True
    try:
        return os.path.samefile(a, b)
    except OSError:
        return False


class Layout:
    """Where the statistics are taken: a region of the frame, and its colour planes."""

    def __init__(self, region=None, bayer=None):
        self.region, self.bayer = region, bayer

    def names(self):
        if self.bayer is None:
            return [""]
        return [name for name, _, _ in self._planes()]

    def _planes(self):
        # The pattern's phase is the frame's, so that a region at an odd corner keeps its colours.
        planes = []
        for dy in (0, 1):
            for dx in (0, 1):
                colour = self.bayer[2 * dy + dx]
                if colour == "G":
                    colour = "Gr" if "R" in self.bayer[2 * dy:2 * dy + 2] else "Gb"
                planes.append((colour, dy, dx))
        return planes

    def views(self, me, frame):
        """(plane name, 2-D view) of the frame."""
        samples = frame.samples
        x, y = 0, 0
        if self.region is not None:
            x, y, w, h = self.region
            if x + w > frame.width or y + h > frame.height:
                raise Failure("%s: the region %d,%d,%d,%d does not lie inside %s (%d x %d)" %
                              (me, x, y, w, h, frame.path, frame.width, frame.height))
            samples = samples[y:y + h, x:x + w]
        if self.bayer is None:
            views = [("", samples)]
        else:
            views = [(name, samples[(dy - y) % 2::2, (dx - x) % 2::2])
                     for name, dy, dx in self._planes()]
        name, smallest = min(views, key=lambda v: v[1].size)
        if smallest.size < MIN_PIXELS:
            where = ("the region %d,%d,%d,%d" % self.region if self.region is not None else
                     "the frame %s (%d x %d)" % (frame.path, frame.width, frame.height))
            raise Failure("%s: %s holds %d pixel%s%s: too few to tell a flat's shot noise from "
                          "its statistical error (%d at the least%s)" %
                          (me, where, smallest.size, "" if smallest.size == 1 else "s",
                           " in its %s plane" % name if name else "",
                           MIN_PIXELS, " in each plane" if name else ""))
        return views


class Plane:
    """One plane of one frame (the whole frame, a region, or a colour of it): its samples, their
    exact sum, and the counts at its top that tell clipping. A count takes a pass over the
    samples: it is made only where it can matter, at a top that could be the clip level (a
    saturation named, the file's bits all set, the maxval) or at a pile-up that a regular subset
    of the samples shows."""

    def __init__(self, frame, view, saturation):
        self.path, self.view = frame.path, view
        self.n = view.size
        self.total = core.frame_sum(view)
        whole = view.shape == frame.samples.shape
        self.top = frame.top if whole else (int(view.max()) if self.n else 0)
        shift = ((frame.bits & -frame.bits).bit_length() - 1) if frame.bits else 0
        self.at_top = self.below_top = self.at_saturation = None
        if saturation is not None:
            self.at_saturation = (int(np.count_nonzero(view >= saturation))
                                  if self.top >= saturation else 0)
            if self.top >= saturation:
                return
            # Below a named level a pile-up is still looked for: a level named above the
            # converter's own clip would hide its clipped pixels.
        bits_set = (((1 << self.top.bit_length()) - 1) >> shift) << shift
        if self.top not in (bits_set, frame.maxval):
            stride = _stride(view)
            subset = view[::stride, ::stride]
            if np.count_nonzero(subset == self.top) < max(1, CLIP_SHARE * subset.size / 2):
                return
        self.at_top = int(np.count_nonzero(view == self.top))
        step = 1 << shift
        self.below_top = int(np.count_nonzero(view == self.top - step)) if self.top >= step else 0


def _stride(view):
    """The step of rows and columns of a regular subset of about PATTERN_SAMPLES samples."""
    h, w = view.shape
    return max(1, int(math.ceil(math.sqrt(h * w / PATTERN_SAMPLES))))


class Samples:
    """What all the frames of a run say of the converter: the bits in use, the step of the
    file's units, and the clip level."""

    def __init__(self, frames, saturation):
        maxval = frames[0].maxval
        top = max(f.top for f in frames)
        bits = 0
        for f in frames:
            bits |= f.bits
        self.maxval = maxval
        self.container_bits = maxval.bit_length()
        self.shift = ((bits & -bits).bit_length() - 1) if bits else 0
        self.step = 1 << self.shift
        self.used_bits = top.bit_length()
        self.saturation = saturation
        if saturation is not None:
            self.level = saturation
        else:
            self.level = (min(maxval, (1 << self.used_bits) - 1) >> self.shift) << self.shift
        self.piled = False  # set once a flat piles up at a level below the maxval

    def clipped(self, plane):
        """(share of the plane's pixels clipped, the level they are clipped at)."""
        if self.saturation is not None:
            return plane.at_saturation / plane.n, self.saturation
        if plane.at_top is None:
            return 0.0, self.level
        if plane.top >= self.level:
            share, level = plane.at_top / plane.n, self.level
        elif plane.at_top >= max(3, CLIP_SHARE * plane.n) and plane.at_top > 4 * plane.below_top:
            # A pile-up at the top of a flat's values: a clip level the bits do not show.
            share, level = plane.at_top / plane.n, plane.top
        else:
            return 0.0, self.level
        if share > CLIP_SHARE and level < self.maxval:
            self.piled = True
        return share, level

    def piled_below_named(self, plane):
        """(share, level) of a pile-up at the top of a plane below the named clip level, or
        None where no level is named or the plane shows none."""
        if self.saturation is None or plane.at_top is None or plane.top >= self.saturation:
            return None
        if plane.at_top >= max(3, CLIP_SHARE * plane.n) and plane.at_top > 4 * plane.below_top:
            return plane.at_top / plane.n, plane.top
        return None

    def notes(self, converter_units):
        """What the samples say of the converter, in plain words; None if they use the file's
        bits as they are."""
        said = []
        if self.shift:
            said.append("every sample is a multiple of %d: the converter's values are shifted up "
                        "by %d bits in the file, so one step of the converter is %d of the "
                        "file's ADU; the gain is given in the file's ADU%s" %
                        (self.step, self.shift, self.step,
                         "" if converter_units else " (--converter-units gives the converter's)"))
        if self.saturation is None and self.piled and self.used_bits < self.container_bits:
            said.append("no sample is above %d, and flats pile up there: the data use %d of the "
                        "file's %d bits (maxval %d), and clipping is looked for at %d ADU "
                        "(--saturation ADU sets the level)" %
                        ((1 << self.used_bits) - 1, self.used_bits, self.container_bits,
                         self.maxval, self.level))
        return said


def signal_pattern(f1, f2, r1, r2):
    """The flats' signal above the reference pair, per pixel, on a regular subset: its spatial
    variance and the unevenness of its light (brightest of 4 x 4 blocks over the mean, less 1)."""
    stride = _stride(f1.view)
    picks = [p.view[::stride, ::stride].astype(np.float64) for p in (f1, f2, r1, r2)]
    s = (picks[0] + picks[1] - picks[2] - picks[3]) / 2.0
    spread = float(s.var()) if s.size > 1 else 0.0
    mean = float(s.mean()) if s.size else 0.0
    uneven = 0.0
    if s.shape[0] >= 4 and s.shape[1] >= 4 and mean > 0:
        bh, bw = s.shape[0] // 4, s.shape[1] // 4
        blocks = s[:4 * bh, :4 * bw].reshape(4, bh, 4, bw).mean(axis=(1, 3))
        uneven = float(blocks.max()) / mean - 1.0
    return spread, uneven


class Reference:
    """A pair without light (the bias pair, or the dark pair of the flats' exposure) in one
    plane: its difference's variance and deviation, its planes."""

    def __init__(self, me, what, planes):
        self.planes = planes
        a, b = planes
        _, self.deviation = core.difference_stats(a.view, b.view)
        if math.isnan(self.deviation):
            raise Failure("%s: %s and %s give no statistics: frames of fewer than two pixels" %
                          (me, a.path, b.path))
        if self.deviation == 0.0:
            raise Failure("%s: the %s frames %s and %s are identical: their difference holds no "
                          "noise; take two frames" % (me, what, a.path, b.path))
        self.variance = 2.0 * self.deviation * self.deviation


class Point:
    """One flat pair in one plane, against its reference pair (dark or bias): signal S, temporal
    variance V with its statistical error, the noise of one flat, the flats' signals, clipped
    shares and pattern."""

    def __init__(self, me, flats, ref, bias, label="", plane="", statistics=None):
        f1, f2 = flats
        r1, r2 = ref.planes
        self.label, self.plane = label, plane
        self.flats = flats
        self.paths = (f1.path, f2.path)
        self.dark = ref is not bias
        self.ref_paths = (r1.path, r2.path)
        self.pixels = n = f1.n
        self.signal_1 = (f1.total - r1.total) / n
        self.signal_2 = (f2.total - r2.total) / n
        self.signal = (self.signal_1 + self.signal_2) / 2.0
        _, deviation = statistics or pair_statistics(f1, f2)
        if math.isnan(deviation):
            raise Failure("%s: %s and %s give no statistics: frames of fewer than two pixels" %
                          (me, *self.paths))
        # Flats of one value throughout are clipped or saturated, said below; flats of a pattern
        # but no difference are one frame copied.
        if deviation == 0.0 and int(f1.view.min()) != int(f1.view.max()):
            raise Failure("%s: the flat frames %s and %s are identical: their difference holds no "
                          "noise; take two flats" % (me, *self.paths))
        self.noise = deviation
        self.flat_variance = 2.0 * deviation * deviation
        self.ref_variance = ref.variance
        self.variance, self.variance_error = shot_variance(self.flat_variance, ref.variance, n)
        self.spread, self.uneven = signal_pattern(f1, f2, r1, r2)
        # The signal's own noise: the sd of a mean of N differences.
        self.signal_error = math.sqrt((self.flat_variance + ref.variance) / (2.0 * n))
        self.flag = ""

    def clip(self, samples):
        """The clipped shares, once the clip level of all the frames is known."""
        self.clipped = [samples.clipped(f) for f in self.flats]
        self.piled = [samples.piled_below_named(f) for f in self.flats]

    def piled_words(self, saturation):
        """What a pile-up below a named clip level says, or None."""
        piles = [(path, p) for path, p in zip(self.paths, self.piled) if p is not None]
        if not piles:
            return None
        level = max(p[1] for _, p in piles)
        return ("%s up at %d ADU, below the clip level named, %d ADU (%s): if the converter clips "
                "there, those pixels carry no noise and the gain comes out too high; name that "
                "level (--saturation %d)" %
                ("the flats pile" if len(piles) > 1 else "the flat %s piles" % piles[0][0], level,
                 saturation, " and ".join("%.3f%% of %s's pixels" % (100 * share, path)
                                          for path, (share, _) in piles), level))

    @property
    def clipped_share(self):
        return max(s for s, _ in self.clipped)

    def clip_words(self):
        (s1, l1), (s2, l2) = self.clipped
        if s1 == 0 and s2 == 0:
            piled = self.piled_words(l1)
            if piled:
                return "no pixel is at %d ADU, but %s" % (l1, piled)
            return "no pixel is clipped at %d ADU: the pixels are at their full well" % l1
        if l1 == l2:
            return ("%.3f%% of %s's pixels and %.3f%% of %s's are at the clip level %d ADU" %
                    (100 * s1, self.paths[0], 100 * s2, self.paths[1], l1))
        return ("%.3f%% of %s's pixels are at %d ADU and %.3f%% of %s's at %d ADU" %
                (100 * s1, self.paths[0], l1, 100 * s2, self.paths[1], l2))

    def level_mismatch(self):
        """Why the two flats are not of one light level, or None. The level difference dS leaves
        the pattern of the light (spatial variance P) in F1 - F2, adding (dS / S)^2 P / 2 to V:
        it may add no more than V's statistical error, nor exceed LEVEL_SHARE of the signal;
        a difference within four of its own noise always passes."""
        gap = abs(self.signal_1 - self.signal_2)
        floor = 4.0 * math.sqrt(self.flat_variance / self.pixels)
        pattern = self.spread - (self.flat_variance + self.ref_variance) / 4.0
        allowed = LEVEL_SHARE * abs(self.signal)
        if pattern > 0 and self.signal > 0:
            allowed = min(allowed, self.signal * math.sqrt(2.0 * self.variance_error / pattern))
        allowed = max(allowed, floor)
        if gap <= allowed:
            return None
        return ("the flats %s and %s are at different levels: %.6f ADU and %.6f ADU above the "
                "%s, %.6f ADU apart where their noise and pattern allow %.6f ADU; the two flats "
                "of a pair must be of one exposure and one light" %
                (self.paths[0], self.paths[1], self.signal_1, self.signal_2,
                 "dark pair" if self.dark else "bias", gap, allowed))

    def saturated(self):
        """Signal without shot noise: every pixel at the full well (or the converter's end)."""
        return (self.variance < 3.0 * self.variance_error and
                self.signal > 4.0 * self.signal_error)


def shot_variance(flat_variance, ref_variance, n):
    """V of one flat's shot noise from var(F1 - F2) and var(R1 - R2) over n pixels, and its
    statistical error: the variance of a sample variance of n values is about 2 var^2 / (n - 1),
    and the two differences are independent."""
    variance = (flat_variance - ref_variance) / 2.0
    return variance, math.sqrt(2.0 / (n - 1)) * math.hypot(flat_variance, ref_variance) / 2.0


def _subset_gain(flats, refs):
    """(gain, statistical error) of a flat pair against its reference pair, views of one shape."""
    n = flats[0].size
    signal = (sum(core.frame_sum(v) for v in flats) - sum(core.frame_sum(v) for v in refs)) / (2.0 * n)
    flat_variance = 2.0 * core.difference_stats(*flats)[1] ** 2
    ref_variance = 2.0 * core.difference_stats(*refs)[1] ** 2
    variance, error = shot_variance(flat_variance, ref_variance, n)
    if variance <= 0.0 or signal <= 0.0:
        return None
    gain = signal / variance
    return gain, gain * error / variance


def part_gains(point, ref, samples=PATTERN_SAMPLES):
    """The gains of the parts of a plane that a readout or a colour filter may set apart, each
    (gain, error) on a regular subset of about `samples` samples: "left and right" and "top and
    bottom" halves (two amplifiers, each with a gain of its own), and the four places of the
    2 x 2 "cell" (a gain for each colour). A split with a part that gives no gain is left out."""
    views = [p.view for p in point.flats] + [p.view for p in ref.planes]
    h, w = views[0].shape
    splits = []
    if w >= 16:
        splits.append(("left and right", [lambda v: v[:, :w // 2], lambda v: v[:, w // 2:]]))
    if h >= 16:
        splits.append(("top and bottom", [lambda v: v[:h // 2, :], lambda v: v[h // 2:, :]]))
    if h >= 8 and w >= 8:
        splits.append(("cell", [lambda v, dy=dy, dx=dx: v[dy::2, dx::2]
                                for dy, dx in ((0, 0), (0, 1), (1, 0), (1, 1))]))
    found = {}
    for name, parts in splits:
        gains = []
        for part in parts:
            cut = [part(v) for v in views]
            # Whole rows, every so many: a subset that reads only the memory of its own samples.
            stride = max(1, int(math.ceil(cut[0].size / samples)))
            cut = [v[::stride, :] for v in cut]
            gains.append(_subset_gain(cut[:2], cut[2:]))
        if None not in gains:
            found[name] = gains
    return found


def combined_part_gains(measured):
    """The part gains of several pairs, each part's the weighted mean of its pairs' (weights
    1 / error^2), for the splits that every pair gives."""
    names = set.intersection(*(set(m) for m in measured)) if measured else set()
    found = {}
    for name in names:
        parts = []
        for k in range(len(measured[0][name])):
            weights = [1.0 / m[name][k][1] ** 2 for m in measured]
            mean = sum(w * m[name][k][0] for w, m in zip(weights, measured)) / sum(weights)
            parts.append((mean, 1.0 / math.sqrt(sum(weights))))
        found[name] = parts
    return found


def part_disagreements(found, cells=True):
    """What the part gains say, in plain words: a split whose parts differ by more than
    PARTS_SIGMAS of their combined errors and by more than PARTS_SHARE of the gain."""
    said = []
    for name in ("left and right", "top and bottom", "cell"):
        if name not in found or (name == "cell" and not cells):
            continue
        gains = found[name]
        (lo, lo_error), (hi, hi_error) = min(gains), max(gains)
        if not (hi - lo > PARTS_SIGMAS * math.hypot(lo_error, hi_error) and
                hi - lo > PARTS_SHARE * (hi + lo) / 2):
            continue
        if name == "cell":
            said.append("the four places of the 2 x 2 cell (rows and columns even and odd) give "
                        "gains of %s e-/ADU, as the colour planes of a sensor with a gain for "
                        "each colour do, and the whole frame's is a mixture of theirs; measure "
                        "each plane with --bayer PATTERN" % ", ".join("%.4f" % g for g, _ in gains))
        else:
            (g1, e1), (g2, e2) = gains
            said.append("the %s halves of the frame give gains of %.4f and %.4f e-/ADU "
                        "(statistical errors %.4f and %.4f): a sensor read out by two amplifiers "
                        "has a gain for each, and the whole frame's lies between them; measure "
                        "each half with --region" % (name, g1, g2, e1, e2))
    return said


def read_noise_lines(prefix, read_noise, gain, samples):
    """The read noise, measured and, where the quantisation is a notable share of it, corrected
    for the step q of the samples: sqrt(r^2 - q^2 / 12)."""
    q = samples.step
    line = "%sRead noise = %.6f ADU = %.6f e-" % (prefix, read_noise, read_noise * gain)
    share = q * q / 12.0 / (read_noise * read_noise)
    if share < QUANTISATION_SHOWN:
        return [line], None
    if read_noise < QUANTISATION_FLOOR * q:
        return [line + " (%.1f%% of its variance is the quantisation's %s/12 ADU^2; too far "
                "below one step for a correction)" % (100 * share, "1" if q == 1 else "%d^2" % q)
                ], None
    corrected = math.sqrt(read_noise * read_noise - q * q / 12.0)
    return [line, "%sRead noise corrected for quantisation = %.6f ADU = %.6f e- (the "
            "quantisation is %.1f%% of the measured variance)" %
            (prefix, corrected, corrected * gain, 100 * share)], corrected
