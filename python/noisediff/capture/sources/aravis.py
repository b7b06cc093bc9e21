"""The aravis: source: a GenICam camera (GigE Vision, USB3 Vision) through Aravis, by GObject
introspection.

    aravis:DEVICE_ID[,FEATURE=VALUE,...]

DEVICE_ID is the camera's Aravis id (as "arv-camera-test-0.8 -n" takes it, vendor-model-serial
for most cameras) or its IP address; each FEATURE=VALUE is set before anything else, in order
(PixelFormat=Mono12p, BlackLevel=64, ...). Automatic exposure and gain are turned off. Aravis's
fake camera of this process is "Fake_1"."""
import importlib
import re
import time
from typing import Any, Iterator, List, Optional, Tuple

from noisediff.capture import pixel_formats
from noisediff.capture.camera import CameraInfo, Grabbed
from noisediff.capture.errors import (CameraLost, CameraTimeout, CaptureError, ExposureRefused,
                                      FrameRefused)
from noisediff.errors import MissingPackage, UsageError

BUFFERS_BYTES = 64 << 20  # the stream's buffers: at least 4 frames, and 64 MiB where they fit
SLACK_S = 3.0             # a frame is late this long after its exposure and its frame time
TEMPERATURE = "DeviceTemperature"


def _aravis() -> Tuple[Any, Any]:
    """Aravis and GLib, imported when a camera is opened."""
    try:
        gi = importlib.import_module("gi")
        gi.require_version("Aravis", "0.8")
        return (importlib.import_module("gi.repository.Aravis"),
                importlib.import_module("gi.repository.GLib"))
    except ImportError:
        raise MissingPackage("the aravis: source needs PyGObject (Debian, Ubuntu: apt-get install "
                             "python3-gi gir1.2-aravis-0.8)") from None
    except ValueError:
        raise MissingPackage("the aravis: source needs Aravis 0.8 (Debian, Ubuntu: apt-get install "
                             "gir1.2-aravis-0.8)") from None


def _said(error: Any) -> str:
    """A GLib error's message without the names of the features that Aravis puts before it."""
    return re.sub(r"^(\[[^]]*\] *)+", "", str(error.message))


def parse(text: str) -> Tuple[str, List[Tuple[str, str]]]:
    """DEVICE_ID and the FEATURE=VALUE settings of "DEVICE_ID,FEATURE=VALUE,..."."""
    device, *rest = text.split(",")
    device = device.strip()
    if not device:
        raise UsageError("the aravis: source needs a camera: aravis:DEVICE_ID (Aravis's id of the "
                         "camera, or its IP address)")
    settings = []
    for item in filter(None, (part.strip() for part in rest)):
        feature, equals, value = item.partition("=")
        if not equals or not feature.strip() or any(c.isspace() for c in feature + value):
            raise UsageError("the aravis: source takes FEATURE=VALUE settings after the camera's "
                             "id, not %r" % item)
        settings.append((feature.strip(), value.strip()))
    return device, settings


class AravisCamera:
    """One GenICam camera, acquiring only while grab() runs."""

    def __init__(self, device: str, settings: List[Tuple[str, str]]):
        self.Aravis, self.GLib = _aravis()
        self.name = device
        if device.startswith("Fake_"):
            self.Aravis.enable_interface("Fake")
        try:
            self.camera = self.Aravis.Camera.new(self._address(device))
        except self.GLib.Error as e:
            raise CaptureError("cannot open the camera %r: %s (cameras found: %s)" % (
                device, _said(e), ", ".join(self._found()) or "none")) from None
        self.device = self.camera.get_device()
        for feature, value in settings:
            try:
                self.device.set_features_from_string("%s=%s" % (feature, value))
            except self.GLib.Error as e:
                raise UsageError("the camera %s cannot take %s=%s: %s" % (
                    device, feature, value, _said(e))) from None
        self.stream: Any = None
        self.lost = False
        self.ids = (-1, 0)  # the last frame id the camera sent, and the counter's wraps so far
        try:
            for auto, available in ((self.camera.set_exposure_time_auto,
                                     self.camera.is_exposure_auto_available),
                                    (self.camera.set_gain_auto, self.camera.is_gain_auto_available)):
                if available():
                    auto(self.Aravis.Auto.OFF)
            self.camera.set_acquisition_mode(self.Aravis.AcquisitionMode.CONTINUOUS)
            self.format_name = self.camera.get_pixel_format_as_string()
            region = self.camera.get_region()
            self.width, self.height = region.width, region.height
            self.info = self._describe()
        except self.GLib.Error as e:
            raise self._lost_or(CaptureError, "cannot read the camera's settings: " + _said(e))

    def _address(self, device: str) -> str:
        """What to open: a GigE Vision camera by its IP address, which the system routes to, rather
        than by the network interface that happened to answer the discovery first."""
        Aravis = self.Aravis
        Aravis.update_device_list()
        for i in range(Aravis.get_n_devices()):
            if Aravis.get_device_id(i) == device and Aravis.get_device_protocol(i) == "GigEVision":
                return str(Aravis.get_device_address(i)) or device
        return device

    def _found(self) -> List[str]:
        return [self.Aravis.get_device_id(i) for i in range(self.Aravis.get_n_devices())]

    def _string(self, *features: str) -> Optional[str]:
        for feature in features:
            if self.device.is_feature_available(feature):
                value = self.device.get_string_feature_value(feature)
                if value and value.strip():
                    return str(value.strip())
        return None

    def _describe(self) -> CameraInfo:
        camera, device = self.camera, self.device
        form = pixel_formats.by_name(self.format_name)
        if form is None:
            mono = [f for f in camera.dup_available_pixel_formats_as_strings()
                    if pixel_formats.by_name(f)]
            raise CaptureError("the camera %s sends %s frames, which are not measured here: choose "
                               "one of its monochrome formats (%s) with aravis:%s,PixelFormat=NAME"
                               % (self.name, self.format_name, ", ".join(mono) or "none", self.name))
        low, high = camera.get_exposure_time_bounds()
        gain = camera.get_gain_bounds() if camera.is_gain_available() else None
        size = None
        if device.is_feature_available("SensorPixelWidth"):
            size = device.get_float_feature_value("SensorPixelWidth") or None
        serial = self._string("DeviceSerialNumber") or camera.get_device_serial_number()
        return CameraInfo(
            vendor=self._string("DeviceVendorName"), model=self._string("DeviceModelName"),
            serial=serial or None, firmware=self._string("DeviceFirmwareVersion", "DeviceVersion"),
            width=self.width, height=self.height, bits=form.bits, pixel_format=form.name,
            pixel_size_um=size, has_shutter=False, exposure_range_s=(low / 1e6, high / 1e6),
            gain_range=(gain[0], gain[1]) if gain else None,
            has_temperature=bool(device.is_feature_available(TEMPERATURE)))

    def describe(self) -> CameraInfo:
        return self.info

    def _lost_or(self, kind: type, message: str) -> CaptureError:
        """KIND(MESSAGE), or CameraLost where the camera no longer answers at all."""
        try:
            self.device.get_integer_feature_value("PayloadSize")
        except self.GLib.Error as e:
            self.lost = True
            return CameraLost("the camera %s stopped answering (%s): %s" % (
                self.name, _said(e), message))
        error: CaptureError = kind("the camera %s: %s" % (self.name, message))
        return error

    def set_exposure(self, seconds: float) -> float:
        low, high = self.info.exposure_range_s
        if not low <= seconds <= high:
            raise ExposureRefused("the camera %s takes exposures from %g s to %g s, not %g s" % (
                self.name, low, high, seconds))
        try:
            self.camera.set_exposure_time(seconds * 1e6)
            taken = self.camera.get_exposure_time() / 1e6
        except self.GLib.Error as e:
            raise self._lost_or(ExposureRefused, "no exposure of %g s: %s" % (seconds, _said(e)))
        return float(taken)

    def set_gain(self, gain: float) -> float:
        if self.info.gain_range is None:
            raise ExposureRefused("the camera %s has no gain setting" % self.name)
        low, high = self.info.gain_range
        if not low <= gain <= high:
            raise ExposureRefused("the camera %s takes gains from %g to %g, not %g" % (
                self.name, low, high, gain))
        try:
            self.camera.set_gain(gain)
            return float(self.camera.get_gain())
        except self.GLib.Error as e:
            raise self._lost_or(ExposureRefused, "no gain of %g: %s" % (gain, _said(e)))

    def set_dark(self, dark: bool) -> None:
        raise CaptureError("the camera %s has no shutter that the capture can close: cover the "
                           "sensor (--dark prompt) or switch the light (--dark-command)" % self.name)

    def _open_stream(self, payload: int) -> Any:
        if self.stream is None:
            try:
                self.stream = self.camera.create_stream(None, None)
            except self.GLib.Error as e:
                raise self._lost_or(CaptureError, "no stream of frames: " + _said(e))
            for _ in range(max(4, BUFFERS_BYTES // max(payload, 1))):
                self.stream.push_buffer(self.Aravis.Buffer.new_allocate(payload))
        # Frames of an earlier grab that arrived after it stopped are not this grab's.
        while True:
            stale = self.stream.try_pop_buffer()
            if stale is None:
                return self.stream
            self.stream.push_buffer(stale)

    def _frame_id(self, raw: int) -> int:
        """The camera's frame counter, counting on where its 16 bits wrap (to 1, or to 0)."""
        last, wraps = self.ids
        if 0 <= raw < last and last >= 0xFF00:
            wraps += 0xFFFF + (raw == 0)
        self.ids = (raw, wraps)
        return raw + wraps

    def _frame(self, buffer: Any, form: pixel_formats.PixelFormat, shown: str) -> Any:
        Aravis = self.Aravis
        status = buffer.get_status()
        if status != Aravis.BufferStatus.SUCCESS:
            raise FrameRefused("%s came incomplete (%s)" % (
                shown, status.value_nick.replace("-", " ")))
        code = buffer.get_image_pixel_format()
        if code != form.code:
            got = pixel_formats.by_code(code)
            raise FrameRefused("%s is %s, not %s" % (
                shown, got.name if got else "of pixel format 0x%08x" % code, form.name))
        width, height = buffer.get_image_width(), buffer.get_image_height()
        if (width, height) != (self.width, self.height):
            raise FrameRefused("%s is %d x %d, not %d x %d" % (
                shown, width, height, self.width, self.height))
        return pixel_formats.decode(buffer.get_image_data(), width, height, form, shown)

    def grab(self, count: int) -> Iterator[Grabbed]:
        GLib, camera = self.GLib, self.camera
        form = pixel_formats.by_name(self.info.pixel_format)
        assert form is not None
        try:
            exposure_s = camera.get_exposure_time() / 1e6
            gain = float(camera.get_gain()) if self.info.gain_range else None
            period_s = 1.0 / camera.get_frame_rate() if camera.is_frame_rate_available() else 0.0
            stream = self._open_stream(camera.get_payload())
            camera.start_acquisition()
        except GLib.Error as e:
            raise self._lost_or(CaptureError, "cannot start taking frames: " + _said(e))
        wait_us = int((exposure_s + period_s + SLACK_S) * 1e6)
        try:
            for i in range(count):
                shown = "frame %d of %d from the camera %s" % (i + 1, count, self.name)
                buffer = stream.timeout_pop_buffer(wait_us)
                if buffer is None:
                    raise self._lost_or(CameraTimeout, "no frame within %.1f s" % (wait_us / 1e6))
                try:
                    frame = self._frame(buffer, form, shown)
                    frame_id = self._frame_id(buffer.get_frame_id())
                finally:
                    stream.push_buffer(buffer)
                arrived = time.time()
                try:
                    temperature = (self.device.get_float_feature_value(TEMPERATURE)
                                   if self.info.has_temperature else None)
                except GLib.Error as e:
                    raise self._lost_or(CaptureError, "cannot read its temperature: " + _said(e))
                yield Grabbed(frame=frame, exposure_s=exposure_s, gain=gain,
                              temperature_c=temperature, time_s=arrived, frame_id=frame_id)
        finally:
            if not self.lost:
                try:
                    camera.stop_acquisition()
                except GLib.Error:
                    pass  # what stopped the grab is what is said

    def close(self) -> None:
        if self.stream is not None and not self.lost:
            try:
                self.camera.stop_acquisition()
            except self.GLib.Error:
                pass
        self.stream = None
        self.camera = self.device = None


def open_camera(text: str) -> AravisCamera:
    device, settings = parse(text)
    return AravisCamera(device, settings)
