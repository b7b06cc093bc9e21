"""The run of a capture: the plan taken shot by shot, each frame written whole (or not at all)
by a writer thread while the next frames are taken, its record kept, the light checked, and at
the end the descriptors, the camera file, capture.json and the data sheet.

The run's folder holds plan.json (written before the first frame: what --resume checks the
frames on disk against) and capture.json (the frames' records, rewritten whole as the run goes
and when it stops): a run that stopped resumes from the frames its records name, once each is
found whole on disk."""
import contextlib
import io
import json
import math
import os
import queue
import shlex
import subprocess
import sys
import threading
import time
from dataclasses import asdict, dataclass, field
from typing import (Any, Callable, Dict, Iterable, List, Literal, Optional, Sequence, Tuple,
                    Union)

import numpy as np
import numpy.typing as npt

from noisediff import writer
from noisediff._core import frame_sum
from noisediff.capture import files, plan as planning
from noisediff.capture.camera import Camera, CameraInfo, Grabbed
from noisediff.capture.errors import CaptureError, FrameRefused
from noisediff.capture.plan import Plan, Setting, Shot
from noisediff.capture.sources import open_source
from noisediff.errors import NoisediffError, OutputError, UsageError
from noisediff.frames import read_frame

PLAN = "plan.json"
RECORDS = "capture.json"
CAMERA_FILE = "camera.toml"
SHEET = "sheet"
DRIFT_WARN = 0.5     # % of the reference's signal: a warning in the sheet
DRIFT_STOP = 2.0     # %: the capture stops
QUEUE = 2            # frames waiting for the writer: memory stays a few frames
SAVE_EVERY_S = 2.0   # capture.json is rewritten at most this often, and when the run stops
H = 6.62607015e-34   # J s
C = 299792458.0      # m/s
DARK_WAYS = ("auto", "prompt", "shutter", "command")
DarkWay = Literal["auto", "prompt", "shutter", "command"]
FrameFormat = Literal["pgm", "tiff", "fits"]
PROMPT_DARK = "cover the sensor, then press Enter"
PROMPT_LIGHT = "uncover the sensor, then press Enter"


@dataclass
class Record:
    """One frame as it was written: what was asked and what the camera reported."""
    file: str
    setting: str
    kind: str
    step: Optional[int]
    requested_exposure_s: float
    exposure_s: float
    requested_gain: Optional[float]
    gain: Optional[float]
    temperature_c: Optional[float]
    time_s: float
    frame_id: Optional[int]
    mean: float
    sum: int       # the exact sum of the samples, which --resume checks the file against
    size: int      # of the file, in bytes


@dataclass
class Captured:
    """What noisediff.capture() returns: the plan, every frame's record, the descriptors (one a
    setting), the camera file, capture.json, the data sheet's folder (None without one), and the
    warnings of the run."""
    plan: Plan
    records: List[Record]
    descriptors: List[str] = field(default_factory=list)
    camera_file: Optional[str] = None
    records_file: Optional[str] = None
    sheet: Optional[str] = None
    warnings: List[str] = field(default_factory=list)


def _quiet(text: str) -> None:
    pass


class Light:
    """How the light is put out and back for the dark frames: the camera's shutter, a person at
    the terminal, or a bench's commands (run without a shell: their words are split as a shell
    would, but no shell sees them)."""

    def __init__(self, way: str, camera: Camera, dark_command: Optional[str],
                 light_command: Optional[str], ask: Callable[[str], Any]):
        self.way, self.camera, self.ask = way, camera, ask
        self.commands = {True: dark_command, False: light_command}
        self.dark: Optional[bool] = None   # unknown until set once

    def set(self, dark: bool) -> None:
        if self.dark is dark:
            return
        if self.way == "shutter":
            self.camera.set_dark(dark)
        elif self.way == "prompt":
            self.ask(PROMPT_DARK if dark else PROMPT_LIGHT)
        else:
            command = self.commands[dark]
            assert command is not None
            words = shlex.split(command)
            try:
                done = subprocess.run(words, stdin=subprocess.DEVNULL, check=False)
            except OSError as e:
                raise CaptureError("cannot run the %s command %s: %s" % (
                    "dark" if dark else "light", words[0], e.strerror or e)) from None
            if done.returncode != 0:
                raise CaptureError("the %s command %r ended with status %d" % (
                    "dark" if dark else "light", command, done.returncode))
        self.dark = dark


def dark_way(way: str, info: CameraInfo, dark_command: Optional[str],
             light_command: Optional[str], terminal: bool) -> str:
    """The way the dark frames are made, refused before any frame where there is none."""
    if way not in DARK_WAYS:
        raise UsageError("--dark is one of %s, not %r" % (", ".join(DARK_WAYS), way))
    if (dark_command is None) != (light_command is None):
        raise UsageError("give --dark-command and --light-command together: the first puts the "
                         "light out for the dark frames, the second back on")
    for command in (dark_command, light_command):
        if command is not None:
            try:
                words = shlex.split(command)
            except ValueError as e:
                raise UsageError("cannot split the command %r into words: %s" % (command, e)) from None
            if not words:
                raise UsageError("an empty --dark-command or --light-command")
    if way == "auto":
        way = ("command" if dark_command is not None else "shutter" if info.has_shutter
               else "prompt")
        if way == "prompt" and not terminal:
            raise UsageError("no way to take the dark frames: the camera has no shutter and "
                             "there is no terminal to ask for the sensor to be covered; give "
                             "--dark-command and --light-command")
    if way == "command" and dark_command is None:
        raise UsageError("--dark command needs --dark-command and --light-command")
    if way == "shutter" and not info.has_shutter:
        raise UsageError("--dark shutter: the camera has no shutter; cover the sensor "
                         "(--dark prompt) or switch the light (--dark-command, --light-command)")
    if way == "prompt" and not terminal:
        raise UsageError("--dark prompt needs a terminal to ask for the sensor to be covered; "
                         "give --dark-command and --light-command")
    return way


class FrameWriter:
    """Writes frames in a thread of its own, each through writer.write_all (whole or not at
    all), while the camera takes the next; at most QUEUE frames wait. A failure stops it and is
    raised in the capture's thread at its next put() or at finish()."""

    def __init__(self, out: str, bits: int, kind: str, records: List[Record]):
        self.out, self.bits, self.kind, self.records = out, bits, kind, records
        self.buffer: Optional["npt.NDArray[Any]"] = None
        self.queue: "queue.Queue[Optional[Tuple[Any, ...]]]" = queue.Queue(QUEUE)
        self.error: Optional[BaseException] = None
        self.thread = threading.Thread(target=self._work, name="noisediff-frame-writer", daemon=True)
        self.thread.start()

    def _work(self) -> None:
        while True:
            item = self.queue.get()
            try:
                if item is None:
                    return
                if self.error is None:
                    self._write(*item)
            except BaseException as e:  # raised again in the capture's thread
                self.error = e
            finally:
                self.queue.task_done()

    def _write(self, grabbed: Grabbed, shot: Shot, path: str, setting: Setting,
               requested_gain: Optional[float]) -> None:
        frame = grabbed.frame
        top = (1 << self.bits) - 1
        if self.bits < 16 and frame.size and int(frame.max()) > top:
            raise FrameRefused("%s: a sample of %d, above the camera's %d bits: not the pixel "
                               "format it describes" % (path, int(frame.max()), self.bits))
        total = frame_sum(frame)
        content: Union[bytes, Callable[[str], None]]
        if self.kind == "pgm":
            content, size, self.buffer = files.pgm_writer(frame, self.bits, self.buffer)
        else:
            header = {"exposure_s": grabbed.exposure_s, "gain": grabbed.gain,
                      "temperature_c": grabbed.temperature_c, "time_s": grabbed.time_s}
            content = files.frame_bytes(frame, self.bits, self.kind, header)
            size = len(content)
        target = os.path.join(self.out, path)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        try:
            writer.write_all([(target, content)])
        except OutputError as e:
            raise OutputError("cannot write the frame %s: %s" % (target, e)) from None
        self.records.append(Record(
            file=path, setting=setting.name, kind=shot.kind, step=shot.step,
            requested_exposure_s=shot.exposure_s, exposure_s=grabbed.exposure_s,
            requested_gain=requested_gain, gain=grabbed.gain, temperature_c=grabbed.temperature_c,
            time_s=grabbed.time_s, frame_id=grabbed.frame_id, mean=total / frame.size,
            sum=total, size=size))

    def raise_error(self) -> None:
        if self.error is not None:
            raise self.error

    def put(self, *item: Any) -> None:
        self.raise_error()
        self.queue.put(item)

    def drain(self) -> None:
        """Every frame given so far written (or the writer stopped)."""
        self.queue.join()

    def finish(self) -> None:
        self.stop()
        self.raise_error()

    def stop(self) -> None:
        """The frames given so far written, and the thread ended."""
        self.queue.put(None)
        self.thread.join()


class Progress:
    """A bar with the time left on a terminal, one line per stage otherwise."""

    def __init__(self, total: int, stream: Optional[Any], terminal: bool):
        self.total, self.stream, self.terminal = total, stream, terminal
        self.done = 0
        self.start = time.monotonic()
        self.drawn = False

    def stage(self, text: str) -> None:
        if self.stream is None:
            return
        if self.terminal:
            self._draw(text)
        else:
            print("%s (%d of %d frames done)" % (text, self.done, self.total), file=self.stream,
                  flush=True)

    def frame(self, text: str) -> None:
        self.done += 1
        if self.stream is not None and self.terminal:
            self._draw(text)

    def _draw(self, text: str) -> None:
        share = self.done / self.total if self.total else 1.0
        spent = time.monotonic() - self.start
        left = spent / share - spent if share > 0 else float("nan")
        width = 30
        bar = "#" * int(width * share) + "." * (width - int(width * share))
        shown = planning.duration_text(left) + " left" if math.isfinite(left) else ""
        line = "\r[%s] %d/%d %s %s" % (bar, self.done, self.total, shown, text)
        print(line[:100].ljust(100), end="", file=self.stream, flush=True)
        self.drawn = True

    def end(self) -> None:
        if self.stream is not None and self.drawn:
            print(file=self.stream, flush=True)
            self.drawn = False


def photons_of(camera: Camera, info: CameraInfo, irradiance: Optional[float],
               wavelength_nm: Optional[float], pixel_size_um: Optional[float]
               ) -> Tuple[Optional[Callable[[float], float]], Optional[str]]:
    """The photons a pixel gets in an exposure (a function of the seconds) and the light's
    words for the camera file, or (None, None) without a calibrated light."""
    if irradiance is not None:
        if wavelength_nm is None:
            raise UsageError("--irradiance needs --wavelength (nm) to count the photons")
        size = pixel_size_um if pixel_size_um is not None else info.pixel_size_um
        if size is None:
            raise UsageError("--irradiance needs the pixel size: the camera does not give it; "
                             "give --pixel-size-um")
        for name, value in (("--irradiance", irradiance), ("--wavelength", wavelength_nm),
                            ("--pixel-size-um", size)):
            if not (math.isfinite(value) and value > 0):
                raise UsageError("%s must be a number above 0, not %r" % (name, value))
        area = size * 1e-6 * size * 1e-6
        energy = H * C / (wavelength_nm * 1e-9)
        watts = irradiance
        return ((lambda t: area * watts * t / energy),
                "a calibrated light of %g W/m^2 at %g nm" % (irradiance, wavelength_nm))
    if wavelength_nm is not None:
        raise UsageError("--wavelength without --irradiance counts no photons")
    from noisediff.capture.sources import sim
    known = sim.photons_per_s(camera)
    if known is not None:
        rate = known
        return ((lambda t: rate * t),
                "the simulated camera's light, %g photons a pixel a second" % rate)
    return None, None


def capture(source: Union[str, Camera], out: str, *, steps: int = planning.STEPS,
            stack: int = planning.STACK, gains: Optional[Sequence[float]] = None,
            dark: DarkWay = "auto", dark_command: Optional[str] = None,
            light_command: Optional[str] = None, irradiance: Optional[float] = None,
            wavelength_nm: Optional[float] = None, pixel_size_um: Optional[float] = None,
            frame_format: FrameFormat = "pgm", max_exposure_s: float = planning.LONGEST,
            drift_warn: float = DRIFT_WARN,
            drift_stop: float = DRIFT_STOP, resume: bool = False, dry_run: bool = False,
            sheet: bool = True, say: Optional[Callable[[str], None]] = None,
            progress: Optional[Any] = None, ask: Optional[Callable[[str], Any]] = None,
            terminal: Optional[bool] = None) -> Captured:
    """Captures the whole series of the camera SOURCE (a source's text, "sim:...", or an opened
    Camera) into the folder OUT and makes its data sheet; returns what it captured.

    SAY receives the plan's and the run's lines (None: said to nobody), PROGRESS is the stream
    of the progress (None: none), ASK(prompt) waits for the person at the terminal (default:
    input() on standard input), TERMINAL whether there is one (default: standard input is a
    terminal). Refusals are NoisediffError: UsageError before any frame, CaptureError when the
    camera fails or the light drifts past DRIFT_STOP %, OutputError when a frame cannot be
    written; the frames written so far stay, and resume=True continues the run."""
    say = say or _quiet
    if terminal is None:
        terminal = sys.stdin is not None and sys.stdin.isatty()
    ask = ask or (lambda prompt: input(prompt + " "))
    if frame_format not in files.FORMATS:
        raise UsageError("the frame format is one of %s, not %r" % (", ".join(files.FORMATS),
                                                                    frame_format))
    if steps < planning.STEPS:
        raise UsageError("a series has at least %d exposure steps, not %d" % (planning.STEPS, steps))
    if stack < 2:
        raise UsageError("a stack has at least 2 frames, not %d" % stack)
    if not (math.isfinite(max_exposure_s) and max_exposure_s > 0):
        raise UsageError("the longest exposure probed must be a number of seconds above 0, not "
                         "%r" % (max_exposure_s,))
    if not 0 <= drift_warn <= drift_stop:
        raise UsageError("the light's warning limit must lie between 0 and its stop limit "
                         "(%g %%), not %g %%" % (drift_stop, drift_warn))
    if sheet and frame_format == "fits":
        from noisediff.emva import measure
        if "fits" not in measure.FORMATS:
            raise UsageError("the data sheet does not read FITS frames: give --no-sheet with "
                             "--format fits, or take PGM or TIFF frames")
    gain_list = list(gains) if gains else None
    if gain_list is not None:
        if any(not math.isfinite(g) for g in gain_list) or len(set(gain_list)) != len(gain_list):
            raise UsageError("the gains are finite numbers, each once: %r" % (gain_list,))
    plan_path, records_path = os.path.join(out, PLAN), os.path.join(out, RECORDS)
    if resume:
        if not os.path.isfile(plan_path):
            raise UsageError("nothing to resume in %s: it holds no %s" % (out, PLAN))
    elif os.path.exists(plan_path) and not dry_run:
        raise UsageError("%s holds a capture already (%s): give --resume to continue it, or "
                         "another folder" % (out, PLAN))

    camera = open_source(source) if isinstance(source, str) else source
    source_text = source if isinstance(source, str) else type(source).__name__
    try:
        info = camera.describe()
        way = dark_way(dark, info, dark_command, light_command, terminal)
        photons, light_words = photons_of(camera, info, irradiance, wavelength_nm, pixel_size_um)
        if gain_list is not None and info.gain_range is None:
            raise UsageError("the camera has no gain setting: --gains cannot be taken")
        if gain_list is not None:
            low, high = info.gain_range  # type: ignore[misc]
            outside = [g for g in gain_list if not low <= g <= high]
            if outside:
                raise UsageError("the camera's gain lies in %g to %g, not %s" % (
                    low, high, ", ".join("%g" % g for g in outside)))
        records: List[Record] = []
        warnings: List[str] = []
        light = Light(way, camera, dark_command, light_command, ask)
        if resume:
            the_plan = _resumed_plan(plan_path, info, source_text)
            records = _verified_records(out, records_path, the_plan, say)
            say("resuming: %d of %d frames on disk" % (len(records), the_plan.frames()))
        else:
            light.set(False)  # the probe needs the light
            the_plan = _probed_plan(camera, info, source_text, gain_list, steps, stack,
                                    frame_format, max_exposure_s, say)
        for line in planning.describe(the_plan):
            say(line)
        if photons is None:
            warnings.append("no calibrated light (--irradiance and --wavelength): the data sheet "
                            "gives no figure that needs the photons")
        if dry_run:
            return Captured(the_plan, records, warnings=warnings)
        made = not os.path.isdir(out)
        try:
            os.makedirs(out, exist_ok=True)
        except OSError as e:
            raise OutputError("cannot make the folder %s: %s" % (out, e.strerror))
        if not resume:
            _write_json(plan_path, the_plan.to_json(), out if made else None)
        _take(camera, info, the_plan, out, records, light, warnings, drift_warn, drift_stop,
              records_path, progress, terminal, say)
        return _finish(out, the_plan, info, records, warnings, photons, light_words, way,
                       records_path, sheet, say)
    finally:
        if isinstance(source, str):
            camera.close()


def _probed_plan(camera: Camera, info: CameraInfo, source: str, gains: Optional[List[float]],
                 steps: int, stack: int, frame_format: str, longest: float,
                 say: Callable[[str], None]) -> Plan:
    settings: List[Setting] = []
    intervals: List[Tuple[float, float]] = []
    choices: List[Optional[float]] = list(gains) if gains else [None]
    for gain in choices:
        name = "series" if gain is None else "gain-%g" % gain
        if gain is not None:
            camera.set_gain(gain)
        saturation, probes, taken = planning.probe_saturation(camera, info, say=say,
                                                              longest=longest)
        intervals += taken
        settings.append(Setting(name, gain, saturation, probes))
    return planning.make_plan(source, info, settings, steps=steps, stack=stack,
                              frame_format=frame_format, suffix=files.FORMATS[frame_format],
                              frame_time_s=planning.frame_time(intervals))


def _resumed_plan(path: str, info: CameraInfo, source: str) -> Plan:
    try:
        with open(path, encoding="utf-8") as stream:
            the_plan = Plan.from_json(json.load(stream))
    except (OSError, ValueError, TypeError, KeyError) as e:
        raise UsageError("cannot resume from %s: %s" % (path, e)) from None
    now = asdict(info)
    keys = ("vendor", "model", "serial", "width", "height", "bits", "pixel_format")
    differ = [k for k in keys if the_plan.camera.get(k) != now[k]]
    if differ:
        raise UsageError("cannot resume: the camera is not the plan's (%s: %s, not %s)" % (
            ", ".join(differ), ", ".join(repr(now[k]) for k in differ),
            ", ".join(repr(the_plan.camera.get(k)) for k in differ)))
    return the_plan


def _verified_records(out: str, path: str, the_plan: Plan, say: Callable[[str], None]) -> List[Record]:
    """The records of the frames on disk that are whole and the plan's; frames not recorded, or
    changed since, are taken again."""
    if not os.path.isfile(path):
        return []
    try:
        with open(path, encoding="utf-8") as stream:
            data = json.load(stream)
        records = [Record(**r) for r in data["frames"]]
    except (OSError, ValueError, TypeError, KeyError) as e:
        raise UsageError("cannot resume from %s: %s" % (path, e)) from None
    planned = {f for shot in the_plan.shots for f in shot.files}
    kept = []
    for record in records:
        if record.file not in planned:
            raise UsageError("cannot resume: %s names the frame %s, which is not the plan's"
                             % (path, record.file))
        target = os.path.join(out, record.file)
        try:
            size = os.stat(target).st_size
            samples = read_frame(target).samples if size == record.size else None
        except (OSError, NoisediffError):
            say("taken again: %s (missing or unreadable)" % record.file)
            continue
        if samples is None or samples.shape != (the_plan.camera["height"], the_plan.camera["width"]) \
                or frame_sum(samples) != record.sum:
            say("taken again: %s (not the frame recorded)" % record.file)
            continue
        kept.append(record)
    return kept


def _write_json(path: str, data: Any, made: Optional[str] = None) -> None:
    writer.write_all([(path, json.dumps(data, indent=1, allow_nan=False) + "\n")],
                     made_folder=made)


def _records_json(the_plan: Plan, records: List[Record], warnings: List[str],
                  checks: List[Dict[str, Any]], complete: bool) -> Dict[str, Any]:
    order = {f: i for i, f in enumerate(f for shot in the_plan.shots for f in shot.files)}
    return {"source": the_plan.source, "camera": the_plan.camera, "complete": complete,
            "frames": [asdict(r) for r in sorted(records, key=lambda r: order[r.file])],
            "light_checks": checks, "warnings": warnings}


def _stage_name(shot: Shot, setting: Setting) -> str:
    words = {"dark": "dark pairs", "dark_stack": "dark stack", "reference": "light check",
             "bright": "bright pairs", "bright_stack": "bright stack"}[shot.kind]
    return "%s: %s" % (setting.name, words)


def _take(camera: Camera, info: CameraInfo, the_plan: Plan, out: str, records: List[Record],
          light: Light, warnings: List[str], drift_warn: float, drift_stop: float,
          records_path: str, progress_stream: Optional[Any], terminal: bool,
          say: Callable[[str], None]) -> None:
    done = {r.file for r in records}
    todo = [f for shot in the_plan.shots for f in shot.files if f not in done]
    progress = Progress(len(todo), progress_stream, terminal and progress_stream is not None
                        and getattr(progress_stream, "isatty", lambda: False)())
    frames = FrameWriter(out, info.bits, the_plan.frame_format, records)
    checks: List[Dict[str, Any]] = []
    last_saved = [time.monotonic()]
    settings = the_plan.settings

    def save(complete: bool = False) -> None:
        _write_json(records_path, _records_json(the_plan, list(records), warnings, checks, complete))
        last_saved[0] = time.monotonic()

    stage = None
    try:
        for shot in the_plan.shots:
            setting = settings[shot.setting]
            missing = [f for f in shot.files if f not in done]
            if shot.kind == "reference":
                # The light check's own pairs: at the first setting's gain, always.
                setting = settings[0]
            if not missing:
                if shot.kind == "reference":
                    _check_light(the_plan, shot, records, checks, warnings, drift_warn, drift_stop, say)
                continue
            if len(shot.files) == 2 and len(missing) == 1:
                # A pair is taken together, or again.
                frames.drain()
                records[:] = [r for r in records if r.file not in shot.files]
                done.difference_update(shot.files)
                missing = list(shot.files)
            if light.way == "prompt" and light.dark is not shot.dark:
                progress.end()  # the question on a line of its own, not after the bar
            light.set(shot.dark)
            name = _stage_name(shot, setting)
            if name != stage:
                stage = name
                progress.stage(name)
            requested_gain = setting.gain
            if requested_gain is not None:
                camera.set_gain(requested_gain)
            camera.set_exposure(shot.exposure_s)
            expected = (info.height, info.width)
            last_id = None
            for grabbed, path in zip(camera.grab(len(missing)), missing):
                if grabbed.frame.shape != expected or grabbed.frame.dtype != np.uint16:
                    raise FrameRefused("%s: the camera sent a frame of %s %s, not %d x %d uint16" % (
                        path, " x ".join(str(n) for n in grabbed.frame.shape[::-1]),
                        grabbed.frame.dtype, info.width, info.height))
                now = grabbed.frame_id
                if last_id is not None and now is not None and now != last_id + 1:
                    raise FrameRefused("%s: the camera's frame counter went from %d to %d: %d "
                                       "frame(s) dropped" % (path, last_id, now, now - last_id - 1))
                last_id = now
                frames.put(grabbed, shot, path, setting, requested_gain)
                done.add(path)
                progress.frame(name)
                if time.monotonic() - last_saved[0] > SAVE_EVERY_S:
                    frames.drain()
                    save()
            frames.drain()
            frames.raise_error()
            taken = [r for r in records if r.file in set(shot.files)]
            if len(taken) < len(shot.files):
                raise CaptureError("%s: the camera sent %d of %d frames" % (
                    name, len(taken), len(shot.files)))
            if shot.kind == "reference":
                _check_light(the_plan, shot, records, checks, warnings, drift_warn, drift_stop, say)
        frames.finish()
    except BaseException:
        progress.end()
        with contextlib.suppress(BaseException):
            frames.stop()
        with contextlib.suppress(NoisediffError, OSError):
            save()
        raise
    progress.end()
    save()


def _check_light(the_plan: Plan, shot: Shot, records: List[Record], checks: List[Dict[str, Any]],
                 warnings: List[str], drift_warn: float, drift_stop: float,
                 say: Callable[[str], None]) -> None:
    """The reference's signal (its mean less the first setting's dark stack) against its first
    showing: a warning above DRIFT_WARN %, a stop above DRIFT_STOP %."""
    by_file = {r.file: r for r in records}
    dark_stack = next(s for s in the_plan.shots if s.setting == 0 and s.kind == "dark_stack")
    dark_means = [by_file[f].mean for f in dark_stack.files if f in by_file]
    if not dark_means:
        return
    dark = sum(dark_means) / len(dark_means)
    level = sum(by_file[f].mean for f in shot.files) / len(shot.files) - dark
    if any(c["files"] == shot.files for c in checks):
        return
    # At half the saturation's exposure, near half the saturation's signal: a tenth of it is
    # dark frames taken in the light, or a light check in the dark.
    setting = the_plan.settings[0]
    top = max(setting.probes, key=lambda p: p.variance).mean - dark if setting.probes else 0.0
    if not checks and not level > 0.1 * top:
        raise CaptureError("the light check's pair at %s is %.2f DN above the dark frames, where "
                           "the probe saw %.2f DN at saturation: were the dark frames dark, and "
                           "is the light on?" % (planning.seconds_text(shot.exposure_s), level, top))
    first = checks[0]["signal_dn"] if checks else level
    drift = 100.0 * (level / first - 1.0)
    checks.append({"files": shot.files, "signal_dn": level, "drift_percent": drift})
    if not checks[1:]:
        return
    if abs(drift) > drift_stop:
        raise CaptureError("the light drifted by %+.2f %% since the start (the reference's signal "
                           "%.2f DN, at first %.2f DN; the limit is %g %%): the capture stops; "
                           "steady the light and capture again" % (drift, level, first, drift_stop))
    say("light check: %+.2f %% since the start" % drift)
    if abs(drift) > drift_warn:
        words = ("the light drifted by %+.2f %% during the capture (the reference's signal, "
                 "warned above %g %%)" % (drift, drift_warn))
        # One warning: the largest drift seen.
        warnings[:] = [w for w in warnings if not w.startswith("the light drifted by")]
        warnings.append(words)


def _descriptor_points(the_plan: Plan, index: int, records: Dict[str, Record],
                       photons: Optional[Callable[[float], float]]) -> List[Any]:
    from noisediff.emva.descriptor import DescriptorPoint, whole_ns
    points: List[DescriptorPoint] = []
    shots = [s for s in the_plan.shots if s.setting == index and s.kind != "reference"]
    dark_ns: Dict[Tuple[str, Optional[int]], int] = {}
    for shot in shots:
        exposure = records[shot.files[0]].exposure_s
        ns = whole_ns(exposure * 1e9)
        bright = not shot.dark
        key = ("stack" if "stack" in shot.kind else "step", shot.step)
        if not bright:
            dark_ns[key] = ns
        else:
            # A camera that rounds alike in the light and the dark gives the same ns; the dark's
            # point follows the bright one where the read back differs by less than its step.
            ns_dark = dark_ns.get(key)
            if ns_dark is not None and ns_dark != ns:
                for point in points:
                    if not point.bright and point.exposure_ns == ns_dark:
                        point.exposure_ns = ns
        count = photons(exposure) if bright and photons is not None else None
        points.append(DescriptorPoint(bright, ns, count, 0, list(shot.files)))
    return points


def _finish(out: str, the_plan: Plan, info: CameraInfo, records: List[Record],
            warnings: List[str], photons: Optional[Callable[[float], float]],
            light_words: Optional[str], way: str, records_path: str, sheet: bool,
            say: Callable[[str], None]) -> Captured:
    """The descriptors, the camera file and the final capture.json, all or none; then the sheet."""
    from noisediff.emva.descriptor import descriptor_text
    by_file = {r.file: r for r in records}
    outputs = []
    descriptors = []
    for index, setting in enumerate(the_plan.settings):
        points = _descriptor_points(the_plan, index, by_file, photons)
        comments = ["Captured by noisediff-capture from %s%s" % (
            the_plan.source, "" if setting.gain is None else ", gain %g" % setting.gain)]
        if photons is None:
            comments.append("No calibrated light: the b lines give no photon count.")
        else:
            comments.append("Photons from %s." % light_words)
        path = os.path.join(out, setting.name + ".txt")
        outputs.append((path, descriptor_text(points, bits=info.bits, width=info.width,
                                              height=info.height, comments=comments)))
        descriptors.append(path)
    temperatures = [r.temperature_c for r in records if r.temperature_c is not None]
    gains = [s.gain for s in the_plan.settings]
    keys: Dict[str, object] = {
        "vendor": info.vendor, "model": info.model, "serial": info.serial,
        "pixel_size_um": info.pixel_size_um,
        "shutter": {"shutter": "the camera's shutter for the dark frames",
                    "prompt": "the sensor covered by hand for the dark frames",
                    "command": "the bench's light switched off for the dark frames"}[way],
        "interface": the_plan.source.partition(":")[0] if ":" in the_plan.source else None,
        "light_source": light_words,
        "temperature_c": round(sum(temperatures) / len(temperatures), 3) if temperatures else None,
        "notes": "; ".join(warnings) or None,
    }
    settings: Dict[str, object] = {
        "pixel_format": info.pixel_format, "bit_depth": info.bits, "firmware": info.firmware,
        "gain": gains[0] if len(gains) == 1 else None,
        "gains": ", ".join("%g" % g for g in gains if g is not None) if len(gains) > 1 else None,
    }
    camera_path = os.path.join(out, CAMERA_FILE)
    outputs.append((camera_path, files.camera_text(keys, settings)))
    checks = []
    if os.path.isfile(records_path):
        with contextlib.suppress(OSError, ValueError, KeyError):
            with open(records_path, encoding="utf-8") as stream:
                checks = json.load(stream)["light_checks"]
    outputs.append((records_path, json.dumps(_records_json(the_plan, records, warnings, checks, True),
                                             indent=1, allow_nan=False) + "\n"))
    writer.write_all(outputs)
    for w in warnings:
        say("warning: " + w)
    done = Captured(the_plan, sorted(records, key=lambda r: r.file), descriptors, camera_path,
                    records_path, None, list(warnings))
    if sheet:
        done.sheet = _sheet(out, descriptors, camera_path, say)
    return done


def _sheet(out: str, descriptors: List[str], camera_path: str, say: Callable[[str], None]) -> str:
    """The data sheet, written as noisediff-emva writes it, into OUT/sheet."""
    from noisediff.cli import emva as emva_command
    folder = os.path.join(out, SHEET)
    argv = descriptors + ["--out", folder, "--camera", camera_path]
    printed = io.StringIO()
    with contextlib.redirect_stdout(printed):
        emva_command._main(argv)
    for line in printed.getvalue().splitlines():
        say(line)
    return folder


def kept_frames(out: str) -> Optional[Tuple[int, str]]:
    """The frames a stopped run has on disk (by its capture.json), None where it wrote none."""
    try:
        with open(os.path.join(out, RECORDS), encoding="utf-8") as stream:
            return len(json.load(stream)["frames"]), out
    except (OSError, ValueError, KeyError, TypeError):
        return None
