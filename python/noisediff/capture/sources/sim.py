"""The sim: source: the package's simulated camera (noisediff.capture.simulator) behind the camera
interface, with a known truth, a shutter and a light of known photon rate.

    sim:KEY=VALUE,...   (every key optional; DEFAULTS below)
"""
import time
from typing import Dict, Iterator, List, Optional

from noisediff.capture.camera import CameraInfo, Grabbed
from noisediff.capture.errors import CaptureError, ExposureRefused
from noisediff.capture import simulator
from noisediff.errors import UsageError

# The keys and their defaults: a 12-bit camera that saturates near 83 ms.
DEFAULTS: Dict[str, float] = {
    "gain_K": 0.2,                    # DN/e- at the gain setting 1
    "read_noise_e": 8.0,
    "full_well_e": 20000.0,
    "bits": 12,
    "qe": 0.6,
    "photons_per_pixel_per_s": 400000.0,
    "dark_current_e_per_s": 200.0,
    "width": 320,
    "height": 240,
    "pixel_size_um": 5.0,
    "prnu_percent": 100.0 * simulator.total(simulator.PRNU_PARTS),
    "dsnu_e": simulator.total(simulator.DSNU_PARTS),
    "frame_ms": 0.0,                  # each frame takes its exposure or this, the longer; 0: no time
    "seed": 1,
    "offset_dn": 50.0,
    "temperature_c": 25.0,
    "drift_percent_per_frame": 0.0,   # the light changes by this much with every frame taken
    "exposure_step_us": 0.0,          # the camera's exposure step (0: takes any exposure)
    "min_exposure_s": 1e-5,
    "max_exposure_s": 1.0,
    "max_gain": 16.0,
}
WHOLE = ("bits", "width", "height", "seed")


def parse(text: str) -> Dict[str, float]:
    """The keys of "K=V,K=V", over the defaults; UsageError for an unknown key or a bad value."""
    keys = dict(DEFAULTS)
    for item in filter(None, (part.strip() for part in text.split(","))):
        key, equals, value = item.partition("=")
        key = key.strip()
        if not equals or key not in DEFAULTS:
            raise UsageError("the sim: source has no key %r (its keys: %s)" % (
                key, ", ".join(sorted(DEFAULTS))))
        try:
            keys[key] = int(value) if key in WHOLE else float(value)
        except ValueError:
            raise UsageError("the sim: key %s takes a number, not %r" % (key, value)) from None
    if keys["bits"] not in (8, 10, 12, 14, 16):
        raise UsageError("the sim: key bits is one of 8, 10, 12, 14, 16, not %d" % keys["bits"])
    if keys["width"] < 2 or keys["height"] < 2:
        raise UsageError("the sim: source's frame is at least 2 x 2 pixels")
    for key in ("gain_K", "full_well_e", "min_exposure_s", "max_gain"):
        if not keys[key] > 0:
            raise UsageError("the sim: key %s must be above 0" % key)
    for key in ("read_noise_e", "qe", "photons_per_pixel_per_s", "dark_current_e_per_s",
                "prnu_percent", "dsnu_e", "frame_ms", "exposure_step_us"):
        if not keys[key] >= 0:
            raise UsageError("the sim: key %s cannot be below 0" % key)
    if not keys["max_exposure_s"] > keys["min_exposure_s"]:
        raise UsageError("the sim: key max_exposure_s must be above min_exposure_s")
    return keys


class SimCamera:
    """The simulated camera; its gain setting G multiplies gain_K."""

    def __init__(self, keys: Dict[str, float]):
        self.keys = keys
        self.simulator = simulator.Simulator(
            bits=int(keys["bits"]), width=int(keys["width"]), height=int(keys["height"]),
            K=keys["gain_K"], full_well=keys["full_well_e"], read_noise=keys["read_noise_e"],
            offset=keys["offset_dn"], eta=keys["qe"], dark_current=keys["dark_current_e_per_s"],
            seed=int(keys["seed"]),
            dsnu_parts=simulator.scaled(simulator.DSNU_PARTS, keys["dsnu_e"]),
            prnu_parts=simulator.scaled(simulator.PRNU_PARTS, keys["prnu_percent"] / 100.0))
        self.exposure_s = keys["min_exposure_s"]
        self.gain = 1.0
        self.dark = False
        self.taken = 0
        self.closed = False

    def describe(self) -> CameraInfo:
        k = self.keys
        return CameraInfo(vendor="noisediff", model="simulated camera", serial="sim-%d" % k["seed"],
                          firmware=None, width=int(k["width"]), height=int(k["height"]),
                          bits=int(k["bits"]), pixel_format="Mono%d" % k["bits"],
                          pixel_size_um=k["pixel_size_um"] or None, has_shutter=True,
                          exposure_range_s=(k["min_exposure_s"], k["max_exposure_s"]),
                          gain_range=(1.0, k["max_gain"]), has_temperature=True)

    def set_exposure(self, seconds: float) -> float:
        low, high = self.keys["min_exposure_s"], self.keys["max_exposure_s"]
        if not low <= seconds <= high:
            raise ExposureRefused("the simulated camera takes exposures from %g s to %g s, not %g s"
                                  % (low, high, seconds))
        step_us = self.keys["exposure_step_us"]
        if step_us:
            seconds = max(round(seconds * 1e6 / step_us), 1) * step_us / 1e6
        self.exposure_s = seconds
        return self.exposure_s

    def set_gain(self, gain: float) -> float:
        if not 1.0 <= gain <= self.keys["max_gain"]:
            raise ExposureRefused("the simulated camera takes gains from 1 to %g, not %g"
                                  % (self.keys["max_gain"], gain))
        self.gain = float(gain)
        self.simulator.K = self.keys["gain_K"] * self.gain
        return self.gain

    def set_dark(self, dark: bool) -> None:
        self.dark = bool(dark)

    def photons(self) -> float:
        """The mean photons a pixel of the next frame collects (0 with the shutter closed)."""
        if self.dark:
            return 0.0
        drift = 1.0 + self.keys["drift_percent_per_frame"] / 100.0 * self.taken
        return self.keys["photons_per_pixel_per_s"] * self.exposure_s * drift

    def grab(self, count: int) -> Iterator[Grabbed]:
        if self.closed:
            raise CaptureError("the simulated camera is closed")
        frame_s = self.keys["frame_ms"] / 1000.0
        for _ in range(count):
            photons = self.photons()
            frame = self.simulator.frame(photons, self.exposure_s * 1e9)
            if frame_s:
                time.sleep(max(frame_s, self.exposure_s))
            self.taken += 1
            yield Grabbed(frame=frame, exposure_s=self.exposure_s, gain=self.gain,
                          temperature_c=self.keys["temperature_c"], time_s=time.time(),
                          frame_id=self.taken)

    def close(self) -> None:
        self.closed = True


def open_camera(text: str) -> SimCamera:
    return SimCamera(parse(text))


def photons_per_s(camera: object) -> Optional[float]:
    """The light a simulated camera knows it has (photons a pixel a second), None for others."""
    return camera.keys["photons_per_pixel_per_s"] if isinstance(camera, SimCamera) else None


def truth(camera: SimCamera, exposures_s: List[float], stack_exposure_s: float) -> Dict[str, float]:
    """What a series of the simulated camera at its present gain should give: K, the read noise
    (the dark noise at no exposure), the saturation capacity (at the exposure of the largest
    expected temporal variance among EXPOSURES_S) and the stacks' DSNU and PRNU (at
    STACK_EXPOSURE_S)."""
    s = camera.simulator
    rate = camera.keys["photons_per_pixel_per_s"]
    variances = [s.expected_pair(rate * t, t * 1e9)[1] for t in exposures_s]
    top = max(range(len(exposures_s)), key=lambda i: (variances[i], exposures_s[i]))
    made = {"gain_K": s.K, "dark_noise_e": s.read_noise,
            "saturation_capacity_e": s.eta * rate * exposures_s[top],
            "saturation_exposure_s": exposures_s[top]}
    spatial = simulator.spatial_truth(s, rate * stack_exposure_s, stack_exposure_s * 1e9)
    made.update({k: spatial[k] for k in ("dsnu_e", "prnu_percent")})
    return made
