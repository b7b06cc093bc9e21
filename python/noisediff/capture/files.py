"""What a capture writes beside its frames' pixels: the frames' bytes (PGM, TIFF or FITS, the
last two with the exposure, gain and temperature in their headers) and the camera file."""
import io
import json
import math
import time
from typing import Any, Callable, Dict, Optional, Tuple

import numpy as np
import numpy.typing as npt

from noisediff.errors import MissingPackage

FORMATS = {"pgm": ".pgm", "tiff": ".tif", "fits": ".fits"}


def pgm_writer(frame: npt.NDArray[Any], bits: int, buffer: Optional[npt.NDArray[Any]]
               ) -> Tuple[Callable[[str], None], int, npt.NDArray[Any]]:
    """A binary PGM of the frame as frame_bytes makes it, as a function that writes it at a path,
    with its size in bytes and the buffer it holds the samples in: BUFFER (of the frame's shape
    and the file's sample type) again where it is one, so that a series of frames reuses one."""
    height, width = frame.shape
    maxval = (1 << bits) - 1
    sample = np.dtype(">u2") if maxval > 255 else np.dtype(np.uint8)
    if buffer is None or buffer.shape != frame.shape or buffer.dtype != sample:
        buffer = np.empty(frame.shape, sample)
    samples: npt.NDArray[Any] = buffer
    np.copyto(samples, frame, casting="unsafe")
    header = b"P5\n%d %d\n%d\n" % (width, height, maxval)

    def write(path: str) -> None:
        with open(path, "wb") as stream:
            stream.write(header)
            stream.write(samples.data.cast("B"))
    return write, len(header) + samples.nbytes, samples


def frame_bytes(frame: npt.NDArray[Any], bits: int, kind: str,
                header: Dict[str, Optional[float]]) -> bytes:
    """The frame as a file of KIND: a binary PGM of maxval 2^bits - 1 (two bytes a sample, most
    significant first, above 8 bits), a 16-bit TIFF, or a 16-bit FITS image; HEADER (exposure_s,
    gain, temperature_c, time_s) goes into the TIFF's description and the FITS cards."""
    height, width = frame.shape
    if kind == "pgm":
        maxval = (1 << bits) - 1
        data = frame.astype(">u2" if maxval > 255 else np.uint8).tobytes()
        return b"P5\n%d %d\n%d\n" % (width, height, maxval) + data
    if kind == "tiff":
        try:
            import tifffile  # type: ignore[import]
        except ImportError:
            raise MissingPackage("TIFF frames need tifffile (Debian, Ubuntu: apt-get install "
                                 "python3-tifffile)") from None
        stream = io.BytesIO()
        tifffile.imwrite(stream, np.ascontiguousarray(frame, dtype=np.uint16),
                         description=json.dumps({k: v for k, v in header.items() if v is not None}),
                         metadata=None)
        return stream.getvalue()
    return fits_bytes(frame, header)


def _card(key: str, value: object, comment: str = "") -> bytes:
    if isinstance(value, bool):
        shown = "%20s" % ("T" if value else "F")
    elif isinstance(value, int):
        shown = "%20d" % value
    elif isinstance(value, float):
        shown = "%20s" % repr(value).upper()  # the shortest digits that read back the double
    else:
        shown = "%-20s" % ("'%s'" % str(value).replace("'", "''"))
    text = "%-8s= %s" % (key, shown) + (" / " + comment if comment else "")
    return text[:80].ljust(80).encode("ascii", "replace")


def fits_bytes(frame: npt.NDArray[Any], header: Dict[str, Optional[float]]) -> bytes:
    """A FITS file of one 16-bit image (unsigned, by BZERO 32768), rows in the frame's order."""
    height, width = frame.shape
    cards = [_card("SIMPLE", True), _card("BITPIX", 16), _card("NAXIS", 2),
             _card("NAXIS1", width), _card("NAXIS2", height),
             _card("BZERO", 32768), _card("BSCALE", 1)]
    for key, card, words in (("exposure_s", "EXPTIME", "exposure, s (read back)"),
                             ("gain", "GAIN", "the camera's gain setting"),
                             ("temperature_c", "CCD-TEMP", "sensor temperature, C")):
        value = header.get(key)
        if value is not None:
            cards.append(_card(card, float(value), words))
    arrived = header.get("time_s")
    if arrived is not None:
        stamp = time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(float(arrived)))
        cards.append(_card("DATE-OBS", stamp, "UTC, when the frame arrived"))
    cards.append(b"END".ljust(80))
    head = b"".join(cards)
    head += b" " * (-len(head) % 2880)
    data = (frame.astype(np.int32) - 32768).astype(">i2").tobytes()
    return head + data + b"\0" * (-len(data) % 2880)


def _toml_value(value: object) -> str:
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, int):
        return str(value)
    if isinstance(value, float):
        if not math.isfinite(value):
            raise ValueError("a camera file's number must be finite, not %r" % value)
        return repr(value)
    # JSON's escapes (\", \\, \n, \uXXXX) are TOML's basic string's.
    return json.dumps(str(value))


def camera_text(keys: Dict[str, object], settings: Dict[str, object]) -> str:
    """A camera file (TOML) of the keys that the data sheet's camera reader takes, those that are
    None left out, and a [settings] table."""
    lines = ["# The camera as the capture found it (noisediff-capture)."]
    lines += ["%s = %s" % (k, _toml_value(v)) for k, v in keys.items() if v is not None]
    shown = {k: v for k, v in settings.items() if v is not None}
    if shown:
        lines.append("[settings]")
        lines += ["%s = %s" % (k, _toml_value(v)) for k, v in shown.items()]
    return "\n".join(lines) + "\n"
