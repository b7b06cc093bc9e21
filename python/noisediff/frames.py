"""Reading frames: one reader for each format, one sniffer that tells them by their first bytes,
and binary PGM through the compiled core, the tool's own grammar.

Every reader returns the frame as a C-contiguous 2-D uint16 array with its maxval, or raises a
FrameError (MissingPackage where a format's package is not installed) whose `reason` is the
message without the path, for callers that name the frame in their own way."""
import io
import os
import stat
import threading
from typing import (TYPE_CHECKING, Any, BinaryIO, Callable, Dict, NamedTuple, Optional, Sequence,
                    Tuple, Type, Union)

import numpy as np

from noisediff import _core, inputs

if TYPE_CHECKING:  # for type checkers alone: importing numpy.typing takes about 10 ms
    import numpy.typing as npt
from noisediff.errors import FrameError, FrameNotFound, MissingPackage, PgmError, SampleTypeError

# A file's name as the readers take it.
Path = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]

# Frames up to 32768 a side: 2 GiB of samples at most, whatever a header claims.
MAX_DIMENSION = 32768
# A frame read whole from a pipe or a device stops here: the largest frame above in 16-bit
# samples, and room for any header a FITS or TIFF file puts in front. /dev/zero ends there.
MAX_STREAM_BYTES = 2 * MAX_DIMENSION * MAX_DIMENSION + (16 << 20)


class Format(NamedTuple):
    """A format of frames: its name in messages and the suffixes of its files."""
    name: str
    suffixes: Tuple[str, ...]


FORMATS: Dict[str, Format] = {
    "pgm": Format("binary PGM", (".pgm",)),
    "fits": Format("FITS", (".fits", ".fit", ".fts")),
    "tiff": Format("TIFF", (".tif", ".tiff")),
    "png": Format("PNG", (".png",)),
}
# The formats each entry takes, in the order its messages name them: the functions read every
# one; the commands those that their manuals name (a file of none of them is read as a PGM,
# whose reader says what is wrong with it).
ENTRY_FORMATS: Dict[str, Tuple[str, ...]] = {
    "read_frame": ("pgm", "fits", "tiff", "png"),
    "noisediff-gain": ("pgm", "fits", "tiff"),
    "noisediff-ptc": ("pgm", "fits", "tiff"),
    "noisediff-emva": ("png", "tiff", "pgm"),
}


def suffixes(formats: Sequence[str]) -> Tuple[str, ...]:
    """The suffixes of the files of `formats`, lower case."""
    return tuple(s for f in formats for s in FORMATS[f].suffixes)


FRAME_SUFFIXES = suffixes(ENTRY_FORMATS["read_frame"])


class Frame(NamedTuple):
    """A frame as read_frame returns it: its samples (a 2-D uint16 array) and its maxval."""
    samples: "npt.NDArray[np.uint16]"
    maxval: int


def _refuse(path: Optional[str], reason: str, kind: Type[FrameError] = FrameError) -> FrameError:
    error = kind("%s: %s" % (path, reason) if path else reason)
    error.reason = reason
    return error


def _unopened(shown: str, e: OSError) -> FrameError:
    """The refusal of a frame that cannot be opened: FrameNotFound where it does not exist."""
    missing = isinstance(e, FileNotFoundError)
    error = _refuse(None, "cannot open %s: %s" % (shown, e.strerror or e),
                    FrameNotFound if missing else FrameError)
    if isinstance(error, OSError):
        error.errno = e.errno
    return error


def sniff(head: bytes) -> Optional[str]:
    """"fits", "tiff", "png" or "pgm" by a file's first bytes; None for none of them."""
    if head.startswith(b"SIMPLE  ="):
        return "fits"
    if head[:4] in (b"II*\0", b"MM\0*", b"II+\0", b"MM\0+"):
        return "tiff"
    if head.startswith(b"\x89PNG"):
        return "png"
    if head.startswith(b"P5"):
        return "pgm"
    return None


class UnknownFormat(FrameError):
    """A file whose first bytes are those of none of the formats it was read for, where no
    format stands in for the others (read_frame's `others_as_pgm=False`)."""


def read_frame(path: "Path", *,
               max_dimension: int = MAX_DIMENSION,
               formats: Sequence[str] = ENTRY_FORMATS["read_frame"],
               others_as_pgm: bool = True) -> Frame:
    """One frame from a file, a pipe or a device: Frame(samples, maxval).

    The file is opened once. A regular file is told by its first bytes and read from there;
    anything else (a process substitution's /dev/fd/63) is read whole first, at most
    MAX_STREAM_BYTES, and told the same way. A file of none of `formats` is taken for a PGM
    when "pgm" is among them and `others_as_pgm`, so that the tool's reader says what is wrong
    with it; else it is refused, an UnknownFormat. Where the file cannot be opened or read, the
    refusal's cause is the OSError."""
    shown = os.fsdecode(path)
    try:
        stream = open(path, "rb", buffering=0)
    except IsADirectoryError:
        raise _folder(shown) from None
    except OSError as e:
        raise _unopened(shown, e) from e
    with stream:
        try:
            status = os.fstat(stream.fileno())
        except OSError as e:
            raise _unopened(shown, e) from e
        if stat.S_ISDIR(status.st_mode):
            raise _folder(shown)
        if not stat.S_ISREG(status.st_mode):
            data = _read_bytes(stream, shown)
            kind = _kind(sniff(data[:9]), formats, shown, others_as_pgm)
            if kind == "pgm":
                frame = _read_pgm_bytes(shown, data, max_dimension)
                _refuse_text_mode(shown, frame, data, len(data), lambda: data)
                return frame
            return _READERS[kind](shown, data, max_dimension)
        try:
            head = stream.read(_HEAD_BYTES)
        except OSError as e:
            raise _unopened(shown, e) from e
        kind = _kind(sniff(head), formats, shown, others_as_pgm)
        # Each reader takes the file as it is open, from its first byte.
        descriptor = stream.fileno()

        def whole() -> bytes:
            os.lseek(descriptor, 0, os.SEEK_SET)
            return _read_bytes(stream, shown, shared=False)
        if kind != "pgm":
            return _READERS[kind](shown, whole(), max_dimension)
        os.lseek(descriptor, 0, os.SEEK_SET)
        frame = _read_pgm(descriptor, shown, max_dimension)
        _refuse_text_mode(shown, frame, head, status.st_size, whole)
        return frame


def _folder(shown: str) -> FrameError:
    return _refuse(None, "cannot open %s: it is a folder, not a frame" % shown)


# The PGM header's bytes as the core's reader takes them: the separators between numbers and
# after maxval, and the wider set skipped before a number.
_SEPARATORS = b" \t\n\r"
_SCAN_SPACES = _SEPARATORS + b"\v\f"
# The bytes of a file looked at for its header: far more than three numbers and their
# separators take; a header longer than that is not looked at for text mode.
_HEAD_BYTES = 4096
_TEXT_MODE = "README, section \"Headers with CR LF line ends\""


def _maxval_end(head: bytes) -> Optional[int]:
    """The offset of the byte after maxval's digits in a header the core has taken (magic, one
    byte, three numbers), or None where `head` ends before it."""
    at = 3
    for i in range(3):
        if i:
            while at < len(head) and head[at] in _SEPARATORS:
                at += 1
        while at < len(head) and head[at] in _SCAN_SPACES:
            at += 1
        if at < len(head) and head[at] in b"+-":
            at += 1
        first = at
        while at < len(head) and 0x30 <= head[at] <= 0x39:
            at += 1
        if at == first:
            return None
    return at if at < len(head) else None


def _refuse_text_mode(shown: str, frame: Frame, head: bytes, size: int,
                      whole: Callable[[], bytes]) -> None:
    """PgmError for a PGM written in text mode (Windows turns each line feed into CR LF), which
    the core's grammar reads with every sample one byte late: the CR after maxval is the one
    separator it takes, and the LF becomes the raster's first byte.

    A header is taken for text mode when the bytes after maxval are CR LF and no line feed of the
    header stands without its CR. That alone could be a good file whose separator after maxval
    is CR and whose first sample begins with 0x0A; the file's length tells them apart: a header
    written in text mode leaves exactly one byte over after the samples, a good file none.
    Where the raster went through text mode too, the file is longer by one byte for each line
    feed byte of the samples, and turning its CR LF back into LF gives exactly the samples."""
    end = _maxval_end(head)
    if end is None or head[end:end + 2] != b"\r\n":
        return
    header = head[:end]
    if header.count(b"\n") != header.count(b"\r\n"):
        return
    raster = frame.samples.size * (1 if frame.maxval < 256 else 2)
    if size == end + 2 + raster:
        message = ("its header ends its lines with CR LF (a file written in Windows text "
                   "mode), so every sample would be read one byte late; to mend it, see the %s"
                   % _TEXT_MODE)
    elif end + 2 + raster < size <= end + 2 + 2 * raster and (
            len(whole()[end:].replace(b"\r\n", b"\n")) == 1 + raster):
        message = ("its header ends its lines with CR LF and each line feed byte of its samples "
                   "is CR LF too (a file written in Windows text mode): the samples are lost; "
                   "convert the frame again with a program that writes binary files (%s)"
                   % _TEXT_MODE)
    else:
        return
    raise _refuse(shown, message, PgmError)


def _kind(kind: Optional[str], formats: Sequence[str], shown: str, others_as_pgm: bool) -> str:
    """The format to read a file of the sniffed kind in."""
    if kind not in formats:
        kind = "pgm" if "pgm" in formats and others_as_pgm else None
    if kind is None:
        raise _refuse(shown, "not a frame of %s" % _names(formats), UnknownFormat)
    return kind


def same_file(a: "Path", b: "Path") -> bool:
    """Whether two paths name one file: the same frame given twice is no pair."""
    if a == b:
        return True
    try:
        return os.path.samefile(a, b)
    except (OSError, ValueError):
        return False


def _names(formats: Sequence[str]) -> str:
    return ", ".join(FORMATS[f].name for f in formats)


def _read_bytes(stream: BinaryIO, shown: str, shared: bool = True) -> bytes:
    """The whole of an open file from where it stands, at most MAX_STREAM_BYTES; a `shared` one
    (a pipe, a device), at most that for all the streams read at once, whose size nothing tells
    before."""
    largest = "the largest frame read here (%d x %d samples of 16 bits)" % (MAX_DIMENSION,
                                                                             MAX_DIMENSION)
    try:
        return inputs.read_shared(
            stream, MAX_STREAM_BYTES,
            lambda: _refuse(shown, "holds more than %d bytes, more than %s can fill" %
                            (MAX_STREAM_BYTES, largest)),
            lambda: _refuse(shown, "the frames read at once from pipes or devices hold more "
                            "than %d bytes together, more than %s can fill; give them as "
                            "files" % (MAX_STREAM_BYTES, largest)), shared=shared)
    except OSError as e:
        raise _unopened(shown, e) from e
    except MemoryError:
        raise _refuse(shown, "not enough memory for the frame")


def _read_pgm(descriptor: int, shown: str, max_dimension: int) -> Frame:
    """The PGM that the core reads from the open file `descriptor`, from where it stands."""
    try:
        samples, maxval = _core.read_pgm(descriptor, max_dimension=max_dimension, one_byte=True)
    except PgmError as e:
        # The core's hint is for Python callers of read_pgm; here the limit is the package's.
        message = str(e).rstrip("\n").replace("descriptor %d" % descriptor, shown, 1)
        message = message.replace(" (raise max_dimension for larger frames)",
                                  ", the largest frames read here")
        error = PgmError(message)
        error.reason = message
        raise error from None
    except OSError as e:
        raise _unopened(shown, e) from e
    except MemoryError:
        raise _refuse(shown, "not enough memory for the frame")
    return Frame(samples, maxval)


def _read_pgm_bytes(shown: str, data: bytes, max_dimension: int) -> Frame:
    """A PGM already read from a pipe, handed to the core's reader through a pipe of our own."""
    r, w = os.pipe()

    def feed() -> None:
        try:
            with os.fdopen(w, "wb") as f:
                f.write(data)
        except OSError:
            pass  # the reader stopped early, and says why

    feeder = threading.Thread(target=feed, daemon=True)
    feeder.start()
    try:
        return _read_pgm(r, shown, max_dimension)
    finally:
        os.close(r)
        feeder.join()


def integer_samples(shown: str, data: Any, what: str, max_dimension: int = MAX_DIMENSION) -> Frame:
    """A 2-D array of whole numbers 0 ... 65535 as a Frame of uint16 samples; the maxval is that
    of the samples' type (255 for 8 bits, else 65535)."""
    if data is None or data.ndim != 2:
        shape = "no image" if data is None else "an array of shape %s" % (data.shape,)
        raise _refuse(None, "%s holds %s, not one 2-D frame" % (shown, shape), SampleTypeError)
    if data.dtype.kind not in "ui":
        raise _refuse(None, "%s holds samples of type %s: %s takes whole numbers of 8 or 16 bits"
                      % (shown, data.dtype.name, what), SampleTypeError)
    if max(data.shape) > max_dimension:
        raise _refuse(None, "%s is %d x %d pixels: the largest frames read here are %d a side" %
                      (shown, data.shape[1], data.shape[0], max_dimension))
    if data.size and (int(data.min()) < 0 or int(data.max()) > 65535):
        raise _refuse(None, "%s holds samples from %d to %d, outside 0 ... 65535" %
                      (shown, int(data.min()), int(data.max())))
    maxval = 255 if data.dtype.itemsize == 1 else 65535
    return Frame(np.ascontiguousarray(data, dtype=np.uint16), maxval)


def _package(module: str, package: str, shown: str, format_name: str) -> Any:
    import importlib
    try:
        return importlib.import_module(module)
    except ImportError:
        raise _refuse(None, "%s is a %s frame: reading it needs %s (Debian, Ubuntu: apt-get "
                      "install %s)" % (shown, format_name, module.split(".")[0], package),
                      MissingPackage)


def _read_fits(shown: str, data: bytes, max_dimension: int) -> Frame:
    fits = _package("astropy.io.fits", "python3-astropy", shown, "FITS")
    try:
        with fits.open(io.BytesIO(data), memmap=False) as hdus:
            image = next((h.data for h in hdus if h.data is not None and h.data.ndim == 2), None)
            if image is None:
                image = next((h.data for h in hdus if h.data is not None), None)
            return integer_samples(shown, image, "a FITS frame", max_dimension)
    except (OSError, ValueError, TypeError) as e:
        raise _refuse(None, "cannot read the FITS frame %s: %s" % (shown, e))


def _read_tiff(shown: str, data: bytes, max_dimension: int) -> Frame:
    tifffile = _package("tifffile", "python3-tifffile", shown, "TIFF")
    # tifffile's records of a file refer to each other, and live until the collector finds
    # them: closed here, the buffer no longer keeps the file's bytes with them, so that a set's
    # frames are not held together.
    buffer = io.BytesIO(data)
    try:
        image = tifffile.imread(buffer)
    except Exception as e:  # noqa: BLE001 - tifffile raises many kinds on a broken file
        raise _refuse(None, "cannot read the TIFF frame %s: %s" % (shown, e))
    finally:
        buffer.close()
    if image.ndim == 3 and image.shape[0] == 1:
        image = image[0]
    return integer_samples(shown, image, "a TIFF frame", max_dimension)


def _read_png(shown: str, data: bytes, max_dimension: int) -> Frame:
    """A grey PNG of 1 to 16 bits, its samples as written: Pillow stretches 2- and 4-bit grey to
    0 ... 255, which is undone here."""
    Image = _package("PIL.Image", "python3-pil", shown, "PNG")
    depth = data[24] if len(data) >= 26 and data[12:16] == b"IHDR" and data[25] == 0 else 8
    try:
        buffer = io.BytesIO(data)
        with Image.open(buffer) as image:
            if image.mode not in ("L", "I;16", "I;16B", "I;16L", "I"):
                raise _refuse(None, "%s is not an 8- or 16-bit grey image (mode %s)" %
                              (shown, image.mode))
            array = np.array(image)
    except FrameError:
        raise
    except Exception as e:  # noqa: BLE001 - Pillow raises many kinds on a broken file
        # Pillow names the buffer it was given by its address; the reader knows the file's name.
        reason = str(e).replace(repr(buffer), shown)
        raise _refuse(None, "cannot read the PNG frame %s: %s" % (shown, reason))
    if array.dtype == np.uint8 and depth in (2, 4):
        array = array // (255 // ((1 << depth) - 1))
    frame = integer_samples(shown, array, "a PNG frame", max_dimension)
    return Frame(frame.samples, (1 << depth) - 1 if depth < 8 else frame.maxval)


_READERS = {"fits": _read_fits, "tiff": _read_tiff, "png": _read_png}
