"""The data sheet's descriptor file: the lines that name a measurement set (its release, its
images' bits and size, its bright and dark points and their images) and the checks that the set
can be measured, before any image is read (docs/data-sheet.md, "The descriptor"); and its
writer, of the same grammar (descriptor_text, write_descriptor).

A descriptor that cannot be used raises DescriptorError, whose message names the file and the
line."""
import math
import os
import re
from dataclasses import dataclass, field
from typing import (Any, Callable, Dict, Hashable, Iterable, List, Optional, Sequence, Set, Tuple,
                    Union)

from noisediff import inputs, writer
from noisediff.errors import DescriptorError
from noisediff.frames import same_file

# The releases a set may declare in its v line (the definitions applied are schema.RELEASES).
DECLARED_RELEASES = ("3.0", "3.1", "4.0")


# The photons of a b line whose light is not calibrated: the point has no photon count.
NO_PHOTON_COUNT = "-"


@dataclass
class DescriptorPoint:
    """A b or d line of the descriptor and the i lines that follow it: a bright point has
    photons, or None where the light is not calibrated (a b line's NO_PHOTON_COUNT); a dark one
    None. `line` is the b or d line's number."""
    bright: bool
    exposure_ns: int
    photons: Optional[float]
    line: int
    images: List[str] = field(default_factory=list)  # paths as written
    image_lines: List[int] = field(default_factory=list)

    def where(self, descriptor: Optional[str]) -> str:
        return "%s:%d" % (descriptor, self.line)


class Descriptor:
    """A measurement set: the v and n lines and the points. `path` is None for a set given as
    arrays, which has no file and no folder."""

    def __init__(self, path: Optional[str]) -> None:
        self.path = path
        self.folder = os.path.dirname(os.path.abspath(path)) if path is not None else None
        self.release: Optional[str] = None
        # The n line's, or the first frame's; None before either.
        self.bits: Optional[int] = None
        self.width: Optional[int] = None
        self.height: Optional[int] = None
        self.points: List[DescriptorPoint] = []
        self.warnings: List[str] = []  # lines passed over, and what the set leaves unsaid

    @property
    def bright(self) -> List[DescriptorPoint]:
        return [p for p in self.points if p.bright]

    @property
    def dark(self) -> List[DescriptorPoint]:
        return [p for p in self.points if not p.bright]

    def size(self) -> Tuple[int, int, int]:
        """The bits, the width and the height of a set whose n line (or first frame) gave
        them."""
        if self.bits is None or self.width is None or self.height is None:
            raise ValueError("the set's size is not known before its n line or first frame")
        return self.bits, self.width, self.height

    @property
    def calibrated(self) -> bool:
        """Whether the bright points have photon counts (a set has them all or none)."""
        return all(p.photons is not None for p in self.bright)

    def image_path(self, written: str) -> str:
        """A path of an i line, relative to the descriptor's folder; `\\` separates as `/` does
        (sets made on Windows use it)."""
        return os.path.join(self.folder or "", written.replace("\\", "/"))


# A number whose one comma may group thousands as well as mark the decimals: 1,000 or 12,500.
_GROUPED = re.compile(r"[+-]?[0-9]{1,3},[0-9]{3}")


def lab_number(text: str, decimal_comma: bool = False) -> float:
    """A number of a b or d line as labs write it: with a decimal point, or a decimal comma
    (4898,308); ValueError for anything else. A comma that might group thousands (12,500) is
    taken for a decimal comma only where DECIMAL_COMMA says that the descriptor writes them;
    else ValueError, with `ambiguous` set."""
    if text.count(",") == 1 and "." not in text:
        if _GROUPED.fullmatch(text) and not decimal_comma:
            error = ValueError(text)
            setattr(error, "ambiguous", True)
            raise error
        text = text.replace(",", ".")
    return float(text)


def lines(text: str) -> List[str]:
    """The lines of a text file, at its line ends alone: a path may hold any other character
    that str.splitlines() takes for one (U+2028, a form feed)."""
    return re.split(r"\r\n|\r|\n", text)


def writes_decimal_commas(text: str) -> bool:
    """Whether a descriptor's b and d lines write decimal commas: one of their numbers has a
    comma that groups no thousands (4898,308; 0,5)."""
    for line in lines(text):
        fields = line.split()
        if fields and fields[0] in ("b", "d"):
            for field in fields[1:]:
                if field.count(",") == 1 and "." not in field and not _GROUPED.fullmatch(field):
                    return True
    return False


def _number_refused(where: str, what: str, text: str,
                    error: ValueError) -> Optional[DescriptorError]:
    if getattr(error, "ambiguous", False):
        return DescriptorError("%s: %r: a decimal comma or a comma between thousands? The "
                               "descriptor writes no other decimal comma; write the %s with a "
                               "decimal point, or without the comma" % (where, text, what))
    return None


def whole_ns(value: float) -> int:
    """An exposure time in ns to the nearest whole ns (halves up): a fraction of a ns is far
    below what any shutter keeps, and the dark points are matched by it."""
    return int(math.floor(value + 0.5))


def _exposure(text: str, where: str, decimal_comma: bool = False) -> int:
    try:
        value = lab_number(text, decimal_comma)
    except ValueError as e:
        refused = _number_refused(where, "exposure time", text, e)
        if refused:
            raise refused from None
        value = float("nan")
    if not math.isfinite(value) or value < 0:
        raise DescriptorError("%s: the exposure time must be a number of ns of at least 0, not "
                              "%r" % (where, text))
    return whole_ns(value)


def read_descriptor(path: str) -> Descriptor:
    """Reads and checks the descriptor's own lines, and that every image it names is a file
    (not yet what the images hold)."""
    try:
        with open(path, "rb") as stream:
            raw = inputs.read_text(stream, inputs.TEXT_BYTES, lambda reason: DescriptorError(
                "the descriptor %s %s" % (path, reason)))
    except OSError as e:
        raise DescriptorError("cannot read the descriptor %s: %s" % (path, e.strerror))
    try:
        text = raw.decode("utf-8-sig")  # a byte order mark, as Windows editors write, is no line
    except UnicodeDecodeError:
        text = raw.decode("latin-1")
    d = Descriptor(path)
    current: Any = None  # the point of the lines above; a list for an unknown line
    commas = writes_decimal_commas(text)
    unknown: List[List[Any]] = []
    for number, line in enumerate(lines(text), 1):
        stripped = line.strip()
        if not stripped or stripped.startswith("#"):
            continue
        where = "%s:%d" % (path, number)
        letter, rest = (stripped.split(None, 1) + [""])[:2]
        fields = rest.split()
        if letter == "v":
            if d.release is not None:
                raise DescriptorError("%s: a second v line" % where)
            if len(fields) != 1 or fields[0] not in DECLARED_RELEASES:
                raise DescriptorError("%s: the v line names a release of %s, not %r" %
                                      (where, ", ".join(DECLARED_RELEASES), rest.strip()))
            d.release = fields[0]
        elif letter == "n":
            if d.bits is not None:
                raise DescriptorError("%s: a second n line" % where)
            try:
                bits, width, height = (int(f) for f in fields)
            except ValueError:
                raise DescriptorError("%s: the n line is BITS WIDTH HEIGHT, not %r" %
                                      (where, rest.strip()))
            if not 1 <= bits <= 16 or width < 1 or height < 1 or width * height < 2:
                raise DescriptorError("%s: bits must lie in 1 to 16 and a frame hold two pixels "
                                      "or more, not %r" % (where, rest.strip()))
            d.bits, d.width, d.height = bits, width, height
        elif letter == "b":
            if len(fields) != 2:
                raise DescriptorError("%s: the b line is EXPOSURE_NS PHOTONS, not %r" %
                                      (where, rest.strip()))
            exposure = _exposure(fields[0], where, commas)
            if fields[1] == NO_PHOTON_COUNT:
                photons = None
            else:
                try:
                    photons = lab_number(fields[1], commas)
                except ValueError as e:
                    refused = _number_refused(where, "photons", fields[1], e)
                    if refused:
                        raise refused from None
                    photons = float("nan")
                if not math.isfinite(photons) or photons < 0:
                    raise DescriptorError("%s: the photons must be a number of at least 0, or %s "
                                          "where the light is not calibrated, not %r" %
                                          (where, NO_PHOTON_COUNT, fields[1]))
            counted = [p for p in d.bright if (p.photons is None) != (photons is None)]
            if counted:
                raise DescriptorError(
                    "%s: %s, but the b line of line %d %s: the light of a set is calibrated for "
                    "every bright point or for none" % (
                        where, "no photon count" if photons is None else "a photon count",
                        counted[0].line, "has one" if photons is None else "has none"))
            current = DescriptorPoint(True, exposure, photons, number)
            d.points.append(current)
        elif letter == "d":
            if len(fields) != 1:
                raise DescriptorError("%s: the d line is EXPOSURE_NS, not %r" %
                                      (where, rest.strip()))
            current = DescriptorPoint(False, _exposure(fields[0], where, commas), None, number)
            d.points.append(current)
        elif letter == "i":
            image = rest.strip()
            if isinstance(current, list):
                current[2] += 1  # an image of the unknown line above: passed over with it
                continue
            if current is None:
                raise DescriptorError("%s: an image before any b or d line" % where)
            if not image:
                raise DescriptorError("%s: an i line without a path" % where)
            current.images.append(image)
            current.image_lines.append(number)
        else:
            # A line of a later kind of descriptor: said, and passed over with the images that
            # follow it, which may be its own (a kind of point unknown here) and are no images
            # of the point above.
            current = [where, stripped[:40], 0]
            unknown.append(current)
    for where, line, images in unknown:
        d.warnings.append("%s: unknown line %r skipped%s (lines are v, n, b, d, i or # "
                          "comments)" % (where, line, "" if not images else
                                         ", and the %d i line%s after it" %
                                         (images, "" if images == 1 else "s")))
    if d.bits is None:
        raise DescriptorError("%s: no n line (BITS WIDTH HEIGHT)" % path)
    if not d.bright:
        raise DescriptorError("%s: no bright point (b line)" % path)
    missing = []
    present = 0  # named paths that are there but are no regular file
    for point in d.points:
        for written, number in zip(point.images, point.image_lines):
            image = d.image_path(written)
            if not os.path.isfile(image):
                # A folder or a device (/dev/zero) is there: "missing" would send the user
                # looking for a file that exists.
                kind = ("" if not os.path.exists(image) else ": a folder" if os.path.isdir(image)
                        else ": a device or pipe, not a regular file")
                present += bool(kind)
                missing.append("%s:%d: %s%s" % (path, number, written, kind))
    if missing:
        more = "" if len(missing) <= 5 else "\n  ... and %d more" % (len(missing) - 5)
        raise DescriptorError("%d image(s) missing%s:\n  %s%s" %
                              (len(missing), " or not regular files" if present else "",
                               "\n  ".join(missing[:5]), more))
    for point in d.points:
        if len(point.images) < 2:
            raise DescriptorError("%s: a point needs at least two images (a temporal pair), "
                                  "this has %d" % (point.where(path), len(point.images)))
        refuse_repeats(d, point)
    d.points = merged(d.points, lambda written: _file_key(d.image_path(written)))
    one_light = uncounted_at_one_exposure(d)
    if one_light:
        raise DescriptorError("%s: %s" % (path, one_light))
    dark_exposures = {p.exposure_ns for p in d.dark}
    for point in d.bright:
        if point.exposure_ns not in dark_exposures:
            raise DescriptorError("%s: the bright point at %d ns has no dark point at that "
                                  "exposure" % (point.where(path), point.exposure_ns))
    return d


def uncounted_at_one_exposure(d: Descriptor) -> Optional[str]:
    """The refusal of a set whose light is not calibrated and whose bright points are all of
    one exposure time, or None: without photon counts the exposure time is what orders the
    light, so their lines are one operating point."""
    exposures = {p.exposure_ns for p in d.bright}
    if d.calibrated or len(exposures) != 1:
        return None
    return ("every bright point is at %d ns and has no photon count: without them the exposure "
            "time orders the light, and points of one exposure time are one point; vary the "
            "exposure time, or give each point's photons" % exposures.pop())


def _file_key(path: str) -> Hashable:
    """What tells a file from every other: its device and inode (a file named by two paths,
    or by a link, is one), or its absolute path where it cannot be looked at."""
    try:
        info = os.stat(path)
        return info.st_dev, info.st_ino
    except OSError:
        return os.path.abspath(path)


def refuse_repeats(d: Descriptor, point: DescriptorPoint) -> None:
    """One file twice among a b or d line's images: a pair of it has a difference of nought
    (no noise), a stack counts it twice (too little noise)."""
    paths = [d.image_path(written) for written in point.images]
    kind = "bright" if point.bright else "dark"
    if same_file(paths[0], paths[1]):
        raise DescriptorError("%s:%d: the %s pair is one frame twice: %s; take two frames" %
                              (d.path, point.image_lines[1], kind, point.images[0]))
    seen: Dict[Hashable, int] = {}
    for path, written, number in zip(paths, point.images, point.image_lines):
        key = _file_key(path)
        if key in seen:
            raise DescriptorError("%s:%d: %s is the frame of line %d again: a %s stack counts "
                                  "each frame once; take another frame" %
                                  (d.path, number, written, seen[key], kind))
        seen[key] = number


def merged(points: Sequence[DescriptorPoint],
           key_of: Callable[[str], Hashable]) -> List[DescriptorPoint]:
    """The points with one exposure time and the same photons (or both dark) as one operating
    point, where the first of them stands, with the images of all of them in their order: its
    first two are its pair, all of them its stack (a set may give a point of its series and then
    its stack as a b line of its own). An image that more than one of them name (KEY_OF tells
    one from another) is taken once."""
    out: Dict[Tuple[bool, int, Optional[float]], Tuple[DescriptorPoint, Set[Hashable]]] = {}
    for point in points:
        key = (point.bright, point.exposure_ns, point.photons)
        if key not in out:
            out[key] = (DescriptorPoint(point.bright, point.exposure_ns, point.photons, point.line), set())
        into, seen = out[key]
        for image, number in zip(point.images, point.image_lines):
            image_key = key_of(image)
            if image_key not in seen:
                seen.add(image_key)
                into.images.append(image)
                into.image_lines.append(number)
    return [into for into, _ in out.values()]


def descriptor_text(points: Iterable[DescriptorPoint], *, bits: int, width: int, height: int,
                    release: str = "4.0", comments: Iterable[str] = ()) -> str:
    """The descriptor of POINTS (DescriptorPoints: bright, exposure_ns, photons and images; their
    line is not used) as read_descriptor reads it back, point for point: the COMMENTS first as #
    lines, then the v and n lines, each point's b or d line and its i lines. Photons are written
    to the last digit of their double; a bright point of photons None (a light that is not
    calibrated) as NO_PHOTON_COUNT. Refuses with a DescriptorError what the grammar cannot
    carry or read_descriptor would refuse: a release, bits or size out of range, photons that
    are no number of at least 0, a set that mixes photon counts and none, an image path with a
    line break or blanks at its ends (an i line is the rest of its line), a comment of two
    lines."""
    if release not in DECLARED_RELEASES:
        raise DescriptorError("the release is one of %s, not %r" %
                              (", ".join(DECLARED_RELEASES), release))
    if not (1 <= bits <= 16 and width >= 1 and height >= 1 and width * height >= 2):
        raise DescriptorError("bits must lie in 1 to 16 and a frame hold two pixels or more, "
                              "not %r bits of %r x %r" % (bits, width, height))
    if len({p.photons is None for p in points if p.bright}) > 1:
        raise DescriptorError("the bright points have photon counts and none: the light of a "
                              "set is calibrated for every bright point or for none")
    lines = []
    for line in comments:
        if line and line.splitlines() != [line]:
            raise DescriptorError("a descriptor's comment is one line, not %r" % line)
        lines.append("# " + line if line else "#")
    lines += ["v %s" % release, "n %d %d %d" % (bits, width, height)]
    for point in points:
        if point.bright and point.photons is None:
            lines.append("b %d %s" % (point.exposure_ns, NO_PHOTON_COUNT))
        elif point.bright:
            photons = point.photons
            if isinstance(photons, bool) or not isinstance(photons, (int, float)) or \
                    not (math.isfinite(photons) and photons >= 0):
                raise DescriptorError("the photons of a bright point must be a number of at "
                                      "least 0, not %r" % (photons,))
            lines.append("b %d %r" % (point.exposure_ns, float(photons)))
        else:
            lines.append("d %d" % point.exposure_ns)
        for image in point.images:
            # Whatever str.splitlines ends a line at (U+2028 too) would cut the i line.
            if not image.strip() or image != image.strip() or image.splitlines() != [image]:
                raise DescriptorError("an image path of a descriptor has no blanks at its ends "
                                      "and no line break: %r" % image)
            lines.append("i " + image)
    return "\n".join(lines) + "\n"


def write_descriptor(path: Union[str, "os.PathLike[str]"], points: Iterable[DescriptorPoint], *,
                     bits: int, width: int, height: int, release: str = "4.0",
                     comments: Iterable[str] = ()) -> None:
    """Writes the descriptor of POINTS (descriptor_text) to PATH, whole or not at all (an
    OutputError where it cannot be); the images' paths are as the points give them, relative
    to PATH's folder."""
    writer.write_all([(os.fspath(path), descriptor_text(
        points, bits=bits, width=width, height=height, release=release, comments=comments))])
