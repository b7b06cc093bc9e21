"""The indi: source against Debian's indiserver and its simulated CCD, on a free port of the
loopback address, and its FITS reader against frames laid out here."""
import os
import shutil
import signal
import socket
import subprocess
import threading
import time

import numpy as np
import pytest

import noisediff
from noisediff.capture import CameraLost, ExposureRefused, FrameRefused, open_source
from noisediff.capture.errors import CaptureError
from noisediff.capture.sources import indi
from noisediff.errors import UsageError
from noisediff.tests.capture_sources import ending_of_a_grab

DEVICE = "CCD Simulator"


def start_server():
    """indiserver with the simulated CCD on a free port, the CCD connected and its frame cut to
    64 x 48 pixels; the server's process group, to end, and the port."""
    for program in ("indiserver", "indi_simulator_ccd", "indi_setprop"):
        if not shutil.which(program):
            pytest.skip("%s is not installed (apt-get install indi-bin)" % program)
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
    # Its local socket (abstract, one name for every server but for -u) named after the port too.
    server = subprocess.Popen(["indiserver", "-p", str(port), "-u", "/noisediff-test-%d" % port,
                               "indi_simulator_ccd"],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                              start_new_session=True)
    try:
        for _ in range(100):
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                break
            except OSError:
                assert server.poll() is None, "indiserver ended at once"
                time.sleep(0.05)
        open_source("indi:127.0.0.1:%d/%s" % (port, DEVICE)).close()   # connects the CCD
        subprocess.run(["indi_setprop", "-p", str(port),
                        "%s.CCD_FRAME.X;Y;WIDTH;HEIGHT=0;0;64;48" % DEVICE], check=True)
    except BaseException:
        stop_server(server)
        raise
    return server, port


def stop_server(server):
    os.killpg(server.pid, signal.SIGKILL)
    server.wait()


@pytest.fixture(scope="module")
def port():
    server, port = start_server()
    yield port
    stop_server(server)


@pytest.fixture
def camera(port):
    camera = open_source("indi:127.0.0.1:%d/%s,shutter=yes" % (port, DEVICE))
    yield camera
    camera.close()


def test_exposures_frames_and_temperature(camera):
    info = camera.describe()
    assert (info.model, info.width, info.height, info.bits) == (DEVICE, 64, 48, 16)
    assert info.pixel_size_um == pytest.approx(5.2) and info.has_temperature
    assert info.exposure_range_s == (0.01, 3600.0) and info.gain_range == (0.0, 100.0)
    for seconds in (0.02, 0.25):
        assert camera.set_exposure(seconds) == seconds
        frames = list(camera.grab(2))
        for grabbed in frames:
            assert grabbed.frame.dtype == np.uint16 and grabbed.frame.shape == (48, 64)
            assert grabbed.exposure_s == seconds            # the frame's own EXPTIME
            assert grabbed.temperature_c == camera.props["CCD_TEMPERATURE"].values[
                "CCD_TEMPERATURE_VALUE"]
            assert grabbed.frame_id is None
        assert not np.array_equal(frames[0].frame, frames[1].frame)
    with pytest.raises(ExposureRefused, match="from 0.01 s to 3600 s, not 0.001 s"):
        camera.set_exposure(0.001)


def test_gain_and_dark_frames(camera):
    assert camera.set_gain(30) == 30.0
    camera.set_exposure(0.02)
    assert next(camera.grab(1)).gain == 30.0
    with pytest.raises(ExposureRefused, match="from 0 to 100, not 150"):
        camera.set_gain(150)
    camera.set_dark(True)
    assert camera.props["CCD_FRAME_TYPE"].values["FRAME_DARK"] == "On"
    assert next(camera.grab(1)).frame.shape == (48, 64)
    camera.set_dark(False)
    assert camera.props["CCD_FRAME_TYPE"].values["FRAME_LIGHT"] == "On"


def test_frames_as_astropy_reads_them(camera):
    fits = pytest.importorskip("astropy.io.fits",
                               reason="astropy is not installed (apt-get install python3-astropy)")
    import io
    camera.set_exposure(0.02)
    frame = next(camera.grab(1)).frame
    with fits.open(io.BytesIO(camera.blob[1])) as hdus:
        assert np.array_equal(frame, hdus[0].data) and hdus[0].data.dtype == np.uint16


def test_refusals(port):
    with pytest.raises(CaptureError, match=r"has no device 'Nothing' \(its devices: %s" % DEVICE):
        open_source("indi:127.0.0.1:%d/Nothing" % port)
    camera = open_source("indi:127.0.0.1:%d/%s" % (port, DEVICE))
    try:
        assert not camera.describe().has_shutter
        with pytest.raises(CaptureError, match="not known to have a shutter"):
            camera.set_dark(True)
    finally:
        camera.close()
    with socket.socket() as unused:
        unused.bind(("127.0.0.1", 0))
        closed = unused.getsockname()[1]
    with pytest.raises(CaptureError, match="no INDI server at 127.0.0.1:%d" % closed):
        open_source("indi:127.0.0.1:%d/%s" % (closed, DEVICE))


def test_server_ended_in_a_grab():
    server, port = start_server()
    try:
        camera = open_source("indi:127.0.0.1:%d/%s" % (port, DEVICE))
        camera.set_exposure(0.5)
        said = ending_of_a_grab(camera, threading.Timer(0.2, stop_server, [server]).start, 20)
        camera.close()
    finally:
        if server.poll() is None:
            stop_server(server)
    assert isinstance(said, CameraLost), said
    assert str(said).startswith("the INDI server at 127.0.0.1:%d" % port)


def scripted_server(script):
    """A server on a free loopback port that answers each request the client sends (found by its
    text) with the script's reply to it; its port and its thread."""
    listener = socket.create_server(("127.0.0.1", 0))

    def serve():
        connection = listener.accept()[0]
        with connection, listener:
            heard = b""
            for request, reply in script:
                while request.encode() not in heard:
                    more = connection.recv(65536)
                    if not more:
                        return
                    heard += more
                heard = heard.split(request.encode(), 1)[1]
                connection.sendall(reply.encode())
            while connection.recv(65536):
                pass

    thread = threading.Thread(target=serve, daemon=True)
    thread.start()
    return listener.getsockname()[1], thread


def test_answers_are_settings_not_definitions():
    """A device defines its properties again for each request of them, so a definition can come
    after the request to connect: the answer is the device's setting of the property."""
    switches = ('<%sSwitch name="CONNECT">%s</%sSwitch><%sSwitch name="DISCONNECT">%s</%sSwitch>')
    defined = ('<defSwitchVector device="Cam" name="CONNECTION" state="Idle" perm="rw" '
               'rule="OneOfMany">%s</defSwitchVector>' % (switches % (("def", "Off", "def") +
                                                                     ("def", "On", "def"))))
    connected = ('<setSwitchVector device="Cam" name="CONNECTION" state="Ok">%s</setSwitchVector>'
                 % (switches % (("one", "On", "one") + ("one", "Off", "one"))))
    camera_properties = (
        '<defNumberVector device="Cam" name="CCD_EXPOSURE" state="Idle" perm="rw"><defNumber '
        'name="CCD_EXPOSURE_VALUE" min="0.001" max="100" step="0" format="%g">1</defNumber>'
        '</defNumberVector><defBLOBVector device="Cam" name="CCD1" state="Idle" perm="ro">'
        '<defBLOB name="CCD1"/></defBLOBVector>')
    refused = ('<message device="Cam" message="[ERROR] the shutter is stuck"/><setNumberVector '
               'device="Cam" name="CCD_EXPOSURE" state="Alert"><oneNumber name="CCD_EXPOSURE_'
               'VALUE">0</oneNumber></setNumberVector>')
    port, thread = scripted_server([("getProperties", defined),
                                    ("newSwitchVector", defined + connected + camera_properties),
                                    ("newNumberVector", refused)])
    camera = open_source("indi:127.0.0.1:%d/Cam" % port)
    try:
        assert camera.props["CONNECTION"].values["CONNECT"] == "On"
        camera.set_exposure(0.5)
        with pytest.raises(ExposureRefused, match=r"refused an exposure of 0.5 s \(it said: "
                                                  r"\[ERROR\] the shutter is stuck\)"):
            next(camera.grab(1))
    finally:
        camera.close()
    thread.join(10)


@pytest.mark.parametrize("text, parsed", [
    ("localhost/CCD Simulator", ("localhost", 7624, "CCD Simulator", False)),
    ("10.0.0.5:7000/ZWO CCD ASI294MM Pro,shutter=no", ("10.0.0.5", 7000, "ZWO CCD ASI294MM Pro",
                                                       False)),
    ("[::1]:7625/Atik 383L,shutter=yes", ("::1", 7625, "Atik 383L", True)),
])
def test_source_text(text, parsed):
    assert indi.parse(text) == parsed


@pytest.mark.parametrize("text", ["localhost", "localhost/", "host:99999/CCD", "host:x/CCD",
                                  "host/CCD,shutter", "host/CCD,cooler=yes"])
def test_source_text_refused(text):
    with pytest.raises(UsageError):
        indi.parse(text)


def fits_file(cards, data=b""):
    """A FITS file of these header cards, each padded to 80 characters, and DATA."""
    header = b"".join(c.ljust(80).encode() for c in cards + ["END"])
    header += b" " * (-len(header) % 2880)
    return header + data + b"\0" * (-len(data) % 2880)


def cards(bitpix, extra=()):
    return (["SIMPLE  =                    T", "BITPIX  = %20d" % bitpix, "NAXIS   =                    2",
             "NAXIS1  =                    3", "NAXIS2  =                    2"] + list(extra))


@pytest.mark.parametrize("bitpix, extra, data, samples", [
    (16, ["BZERO   =                32768", "BSCALE  =                    1"],
     # stored - 32768, big-endian: 0, 1, 32767, 32768, 65534, 65535
     bytes.fromhex("8000 8001 ffff 0000 7ffe 7fff"), [[0, 1, 32767], [32768, 65534, 65535]]),
    (16, [], bytes.fromhex("0000 0001 7fff 0100 0010 1000"), [[0, 1, 32767], [256, 16, 4096]]),
    (8, [], bytes([0, 1, 2, 127, 128, 255]), [[0, 1, 2], [127, 128, 255]]),
])
def test_fits_frames(bitpix, extra, data, samples):
    more = ["EXPTIME =         2.500000E-01 / Total Exposure Time (s)",
            "FRAME   = 'Dark    '           / Frame Type", "OBSERVER= 'O''Neil '"]
    frame, header = indi.read_fits(fits_file(cards(bitpix, extra + more), data), "the frame")
    assert frame.dtype == np.uint16 and frame.tolist() == samples
    assert (header["EXPTIME"], header["FRAME"], header["OBSERVER"]) == (0.25, "Dark", "O'Neil")


@pytest.mark.parametrize("file, said", [
    (fits_file(cards(-32), b"\0" * 24), "a FITS image of BITPIX -32.0"),
    (fits_file(cards(16, ["BZERO   =                 1000"]), b"\0" * 12), "BZERO 1000.0"),
    (fits_file(cards(16))[:2880] + b"\0" * 4, "a FITS frame cut short (2884 bytes of 2892)"),
    (fits_file(cards(16), bytes.fromhex("8000 0000 0000 0000 0000 0000")), "negative samples"),
    (fits_file(cards(16))[:320], "a FITS header without its END"),
])
def test_fits_refused(file, said):
    with pytest.raises(FrameRefused, match="^the frame: .*" + said.replace("(", r"\(").replace(
            ")", r"\)")):
        indi.read_fits(file, "the frame")


def test_a_capture_of_the_simulated_ccd_says_its_frames_do_not_grow_with_the_light(port, tmp_path):
    """The simulator's frames (their field cut to a corner without stars) keep one signal and one
    noise at every exposure: the probe says so, with what it saw, before any frame is kept."""
    out = tmp_path / "run"
    said = []
    with pytest.raises(CaptureError, match=r"^no light reaches the sensor: at 160 ms the signal is "
                                           r"-?[\d.]+ DN above the shortest exposure's.*10 ms: "
                                           r"mean [\d.]+ DN, variance [\d.]+ DN\^2"):
        noisediff.capture("indi:127.0.0.1:%d/%s,shutter=yes" % (port, DEVICE), str(out),
                          stack=4, max_exposure_s=0.16, terminal=False, say=said.append)
    assert not out.exists() and not [line for line in said if "gain" in line.lower()]

