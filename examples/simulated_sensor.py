#!/usr/bin/env python3
"""Frames of a simulated sensor of known gain, read noise and full well, as 16-bit PGM files, for
trying noisediff-gain and noisediff-ptc and for their tests.

    simulated_sensor.py FOLDER [options]

writes FOLDER/bias_1.pgm and bias_2.pgm, a flat pair FOLDER/flat_<t>_1.pgm and _2.pgm for each
exposure time t, and FOLDER/pairs.txt, which lists the flat pairs for noisediff-ptc --list (the
two names and the exposure, separated by tabs: a list's paths are taken from its own folder).
With --dark-current, a dark pair FOLDER/dark_<t>_1.pgm and _2.pgm of each exposure too, listed
after the label.

Each pixel collects Poisson-distributed electrons (rate x exposure x its response, which varies
from pixel to pixel by --prnu and falls off to the corners by --vignetting), plus dark electrons
(--dark-current x exposure), at most --full-well of them; the response then compresses by
--compression at the full well (e (1 - c (e / full well)^2)); Gaussian read noise of --read-noise
electrons is added, the sum divided by the pixel's gain (--gain, or one a Bayer position or an
amplifier's half), put on a bias level with a fixed column and row pattern (and with --dither a
fixed fraction of an ADU a pixel), rounded, clipped to 0 ... --adc-top and shifted up by --shift
bits in a file of maxval --maxval. The fixed parts (pattern, response) come from
the seed alone, the noise from the seed and the frame's name, so that a sensor differing only in
its pattern draws the same noise. Standard library only: the same seed gives the same bytes
on every machine.
"""
import argparse
import array
import math
import os
import random
import sys


def poisson(rng, mean):
    """A Poisson-distributed count: multiplication of uniforms for small means, Hoermann's
    transformed rejection (PTRS) for the others."""
    if mean < 10.0:
        limit, k, product = math.exp(-mean), 0, rng.random()
        while product > limit:
            k += 1
            product *= rng.random()
        return k
    root, log_mean = math.sqrt(mean), math.log(mean)
    b = 0.931 + 2.53 * root
    a = -0.059 + 0.02483 * b
    inverse_alpha = 1.1239 + 1.1328 / (b - 3.4)
    v_r = 0.9277 - 3.6224 / (b - 2.0)
    while True:
        u = rng.random() - 0.5
        v = rng.random()
        us = 0.5 - abs(u)
        k = math.floor((2.0 * a / us + b) * u + mean + 0.43)
        if us >= 0.07 and v <= v_r:
            return k
        if k < 0 or (us < 0.013 and v > us):
            continue
        if (math.log(v) + math.log(inverse_alpha) - math.log(a / (us * us) + b) <=
                -mean + k * log_mean - math.lgamma(k + 1)):
            return k


class Sensor:
    def __init__(self, o):
        self.o = o
        fixed = random.Random("fixed:%d" % o.seed)
        w, h = o.width, o.height
        # Integer ADU, so that rounding keeps the pattern whole and it cancels exactly.
        columns = [round(fixed.gauss(0.0, o.pattern)) for _ in range(w)]
        rows = [round(fixed.gauss(0.0, o.pattern / 2.0)) for _ in range(h)]
        self.bias = [o.bias + rows[y] + columns[x] for y in range(h) for x in range(w)]
        if o.dither:
            self.bias = [b + fixed.random() for b in self.bias]
        self.response = [max(0.0, 1.0 + fixed.gauss(0.0, o.prnu)) for _ in range(w * h)]
        if o.vignetting:
            # 1 at the centre, 1 - vignetting in the corners.
            cx, cy = (w - 1) / 2.0, (h - 1) / 2.0
            corner = cx * cx + cy * cy or 1.0
            self.response = [r * (1.0 - o.vignetting * ((i % w - cx) ** 2 + (i // w - cy) ** 2) /
                                  corner) for i, r in enumerate(self.response)]
        self.gain = [self.gain_at(x, y) for y in range(h) for x in range(w)]

    def gain_at(self, x, y):
        o = self.o
        if o.bayer_gains:
            return o.bayer_gains[2 * (y % 2) + x % 2]
        if o.amplifier_gains:
            return o.amplifier_gains[0 if x < o.width // 2 else 1]
        return o.gain

    def frame(self, name, electrons_mean, dark_mean=0.0):
        o = self.o
        rng = random.Random("noise:%d:%s" % (o.seed, name))
        samples = array.array("H")
        for bias, response, gain in zip(self.bias, self.response, self.gain):
            electrons = poisson(rng, electrons_mean * response) if electrons_mean > 0 else 0
            if dark_mean > 0:
                electrons += poisson(rng, dark_mean)
            electrons = min(electrons, o.full_well)
            if o.compression:
                electrons *= 1.0 - o.compression * (electrons / o.full_well) ** 2
            adu = round(bias + (electrons + rng.gauss(0.0, o.read_noise)) / gain)
            samples.append(min(max(adu, 0), o.adc_top) << o.shift)
        if sys.byteorder == "little":
            samples.byteswap()
        header = b"P5\n%d %d\n%d\n" % (o.width, o.height, o.maxval)
        with open(os.path.join(o.folder, name), "wb") as f:
            f.write(header + samples.tobytes())


def floats(text):
    return [float(x) for x in text.split(",")]


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("folder")
    p.add_argument("--size", default="200x200", help="WIDTHxHEIGHT (200x200)")
    p.add_argument("--gain", type=float, default=2.0, help="e-/ADU (2.0)")
    p.add_argument("--read-noise", type=float, default=6.0, help="e- (6.0)")
    p.add_argument("--full-well", type=int, default=30000, help="e- (30000)")
    p.add_argument("--adc-top", type=int, default=65535, help="largest ADU, and the maxval (65535)")
    p.add_argument("--bias", type=float, default=1000.0, help="mean bias level, ADU (1000)")
    p.add_argument("--pattern", type=float, default=20.0,
                   help="sd of the column pattern, ADU; the rows get half (20)")
    p.add_argument("--prnu", type=float, default=0.01, help="sd of the pixels' response (0.01)")
    p.add_argument("--rate", type=float, default=1000.0, help="e- a pixel a second (1000)")
    p.add_argument("--exposures", default="0.01,0.03,0.1,0.3,1,3,10,20,26,28,29,30,31,35,40",
                   help="exposure times in seconds, one flat pair each")
    p.add_argument("--seed", type=int, default=1)
    p.add_argument("--maxval", type=int, help="the file's maxval (--adc-top shifted by --shift)")
    p.add_argument("--shift", type=int, default=0, help="bits the samples are shifted up by (0)")
    p.add_argument("--compression", type=float, default=0.0,
                   help="share the response falls short of linear at the full well (0)")
    p.add_argument("--vignetting", type=float, default=0.0,
                   help="share the light falls off to the corners (0)")
    p.add_argument("--bayer-gains", type=floats, metavar="G00,G01,G10,G11",
                   help="a gain for each position of a 2 x 2 colour pattern, row by row")
    p.add_argument("--amplifier-gains", type=floats, metavar="LEFT,RIGHT",
                   help="a gain for each half of the frame, left and right")
    p.add_argument("--dither", action="store_true",
                   help="a fixed fraction of an ADU added to each pixel's bias")
    p.add_argument("--dark-current", type=float, default=0.0,
                   help="e- a pixel a second; writes a dark pair of each exposure (0)")
    o = p.parse_args()
    try:
        o.width, o.height = (int(n) for n in o.size.split("x"))
        exposures = [e for e in o.exposures.split(",") if e]
        [float(e) for e in exposures]
    except ValueError:
        p.error("--size is WIDTHxHEIGHT and --exposures seconds separated by commas")
    if o.maxval is None:
        o.maxval = o.adc_top << o.shift
    # Samples and maxval of a 16-bit PGM; a gain for each of the 4 or 2 places; no division by 0.
    if (o.width < 1 or o.height < 1 or not 1 <= o.adc_top << o.shift <= 65535 or
            not 1 <= o.maxval <= 65535):
        p.error("the frame needs 1 pixel a side at least, and --adc-top shifted by --shift and "
                "--maxval within 1 ... 65535")
    if (o.bayer_gains is not None and len(o.bayer_gains) != 4 or
            o.amplifier_gains is not None and len(o.amplifier_gains) != 2):
        p.error("--bayer-gains takes 4 gains, --amplifier-gains 2")
    if min([o.gain, o.full_well] + (o.bayer_gains or []) + (o.amplifier_gains or [])) <= 0:
        p.error("every gain and the full well must be above 0")
    os.makedirs(o.folder, exist_ok=True)
    sensor = Sensor(o)
    for i in (1, 2):
        sensor.frame("bias_%d.pgm" % i, 0.0)
    lines = []
    for t in exposures:
        dark = o.dark_current * float(t)
        names = ["flat_%ss_%d.pgm" % (t, i) for i in (1, 2)]
        for name in names:
            sensor.frame(name, o.rate * float(t), dark)
        fields = names + ["%ss" % t]
        if o.dark_current:
            names = ["dark_%ss_%d.pgm" % (t, i) for i in (1, 2)]
            for name in names:
                sensor.frame(name, 0.0, dark)
            fields += names
        lines.append("\t".join(fields) + "\n")
    with open(os.path.join(o.folder, "pairs.txt"), "w") as f:
        f.writelines(lines)


if __name__ == "__main__":
    main()
