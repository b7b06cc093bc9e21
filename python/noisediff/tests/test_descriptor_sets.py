"""Small descriptor sets written by hand (4 x 3 pixels): paths kept as written, a pair's mean and
variance as defined, a descriptor as a Windows editor saves it, frames of fewer than 8 bits read
as written, and every refusal of a descriptor with its words."""
import math
import os
import struct
import zlib
from fractions import Fraction

import numpy as np
import pytest

import noisediff
from noisediff.tests.conftest import need


def write_set(folder, lines, images):
    """A descriptor of LINES and its images (name -> shape of 16-bit samples; None: not an image
    at all): PNG, or TIFF of big-endian samples for a name ending in .tif, or an RGB PNG for one
    ending in .rgb.png."""
    Image = need("PIL.Image", "Pillow", "python3-pil")
    rng = np.random.default_rng(3)
    for name, shape in images.items():
        path = os.path.join(folder, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        if shape is None:
            with open(path, "wb") as out:
                out.write(b"not an image")
        elif name.endswith(".tif"):  # big-endian samples, which are read in the host's order
            tifffile = need("tifffile", "tifffile", "python3-tifffile")
            tifffile.imwrite(path, rng.integers(100, 200, size=shape).astype(">u2"), byteorder=">")
        elif name.endswith(".rgb.png"):
            Image.fromarray(rng.integers(0, 255, size=shape + (3,)).astype(np.uint8)).save(path)
        else:
            samples = rng.integers(100, 200, size=shape).astype(np.uint16)
            Image.fromarray(samples).save(path, format="PNG")
    descriptor = os.path.join(folder, "set.txt")
    with open(descriptor, "w") as out:
        out.write("\n".join(lines) + "\n")
    return descriptor


GOOD = ["v 4.0", "n 12 4 3", "d 1000", "i a/d1.png", "i a\\d2.tif", "b 1000 50", "i a/b1.png",
        "i a/b2.png"]
GOOD_IMAGES = {"a/d1.png": (3, 4), "a/d2.tif": (3, 4), "a/b1.png": (3, 4), "a/b2.png": (3, 4)}


def test_a_good_set_keeps_its_paths_and_gives_the_pairs_statistics(tmp_path):
    descriptor = write_set(str(tmp_path), GOOD, GOOD_IMAGES)
    results = noisediff.datasheet(descriptor).results
    assert results["points"][0]["images"] == ["a/b1.png", "a/b2.png"]
    assert results["spatial"] is None and results["figures"]["dsnu_e"]["value"] is None
    # A pair's mean, and its variance var(A - B) / 2 with the mean difference removed, divisor
    # N - 1.
    from PIL import Image
    a, b = (np.asarray(Image.open(str(tmp_path / "a" / name))).astype(np.int64)
            for name in ("b1.png", "b2.png"))
    point = results["points"][0]
    assert point["mu_y"] == float(Fraction(int(a.sum() + b.sum()), 2 * a.size))
    assert math.isclose(point["var_y"], float(np.var(a - b, ddof=1)) / 2, rel_tol=1e-12)
    # The same descriptor as a Windows editor saves it: a byte order mark and CR LF line ends.
    text = open(descriptor, "rb").read()
    with open(descriptor, "wb") as stream:
        stream.write(b"\xef\xbb\xbf" + text.replace(b"\n", b"\r\n"))
    assert noisediff.datasheet(descriptor).results["points"] == results["points"]


def png(depth, row):
    """A grey PNG of one row at a bit depth below 8."""
    bits = "".join(format(v, "0%db" % depth) for v in row)
    bits += "0" * (-len(bits) % 8)
    raw = b"\0" + int(bits, 2).to_bytes(len(bits) // 8, "big")

    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data +
                struct.pack(">I", zlib.crc32(kind + data)))
    header = struct.pack(">IIBBBBB", len(row), 1, depth, 0, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw)) +
            chunk(b"IEND", b""))


def one_row_set(folder, frame):
    """An 8-bit set of one-row frames: FRAME(row) gives each file's bytes, the dark pair of the
    rows [0, 1, 2, 3] and [3, 2, 1, 0], the bright pair of those plus 4."""
    rows = {"d1": [0, 1, 2, 3], "d2": [3, 2, 1, 0], "b1": [4, 5, 6, 7], "b2": [7, 6, 5, 4]}
    for name, row in rows.items():
        (folder / name).write_bytes(frame(row))
    (folder / "set.txt").write_text("v 4.0\nn 8 4 1\nd 0\ni d1\ni d2\nb 0 100\ni b1\ni b2\n")
    return str(folder / "set.txt")


@pytest.mark.parametrize("frame, bright", [
    # (A PGM's header has the tool's grammar, which takes no comment.)
    (lambda row: b"P5 4 1\n63\n" + bytes(row), 5.5),
    (lambda row: b"P5\n4\n1\n255\t" + bytes(row), 5.5),
    (lambda row: png(4, row), 5.5),
    (lambda row: png(2, [v % 4 for v in row]), 1.5),
], ids=["maxval 63", "maxval 255", "4-bit PNG", "2-bit PNG"])
def test_frames_of_fewer_than_8_bits_come_as_written(tmp_path, frame, bright):
    """Never stretched to 0-255 as Pillow does: the pairs' means are the samples'."""
    if frame([0]).startswith(b"\x89PNG"):
        need("PIL", "Pillow", "python3-pil")
    point = noisediff.datasheet(one_row_set(tmp_path, frame)).results["points"][0]
    assert (point["mu_y_dark"], point["mu_y"]) == (1.5, bright)


def test_a_truncated_one_byte_pgm_is_refused(tmp_path):
    with pytest.raises(noisediff.NoisediffError) as refused:
        noisediff.datasheet(one_row_set(tmp_path, lambda row: b"P5 4 2 255\n" + bytes(row)))
    assert "cannot be read" in str(refused.value)
    assert "the raster ends before this sample is whole" in str(refused.value)


REFUSALS = [
    # (lines, images over GOOD_IMAGES, words the message holds)
    (GOOD[:2] + GOOD[5:], {}, "no dark point at that exposure"),
    (GOOD[:3] + ["i a/d1.png"] + GOOD[5:], {}, "at least two images"),
    (GOOD + ["i a/missing.png"], {}, "missing"),
    (GOOD[:1] + ["n 12 5 3"] + GOOD[2:], {}, "5 x 3"),
    (GOOD[:3] + ["i a/d1.png", "i a/d3.bad"] + GOOD[5:], {"a/d3.bad": None},
     "not a PNG, TIFF or binary PGM"),
    (GOOD[:1] + ["n 4 4 3"] + GOOD[2:], {}, "above the 4-bit range"),
    (GOOD[:3] + ["i a/d1.png", "i a/d3.rgb.png"] + GOOD[5:], {"a/d3.rgb.png": (3, 4)},
     "not an 8- or 16-bit grey"),
    (GOOD[:1] + ["n 12 1 1"] + GOOD[2:], {}, "two pixels or more"),
    (GOOD[:1] + ["n 12 4"] + GOOD[2:], {}, "BITS WIDTH HEIGHT"),
    (GOOD[:2] + ["d -5"] + GOOD[3:], {}, "a number of ns of at least 0"),
    (GOOD[:2] + ["d 1,000,000"] + GOOD[3:], {}, "a number of ns of at least 0"),
    (GOOD[:1] + GOOD[2:], {}, "no n line"),
    (["v 5.0"] + GOOD[1:], {}, "release"),
    (GOOD[:5], {}, "no bright point"),
    (["i a/b1.png"] + GOOD, {}, "before any b or d line"),
    (GOOD[:5] + ["b 1000 lots", "i a/b1.png", "i a/b2.png"], {}, "photons"),
    (GOOD[:1] + GOOD, {}, "a second v line"),
    (GOOD[:2] + GOOD[1:], {}, "a second n line"),
    (GOOD[:4] + ["i   "] + GOOD[4:], {}, "an i line without a path"),
    (GOOD[:2] + ["d 1000 5"] + GOOD[3:], {}, "the d line is EXPOSURE_NS"),
]


@pytest.mark.parametrize("lines, extra, words", REFUSALS, ids=[r[2] for r in REFUSALS])
def test_a_set_that_cannot_be_measured_is_refused_with_its_reason(tmp_path, lines, extra, words):
    descriptor = write_set(str(tmp_path), lines, {**GOOD_IMAGES, **extra})
    with pytest.raises(noisediff.NoisediffError) as refused:
        noisediff.datasheet(descriptor)
    assert words in str(refused.value)
