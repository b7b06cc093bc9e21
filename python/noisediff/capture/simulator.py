"""The simulated camera of known truth: the physics of the package's simulated frames, shared by
the sim: source and the tests' simulated data sets.

Photons -> electrons (quantum efficiency, a photo-response non-uniformity with row, column and
pixel parts, shot noise), plus a uniform dark current and its shot noise; a gentle non-linearity
(BEND less charge at the full well) and a well ("soft": compressed smoothly from KNEE of the full
well up to it; "hard": clipped at it; "quiet": clipped with the read noise arising in the pixel);
then a fixed dark-signal non-uniformity (row, column and pixel parts), Gaussian read noise, the
system gain K, an offset, rounding to DN and clipping to the converter's range."""
import math
from typing import Any, Callable, Dict, List, Optional, Tuple, cast

import numpy as np
import numpy.typing as npt

KNEE = 0.8                # the strong compression starts at this fraction of the full well
BEND = 0.003              # and a gentle one all the way: 0.3 % less charge at the full well
WELLS = ("soft", "hard", "quiet")
QUIET_NOISE_DN = 0.25     # the noise after a quiet well: below the converter's step
DSNU_PARTS = {"row": 1.0, "column": 1.5, "pixel": 3.0}      # e- rms
PRNU_PARTS = {"row": 0.002, "column": 0.003, "pixel": 0.008}  # relative rms


def compress(electrons: npt.ArrayLike, full_well: float, well: str = "soft") -> npt.NDArray[Any]:
    """The charge a pixel holds: short of linear by BEND * e / full well, and from KNEE * full
    well on bending smoothly to the full well (a soft well), or clipped there (a hard one)."""
    e = np.asarray(electrons, dtype=np.float64)
    e = e * (1.0 - BEND * e / full_well)
    if well != "soft":
        return np.minimum(e, full_well)
    knee = KNEE * full_well
    span = full_well - knee
    bent = knee + span * np.tanh((e - knee) / span)
    return np.where(e <= knee, e, bent)


def pattern(rng: np.random.Generator, rows: int, columns: int,
            parts: Dict[str, float]) -> npt.NDArray[Any]:
    """A fixed pattern of zero mean with the row, column and pixel parts' rms values."""
    return cast(npt.NDArray[Any], parts["row"] * rng.standard_normal((rows, 1)) +
                parts["column"] * rng.standard_normal((1, columns)) +
                parts["pixel"] * rng.standard_normal((rows, columns)))


def total(parts: Dict[str, float]) -> float:
    """The rms of a pattern of these parts' rms values (independent parts)."""
    return float(np.sqrt(sum(v * v for v in parts.values())))


def scaled(parts: Dict[str, float], rms: float) -> Dict[str, float]:
    """The parts in the same proportions, of total rms RMS."""
    whole = total(parts)
    return {k: v * rms / whole for k, v in parts.items()}


class Simulator:
    """A sensor of WIDTH x HEIGHT pixels: its fixed patterns are drawn from SEED when it is made,
    then each frame's noise from the same generator, in order."""

    def __init__(self, *, bits: int, width: int, height: int, K: float, full_well: float,
                 read_noise: float, offset: float, eta: float, dark_current: float,
                 seed: int = 1, well: str = "soft",
                 dsnu_parts: Optional[Dict[str, float]] = None,
                 prnu_parts: Optional[Dict[str, float]] = None) -> None:
        if well not in WELLS:
            raise ValueError("the well is one of %s, not %r" % (", ".join(WELLS), well))
        self.bits, self.width, self.height, self.well = bits, width, height, well
        self.K, self.full_well, self.read_noise, self.offset = K, full_well, read_noise, offset
        self.eta, self.dark_current = eta, dark_current
        self.top = (1 << bits) - 1
        self.rng = np.random.default_rng(seed)
        self.dsnu = pattern(self.rng, height, width, DSNU_PARTS if dsnu_parts is None else dsnu_parts)
        self.prnu = pattern(self.rng, height, width, PRNU_PARTS if prnu_parts is None else prnu_parts)

    def mean_electrons(self, photons: float, exposure_ns: float) -> npt.NDArray[Any]:
        return self.eta * photons * (1.0 + self.prnu) + self.dark_current * exposure_ns * 1e-9

    def after_well_noise(self) -> float:
        """The rms noise (e-) added after the well; a quiet well's read noise is in the pixel."""
        return QUIET_NOISE_DN / self.K if self.well == "quiet" else self.read_noise

    def signal(self, charge: npt.NDArray[Any], dsnu: npt.NDArray[Any],
               normal: Callable[..., Any]) -> npt.NDArray[Any]:
        """The DN of the CHARGE (shot noise drawn) at pixels of the DSNU, NORMAL(n) drawing the
        read noise's standard normal values: the well, the read noise, the gain, the offset, the
        rounding and the converter's range."""
        if self.well == "quiet":
            charge = charge + self.read_noise * normal(charge.shape)
        e = compress(charge, self.full_well, self.well) + dsnu + self.after_well_noise() * normal(charge.shape)
        return cast(npt.NDArray[Any], np.clip(np.floor(self.K * e + self.offset + 0.5), 0, self.top))

    def frame(self, photons: float, exposure_ns: float) -> npt.NDArray[Any]:
        """One frame (uint16) of PHOTONS a pixel on average, exposed EXPOSURE_NS."""
        e = self.rng.poisson(self.mean_electrons(photons, exposure_ns)).astype(np.float64)
        return self.signal(e, self.dsnu, self.rng.standard_normal).astype(np.uint16)

    def expected_frame(self, photons: float, exposure_ns: float) -> npt.NDArray[Any]:
        """The frame without temporal noise, rounding or clipping: an infinite stack's average."""
        return cast(npt.NDArray[Any],
                    self.K * (compress(self.mean_electrons(photons, exposure_ns), self.full_well, self.well) +
                              self.dsnu) + self.offset)

    def expected_pair(self, photons: float, exposure_ns: float,
                      samples: int = 100_000) -> Tuple[float, float]:
        """The mean and temporal variance of a pixel's value (rounding and clipping included), by
        Monte Carlo over many draws at pixels picked at random."""
        rng = np.random.default_rng(12345)
        pick = rng.integers(0, self.prnu.size, samples)
        mean_e = self.eta * photons * (1.0 + self.prnu.ravel()[pick]) + self.dark_current * exposure_ns * 1e-9
        values: List[npt.NDArray[Any]] = []
        for _ in range(2):
            values.append(self.signal(rng.poisson(mean_e).astype(np.float64), self.dsnu.ravel()[pick],
                                      rng.standard_normal))
        a, b = values
        return float((a.mean() + b.mean()) / 2), float(np.var(a - b) / 2)


def spatial_truth(camera: Simulator, photons: float, exposure_ns: float) -> Dict[str, Any]:
    """The spatial figures of an infinite stack: the definitions applied to the expected frames."""
    def parts(frame: npt.NDArray[Any]) -> Dict[str, Any]:
        M, N = frame.shape
        mu = frame.mean()
        s2 = frame.var(ddof=1)
        cav = np.mean((frame.mean(axis=0) - mu) ** 2)
        rav = np.mean((frame.mean(axis=1) - mu) ** 2)
        d = M * N - M - N
        return {"total": s2, "column": ((M * N - M) * cav - N * (s2 - rav)) / d,
                "row": ((M * N - N) * rav - M * (s2 - cav)) / d, "pixel": M * N * (s2 - cav - rav) / d,
                "mean": mu}
    dark = parts(camera.expected_frame(0.0, exposure_ns))
    bright = parts(camera.expected_frame(photons, exposure_ns))
    signal = bright["mean"] - dark["mean"]
    K = camera.K
    t: Dict[str, Any] = {"dsnu_e": math.sqrt(dark["total"]) / K, "dsnu_dn": math.sqrt(dark["total"]),
         "prnu_percent": 100 * math.sqrt(bright["total"] - dark["total"]) / signal}
    for part in ("row", "column", "pixel"):
        t["dsnu_%s_e" % part] = math.sqrt(dark[part]) / K
        t["prnu_%s_percent" % part] = 100 * math.sqrt(bright[part] - dark[part]) / signal
    t["spatial_variances_dn2"] = {"dark": {k: float(v) for k, v in dark.items()},
                                  "bright": {k: float(v) for k, v in bright.items()}}
    return t
