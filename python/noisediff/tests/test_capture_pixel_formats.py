"""The GenICam pixel formats decoded against buffers whose bits are laid out here, one by one."""
import numpy as np
import pytest

from noisediff.capture import pixel_formats
from noisediff.capture.errors import FrameRefused


def lsb_first(samples, bits):
    """SAMPLES as one stream of BITS-bit fields, least significant bit first."""
    out = bytearray(-(-len(samples) * bits // 8))
    for i, sample in enumerate(samples):
        for bit in range(bits):
            if sample >> bit & 1:
                where = i * bits + bit
                out[where // 8] |= 1 << (where % 8)
    return bytes(out)


def in_pairs(samples, bits):
    """SAMPLES two in three bytes: high bytes first and last, both low parts in the middle."""
    out = bytearray()
    low = (1 << (bits - 8)) - 1
    padded = list(samples) + [0] * (len(samples) % 2)
    for a, b in zip(padded[::2], padded[1::2]):
        out += bytes([a >> (bits - 8), (a & low) | (b & low) << 4, b >> (bits - 8)])
    return bytes(out[:-(-len(samples) * 12 // 8)])


@pytest.mark.parametrize("name, data, samples", [
    ("Mono8", b"\x00\x7f\xff", [0, 127, 255]),
    ("Mono16", b"\x34\x12\xff\xff", [0x1234, 0xFFFF]),
    ("Mono12", b"\xbc\x0a\x00\x00", [0xABC, 0]),
    ("Mono12p", b"\xbc\x3a\x12", [0xABC, 0x123]),
    ("Mono12p", b"\xbc\x3a\x12\x56\x04", [0xABC, 0x123, 0x456]),
    ("Mono10p", b"\xff\x07\x50\x95\xaa", [0x3FF, 0x001, 0x155, 0x2AA]),
    ("Mono12Packed", b"\xab\x3c\x12", [0xABC, 0x123]),
    ("Mono12Packed", b"\xab\x3c\x12\x45\x06", [0xABC, 0x123, 0x456]),
    ("Mono10Packed", b"\xff\x13\x55", [0x3FF, 0x155]),
])
def test_samples_as_laid_out(name, data, samples):
    form = pixel_formats.by_name(name)
    frame = pixel_formats.decode(data, len(samples), 1, form)
    assert frame.dtype == np.uint16 and frame.shape == (1, len(samples))
    assert frame[0].tolist() == samples


@pytest.mark.parametrize("name, pack", [
    ("Mono10p", lambda s: lsb_first(s, 10)),
    ("Mono12p", lambda s: lsb_first(s, 12)),
    ("Mono12Packed", lambda s: in_pairs(s, 12)),
    ("Mono10Packed", lambda s: in_pairs(s, 10)),
    ("Mono10", lambda s: b"".join(int(v).to_bytes(2, "little") for v in s)),
    ("Mono14", lambda s: b"".join(int(v).to_bytes(2, "little") for v in s)),
])
@pytest.mark.parametrize("width, height", [(8, 4), (5, 3), (1, 1)])
def test_frames_whole_and_by_lines(name, pack, width, height):
    """A frame of every sample value's bits, sent as one stream and as lines of whole bytes."""
    form = pixel_formats.by_name(name)
    rng = np.random.default_rng(width * 100 + height)
    truth = rng.integers(0, 1 << form.bits, size=(height, width))
    truth[0, 0] = (1 << form.bits) - 1
    whole = pack(truth.ravel().tolist())
    assert len(whole) == pixel_formats.frame_bytes(form, width, height)
    assert np.array_equal(pixel_formats.decode(whole, width, height, form), truth)
    lines = b"".join(pack(row.tolist()) for row in truth)
    if len(lines) != len(whole):
        assert np.array_equal(pixel_formats.decode(lines, width, height, form), truth)


@pytest.mark.parametrize("name, data, width, said", [
    ("Mono12p", b"\xbc\x3a", 2, "2 bytes, not the 3 of a 2 x 1 Mono12p frame"),
    ("Mono16", b"\x00\x00\x00", 1, "3 bytes, not the 2 of a 1 x 1 Mono16 frame"),
    ("Mono12", b"\x00\x10", 1, "a sample of 4096, above the 12 bits of Mono12"),
    ("Mono10", b"\x00\x00\x00\x80", 2, "a sample of 32768, above the 10 bits of Mono10"),
])
def test_refused(name, data, width, said):
    with pytest.raises(FrameRefused) as caught:
        pixel_formats.decode(data, width, 1, pixel_formats.by_name(name), "frame 7")
    assert str(caught.value) == "frame 7: " + said


def test_names_and_codes():
    for form in pixel_formats.FORMATS:
        assert pixel_formats.by_name(form.name) is form
        assert pixel_formats.by_code(form.code) is form
        assert form.code >> 16 & 0xFF == pixel_formats.frame_bytes(form, 2, 4)
    assert pixel_formats.by_name("BayerRG8") is None and pixel_formats.by_code(0x01080009) is None
