"""Inputs read whole, each within a stated limit, so that /dev/zero or an endless pipe given for a
file is refused at the limit, not read until memory runs out: a list of pairs, a descriptor and
a camera file (text, in which a NUL byte already shows that the input is no such file), and the
frames that come from pipes or devices, which share one limit while they are read side by side.
"""
import os
import threading
from typing import BinaryIO, Callable, List

# A list of pairs or a descriptor: far more than the lines of any measurement take.
TEXT_BYTES = 16 << 20
# A camera file: a few dozen keys.
CAMERA_BYTES = 1 << 20
# The most read at a time; a pipe gives what it holds, so that each piece is counted as it comes.
_CHUNK = 1 << 20

_shared_lock = threading.Lock()
_shared_held = 0


def read_text(stream: BinaryIO, limit: int, refuse: Callable[[str], BaseException]) -> bytes:
    """The whole of `stream`, a file of text lines, at most `limit` bytes; else the exception
    that refuse(reason) gives, at once where the file's size or its first bytes show it."""
    try:
        size = os.fstat(stream.fileno()).st_size
    except (OSError, ValueError, AttributeError):
        size = 0
    if size > limit:
        raise refuse("holds %d bytes, more than the %d bytes read here" % (size, limit))
    chunks: List[bytes] = []
    total = 0
    while True:
        chunk = _read(stream, min(_CHUNK, limit + 1 - total))
        if not chunk:
            return b"".join(chunks)
        zero = chunk.find(b"\0")
        if zero >= 0:
            raise refuse("is not text: it holds a NUL byte at byte %d (text saved as UTF-16? "
                         "save it as UTF-8)" % (total + zero))
        chunks.append(chunk)
        total += len(chunk)
        if total > limit:
            chunks.clear()
            raise refuse("holds more than the %d bytes read here" % limit)


def read_shared(stream: BinaryIO, limit: int, alone: Callable[[], BaseException],
                together: Callable[[], BaseException], shared: bool = True) -> bytes:
    """The whole of `stream`, a frame from a pipe or a device, within `limit` bytes, and, where
    `shared`, within `limit` for all the shared reads in progress together: alone() where this
    one holds more, together() where the reads at once do."""
    global _shared_held
    chunks: List[bytes] = []
    total = 0
    try:
        while True:
            chunk = _read(stream, min(_CHUNK, limit + 1 - total))
            if not chunk:
                return b"".join(chunks)
            chunks.append(chunk)
            total += len(chunk)
            with _shared_lock:
                _shared_held += len(chunk) if shared else 0
                over = shared and _shared_held > limit
            if total > limit or over:
                # What was read goes now, not with the refusal's traceback.
                chunks.clear()
                raise alone() if total > limit else together()
    finally:
        with _shared_lock:
            _shared_held -= total if shared else 0


def _read(stream: BinaryIO, most: int) -> bytes:
    """What the stream has, up to `most` bytes, without waiting for more than one read."""
    read1 = getattr(stream, "read1", None)
    got: bytes = read1(most) if read1 is not None else stream.read(most)
    return got
