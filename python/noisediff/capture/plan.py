"""The plan of a capture: where the camera saturates (probed), and from it every shot of the
series in the order it is taken.

Saturation is the exposure of the largest temporal variance sigma^2_y = var(A - B) / 2 of a pair
(the maximum of the photon transfer curve). The probe doubles the exposure from the shortest
until the variance has fallen well below its largest value (or the converter clips), then probes
between the largest one's neighbours; a camera whose variance shows no maximum within its
exposure range is refused with what the probes saw.

Each setting (a gain, or the camera as it is) is taken as: its dark frames (a pair at each
exposure, and the dark stack), then the light: the reference exposure (the start of the light
check, or its check between settings), a bright pair at each exposure, the bright stack; the
reference once more at the end. Darks first, so that each setting asks for the sensor to be
covered once and the reference is dark-subtracted from its first showing on."""
import math
from dataclasses import asdict, dataclass, field
from typing import Any, Callable, Dict, List, Optional, Sequence, Tuple

import numpy as np
import numpy.typing as npt

from noisediff.capture.camera import Camera, CameraInfo
from noisediff.capture.errors import CaptureError

STEPS = 50             # the fewest exposure steps a series has
STACK = 100            # frames of each stack
PAST = 1.15            # the longest step, as a share of the saturation's exposure
STACK_SHARE = 0.5      # the stacks' exposure, as a share of the saturation's exposure
FALLEN = 0.7           # past the maximum, the variance falls to at most this share of it
PROBES = 40            # the most probe pairs of one setting
REFINE = 8             # probes between the largest variance's neighbours
CLIPPED = 0.995        # a mean at this share of the converter's top is clipped
LONGEST = 60.0         # s: the longest exposure probed, unless asked for another


@dataclass
class Probe:
    """One probe pair: the exposure read back, the pair's mean and temporal variance (DN, DN^2)."""
    exposure_s: float
    mean: float
    variance: float


@dataclass
class Shot:
    """Frames of one kind at one exposure of one setting: `kind` is bright, dark, bright_stack,
    dark_stack or reference; `step` the exposure step's number (None for the others); `files`
    the frames' paths relative to the run's folder."""
    setting: int
    kind: str
    exposure_s: float
    step: Optional[int]
    files: List[str] = field(default_factory=list)

    @property
    def dark(self) -> bool:
        return self.kind in ("dark", "dark_stack")


@dataclass
class Setting:
    """A gain setting (None: the camera's own, not set) and its probed saturation."""
    name: str
    gain: Optional[float]
    saturation_s: float
    probes: List[Probe] = field(default_factory=list)


@dataclass
class Plan:
    """Everything the run takes, in order; what --resume checks the frames on disk against."""
    source: str
    camera: Dict[str, Any]            # CameraInfo as a dict
    steps: int
    stack: int
    frame_format: str
    settings: List[Setting]
    shots: List[Shot]
    reference_s: float      # the light check's exposure (the first setting's stack exposure)
    # A frame's time as the probes took it: frame_per_exposure times its exposure, and more.
    frame_overhead_s: float
    frame_per_exposure: float = 1.0

    def frames(self) -> int:
        return sum(len(s.files) for s in self.shots)

    def estimated_s(self) -> float:
        return sum(len(s.files) * (self.frame_per_exposure * s.exposure_s + self.frame_overhead_s)
                   for s in self.shots)

    def to_json(self) -> Dict[str, Any]:
        return asdict(self)

    @classmethod
    def from_json(cls, data: Dict[str, Any]) -> "Plan":
        made: Dict[str, Any] = dict(data)
        made["settings"] = [Setting(s["name"], s["gain"], s["saturation_s"],
                                    [Probe(**p) for p in s["probes"]]) for s in data["settings"]]
        made["shots"] = [Shot(**s) for s in data["shots"]]
        return cls(**made)


def pair_statistics(a: "npt.NDArray[Any]", b: "npt.NDArray[Any]") -> Tuple[float, float]:
    """The mean and the temporal variance var(A - B) / 2 (divisor N) of a pair."""
    a64, b64 = a.astype(np.float64), b.astype(np.float64)
    return float((a64.mean() + b64.mean()) / 2), float(np.var(a64 - b64) / 2)


def probe_saturation(camera: Camera, info: CameraInfo, *, say: Callable[[str], None] = print,
                     limit: int = PROBES, longest: float = LONGEST
                     ) -> Tuple[float, List[Probe], List[Tuple[float, float]]]:
    """The exposure (s) of the largest temporal variance up to LONGEST s, the probes taken, and
    each probe frame's exposure and time since the frame before it. CaptureError where the
    variance shows no maximum."""
    low, high = info.exposure_range_s
    top = (1 << info.bits) - 1
    probes: List[Probe] = []
    intervals: List[Tuple[float, float]] = []

    def take(seconds: float) -> Probe:
        if len(probes) >= limit:
            raise CaptureError("no saturation found within %d probe pairs: %s" % (limit, seen(probes)))
        read_back = camera.set_exposure(seconds)
        frames = []
        last = None
        for grabbed in camera.grab(2):
            frames.append(grabbed.frame)
            if last is not None:
                intervals.append((grabbed.exposure_s, grabbed.time_s - last))
            last = grabbed.time_s
            read_back = grabbed.exposure_s
        mean, variance = pair_statistics(frames[0], frames[1])
        probe = Probe(read_back, mean, variance)
        probes.append(probe)
        return probe

    def passed(probe: Probe, best: Probe) -> bool:
        # A variance of nought throughout (a camera that sends one frame again) has no maximum.
        return probe is not best and best.variance > 0 and (
            probe.variance < FALLEN * best.variance or probe.mean >= CLIPPED * top)

    def flat(probe: Probe) -> bool:
        """Whether a signal well above the noise of a mean (the shortest exposure's taken away)
        grew by less than half over the last three doublings: a camera past saturation whose
        variance did not fall, or one that does not expose as asked."""
        if len(probes) < 4:
            return False
        first, before = probes[0].mean, probes[-4].mean
        return before - first > 20 * noise_of_mean(probe, info) and \
            probe.mean - first < 1.5 * (before - first)

    high = min(high, longest)
    seconds = low
    best = take(seconds)
    while True:
        # From the exposure the camera took: one that rounds up to its step doubles from there.
        seconds = max(seconds, probes[-1].exposure_s)
        if seconds >= high:
            break
        seconds = min(high, seconds * 2)
        probe = take(seconds)
        if probe.variance > best.variance:
            best = probe
        if passed(probe, best) or flat(probe):
            break
    if best.variance <= 0:
        raise CaptureError("the frames carry no temporal noise (each pair twice the same frame, at "
                           "every exposure), so the camera's saturation cannot be found: %s"
                           % seen(probes))
    if flat(probes[-1]) and not passed(probes[-1], best):
        probe = probes[-1]
        raise CaptureError("the signal stopped growing with the exposure (%.2f DN above the "
                           "shortest's at %s, %.2f DN at %s) but its temporal variance shows no "
                           "maximum: a camera that does not expose as asked, or whose noise does "
                           "not grow with its signal: %s" % (
                               probes[-4].mean - probes[0].mean, seconds_text(probes[-4].exposure_s),
                               probe.mean - probes[0].mean, seconds_text(probe.exposure_s),
                               seen(probes)))
    last = probes[-1]
    if not passed(last, best) and last.mean - probes[0].mean <= 20 * noise_of_mean(last, info):
        raise CaptureError("no light reaches the sensor: at %s the signal is %.2f DN above the "
                           "shortest exposure's, within the noise of a mean (the light off, the "
                           "sensor covered?): %s" % (seconds_text(last.exposure_s),
                                                     last.mean - probes[0].mean, seen(probes)))
    if not passed(probes[-1], best):
        raise CaptureError("the temporal variance shows no maximum within the exposures probed "
                           "(%g s to %g s%s), so the saturation cannot be found: %s" % (
                               low, high, "; a longer --max-exposure probes further"
                               if high < info.exposure_range_s[1] else "", seen(probes)))
    # Between the largest variance's neighbours, more finely.
    ordered = sorted(probes, key=lambda p: p.exposure_s)
    at = ordered.index(best)
    start = ordered[max(at - 1, 0)].exposure_s
    end = ordered[min(at + 1, len(ordered) - 1)].exposure_s
    for i in range(1, REFINE + 1):
        if len(probes) >= limit:
            break
        probe = take(start + (end - start) * i / (REFINE + 1))
        if probe.variance > best.variance:
            best = probe
    say("saturation near %s (largest temporal variance %.4g DN^2 at a mean of %.1f DN, %d probe "
        "pairs)" % (seconds_text(best.exposure_s), best.variance, best.mean, len(probes)))
    return best.exposure_s, probes, intervals


def frame_time(intervals: Sequence[Tuple[float, float]]) -> Tuple[float, float]:
    """A frame's time as a * exposure + b, fitted to the probe frames' (a camera that exposes
    gives a near 1; one that simulates, near 0), neither below 0."""
    if len(intervals) < 2 or len({t for t, _ in intervals}) < 2:
        return 1.0, 0.0
    t, took = np.array(intervals).T
    a, b = np.polyfit(t, took, 1)
    return max(float(a), 0.0), max(float(b), 0.0)


def noise_of_mean(probe: Probe, info: CameraInfo) -> float:
    """Five standard deviations of a frame's mean of the probe's temporal variance (1 DN^2 at
    least: the converter's step)."""
    return 5 * math.sqrt(max(probe.variance, 1.0) / (info.width * info.height))


def seen(probes: Sequence[Probe]) -> str:
    return "; ".join("%s: mean %.1f DN, variance %.4g DN^2" %
                     (seconds_text(p.exposure_s), p.mean, p.variance)
                     for p in sorted(probes, key=lambda p: p.exposure_s))


def seconds_text(seconds: float) -> str:
    """An exposure as people say it: 12.5 ms, 250 us, 1.5 s."""
    if seconds >= 1:
        return "%.6g s" % seconds
    if seconds >= 1e-3:
        return "%.6g ms" % (seconds * 1e3)
    return "%.6g us" % (seconds * 1e6)


def exposures(low: float, high: float, saturation_s: float, steps: int) -> List[float]:
    """STEPS exposures equally spaced from the shortest to PAST times the saturation's."""
    longest = min(high, saturation_s * PAST)
    if steps < 2 or not longest > low:
        return [low] * max(steps, 1)
    return [low + (longest - low) * i / (steps - 1) for i in range(steps)]


def frame_name(setting: Setting, kind: str, step: Optional[int], number: int, suffix: str) -> str:
    where = "%s_%03d" % (kind, step) if step is not None else kind
    return "frames/%s/%s_%03d%s" % (setting.name, where, number, suffix)


def make_plan(source: str, info: CameraInfo, settings: List[Setting], *, steps: int = STEPS,
              stack: int = STACK, frame_format: str = "pgm", suffix: str = ".pgm",
              frame_time_s: Tuple[float, float] = (1.0, 0.0)) -> Plan:
    """The series of every setting in the order it is taken (the module's docstring)."""
    low, high = info.exposure_range_s
    shots: List[Shot] = []
    reference_s = max(low, settings[0].saturation_s * STACK_SHARE)
    references = 0

    def shot(setting_index: int, kind: str, seconds: float, step: Optional[int], count: int) -> None:
        nonlocal references
        setting = settings[setting_index]
        first = 0
        if kind == "reference":
            first, references = references * 2, references + 1
        folder = setting if kind != "reference" else settings[0]
        files = [frame_name(folder, kind, step, first + n, suffix) for n in range(count)]
        shots.append(Shot(setting_index, kind, seconds, step, files))

    for index, setting in enumerate(settings):
        ladder = exposures(low, high, setting.saturation_s, steps)
        stack_s = max(low, setting.saturation_s * STACK_SHARE)
        for step, seconds in enumerate(ladder):
            shot(index, "dark", seconds, step, 2)
        shot(index, "dark_stack", stack_s, None, stack)
        shot(index, "reference", reference_s, None, 2)
        for step, seconds in enumerate(ladder):
            shot(index, "bright", seconds, step, 2)
        shot(index, "bright_stack", stack_s, None, stack)
    shot(len(settings) - 1, "reference", reference_s, None, 2)
    return Plan(source=source, camera=asdict(info), steps=steps, stack=stack,
                frame_format=frame_format, settings=settings, shots=shots,
                reference_s=reference_s, frame_overhead_s=frame_time_s[1],
                frame_per_exposure=frame_time_s[0])


def describe(plan: Plan) -> List[str]:
    """The plan as lines a person reads before the capture starts."""
    c = plan.camera
    name = " ".join(str(c[k]) for k in ("vendor", "model") if c.get(k)) or "camera"
    lines = ["Plan for %s (%s), %d x %d, %d bits (%s):" % (
        name, plan.source, c["width"], c["height"], c["bits"], c["pixel_format"])]
    for index, setting in enumerate(plan.settings):
        shots = [s for s in plan.shots if s.setting == index]
        ladder = [s.exposure_s for s in shots if s.kind == "bright"]
        stack = next(s for s in shots if s.kind == "bright_stack")
        lines.append("  setting %s%s: saturation at %s" % (
            setting.name, "" if setting.gain is None else " (gain %g)" % setting.gain,
            seconds_text(setting.saturation_s)))
        past = sum(1 for t in ladder if t > setting.saturation_s)
        lines.append("    %d exposures from %s to %s (%d past saturation), a bright and a dark "
                     "pair at each" % (len(ladder), seconds_text(ladder[0]),
                                       seconds_text(ladder[-1]), past))
        lines.append("    bright and dark stacks of %d frames at %s" % (len(stack.files),
                                                                     seconds_text(stack.exposure_s)))
    references = sum(1 for s in plan.shots if s.kind == "reference")
    lines.append("  light check: a pair at %s, %d times (%s)" % (
        seconds_text(plan.reference_s), references,
        "start, between settings, end" if len(plan.settings) > 1 else "start and end"))
    lines.append("  %d frames, about %s" % (plan.frames(), duration_text(plan.estimated_s())))
    return lines


def duration_text(seconds: float) -> str:
    seconds = max(0, int(math.ceil(seconds)))
    hours, rest = divmod(seconds, 3600)
    minutes, seconds = divmod(rest, 60)
    if hours:
        return "%d h %02d min" % (hours, minutes)
    if minutes:
        return "%d min %02d s" % (minutes, seconds)
    return "%d s" % seconds
