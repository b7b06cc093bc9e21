"""The monochrome pixel formats a GenICam camera sends, by their names and codes, and their
decoding into 2-D uint16 frames.

Unpacked formats hold a sample in one byte (Mono8) or in two, least significant byte first
(Mono10 to Mono16, the sample in the low bits). The packed ones:

- Mono10p, Mono12p: one stream of bits, least significant first; pixel i takes bits
  i * B ... i * B + B - 1 of the stream, counting from bit 0 of byte 0 (Mono10p: 4 pixels in 5
  bytes, Mono12p: 2 pixels in 3 bytes).
- Mono10Packed, Mono12Packed: 2 pixels in 3 bytes, byte 0 the high bits of pixel 0, byte 2 the
  high bits of pixel 1, byte 1 their low bits (pixel 0 in its low nibble, pixel 1 in its high).

A frame is one stream from its first pixel to its last; a camera that starts each line on a whole
byte sends lines of whole bytes, which a buffer of that size shows."""
from dataclasses import dataclass
from typing import Any, Dict, Optional, Sequence, Tuple

import numpy as np
import numpy.typing as npt

from noisediff.capture.errors import FrameRefused


@dataclass(frozen=True)
class PixelFormat:
    """NAME as the camera calls it, its 32-bit CODE, BITS significant bits a sample and its
    LAYOUT: "8" or "16" (a sample in a byte or two), "lsb" (bit-packed, least significant bit
    first) or "pair" (two samples in three bytes, high bits in their own bytes)."""
    name: str
    code: int
    bits: int
    layout: str


FORMATS: Tuple[PixelFormat, ...] = (
    PixelFormat("Mono8", 0x01080001, 8, "8"),
    PixelFormat("Mono10", 0x01100003, 10, "16"),
    PixelFormat("Mono12", 0x01100005, 12, "16"),
    PixelFormat("Mono14", 0x01100025, 14, "16"),
    PixelFormat("Mono16", 0x01100007, 16, "16"),
    PixelFormat("Mono10p", 0x010A0046, 10, "lsb"),
    PixelFormat("Mono12p", 0x010C0047, 12, "lsb"),
    PixelFormat("Mono10Packed", 0x010C0004, 10, "pair"),
    PixelFormat("Mono12Packed", 0x010C0006, 12, "pair"),
)
_BY_NAME: Dict[str, PixelFormat] = {f.name: f for f in FORMATS}
_BY_CODE: Dict[int, PixelFormat] = {f.code: f for f in FORMATS}
NAMES = tuple(f.name for f in FORMATS)


def by_name(name: str) -> Optional[PixelFormat]:
    """The format of that name, None for one that is not decoded here (colour, Bayer, signed)."""
    return _BY_NAME.get(name)


def by_code(code: int) -> Optional[PixelFormat]:
    return _BY_CODE.get(code)


def _bits_each(form: PixelFormat) -> int:
    """The bits a sample takes in the buffer."""
    return {"8": 8, "16": 16, "pair": 12}.get(form.layout, form.bits)


def frame_bytes(form: PixelFormat, width: int, height: int) -> int:
    """The bytes of a WIDTH x HEIGHT frame sent as one stream."""
    return -(-width * height * _bits_each(form) // 8)


def decode(data: Sequence[int], width: int, height: int, form: PixelFormat,
           shown: str = "the frame") -> npt.NDArray[Any]:
    """The WIDTH x HEIGHT frame in DATA (bytes or a buffer) as a new 2-D uint16 array.

    FrameRefused, naming SHOWN, for a buffer of a size that is neither the frame as one stream
    nor as lines of whole bytes, and for a sample above the format's bits (a camera that sends
    another format than it says)."""
    buffer: npt.NDArray[np.uint8] = np.frombuffer(data, dtype=np.uint8)  # type: ignore[call-overload]
    whole = frame_bytes(form, width, height)
    line = -(-width * _bits_each(form) // 8)
    if buffer.size == whole:
        rows, count = buffer.reshape(1, whole), width * height
    elif buffer.size == line * height:
        rows, count = buffer.reshape(height, line), width
    else:
        raise FrameRefused("%s: %d bytes, not the %d of a %d x %d %s frame" % (
            shown, buffer.size, whole, width, height, form.name))
    if form.layout == "8":
        samples = rows.astype(np.uint16)
    elif form.layout == "16":
        samples = rows.view("<u2").astype(np.uint16)
    elif form.layout == "pair":
        samples = _pairs(rows, form.bits)
    elif form.bits == 10:
        samples = _lsb10(rows)
    else:
        samples = _lsb12(rows)
    frame = samples[:, :count].reshape(height, width)
    if form.bits < 16 and form.layout == "16" and frame.size and int(frame.max()) >> form.bits:
        raise FrameRefused("%s: a sample of %d, above the %d bits of %s" % (
            shown, int(frame.max()), form.bits, form.name))
    return frame


def _groups(rows: npt.NDArray[Any], group: int) -> npt.NDArray[Any]:
    """ROWS padded with zero bytes to whole groups of GROUP bytes, as uint16, each row's groups
    along a new last axis: shape (rows, groups, GROUP)."""
    spare = -rows.shape[1] % group
    if spare:
        rows = np.concatenate([rows, np.zeros((rows.shape[0], spare), np.uint8)], axis=1)
    return rows.reshape(rows.shape[0], -1, group).astype(np.uint16)


def _lsb10(rows: npt.NDArray[Any]) -> npt.NDArray[Any]:
    """Four 10-bit samples in five bytes, least significant bit first."""
    b = _groups(rows, 5)
    out = np.empty(b.shape[:2] + (4,), np.uint16)
    out[..., 0] = b[..., 0] | (b[..., 1] & 0x03) << 8
    out[..., 1] = b[..., 1] >> 2 | (b[..., 2] & 0x0F) << 6
    out[..., 2] = b[..., 2] >> 4 | (b[..., 3] & 0x3F) << 4
    out[..., 3] = b[..., 3] >> 6 | b[..., 4] << 2
    return out.reshape(rows.shape[0], -1)


def _lsb12(rows: npt.NDArray[Any]) -> npt.NDArray[Any]:
    """Two 12-bit samples in three bytes, least significant bit first."""
    b = _groups(rows, 3)
    out = np.empty(b.shape[:2] + (2,), np.uint16)
    out[..., 0] = b[..., 0] | (b[..., 1] & 0x0F) << 8
    out[..., 1] = b[..., 1] >> 4 | b[..., 2] << 4
    return out.reshape(rows.shape[0], -1)


def _pairs(rows: npt.NDArray[Any], bits: int) -> npt.NDArray[Any]:
    """Two samples in three bytes: their high 8 bits in bytes 0 and 2, their low BITS - 8 bits in
    byte 1 (the first sample's in bits 0 ..., the second's in bits 4 ...)."""
    b = _groups(rows, 3)
    low = (1 << (bits - 8)) - 1
    out = np.empty(b.shape[:2] + (2,), np.uint16)
    out[..., 0] = b[..., 0] << (bits - 8) | (b[..., 1] & low)
    out[..., 1] = b[..., 2] << (bits - 8) | (b[..., 1] >> 4 & low)
    return out.reshape(rows.shape[0], -1)
