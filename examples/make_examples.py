#!/usr/bin/env python3
"""Writes the example frames: two bias frames of one simulated 16-bit sensor, 64 x 48 pixels.

Both frames share the sensor's fixed pattern (a bias level, a column pattern and a hot pixel),
which cancels in their difference; each carries its own read noise of 5 counts, which is what
noisediff reports as the standard deviation.

    python3 examples/make_examples.py    # rewrites examples/bias_1.pgm and examples/bias_2.pgm
"""
import os
import random

WIDTH, HEIGHT, MAXVAL = 64, 48, 65535
BIAS, READ_NOISE = 2048, 5.0


def frame(rng, pattern):
    samples = bytearray()
    for value in pattern:
        sample = min(MAXVAL, max(0, round(value + rng.gauss(0.0, READ_NOISE))))
        samples += bytes((sample >> 8, sample & 0xFF))  # high byte first
    return b"P5\n%d %d\n%d\n" % (WIDTH, HEIGHT, MAXVAL) + bytes(samples)


def main():
    rng = random.Random(20261222)
    columns = [rng.randint(-20, 20) for _ in range(WIDTH)]
    pattern = [BIAS + columns[c] for r in range(HEIGHT) for c in range(WIDTH)]
    pattern[17 * WIDTH + 40] = 60000  # a hot pixel, the same in both frames
    here = os.path.dirname(os.path.abspath(__file__))
    for name in ("bias_1.pgm", "bias_2.pgm"):
        with open(os.path.join(here, name), "wb") as out:
            out.write(frame(rng, pattern))


if __name__ == "__main__":
    main()
