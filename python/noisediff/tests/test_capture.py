"""noisediff.capture on the simulated source, end to end: the figures of its sheet against the
simulator's truth, the plan as the manual says it, what is written, the light check, and runs
that stop (a camera lost or silent, Ctrl-C, a full disk) and resume."""
import io
import json
import math
import os
import re

import numpy as np
import pytest

import noisediff
from noisediff import writer
from noisediff.capture import plan as planning
from noisediff.capture.camera import Grabbed
from noisediff.capture.errors import CameraLost, CameraTimeout, CaptureError, FrameRefused
from noisediff.capture.sources import open_source, sim
from noisediff.emva.camera import read_camera
from noisediff.emva.descriptor import read_descriptor
from noisediff.errors import OutputError, UsageError

SMALL = "sim:width=32,height=24,seed=3"


def run(source, out, **options):
    options.setdefault("terminal", False)
    return noisediff.capture(source, str(out), **options)


@pytest.fixture(scope="module")
def whole(tmp_path_factory):
    """A whole series of a 96 x 72 simulated camera with stacks of 16, and its sheet."""
    out = tmp_path_factory.mktemp("capture")
    camera = open_source("sim:width=96,height=72,seed=5")
    captured = run(camera, out, stack=16)
    with open(os.path.join(captured.sheet, "results.json"), encoding="utf-8") as stream:
        results = json.load(stream)
    bright = [s for s in captured.plan.shots if s.kind == "bright"]
    stack = next(s for s in captured.plan.shots if s.kind == "bright_stack")
    exposures = [next(r.exposure_s for r in captured.records if r.file == s.files[0]) for s in bright]
    truth = sim.truth(camera, exposures, stack.exposure_s)
    return captured, results, truth


def test_the_sheet_gives_the_simulators_truth(whole):
    captured, results, truth = whole
    f = {name: entry["value"] for name, entry in results["figures"].items()}
    pixels = 96 * 72
    pair = math.sqrt(2.0 / pixels)
    # About four standard errors of what limits each figure: K a fit over some 30 pairs (and the
    # gentle non-linearity's bias); sigma_d K's error and its dark variances'; the saturation
    # one step of the ladder either way, where the largest measured variance may fall; DSNU and
    # PRNU a spatial variance of the pixels, with the stack's temporal noise (a third of the
    # dark one, a tenth of the bright one) in it.
    bend = 2 * 0.003 * 0.6
    gain = 4 * pair / math.sqrt(30) + bend
    allowed = {"gain_K": gain, "dark_noise_e": gain + 4 * pair / 2 / math.sqrt(10),
               "saturation_capacity_e": planning.PAST / (planning.STEPS - 1) + gain,
               "dsnu_e": gain + 4 * pair * 1.4 / 2, "prnu_percent": gain + 4 * pair * 1.1 / 2}
    for name, limit in allowed.items():
        assert f[name] is not None, results["figures"][name].get("note")
        assert abs(f[name] / truth[name] - 1) <= limit, (name, f[name], truth[name])


def test_the_plan_is_as_documented(whole):
    captured, results, truth = whole
    plan = captured.plan
    (setting,) = plan.settings
    bright = [s.exposure_s for s in plan.shots if s.kind == "bright"]
    dark = [s.exposure_s for s in plan.shots if s.kind == "dark"]
    # 50 equal steps from the shortest exposure to past saturation, a dark pair at each.
    assert len(bright) == planning.STEPS and dark == bright
    assert bright[0] == plan.camera["exposure_range_s"][0]
    assert np.allclose(np.diff(bright), bright[1] - bright[0], rtol=1e-9)
    assert bright[-1] == pytest.approx(setting.saturation_s * planning.PAST)
    assert sum(t > setting.saturation_s for t in bright) >= 5
    # The probe's saturation is the truth's, within the ladder's step.
    assert setting.saturation_s == pytest.approx(truth["saturation_exposure_s"],
                                                 rel=2 * planning.PAST / planning.STEPS)
    assert len(setting.probes) <= planning.PROBES
    # The stacks: 16 frames each at half the saturation, inside the gain's fit range.
    stacks = {s.kind: s for s in plan.shots if "stack" in s.kind}
    assert [len(s.files) for s in stacks.values()] == [16, 16]
    assert stacks["bright_stack"].exposure_s == pytest.approx(setting.saturation_s / 2)
    signal = [p["mu_y"] - p["mu_y_dark"] for p in results["points"]]
    top = max(results["points"], key=lambda p: p["var_y"] - p["var_y_dark"])
    stack_signal = results["spatial"]["bright"]["mean"] - results["spatial"]["dark"]["mean"]
    assert 0.4 < stack_signal / (top["mu_y"] - top["mu_y_dark"]) < 0.7
    assert max(signal) > top["mu_y"] - top["mu_y_dark"]  # points past saturation
    # The light checked at the start and the end; the sim's light is steady.
    checks = [s for s in plan.shots if s.kind == "reference"]
    assert len(checks) == 2 and plan.shots[-1].kind == "reference"
    assert captured.warnings == []


def test_what_is_written_reads_back(whole):
    captured, results, _ = whole
    out = os.path.dirname(captured.records_file)
    (descriptor,) = captured.descriptors
    d = read_descriptor(descriptor)
    assert (d.bits, d.width, d.height, d.release) == (12, 96, 72, "4.0")
    named = sorted(i for p in d.points for i in p.images)
    with open(captured.records_file, encoding="utf-8") as stream:
        records = json.load(stream)
    assert records["complete"] is True
    frames = {r["file"]: r for r in records["frames"]}
    # Every frame of the plan is recorded, whole on disk, and all but the light checks are named.
    assert sorted(frames) == sorted(f for s in captured.plan.shots for f in s.files)
    assert named == sorted(f for f in frames if "reference" not in f)
    for name, r in frames.items():
        frame, _ = noisediff.read_pgm(os.path.join(out, name))
        assert os.path.getsize(os.path.join(out, name)) == r["size"]
        assert int(frame.sum(dtype=np.uint64)) == r["sum"] and r["mean"] == r["sum"] / frame.size
        assert r["exposure_s"] == r["requested_exposure_s"] and r["temperature_c"] == 25.0
    # The photons of the sim's light, at the exposure read back.
    point = next(p for p in d.points if p.bright)
    assert point.photons == pytest.approx(400000.0 * point.exposure_ns * 1e-9, rel=1e-9)
    camera = read_camera(captured.camera_file)
    assert (camera.vendor, camera.model, camera.serial, camera.pixel_size_um) == \
        ("noisediff", "simulated camera", "sim-5", 5.0)
    assert camera.settings["pixel_format"] == "Mono12" and camera.temperature_c == 25.0
    assert results["camera"]["model"] == "simulated camera"
    assert not [n for n in os.listdir(out) if n.startswith(".")]


def test_a_camera_that_rounds_the_exposure_gives_the_read_back_values(tmp_path):
    captured = run(SMALL + ",exposure_step_us=1000", tmp_path, stack=4, sheet=False)
    d = read_descriptor(captured.descriptors[0])
    assert all(p.exposure_ns % 1_000_000 == 0 for p in d.points)
    asked = {r.requested_exposure_s for r in captured.records}
    assert any(t * 1e3 != round(t * 1e3) for t in asked)  # it was asked for other exposures


class Wrapped:
    """The simulated camera of SOURCE, as it is but where a subclass says otherwise."""

    def __init__(self, source):
        self.camera = open_source(source)

    def __getattr__(self, name):
        return getattr(self.camera, name)


class Faulty(Wrapped):
    """A simulated camera that fails after AFTER frames: raises ERROR, or sends a frame of
    another size, or skips one of its counter."""

    def __init__(self, source, after, error):
        super().__init__(source)
        self.after, self.error = after, error
        self.sent = self.skipped = 0

    def grab(self, count):
        for grabbed in self.camera.grab(count):
            self.sent += 1
            if self.sent > self.after:
                if self.error == "size":
                    grabbed = Grabbed(grabbed.frame[:-1], *list(vars(grabbed).values())[1:])
                elif self.error == "drop":
                    self.skipped = 1
                    grabbed = Grabbed(grabbed.frame, grabbed.exposure_s, grabbed.gain,
                                      grabbed.temperature_c, grabbed.time_s,
                                      grabbed.frame_id + self.skipped)
                else:
                    raise self.error
            yield grabbed


def full_disk_after(monkeypatch, frames):
    """writer.write_all that meets a full disk on the frame after FRAMES frames."""
    real, written = writer.write_all, [0]

    def write_all(outputs, **options):
        if outputs[0][0].endswith(".pgm"):
            written[0] += 1
            if written[0] > frames:
                raise OutputError("No space left on device")
        return real(outputs, **options)
    monkeypatch.setattr(writer, "write_all", write_all)


@pytest.mark.parametrize("error, raised, words", [
    (CameraLost("the camera went away"), CameraLost, "went away"),
    (CameraTimeout("no frame in 5 s"), CameraTimeout, "no frame"),
    (KeyboardInterrupt(), KeyboardInterrupt, ""),
    ("disk", OutputError, "No space left on device"),
])
def test_a_run_that_stops_keeps_its_frames_and_resumes(tmp_path, monkeypatch, error, raised, words):
    probes = 2 * 20  # the probe's frames come first; stop well inside the series
    if error == "disk":
        full_disk_after(monkeypatch, 130)
        camera = open_source(SMALL)
    else:
        camera = Faulty(SMALL, probes + 130, error)
    import threading
    with pytest.raises(raised, match=words):
        run(camera, tmp_path, stack=4)
    monkeypatch.undo()
    assert "noisediff-frame-writer" not in [t.name for t in threading.enumerate()]
    # No descriptor, no camera file; the frames recorded are whole; no hidden file left.
    assert sorted(n for n in os.listdir(tmp_path) if not os.path.isdir(tmp_path / n)) == \
        ["capture.json", "plan.json"]
    with open(tmp_path / "capture.json", encoding="utf-8") as stream:
        stopped = json.load(stream)
    assert stopped["complete"] is False and 100 <= len(stopped["frames"]) <= 130
    on_disk = [os.path.join(root, n) for root, _, names in os.walk(tmp_path) for n in names]
    assert not [p for p in on_disk if os.path.basename(p).startswith(".")]
    for r in stopped["frames"]:
        frame, _ = noisediff.read_pgm(str(tmp_path / r["file"]))
        assert int(frame.sum(dtype=np.uint64)) == r["sum"]
    kept = {r["file"]: r["time_s"] for r in stopped["frames"]}
    # --resume completes the plan, keeping the frames it had.
    captured = run(SMALL, tmp_path, stack=4, resume=True, sheet=False)
    assert sorted(r.file for r in captured.records) == \
        sorted(f for s in captured.plan.shots for f in s.files)
    assert all(r.time_s == kept[r.file] for r in captured.records if r.file in kept)
    assert len(captured.records) > len(kept)
    assert read_descriptor(captured.descriptors[0]).points


def test_resume_takes_again_a_frame_changed_on_disk_and_refuses_another_camera(tmp_path):
    with pytest.raises(CameraLost):
        run(Faulty(SMALL, 100, CameraLost("gone")), tmp_path, stack=4)
    with open(tmp_path / "capture.json", encoding="utf-8") as stream:
        first = json.load(stream)["frames"][0]["file"]
    with open(tmp_path / first, "r+b") as stream:
        stream.seek(-1, 2)
        last = stream.read(1)
        stream.seek(-1, 2)
        stream.write(bytes([last[0] ^ 1]))
    with pytest.raises(UsageError, match="not the plan's.*width"):
        run("sim:width=40,height=24,seed=3", tmp_path, stack=4, resume=True)
    said = []
    run(SMALL, tmp_path, stack=4, resume=True, sheet=False, say=said.append)
    assert "taken again: %s (not the frame recorded)" % first in said


@pytest.mark.parametrize("error, words", [
    ("size", r"a frame of 32 x 23 uint16, not 32 x 24"),
    ("drop", r"frame counter went from \d+ to \d+: 1 frame\(s\) dropped"),
])
def test_a_wrong_or_dropped_frame_is_named(tmp_path, error, words):
    with pytest.raises(FrameRefused, match=words):
        # The frame after 61, the second of a pair: the probe's pairs and the dark pairs come first.
        run(Faulty(SMALL, 61, error), tmp_path, stack=4)


def frames_between_checks(plan):
    """The frames the camera takes from the first light check to the last one."""
    names = [f for s in plan.shots for f in s.files]
    checks = [s for s in plan.shots if s.kind == "reference"]
    return names.index(checks[-1].files[0]) - names.index(checks[0].files[0])


@pytest.mark.parametrize("drift_percent, outcome", [(1.0, "warning"), (4.0, "stop")])
def test_a_drifting_light_is_warned_of_or_stops_the_capture(tmp_path, drift_percent, outcome):
    dry = run(SMALL, tmp_path / "dry", stack=4, dry_run=True)
    per_frame = drift_percent / frames_between_checks(dry.plan)
    source = SMALL + ",drift_percent_per_frame=%r" % per_frame
    if outcome == "stop":
        with pytest.raises(CaptureError, match=r"the light drifted by \+3\.\d+ % since the start.*"
                                               r"the limit is 2 %"):
            run(source, tmp_path, stack=4)
        assert not os.path.exists(tmp_path / "series.txt")
        return
    captured = run(source, tmp_path, stack=4)
    (warning,) = captured.warnings
    assert re.match(r"the light drifted by \+(0\.9|1\.0)\d %", warning)
    assert read_camera(captured.camera_file).notes == warning
    with open(os.path.join(captured.sheet, "results.json"), encoding="utf-8") as stream:
        assert json.load(stream)["camera"]["notes"] == warning


class NoShutter(Wrapped):
    """A simulated camera without a shutter; its light is what LIGHT() says (on by default)."""

    def __init__(self, source, light=lambda: True):
        super().__init__(source)
        self.grabbed = 0
        self.light = light

    def describe(self):
        import dataclasses
        return dataclasses.replace(self.camera.describe(), has_shutter=False)

    def grab(self, count):
        self.grabbed += count
        self.camera.set_dark(not self.light())
        return self.camera.grab(count)


def all_dark_frames_dark(captured):
    """The dark frames at the offset (50 DN) and the light's, at the longest exposures, far above."""
    dark = [r.mean for r in captured.records if r.kind.startswith("dark")]
    bright = [r.mean for r in captured.records if r.kind == "bright" and r.step > 25]
    return max(dark) < 60 < 1000 < min(bright)


def test_darks_without_a_way_to_make_them_are_refused_before_the_first_frame(tmp_path):
    camera = NoShutter(SMALL)
    with pytest.raises(UsageError, match="no way to take the dark frames"):
        run(camera, tmp_path, stack=4)
    with pytest.raises(UsageError, match="--dark prompt needs a terminal"):
        run(camera, tmp_path, stack=4, dark="prompt")
    with pytest.raises(UsageError, match="the camera has no shutter"):
        run(camera, tmp_path, stack=4, dark="shutter")
    assert camera.grabbed == 0 and not os.listdir(tmp_path)


def test_dark_frames_taken_in_the_light_stop_the_capture(tmp_path):
    # The prompt answered, the sensor never covered.
    with pytest.raises(CaptureError, match=r"the light check's pair at [\d.]+ ms is [\d.]+ DN "
                                           r"above the dark frames, .*were the dark frames dark"):
        run(NoShutter(SMALL), tmp_path, stack=4, terminal=True, ask=lambda prompt: None)
    assert not os.path.exists(tmp_path / "series.txt")


def test_the_prompt_asks_for_the_light_then_once_for_the_darks_of_a_setting(tmp_path):
    asked = []
    camera = NoShutter(SMALL, lambda: not asked or asked[-1].startswith("uncover"))
    bar = Terminal()
    # Each question on a line of its own: the bar ended before it (the Enter ends the question's).
    ask = lambda prompt: asked.append(prompt) or bar.write("<%s>\n" % prompt)  # noqa: E731
    captured = run(camera, tmp_path, stack=4, terminal=True, ask=ask, progress=bar)
    assert all_dark_frames_dark(captured)
    assert re.findall(r"(^|\n)<(\w+) the sensor", bar.getvalue()) == \
        [("", "uncover"), ("\n", "cover"), ("\n", "uncover")]
    assert asked == ["uncover the sensor, then press Enter", "cover the sensor, then press Enter",
                     "uncover the sensor, then press Enter"]


def test_the_bench_commands_run_without_a_shell(tmp_path):
    import sys
    log = tmp_path / "log"
    script = "import sys; open(sys.argv[1], 'a').write(sys.argv[2] + chr(10))"
    command = "%s -c %s %s" % (sys.executable, json.dumps(script), log)
    # A shell would take the ; as the end of the command and run what follows.
    camera = NoShutter(SMALL, lambda: not log.exists() or log.read_text().endswith("on\n"))
    captured = run(camera, tmp_path / "run", stack=4,
                   dark_command=command + " 'off; touch %s'" % (tmp_path / "shell"),
                   light_command=command + " on")
    assert log.read_text().split("\n") == ["on", "off; touch %s" % (tmp_path / "shell"), "on", ""]
    assert not (tmp_path / "shell").exists() and all_dark_frames_dark(captured)


def test_several_gains_give_a_series_each_and_their_comparison(tmp_path):
    captured = run(SMALL, tmp_path, stack=4, gains=[1, 2])
    assert [s.name for s in captured.plan.settings] == ["gain-1", "gain-2"]
    # The gain doubles K: the saturation of the converter comes at half the exposure, or the
    # well's at the same.
    with open(os.path.join(captured.sheet, "comparison.json"), encoding="utf-8") as stream:
        assert json.load(stream)
    ks = []
    for name in ("gain-1", "gain-2"):
        with open(os.path.join(captured.sheet, name, "results.json"), encoding="utf-8") as stream:
            ks.append(json.load(stream)["figures"]["gain_K"]["value"])
    assert ks[1] / ks[0] == pytest.approx(2, rel=0.05)
    # The light checks are at the first setting's gain, each time.
    checks = [r for r in captured.records if r.kind == "reference"]
    assert len(checks) == 6 and {r.gain for r in checks} == {1.0}


@pytest.mark.parametrize("options, words", [
    (dict(steps=20), "at least 50 exposure steps"),
    (dict(stack=1), "at least 2 frames"),
    (dict(irradiance=1.0), "needs --wavelength"),
    (dict(gains=[1, 99]), "gain lies in 1 to 16, not 99"),
    (dict(frame_format="fits"), "does not read FITS frames"),
    (dict(dark_command="true"), "together"),
])
def test_refusals_before_any_frame(tmp_path, options, words):
    with pytest.raises(UsageError, match=words):
        run(SMALL, tmp_path, **options)
    assert not os.listdir(tmp_path)


class Stuck(Wrapped):
    """A camera whose frames, past 5 ms, are those of 5 ms: its noise does not grow either."""

    def set_exposure(self, seconds):
        self.asked = seconds
        return self.camera.set_exposure(min(seconds, 0.005))

    def grab(self, count):
        for grabbed in self.camera.grab(count):
            yield Grabbed(grabbed.frame, self.asked, *list(vars(grabbed).values())[2:])


class Noiseless(Wrapped):
    """A camera that sends the same frame, a ramp brighter with the exposure, again and again."""

    def grab(self, count):
        for grabbed in self.camera.grab(count):
            ramp = np.minimum(np.arange(32 * 24).reshape(24, 32) * grabbed.exposure_s * 1e3, 4095)
            yield Grabbed(ramp.astype(np.uint16), *list(vars(grabbed).values())[1:])


@pytest.mark.parametrize("camera, options, words", [
    # A light that fills a tenth of the well at the longest exposure, or at the longest probed.
    (lambda: open_source(SMALL + ",photons_per_pixel_per_s=3000"), {},
     r"no maximum within the exposures probed \(1e-05 s to 1 s\), .*1 s: mean [\d.]+ DN"),
    (lambda: open_source(SMALL + ",photons_per_pixel_per_s=3000"), {"max_exposure_s": 0.5},
     r"\(1e-05 s to 0.5 s; a longer --max-exposure probes further\)"),
    (lambda: Noiseless(SMALL), {}, r"^the frames carry no temporal noise .*: 10 us: mean 3.4 DN"),
    # Its signal stops at the converter's end, its variance nought throughout.
    (lambda: Stuck(SMALL), {},
     r"^the signal stopped growing with the exposure \([\d.]+ DN above the shortest's at "
     r"[\d.]+ ms, [\d.]+ DN at [\d.]+ ms\) but its temporal variance shows no maximum"),
    (lambda: open_source(SMALL + ",photons_per_pixel_per_s=0,dark_current_e_per_s=0"), {},
     r"^no light reaches the sensor: at 1 s the signal is -?0.\d\d DN above the shortest "
     r"exposure's"),
], ids=["too little light", "not long enough", "no noise", "stuck", "no light"])
def test_a_camera_without_a_variance_maximum_is_refused_with_what_was_seen(tmp_path, camera,
                                                                            options, words):
    with pytest.raises(CaptureError, match=words):
        run(camera(), tmp_path, stack=4, **options)


@pytest.mark.parametrize("kind", ["tiff", "fits"])
def test_tiff_and_fits_frames_carry_the_exposure_gain_and_temperature(tmp_path, kind):
    package = {"tiff": "tifffile", "fits": "astropy.io.fits"}[kind]
    module = pytest.importorskip(package)
    captured = run(SMALL, tmp_path, stack=4, frame_format=kind, sheet=kind == "tiff")
    record = next(r for r in captured.records if r.kind == "bright" and r.step == 10)
    path = os.path.join(tmp_path, record.file)
    if kind == "tiff":
        with module.TiffFile(path) as tiff:
            frame = tiff.asarray()
            header = json.loads(tiff.pages[0].description)
        assert header["exposure_s"] == record.exposure_s and header["gain"] == 1.0
        assert captured.sheet is not None
    else:
        with module.open(path) as hdus:
            frame = hdus[0].data
            header = hdus[0].header
        assert header["EXPTIME"] == record.exposure_s and header["CCD-TEMP"] == 25.0
        assert header["GAIN"] == 1.0
    assert frame.shape == (24, 32) and float(frame.mean()) == record.mean


class Terminal(io.StringIO):
    def isatty(self):
        return True


@pytest.mark.parametrize("stream", [Terminal, io.StringIO])
def test_progress_is_a_bar_with_the_time_left_on_a_terminal_else_a_line_a_stage(tmp_path, stream):
    shown = stream()
    run(SMALL, tmp_path, stack=4, sheet=False, progress=shown, terminal=stream is Terminal)
    text = shown.getvalue()
    if stream is Terminal:
        bars = text.rstrip("\n").split("\r")[1:]
        assert len(bars) > 200 and text.endswith("\n")
        assert re.match(r"\[\.{30}\] 0/\d+ +series: dark pairs", bars[0])
        assert re.match(r"\[#+\.*\] \d+/\d+ \d+ s left series: bright pairs", bars[len(bars) * 3 // 4])
    else:
        assert text.splitlines() == [
            "series: %s (%d of 212 frames done)" % (stage, done) for stage, done in (
                ("dark pairs", 0), ("dark stack", 100), ("light check", 104),
                ("bright pairs", 106), ("bright stack", 206), ("light check", 210))]


def test_the_descriptor_written_reads_back_as_it_was_given(tmp_path):
    from noisediff.emva.descriptor import DescriptorPoint, descriptor_text
    from noisediff.errors import DescriptorError
    for name in ("a.pgm", "b.pgm", "c d.pgm", "e.pgm"):
        (tmp_path / name).write_bytes(b"")
    points = [DescriptorPoint(False, 1000, None, 0, ["a.pgm", "b.pgm"]),
              DescriptorPoint(True, 1000, 1 / 3, 0, ["c d.pgm", "e.pgm"])]
    path = tmp_path / "set.txt"
    path.write_text(descriptor_text(points, bits=12, width=4, height=3, comments=["made", ""]))
    d = read_descriptor(str(path))
    assert (d.release, d.bits, d.width, d.height) == ("4.0", 12, 4, 3)
    assert [(p.bright, p.exposure_ns, p.photons, p.images) for p in d.points] == \
        [(p.bright, p.exposure_ns, p.photons, p.images) for p in points]
    for images in ([" a.pgm", "b.pgm"], ["a.pgm\nb 1 2", "b.pgm"]):
        with pytest.raises(DescriptorError, match="no blanks at its ends and no line break"):
            descriptor_text([DescriptorPoint(False, 1, None, 0, images)], bits=12, width=4, height=3)


@pytest.mark.parametrize("light", ["none", "irradiance"])
def test_the_sheet_without_a_calibrated_light_and_with_the_irradiance(tmp_path, light):
    """A camera that does not know its light (the simulated one, wrapped) gives b lines without
    photons and a sheet of the figures that need none; --irradiance and --wavelength give each
    point the photons of a pixel of the camera's size, A E t lambda / (h c)."""
    if light == "none":
        captured = run(Wrapped(SMALL), tmp_path, stack=4)
    else:
        captured = run(SMALL, tmp_path, stack=4, irradiance=0.02, wavelength_nm=525.0)
    points = [p for p in read_descriptor(captured.descriptors[0]).points if p.bright]
    seconds = {r.file: r.exposure_s for r in captured.records}
    for point in points:
        if light == "none":
            assert point.photons is None
        else:
            # Of the exposure read back (the descriptor's ns are that rounded).
            joules = 6.62607015e-34 * 299792458.0 / 525e-9
            assert point.photons == pytest.approx(
                (5e-6) ** 2 * 0.02 * seconds[point.images[0]] / joules, rel=1e-12)
    assert any("no calibrated light" in w for w in captured.warnings) == (light == "none")
    with open(os.path.join(captured.sheet, "results.json"), encoding="utf-8") as stream:
        results = json.load(stream)
    figures = results["figures"]
    assert results["descriptor"]["light_calibrated"] is (light != "none")
    for name in ("gain_K", "dark_noise_e", "saturation_capacity_e", "dsnu_e", "prnu_percent",
                 "dynamic_range_db", "snr_max_db", "linearity_error_percent"):
        assert figures[name]["value"] is not None, (name, figures[name].get("note"))
    for name in ("responsivity", "quantum_efficiency"):
        if light == "none":
            assert figures[name]["value"] is None and "irradiance" in figures[name]["note"]
        else:
            assert figures[name]["value"] is not None, (name, figures[name].get("note"))
