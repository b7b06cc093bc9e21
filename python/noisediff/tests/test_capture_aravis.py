"""The aravis: source on Aravis's own fake cameras: the one of this process (Fake_1), and the GigE
Vision one, a process of its own on the loopback interface, which a test ends in the middle of a
grab. Their frames are a ramp that moves with every frame and grows with the exposure."""
import contextlib
import json
import os
import shutil
import subprocess

import numpy as np
import pytest

import noisediff
from noisediff.capture import CameraLost, ExposureRefused, FrameRefused, open_source
from noisediff.capture import pixel_formats
from noisediff.capture.errors import CaptureError
from noisediff.emva.camera import read_camera
from noisediff.emva.descriptor import read_descriptor
from noisediff.errors import UsageError
from noisediff.tests.capture_sources import SimulatedPixels, ending_of_a_grab

FAKE_GV = "arv-fake-gv-camera-0.8"
# Saturating near 17 ms, at 49000 DN.
GV_PIXELS = "width=64,height=48,bits=16,gain_K=3,photons_per_pixel_per_s=1600000,max_exposure_s=10"


@pytest.fixture(scope="module")
def Aravis():
    try:
        import gi
        gi.require_version("Aravis", "0.8")
        from gi.repository import Aravis
    except (ImportError, ValueError):
        pytest.skip("PyGObject's Aravis is not installed (apt-get install python3-gi "
                    "gir1.2-aravis-0.8)")
    return Aravis


@contextlib.contextmanager
def fake_gv_process(Aravis, options=()):
    """The fake GigE Vision camera, listening on the loopback interface alone, with OPTIONS;
    ended at the end."""
    if not shutil.which(FAKE_GV):
        pytest.skip("%s is not installed (apt-get install aravis-tools)" % FAKE_GV)
    process = subprocess.Popen([FAKE_GV, "-i", "lo"] + list(options),
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        for _ in range(20):
            Aravis.update_device_list()
            ids = [Aravis.get_device_id(i) for i in range(Aravis.get_n_devices())]
            if "Aravis-Fake-GV01" in ids or process.poll() is not None:
                break
        assert process.poll() is None, "%s -i lo ended at once" % FAKE_GV
        yield process
    finally:
        process.kill()
        process.wait()


@pytest.fixture
def fake_gv(Aravis, request):
    """The fake GigE Vision camera with the options that a test's parameter gives."""
    with fake_gv_process(Aravis, getattr(request, "param", [])) as process:
        yield process


def check_camera(camera, form, serial):
    """The camera described, exposures set and read back, frames of its format that move."""
    info = camera.describe()
    assert (info.vendor, info.model, info.serial) == ("Aravis", "Fake", serial)
    assert info.firmware and (info.width, info.height) == (512, 512)
    assert (info.pixel_format, info.bits) == (form, pixel_formats.by_name(form).bits)
    assert not info.has_shutter and info.gain_range is not None
    low, high = info.exposure_range_s
    assert 0 < low < 0.001 and high >= 1.0
    # The fake camera keeps whole microseconds: what it took is what is read back.
    assert camera.set_exposure(0.0123456) == pytest.approx(0.012345, abs=1e-12)
    frames = list(camera.grab(3))
    assert [g.exposure_s for g in frames] == [pytest.approx(0.012345, abs=1e-12)] * 3
    ids = [g.frame_id for g in frames]
    assert ids == list(range(ids[0], ids[0] + 3))
    for g in frames:
        assert g.frame.dtype == np.uint16 and g.frame.shape == (512, 512)
        assert 0 < g.frame.mean() and g.frame.max() <= (1 << info.bits) - 1
    assert not np.array_equal(frames[0].frame, frames[1].frame)
    longer = camera.set_exposure(0.03)
    assert longer == pytest.approx(0.03) and next(camera.grab(1)).frame.mean() > frames[0].frame.mean()
    with pytest.raises(ExposureRefused):
        camera.set_exposure(high * 2)
    with pytest.raises(CaptureError, match="no shutter"):
        camera.set_dark(True)


@pytest.mark.parametrize("form", ["Mono8", "Mono16"])
def test_fake_camera_in_process(Aravis, form):
    camera = open_source("aravis:Fake_1,PixelFormat=%s" % form)
    try:
        check_camera(camera, form, "1")
        assert camera.set_gain(2.0) == 2.0
    finally:
        camera.close()


def test_frame_counter_across_its_wrap(Aravis):
    """The fake camera's 16-bit counter wraps within the first 140 frames: the ids go on."""
    camera = open_source("aravis:Fake_1,AcquisitionFrameRate=1000")
    try:
        camera.set_exposure(0.001)
        ids = [g.frame_id for g in camera.grab(140)]
    finally:
        camera.close()
    assert ids == list(range(ids[0], ids[0] + 140)) and ids[-1] > 0xFFFF


@pytest.mark.parametrize("text, kind, said", [
    ("aravis:No_such_camera", CaptureError, "cannot open the camera 'No_such_camera'"),
    ("aravis:Fake_1,PixelFormat=RGB8", CaptureError,
     "sends RGB8 frames, which are not measured here: choose one of its monochrome formats "
     "(Mono8, Mono16) with aravis:Fake_1,PixelFormat=NAME"),
    ("aravis:Fake_1,PixelFormat=Mono99", UsageError, "cannot take PixelFormat=Mono99"),
    ("aravis:Fake_1,PixelFormat", UsageError, "takes FEATURE=VALUE settings"),
    ("aravis:", UsageError, "needs a camera"),
])
def test_refused(Aravis, text, kind, said):
    with pytest.raises(kind, match=said.replace("(", r"\(").replace(")", r"\)")):
        open_source(text)


def test_fake_gige_camera(fake_gv):
    camera = open_source("aravis:Aravis-Fake-GV01,PixelFormat=Mono16")
    try:
        check_camera(camera, "Mono16", "GV01")
        camera.set_exposure(0.02)
        said = ending_of_a_grab(camera, fake_gv.kill, after=3)
    finally:
        camera.close()
    assert isinstance(said, CameraLost), said
    assert str(said).startswith("the camera Aravis-Fake-GV01 stopped answering")


@pytest.mark.parametrize("fake_gv", [["--gvsp-lost-ratio", "900"]], indirect=True)
def test_frames_of_lost_packets_refused(fake_gv):
    """The fake camera loses nine in ten of its stream's packets, more than the resends recover
    whatever the timing: the frame is named, not taken."""
    camera = open_source("aravis:Aravis-Fake-GV01")
    try:
        camera.set_exposure(0.02)
        with pytest.raises(FrameRefused, match="^frame 1 of 5 from the camera Aravis-Fake-GV01 "
                                               r"came incomplete \(missing packets\)$"):
            list(camera.grab(5))
    finally:
        camera.close()


@pytest.mark.parametrize("settings, words", [
    # Past the first milliseconds the ramp stops brightening, its frames' differences do not.
    ("PixelFormat=Mono8", "^the signal stopped growing with the exposure .* but its temporal "
                          "variance shows no maximum"),
    ("PixelFormat=Mono16", "^the signal stopped growing with the exposure .* but its temporal "
                           "variance shows no maximum"),
    # A narrow 8-bit ramp wraps into a variance that peaks; its darks (a bench that switches a
    # light this camera does not see) are as bright as its light.
    ("PixelFormat=Mono8,Width=64,Height=48", r"^the light check's pair at [\d.]+ ms is -?[\d.]+ DN "
                                             "above the dark frames, .*were the dark frames dark"),
], ids=["Mono8", "Mono16", "Mono8 narrow"])
def test_a_capture_of_the_fake_cameras_ramp_stops_without_a_gain(Aravis, tmp_path, settings,
                                                                   words):
    out = tmp_path / "run"
    said = []
    with pytest.raises(CaptureError, match=words):
        noisediff.capture("aravis:Fake_1," + settings, str(out), stack=4, dark_command="true",
                          light_command="true", terminal=False, say=said.append)
    assert not (out / "sheet").exists() and not (out / "series.txt").exists()
    assert not [line for line in said if "gain" in line.lower()]


def test_the_gige_camera_lost_in_a_series_keeps_its_frames_and_resumes(Aravis, tmp_path):
    source = "aravis:Aravis-Fake-GV01,PixelFormat=Mono16,Width=64,Height=48,AcquisitionFrameRate=1000"
    with fake_gv_process(Aravis) as process:
        camera = SimulatedPixels(open_source(source), GV_PIXELS, after=150, kill=process.kill)
        try:
            with pytest.raises(CameraLost, match="^the camera Aravis-Fake-GV01 stopped answering"):
                noisediff.capture(camera, str(tmp_path), stack=4, terminal=False)
        finally:
            camera.close()
    with open(tmp_path / "capture.json", encoding="utf-8") as stream:
        stopped = json.load(stream)
    assert stopped["complete"] is False and 50 < len(stopped["frames"]) < 150
    assert not (tmp_path / "series.txt").exists() and not (tmp_path / "camera.toml").exists()
    for r in stopped["frames"]:
        frame, _ = noisediff.read_pgm(str(tmp_path / r["file"]))
        assert int(frame.sum(dtype=np.uint64)) == r["sum"]
    kept = {r["file"]: r["time_s"] for r in stopped["frames"]}
    # A new camera process: --resume takes what is missing, keeps what was taken.
    with fake_gv_process(Aravis):
        camera = SimulatedPixels(open_source(source), GV_PIXELS)
        try:
            captured = noisediff.capture(camera, str(tmp_path), stack=4, terminal=False,
                                         resume=True, sheet=False)
        finally:
            camera.close()
    assert sorted(r.file for r in captured.records) == \
        sorted(f for s in captured.plan.shots for f in s.files)
    assert all(r.time_s == kept[r.file] for r in captured.records if r.file in kept)
    # The exposures the camera read back (whole microseconds) are the descriptor's.
    read_back = {r.file: r.exposure_s for r in captured.records}
    assert all(t * 1e6 == pytest.approx(round(t * 1e6), abs=1e-6) for t in read_back.values())
    for point in read_descriptor(captured.descriptors[0]).points:
        assert point.exposure_ns == round(read_back[point.images[0]] * 1e9)
        assert point.bright is False or point.photons is None
    camera_file = read_camera(captured.camera_file)
    assert (camera_file.vendor, camera_file.model, camera_file.serial) == ("Aravis", "Fake", "GV01")
    assert camera_file.settings["pixel_format"] == "Mono16"
    assert camera_file.settings["firmware"]
