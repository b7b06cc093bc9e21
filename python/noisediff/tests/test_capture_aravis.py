"""The aravis: source on Aravis's own fake cameras: the one of this process (Fake_1), and the GigE
Vision one, a process of its own on the loopback interface, which a test ends in the middle of a
grab. Their frames are a ramp that moves with every frame and grows with the exposure."""
import shutil
import subprocess

import numpy as np
import pytest

from noisediff.capture import CameraLost, ExposureRefused, FrameRefused, open_source
from noisediff.capture import pixel_formats
from noisediff.capture.errors import CaptureError
from noisediff.errors import UsageError
from noisediff.tests.capture_sources import ending_of_a_grab

FAKE_GV = "arv-fake-gv-camera-0.8"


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


@pytest.fixture
def fake_gv(Aravis, request):
    """The fake GigE Vision camera, listening on the loopback interface alone, with the options
    that a test's parameter gives; ended at the end."""
    if not shutil.which(FAKE_GV):
        pytest.skip("%s is not installed (apt-get install aravis-tools)" % FAKE_GV)
    process = subprocess.Popen([FAKE_GV, "-i", "lo"] + list(getattr(request, "param", [])),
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
