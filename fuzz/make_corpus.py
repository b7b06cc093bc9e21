#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets: small PGM files, valid and broken, and sums of
squares.

    python3 fuzz/make_corpus.py    # rewrites fuzz/corpus/read_pgm/, driver/ and square_sum/

read_pgm/ holds single files. driver/ holds pairs: two bytes with the length of the first file,
low byte first, then the first file and the second. square_sum/ holds a mode byte, a tail length, a starting sum
and terms, as fuzz_square_sum.cpp reads them.
"""
import struct
import os
import shutil


def be(samples):
    return b"".join(bytes((s >> 8, s & 0xFF)) for s in samples)


def pgm(width, height, maxval=65535, samples=None, sep=b"\n"):
    if samples is None:
        samples = [(k * 2654435761 >> 16) & 0xFFFF for k in range(max(width, 0) * max(height, 0))]
    return b"P5\n%d %d\n%d" % (width, height, maxval) + sep + be(samples)


FOUR_BY_THREE = pgm(4, 3)
HEADER = b"P5\n4 3\n65535\n"

SINGLE = {
    # Valid frames.
    "valid_4x3": FOUR_BY_THREE,
    "valid_1x1": pgm(1, 1, samples=[258]),
    "valid_1x2": pgm(1, 2, samples=[2, 0]),
    "valid_maxval_255": pgm(2, 1, 255),
    "valid_width_0": pgm(0, 5),
    "valid_height_0": b"P5\n3 0 65535",
    "valid_row_8192": pgm(8192, 1),
    "valid_separators": b"P5 \t\r\n2\t\t1\r\r65535\r" + be([1, 2]),
    "valid_vt_ff": b"P5\v\f2\v1\f65535\n" + be([1, 2]),
    "valid_signs": b"P5\n+2 +1 -7\n" + be([1, 2]),
    "valid_high_byte_lf": pgm(1, 1, samples=[0x0A28]),
    "valid_ff_after_maxval": pgm(1, 1, samples=[0xFF00], sep=b""),
    "valid_trailing": FOUR_BY_THREE + b"trailing bytes",
    # Broken headers.
    "empty": b"",
    "magic_only": b"P5",
    "magic_p6": b"P6\n1 1 255\n\x01\x02\x03",
    "magic_q5": b"Q5\n1 1 65535\n\x01\x02",
    "comment": b"P5\n# camera 1\n4 3\n65535\n" + be(range(12)),
    "lone_sign": b"P5\n- 1 65535\n",
    "no_maxval": b"P5\n4 3\n",
    "width_int32_max": b"P5\n2147483647 1 65535\n",
    "width_past_int32": b"P5\n2147483648 1 65535\n",
    "width_wraps": b"P5\n4294967298 1 65535\n" + be([1, 2]),
    "height_int32_min": b"P5\n1 -2147483648 65535\n",
    "height_below_int32": b"P5\n1 -2147483649 65535\n",
    "width_8193": b"P5\n8193 1 65535\n",
    "height_8193": b"P5\n1 8193 65535\n",
    "height_negative": b"P5\n1 -1 65535\n",
    "largest_header": b"P5\n8192 8192\n65535\n",
    # Broken rasters.
    "raster_none": HEADER,
    "raster_one_byte_short": FOUR_BY_THREE[:-1],
    "raster_ten_samples_and_a_byte": HEADER + be(range(10)) + b"\x01",
    "raster_header_at_eof": b"P5\n1 1 65535",
}

PAIRS = {
    "pair_valid": (FOUR_BY_THREE, pgm(4, 3, samples=list(range(100, 112)))),
    "pair_same": (FOUR_BY_THREE, FOUR_BY_THREE),
    "pair_sizes_differ": (FOUR_BY_THREE, pgm(3, 4)),
    "pair_maxvals_differ": (FOUR_BY_THREE, pgm(4, 3, 255)),
    "pair_empty": (pgm(0, 4), pgm(0, 4)),
    "pair_single_pixel": (pgm(1, 1), pgm(1, 1)),
    "pair_bad_first": (SINGLE["magic_p6"], FOUR_BY_THREE),
    "pair_bad_second": (FOUR_BY_THREE, SINGLE["comment"]),
    "pair_short_second": (FOUR_BY_THREE, SINGLE["raster_one_byte_short"]),
}



# Mode bits of a square_sum input.
RAW_START, BELOW_POWER, ABOVE_POWER = 1, 2, 3
RAW_TERMS, SIGNED, REPEAT, FROM_ULP = 4, 8, 16, 32


def scaled_sum(mode, tail, mantissa, exponent):
    return bytes((mode, tail)) + struct.pack(">IB", mantissa, exponent + 80)


def raw_sum(mode, tail, start):
    return bytes((mode | RAW_START, tail)) + struct.pack(">d", start)


def near_power(mode, tail, field, steps):
    """2^(field - 1023), less (BELOW_POWER) or plus (ABOVE_POWER) `steps` of its bit pattern."""
    return bytes((mode, tail)) + struct.pack(">HB", field, steps)


def scaled_terms(*terms, offset=80):
    return b"".join(struct.pack(">HB", value & 0xFFFF, exponent + offset) for value, exponent in terms)


def ulp_terms(*terms):
    """Terms of value times 2^exponent ulps of the starting sum."""
    return scaled_terms(*terms, offset=128)


def raw_terms(*terms):
    return b"".join(struct.pack(">d", term) for term in terms)


Q4 = 2.0**-50  # ulp(4)

SQUARE_SUMS = {
    # Noise-like squares on a sum past 2^40.
    "noise": scaled_sum(REPEAT, 0x10, 1 << 30, 10) + scaled_terms((40000, -12), (123, 0), (9, -3), (65535, -16)),
    # Halves on a grid of 1 (sum past 2^53): exact ties, with an odd sum and an even one.
    "ties_odd_sum": scaled_sum(REPEAT, 0, (1 << 31) + 1, 22) + scaled_terms((1, 1), (3, 0)),
    "ties_even_sum": scaled_sum(REPEAT, 1, 1 << 31, 22) + scaled_terms((5, 1), (1, 2)),
    # A sum just below a power of two that the block crosses.
    "crossing": scaled_sum(REPEAT, 3, 0xFFFFFFFF, 21) + scaled_terms((1000, 0), (3, 1)),
    # Terms far above the sum's binade whose steps, taken on its grid, add up to 2^64 in a block.
    "wrapping_terms": scaled_sum(REPEAT | RAW_TERMS, 0, 1, 0) + raw_terms(255 + 2.0**-45),
    # Starting from zero, with zeros, subnormals and a huge term, as raw doubles.
    "raw_extremes": scaled_sum(REPEAT | RAW_TERMS, 0, 0, 0)
    + raw_terms(0.0, 5e-324, 2.2250738585072014e-308, 1e300, 1.5),
    # Negative terms once, then zeros: half a step below 4, whose exponent field 0x401 is odd, then
    # one step up; and a quarter step down, which rounds back to the power.
    "negative_half_step": raw_sum(RAW_TERMS | SIGNED, 0, 4 + 2 * Q4) + raw_terms(-Q4 / 2, Q4),
    "negative_quarter_step": raw_sum(RAW_TERMS | SIGNED, 5, 4.0) + raw_terms(-Q4 / 4, Q4, -Q4 / 4, -0.0),
    # Signed integer terms in ulps of a sum past 2^52.
    "signed_ulps": raw_sum(SIGNED | FROM_ULP | REPEAT, 2, 2.0**52 + 6) + ulp_terms((-1, -1), (3, -1), (1, 0)),
    # Sums in the subnormal range, on the smallest normal, and in the top binade, with terms of a
    # few ulps and ties.
    "subnormal_start": raw_sum(FROM_ULP | REPEAT, 0, 3 * 5e-324) + ulp_terms((1, 0), (3, -1)),
    "smallest_normal": raw_sum(FROM_ULP | REPEAT, 0, 2.2250738585072014e-308) + ulp_terms((5, -1), (2, 0)),
    "top_binade": raw_sum(FROM_ULP | REPEAT, 7, 1.5 * 2.0**1023) + ulp_terms((7, 0), (1, -1)),
    "below_top": near_power(FROM_ULP | REPEAT | BELOW_POWER, 0, 0x7FE, 3) + ulp_terms((1, 0), (1, 1)),
    # Just below and just above 2^53 by a few steps, with ties of half a step.
    "below_power": near_power(FROM_ULP | REPEAT | BELOW_POWER, 1, 1023 + 53, 5) + ulp_terms((1, -1), (1, 0)),
    "above_power": near_power(FROM_ULP | REPEAT | ABOVE_POWER, 1, 1023 + 53, 5) + ulp_terms((1, -1), (3, 0)),
    # A negative sum and a NaN one.
    "negative_sum": raw_sum(REPEAT | FROM_ULP, 0, -3.0) + ulp_terms((1, 0)),
    "nan_sum": raw_sum(REPEAT, 0, float("nan")) + scaled_terms((1, 0)),
    # Raw terms once each, no pattern: every square of a noise frame's first block.
    "raw_once": raw_sum(RAW_TERMS, 9, 1e7)
    + raw_terms(*[((k * 7919) % 201 - 100.3) ** 2 for k in range(300)]),
}


def write(folder, files):
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    for name, data in files.items():
        with open(os.path.join(folder, name), "wb") as out:
            out.write(data)


def main():
    here = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")
    write(os.path.join(here, "read_pgm"), SINGLE)
    pairs = {name: bytes((len(a) & 0xFF, len(a) >> 8)) + a + b for name, (a, b) in PAIRS.items()}
    write(os.path.join(here, "driver"), pairs)
    write(os.path.join(here, "square_sum"), SQUARE_SUMS)


if __name__ == "__main__":
    main()
