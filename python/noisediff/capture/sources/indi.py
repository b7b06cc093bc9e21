"""The indi: source: an astronomy camera behind an INDI server, spoken to in the server's XML over
its socket (Python's own parser, no thread: the socket is read while the source waits).

    indi:HOST[:PORT]/DEVICE[,shutter=yes]

PORT is 7624 when not given; DEVICE is the camera's INDI name ("CCD Simulator"). The INDI
protocol does not say whether a camera has a shutter that closes for dark frames; shutter=yes says
it has one (the dark frames are then taken with the frame type Dark).

The camera is connected if it is not, and told to send its frames to this client as plain FITS
(the upload, format and compression settings changed for that are put back at the end). Its
exposure is CCD_EXPOSURE, its gain CCD_GAIN (or the Gain of CCD_CONTROLS), its temperature
CCD_TEMPERATURE (or the frame's CCD-TEMP), and each frame's exposure is the one its FITS header
gives (EXPTIME)."""
import base64
import socket
import time
import xml.etree.ElementTree as ET
from collections import deque
from dataclasses import dataclass, field
from typing import Any, Callable, Deque, Dict, Iterator, List, Optional, Set, Tuple, Union

import numpy as np
import numpy.typing as npt

from noisediff.capture.camera import CameraInfo, Grabbed
from noisediff.capture.errors import (CameraLost, CameraTimeout, CaptureError, ExposureRefused,
                                      FrameRefused)
from noisediff.errors import UsageError

PORT = 7624
ANSWER_S = 30.0    # the server's answer to a setting, or the device's properties
FRAME_S = 60.0     # a frame's readout and transfer, after its exposure
QUIET_S = 0.3      # a device has defined all its properties when none came for this long
ABSENT_S = 2.0     # and a server has no such device when none of its devices defined any
FITS_BLOCK = 2880
CARD = 80


@dataclass
class Vector:
    """One property of the device: its kind (Number, Switch, Text, BLOB, Light), state, its
    members' values (floats for numbers, "On"/"Off" for switches, text) and number limits, and
    how many times the device set it (a device answers a new value by setting it; a definition,
    which a device sends again for each request of its properties, is no answer)."""
    kind: str
    state: str
    sets: int = 0
    values: Dict[str, Union[float, str]] = field(default_factory=dict)
    limits: Dict[str, Tuple[float, float]] = field(default_factory=dict)


def number(text: str) -> float:
    """An INDI number: decimal, or sexagesimal ("-12:30:15", "12 30")."""
    text = text.strip()
    parts = text.replace(" ", ":").split(":")
    if len(parts) == 1:
        return float(text)
    whole = [abs(float(p)) if p else 0.0 for p in parts]
    value = sum(v / 60.0 ** i for i, v in enumerate(whole))
    return -value if text.startswith("-") else value


def parse(text: str) -> Tuple[str, int, str, bool]:
    """HOST, PORT, DEVICE and whether the camera has a shutter, from "HOST[:PORT]/DEVICE,..."."""
    server, slash, rest = text.partition("/")
    device, *options = rest.split(",")
    device = device.strip()
    if not slash or not server or not device:
        raise UsageError("the indi: source is indi:HOST[:PORT]/DEVICE, not indi:%s" % text)
    host, port = server, PORT
    if server.startswith("["):                     # an IPv6 address: [::1]:7624
        host, _, after = server[1:].partition("]")
        server_port = after[1:] if after.startswith(":") else None
    else:
        host, colon, tail = server.rpartition(":")
        host, server_port = (host, tail) if colon else (server, None)
    if server_port is not None:
        if not server_port.isdigit() or not 0 < int(server_port) < 65536:
            raise UsageError("the indi: source's port is a number from 1 to 65535, not %r"
                             % server_port)
        port = int(server_port)
    shutter = False
    for option in filter(None, (o.strip() for o in options)):
        key, _, value = option.partition("=")
        if key.strip() != "shutter" or value.strip() not in ("yes", "no"):
            raise UsageError("the indi: source takes shutter=yes or shutter=no after the device, "
                             "not %r" % option)
        shutter = value.strip() == "yes"
    return host, port, device, shutter


def _fits_string(value: str) -> str:
    """The text of a FITS string value ('O''Neil'  / a comment), trailing blanks dropped."""
    text, i = [], 1
    while i < len(value):
        if value[i] == "'":
            if value[i + 1:i + 2] != "'":
                break
            i += 1
        text.append(value[i])
        i += 1
    return "".join(text).rstrip()


def read_fits(data: bytes, shown: str) -> Tuple["npt.NDArray[Any]", Dict[str, Union[str, float]]]:
    """The image of a FITS file of one 2-D 8- or 16-bit frame (BITPIX 8, or 16 with BZERO 0 or
    32768), as uint16, and its header's values. FrameRefused for any other."""
    header: Dict[str, Union[str, float]] = {}
    at = 0
    while "END" not in header:
        if at + CARD > len(data):
            raise FrameRefused("%s: a FITS header without its END" % shown)
        card = data[at:at + CARD].decode("ascii", "replace")
        at += CARD
        key = card[:8].strip()
        if key == "END":
            header["END"] = ""
        elif card[8:10] == "= ":
            value = card[10:].strip()
            if value.startswith("'"):
                header[key] = _fits_string(value)
            else:
                value = value.split("/")[0].strip()
                try:
                    header[key] = float(value)
                except ValueError:
                    header[key] = value
    start = -(-at // FITS_BLOCK) * FITS_BLOCK
    bitpix, zero = header.get("BITPIX"), header.get("BZERO", 0.0)
    if (header.get("SIMPLE") != "T" or header.get("NAXIS") != 2 or bitpix not in (8, 16) or
            zero not in ((0.0,) if bitpix == 8 else (0.0, 32768.0)) or
            header.get("BSCALE", 1.0) != 1.0 or not isinstance(bitpix, float)):
        raise FrameRefused("%s: a FITS image of BITPIX %s, NAXIS %s, BZERO %s: not one frame of "
                           "8 or 16 bits" % (shown, header.get("BITPIX"), header.get("NAXIS"),
                                             header.get("BZERO", 0)))
    width, height = header.get("NAXIS1"), header.get("NAXIS2")
    if not isinstance(width, float) or not isinstance(height, float):
        raise FrameRefused("%s: a FITS image without its size" % shown)
    size = int(width) * int(height)
    if len(data) < start + size * int(bitpix) // 8:
        raise FrameRefused("%s: a FITS frame cut short (%d bytes of %d)" % (
            shown, len(data), start + size * int(bitpix) // 8))
    if bitpix == 8:
        samples = np.frombuffer(data, np.uint8, size, start).astype(np.uint16)
    else:
        raw = np.frombuffer(data, ">u2", size, start)
        if zero:                                    # stored as signed: the sign bit flipped
            samples = (raw ^ np.uint16(0x8000)).astype(np.uint16)
        elif size and int(raw.max()) >= 0x8000:
            raise FrameRefused("%s: a FITS frame of negative samples" % shown)
        else:
            samples = raw.astype(np.uint16)
    return samples.reshape(int(height), int(width)), header


class IndiCamera:
    """A camera of an INDI server, its properties kept as the server sends them."""

    def __init__(self, host: str, port: int, device: str, shutter: bool):
        self.server = "%s:%d" % (host, port)
        self.device = device
        self.shutter = shutter
        self.props: Dict[str, Vector] = {}
        self.others: Set[str] = set()
        self.said: Deque[str] = deque(maxlen=3)
        self.frames = 0
        self.blob: Tuple[str, bytes] = ("", b"")
        self.put_back: List[Tuple[str, str]] = []
        try:
            self.socket = socket.create_connection((host, port), timeout=ANSWER_S)
        except OSError as e:
            raise CaptureError("no INDI server at %s: %s" % (self.server, e.strerror or e)) from None
        self.parser = ET.XMLPullParser(events=("start", "end"))
        self.parser.feed(b"<indi>")
        self.depth = 0
        self.root: Optional[ET.Element] = None
        self.exposure_s = 1.0
        self.defined = time.monotonic()
        try:
            self._start()
        except BaseException:
            self.socket.close()
            raise

    # The conversation.

    def _send(self, element: ET.Element) -> None:
        try:
            self.socket.sendall(ET.tostring(element) + b"\n")
        except OSError as e:
            raise CameraLost("the INDI server at %s went away: %s" % (self.server, e)) from None

    def _new(self, kind: str, name: str, values: Dict[str, str]) -> Vector:
        """Asks for new VALUES of the property NAME, whose state is then Busy until answered."""
        vector = ET.Element("new%sVector" % kind, device=self.device, name=name)
        for member, value in values.items():
            ET.SubElement(vector, "one%s" % kind, name=member).text = value
        asked = self.props[name]
        asked.state, sets = "Busy", asked.sets
        self._send(vector)
        return Vector(kind, "Busy", sets=sets)

    def _answer(self, name: str, asked: Vector, what: str) -> Vector:
        """The property NAME once the device has answered the request ASKED (what _new gave)."""
        def answered() -> bool:
            vector = self.props.get(name)
            return vector is None or (vector.sets > asked.sets and vector.state != "Busy")
        self._wait(answered, ANSWER_S, what)
        if name not in self.props:
            raise CaptureError("the INDI device %r took its %s away%s" % (
                self.device, name, self._last_said()))
        return self.props[name]

    def _wait(self, done: Callable[[], bool], seconds: float, what: str) -> None:
        """Reads what the server sends until DONE(); CameraTimeout after SECONDS."""
        deadline = time.monotonic() + seconds
        while not done():
            left = deadline - time.monotonic()
            if left <= 0:
                raise CameraTimeout("the INDI device %r sent no %s within %g s%s" % (
                    self.device, what, seconds, self._last_said()))
            self.socket.settimeout(min(left, QUIET_S / 3))
            try:
                data = self.socket.recv(1 << 20)
            except socket.timeout:
                continue
            except OSError as e:
                raise CameraLost("the INDI server at %s went away: %s" % (self.server, e)) from None
            if not data:
                raise CameraLost("the INDI server at %s closed the connection%s" % (
                    self.server, self._last_said()))
            try:
                self.parser.feed(data)
                events = list(self.parser.read_events())
            except ET.ParseError as e:
                raise CaptureError("the INDI server at %s sent what is not INDI's XML: %s" % (
                    self.server, e)) from None
            for event, element in events:
                if event == "start":
                    self.depth += 1
                    if self.root is None:
                        self.root = element
                    continue
                self.depth -= 1
                if self.depth == 1 and self.root is not None:
                    self._take(element)
                    self.root.remove(element)

    def _last_said(self) -> str:
        return " (it said: %s)" % "; ".join(self.said) if self.said else ""

    def _take(self, element: ET.Element) -> None:
        """One element the server sent: a property defined, set or deleted, or a message."""
        tag, device = element.tag, element.get("device")
        if tag.startswith("def"):
            self.defined = time.monotonic()
        if device != self.device:
            if device and tag.startswith("def"):
                self.others.add(device)
            return
        name = element.get("name", "")
        if tag == "message":
            if element.get("message"):
                self.said.append(element.get("message", ""))
        elif tag == "delProperty":
            if name:
                self.props.pop(name, None)
            else:
                self.props.clear()
        elif tag.startswith("def") and tag.endswith("Vector"):
            vector = self.props.get(name) or Vector(tag[3:-6], "Idle")
            vector.kind, vector.state = tag[3:-6], element.get("state", "Idle")
            for member in element:
                self._value(vector, member)
                if "min" in member.attrib and "max" in member.attrib:
                    try:
                        vector.limits[member.get("name", "")] = (
                            number(member.get("min", "")), number(member.get("max", "")))
                    except ValueError:
                        pass
            self.props[name] = vector
        elif tag.startswith("set") and tag.endswith("Vector") and name in self.props:
            vector = self.props[name]
            vector.state = element.get("state", vector.state)
            vector.sets += 1
            if element.get("message"):
                self.said.append(element.get("message", ""))
            for member in element:
                if vector.kind == "BLOB":
                    if member.text and member.text.strip():
                        self.blob = (member.get("format", ""), base64.b64decode(member.text))
                        self.frames += 1
                else:
                    self._value(vector, member)

    @staticmethod
    def _value(vector: Vector, member: ET.Element) -> None:
        text = (member.text or "").strip()
        if vector.kind == "Number":
            try:
                vector.values[member.get("name", "")] = number(text)
            except ValueError:
                pass
        elif vector.kind != "BLOB":
            vector.values[member.get("name", "")] = text

    # Opening.

    def _start(self) -> None:
        self._send(ET.Element("getProperties", version="1.7"))
        self._wait(lambda: "CONNECTION" in self.props or
                   time.monotonic() - self.defined > ABSENT_S, ANSWER_S, "properties")
        if "CONNECTION" not in self.props:
            raise CaptureError("the INDI server at %s has no device %r (its devices: %s)" % (
                self.server, self.device, ", ".join(sorted(self.others)) or "none"))
        if self.props["CONNECTION"].values.get("CONNECT") != "On":
            self._set_switch("CONNECTION", "CONNECT")
        self._wait(lambda: "CCD_EXPOSURE" in self.props and "CCD1" in self.props, ANSWER_S,
                   "exposure and image properties (is it a camera?)")
        # A driver defines the rest of a camera's properties (its gain, say) after these.
        self._wait(lambda: time.monotonic() - self.defined > QUIET_S, ANSWER_S, "end of its "
                   "properties")
        blobs = ET.Element("enableBLOB", device=self.device, name="CCD1")
        blobs.text = "Also"
        self._send(blobs)
        for name, switch in (("UPLOAD_MODE", "UPLOAD_CLIENT"), ("CCD_TRANSFER_FORMAT", "FORMAT_FITS"),
                             ("CCD_COMPRESSION", "INDI_DISABLED")):
            if name in self.props and self.props[name].values.get(switch) != "On":
                was = [k for k, v in self.props[name].values.items() if v == "On"]
                self._set_switch(name, switch)
                self.put_back.extend((name, k) for k in was[:1])
        self.gain_property = next(((p, m) for p, m in (("CCD_GAIN", "GAIN"), ("CCD_CONTROLS", "Gain"))
                                   if m in self.props.get(p, Vector("", "")).values), None)
        self.info = self._describe()

    def _set_switch(self, name: str, switch: str) -> None:
        """Turns on SWITCH of the property NAME, and waits for the device to say it has."""
        vector = self._answer(name, self._new("Switch", name, {switch: "On"}), "answer to " + name)
        if vector.state == "Alert" or vector.values.get(switch) != "On":
            raise CaptureError("the INDI device %r refused %s %s%s" % (
                self.device, name, switch, self._last_said()))

    def _number(self, name: str, member: str) -> Optional[float]:
        value = self.props.get(name, Vector("", "")).values.get(member)
        return value if isinstance(value, float) else None

    def _describe(self) -> CameraInfo:
        width = self._number("CCD_FRAME", "WIDTH") or self._number("CCD_INFO", "CCD_MAX_X") or 0
        height = self._number("CCD_FRAME", "HEIGHT") or self._number("CCD_INFO", "CCD_MAX_Y") or 0
        across = self._number("CCD_BINNING", "HOR_BIN") or 1.0
        down = self._number("CCD_BINNING", "VER_BIN") or 1.0
        bits = int(self._number("CCD_INFO", "CCD_BITSPERPIXEL") or 16)
        size = self._number("CCD_INFO", "CCD_PIXEL_SIZE_X") or self._number("CCD_INFO",
                                                                            "CCD_PIXEL_SIZE")
        exposure = self.props["CCD_EXPOSURE"].limits.get("CCD_EXPOSURE_VALUE", (0.0, 3600.0))
        gain = None
        if self.gain_property:
            gain = self.props[self.gain_property[0]].limits.get(self.gain_property[1])
        if bits not in (8, 16):
            raise CaptureError("the INDI device %r sends %d-bit pixels: frames of 8 or 16 bits are "
                               "measured here" % (self.device, bits))
        info_driver = self.props.get("DRIVER_INFO", Vector("", "")).values
        return CameraInfo(
            vendor=None, model=str(info_driver.get("DRIVER_NAME") or self.device), serial=None,
            firmware=None, width=int(width // across), height=int(height // down), bits=bits,
            pixel_format="Mono%d" % bits, pixel_size_um=size * across if size else None,
            has_shutter=self.shutter and "CCD_FRAME_TYPE" in self.props,
            exposure_range_s=(float(exposure[0]), float(exposure[1])), gain_range=gain,
            has_temperature="CCD_TEMPERATURE" in self.props)

    # The camera interface.

    def describe(self) -> CameraInfo:
        return self.info

    def set_exposure(self, seconds: float) -> float:
        low, high = self.info.exposure_range_s
        if not low <= seconds <= high:
            raise ExposureRefused("the INDI device %r takes exposures from %g s to %g s, not %g s"
                                  % (self.device, low, high, seconds))
        self.exposure_s = float(seconds)
        return self.exposure_s

    def set_gain(self, gain: float) -> float:
        if self.gain_property is None or self.info.gain_range is None:
            raise ExposureRefused("the INDI device %r has no gain setting" % self.device)
        name, member = self.gain_property
        low, high = self.info.gain_range
        if not low <= gain <= high:
            raise ExposureRefused("the INDI device %r takes gains from %g to %g, not %g" % (
                self.device, low, high, gain))
        vector = self._answer(name, self._new("Number", name, {member: "%.9g" % gain}),
                              "answer to its gain")
        read = vector.values.get(member)
        if vector.state == "Alert" or not isinstance(read, float):
            raise ExposureRefused("the INDI device %r refused the gain %g%s" % (
                self.device, gain, self._last_said()))
        return read

    def set_dark(self, dark: bool) -> None:
        if not self.info.has_shutter:
            raise CaptureError("the INDI device %r is not known to have a shutter: cover the sensor "
                               "(--dark prompt), switch the light (--dark-command), or say it has "
                               "one (indi:%s/%s,shutter=yes)" % (self.device, self.server,
                                                                self.device))
        self._set_switch("CCD_FRAME_TYPE", "FRAME_DARK" if dark else "FRAME_LIGHT")

    def grab(self, count: int) -> Iterator[Grabbed]:
        exposure = self.props["CCD_EXPOSURE"]
        for i in range(count):
            shown = "frame %d of %d from the INDI device %r" % (i + 1, count, self.device)
            before = self.frames
            asked = self._new("Number", "CCD_EXPOSURE",
                              {"CCD_EXPOSURE_VALUE": "%.9f" % self.exposure_s})
            self._wait(lambda: self.frames > before or (exposure.sets > asked.sets and
                                                        exposure.state == "Alert"),
                       self.exposure_s + FRAME_S, "frame")
            if self.frames == before:
                raise ExposureRefused("the INDI device %r refused an exposure of %g s%s" % (
                    self.device, self.exposure_s, self._last_said()))
            arrived = time.time()
            kind, data = self.blob
            if kind.lower() not in (".fits", "fits"):
                raise FrameRefused("%s is a %r image, not FITS" % (shown, kind))
            frame, header = read_fits(data, shown)
            if frame.shape != (self.info.height, self.info.width):
                raise FrameRefused("%s is %d x %d, not %d x %d" % (
                    shown, frame.shape[1], frame.shape[0], self.info.width, self.info.height))
            exposure_s = header.get("EXPTIME", self.exposure_s)
            temperature = self._number("CCD_TEMPERATURE", "CCD_TEMPERATURE_VALUE")
            if temperature is None and isinstance(header.get("CCD-TEMP"), float):
                temperature = float(header["CCD-TEMP"])
            gain = self._number(*self.gain_property) if self.gain_property else None
            yield Grabbed(frame=frame, gain=gain, temperature_c=temperature, time_s=arrived,
                          exposure_s=float(exposure_s) if isinstance(exposure_s, float)
                          else self.exposure_s, frame_id=None)

    def close(self) -> None:
        """Stops an exposure left running and puts back the settings changed; the camera stays
        connected for the server's other clients."""
        try:
            if self.props.get("CCD_EXPOSURE", Vector("", "")).state == "Busy" and \
                    "CCD_ABORT_EXPOSURE" in self.props:
                self._new("Switch", "CCD_ABORT_EXPOSURE", {"ABORT": "On"})
            for name, switch in self.put_back:
                if name in self.props:
                    self._new("Switch", name, {switch: "On"})
        except CaptureError:
            pass  # a server that went away keeps nothing to put back
        finally:
            self.socket.close()


def open_camera(text: str) -> IndiCamera:
    host, port, device, shutter = parse(text)
    return IndiCamera(host, port, device, shutter)
