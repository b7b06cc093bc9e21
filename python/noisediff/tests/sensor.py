"""A small simulated sensor of known truth for the tests of gain() and photon_transfer(): Poisson
electrons on a fixed pattern of response (PRNU) and bias, up to a full well, converted at a gain
(e-/ADU, one for the whole sensor, for each place of the 2 x 2 cell, or for each half), with a
read noise in electrons, rounded to whole ADU and clipped at the converter's top; the light may
fall off from the centre to the corners (vignetting)."""
import math
from typing import Optional, Sequence, Tuple

import numpy as np


class Sensor:
    def __init__(self, shape: Tuple[int, int] = (200, 200), *, gain: float = 2.0,
                 read_noise: float = 6.0, bias: int = 1000, full_well: int = 30000,
                 prnu: float = 0.01, adc_top: int = 65535, shift: int = 0,
                 cell_gains: Optional[Sequence[float]] = None,
                 half_gains: Optional[Sequence[float]] = None, vignetting: float = 0.0,
                 seed: int = 1):
        self.rng = np.random.default_rng(seed)
        h, w = shape
        self.shape, self.read_noise, self.full_well = shape, read_noise, full_well
        self.adc_top, self.shift = adc_top, shift
        self.gains = np.full(shape, float(gain))
        if cell_gains is not None:
            for (dy, dx), g in zip(((0, 0), (0, 1), (1, 0), (1, 1)), cell_gains):
                self.gains[dy::2, dx::2] = g
        if half_gains is not None:
            self.gains[:, :w // 2], self.gains[:, w // 2:] = half_gains
        self.response = 1.0 + prnu * self.rng.standard_normal(shape)
        if vignetting:
            # 1 at the centre, 1 - vignetting in the corners.
            y, x = np.mgrid[0:h, 0:w]
            cy, cx = (h - 1) / 2.0, (w - 1) / 2.0
            self.response *= 1.0 - vignetting * (((x - cx) ** 2 + (y - cy) ** 2) /
                                                 (cx * cx + cy * cy))
        # Whole ADU of column and row pattern on the bias: it cancels exactly in a difference.
        self.offset = (bias + self.rng.integers(-20, 21, w)[None, :] +
                       self.rng.integers(-20, 21, h)[:, None]).astype(np.float64)

    def frame(self, electrons: float = 0.0, dark: float = 0.0) -> np.ndarray:
        """One frame of `electrons` a pixel on average (times each pixel's response), with
        `dark` electrons of dark current."""
        mean = np.maximum(electrons * self.response, 0.0) + dark
        collected = np.minimum(self.rng.poisson(mean), self.full_well)
        adu = (self.offset + collected / self.gains +
               self.rng.normal(0.0, 1.0, self.shape) * (self.read_noise / self.gains))
        adu = np.clip(np.floor(adu + 0.5), 0, self.adc_top).astype(np.int64) << self.shift
        return adu.astype(np.uint16)

    def pair(self, electrons: float = 0.0, dark: float = 0.0) -> Tuple[np.ndarray, np.ndarray]:
        return self.frame(electrons, dark), self.frame(electrons, dark)


def read_noise_adu(read_noise: float, gain: float, step: int = 1) -> float:
    """The read noise measured in ADU: the electrons' through the gain, and the rounding to
    whole steps, a uniform error of variance step^2 / 12."""
    return math.sqrt((read_noise / gain) ** 2 + step * step / 12.0)


def gain_error(pixels: int, electrons: float, gain: float, read_noise: float) -> float:
    """The relative standard deviation of one pair's gain: V is the difference of two sample
    variances of `pixels` values, var(F1 - F2) = 2 (S / K + r^2) and var(B1 - B2) = 2 r^2 in
    ADU^2, each of relative deviation sqrt(2 / pixels)."""
    r2 = read_noise_adu(read_noise, gain) ** 2
    flat, ref = 2.0 * (electrons / gain ** 2 + r2), 2.0 * r2
    return math.sqrt(2.0 / pixels) * math.hypot(flat, ref) / (flat - ref)


def write_pgm(path, samples: np.ndarray, maxval: int = 65535) -> str:
    """A binary PGM as Netpbm writes it: one byte a sample below a maxval of 256, else two, most
    significant first."""
    h, w = samples.shape
    data = samples.astype(">u2" if maxval > 255 else np.uint8).tobytes()
    with open(path, "wb") as f:
        f.write(b"P5\n%d %d\n%d\n" % (w, h, maxval) + data)
    return str(path)


def simulated_sensor(folder, *options) -> str:
    """The frames of examples/simulated_sensor.py, the script of the source tree that users run,
    written into FOLDER with its command-line OPTIONS: FOLDER."""
    import sys
    from unittest import mock

    from noisediff.tests import camera
    script = camera.load("simulated_sensor")
    with mock.patch.object(sys, "argv", ["simulated_sensor.py", str(folder), *options]):
        script.main()
    return str(folder)


def sensor_frames(folder, exposure, second=None):
    """The bias pair and the flat pair of EXPOSURE (its second frame SECOND's) of a simulated
    sensor's folder."""
    import os
    return [os.path.join(folder, "bias_1.pgm"), os.path.join(folder, "bias_2.pgm"),
            os.path.join(folder, "flat_%ss_1.pgm" % exposure),
            os.path.join(folder, "flat_%ss_2.pgm" % (exposure if second is None else second))]


def numbers(out: str, name: str):
    """The numbers of the output line that begins with NAME and " = "."""
    import re
    for line in out.splitlines():
        if line.startswith(name + " = "):
            return [float(x) for x in re.findall(r"-?\d+(?:\.\d+)?", line[len(name):])]
    raise AssertionError("no line %r in: %s" % (name, out))
