"""The camera file: who made the camera, its sensor, pixel size and settings, for the data sheet's
title and results.json's `camera`, and the figures per unit of pixel area.

The file is TOML, read with Python's own tomllib:

    vendor = "Vendor"
    model = "Model"
    serial = "S123"
    pixel_size_um = 3.45
    [settings]
    gain = 0
    bit_depth = 12

Known keys have fixed types (text, a positive number, a table of scalars); every other key is
kept as the file gives it, in the file's order, and shown as such."""
import dataclasses
import datetime
import math
import re
import tomllib

from noisediff.errors import DescriptorError, UsageError

TEXT_KEYS = ("vendor", "model", "serial", "sensor", "shutter", "interface", "light_source", "notes")
POSITIVE_KEYS = ("pixel_size_um", "wavelength_nm")
NUMBER_KEYS = ("temperature_c",)
# The order results.json gives them in, whatever the file's.
KNOWN_KEYS = ("vendor", "model", "serial", "sensor", "pixel_size_um", "shutter", "interface",
              "light_source", "wavelength_nm", "temperature_c", "settings", "notes")

# The figures that have a per-area form, by their names in results.json, and the per-area names.
PER_AREA = {
    "sensitivity_threshold_photons": "sensitivity_threshold_photons_per_um2",
    "sensitivity_threshold_e": "sensitivity_threshold_e_per_um2",
    "saturation_photons": "saturation_photons_per_um2",
    "saturation_capacity_e": "saturation_capacity_e_per_um2",
}


@dataclasses.dataclass
class Camera:
    """A camera file's contents; a key the file does not give is None (settings: empty)."""
    path: str
    vendor: str | None = None
    model: str | None = None
    serial: str | None = None
    sensor: str | None = None
    pixel_size_um: float | None = None
    shutter: str | None = None
    interface: str | None = None
    light_source: str | None = None
    wavelength_nm: float | None = None
    temperature_c: float | None = None
    settings: dict = dataclasses.field(default_factory=dict)
    notes: str | None = None
    extra: dict = dataclasses.field(default_factory=dict)  # unknown keys, in the file's order

    def title(self):
        """"Vendor Model (serial S)" for the page's title, with what the file gives of the three;
        None when it gives none of them."""
        name = " ".join(part for part in (self.vendor, self.model) if part)
        if self.serial:
            return "%s (serial %s)" % (name, self.serial) if name else "serial %s" % self.serial
        return name or None

    def to_json(self):
        """results.json's `camera`: the file, the known keys the file gives (in a fixed order),
        and `extra`, the other keys in the file's order. Dates and times become their TOML text
        (ISO 8601); a non-finite number of an unknown key its TOML word (nan, inf, -inf)."""
        out = {"file": self.path}
        for key in KNOWN_KEYS:
            value = getattr(self, key)
            if key == "settings":
                if value:
                    out[key] = {k: _json_value(v) for k, v in value.items()}
            elif value is not None:
                out[key] = value
        out["extra"] = {k: _json_value(v) for k, v in self.extra.items()}
        return out


def _json_value(value):
    if isinstance(value, (datetime.date, datetime.time)):  # datetime is a date
        return value.isoformat()
    if isinstance(value, float) and not math.isfinite(value):
        return "nan" if math.isnan(value) else ("inf" if value > 0 else "-inf")
    if isinstance(value, dict):
        return {k: _json_value(v) for k, v in value.items()}
    if isinstance(value, list):
        return [_json_value(v) for v in value]
    return value


_POSITION = re.compile(r"\(at line (\d+), column (\d+)\)$")
_AT_END = " (at end of document)"
_HEADER = re.compile(r"\s*\[\s*([^\]\[]+?)\s*\]")


def _bare(key):
    """The key as it may be written: bare, "quoted" or 'literal'."""
    return r"(?:%s|\"%s\"|'%s')" % ((re.escape(key),) * 3)


def _key_line(text, key, table=None):
    """The line (from 1) where `key` of the top level, or of `table`, is set, or None where the
    file writes it in a way this scan does not follow (an inline table, say)."""
    current = None
    assign = re.compile(r"\s*%s\s*=" % _bare(key))
    dotted = re.compile(r"\s*%s\s*\.\s*%s\s*=" % (_bare(table), _bare(key))) if table else None
    for number, line in enumerate(text.splitlines(), 1):
        header = _HEADER.match(line)
        if header and not line.lstrip().startswith("[["):
            current = re.sub(r"\s*\.\s*", ".", header.group(1).strip()).replace('"', "").replace("'", "")
            if current == (key if table is None else "%s.%s" % (table, key)):
                return number
            continue
        if table is None and current is None and assign.match(line):
            return number
        if table is not None:
            if current == table and assign.match(line):
                return number
            if current is None and dotted.match(line):
                return number
    return None


def _where(path, line):
    return "%s:%d" % (path, line) if line else str(path)


def _toml_word(value):
    """A scalar as the file writes it, near enough for a message."""
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, str):
        return '"%s"' % value if len(value) <= 40 else '"%s..."' % value[:40]
    return str(_json_value(value))


def _is_number(value):
    return isinstance(value, (int, float)) and not isinstance(value, bool)


def read_camera(path):
    """Reads and checks a camera file; raises DescriptorError naming the file and, where it can,
    the line: a file that cannot be read, is not UTF-8 or not TOML, or a known key of the wrong
    type (text keys: a string; pixel_size_um, wavelength_nm: a positive number; temperature_c: a
    number; settings: a table of strings, numbers, booleans, dates or times)."""
    try:
        with open(path, "rb") as stream:
            raw = stream.read()
    except OSError as e:
        raise DescriptorError("cannot read the camera file %s: %s" % (path, e.strerror or e))
    try:
        text = raw.decode("utf-8-sig")  # a byte order mark, as Windows editors write, is no key
    except UnicodeDecodeError as e:
        line = raw[:e.start].count(b"\n") + 1
        raise DescriptorError("%s: the camera file is not UTF-8 text (byte 0x%02x)" %
                              (_where(path, line), raw[e.start]))
    try:
        data = tomllib.loads(text)
    except tomllib.TOMLDecodeError as e:
        message = str(e)
        found = _POSITION.search(message)
        if found:
            reason = message[:found.start()].rstrip()
            raise DescriptorError("%s: column %s: not TOML: %s" %
                                  (_where(path, int(found.group(1))), found.group(2), reason))
        if message.endswith(_AT_END):
            line = max(text.count("\n") + (0 if text.endswith("\n") else 1), 1)
            raise DescriptorError("%s: at the end of the file: not TOML: %s" %
                                  (_where(path, line), message[:-len(_AT_END)]))
        raise DescriptorError("%s: not TOML: %s" % (path, message))

    def wrong(key, should, table=None):
        shown = "%s.%s" % (table, key) if table else key
        value = (data.get(table) or {}).get(key) if table else data.get(key)
        given = "" if isinstance(value, (dict, list)) else ", not %s" % _toml_word(value)
        raise DescriptorError("%s: %s must be %s%s" %
                              (_where(path, _key_line(text, key, table)), shown, should, given))

    camera = Camera(path=str(path))
    for key, value in data.items():
        if key in TEXT_KEYS:
            if not isinstance(value, str):
                wrong(key, "text in quotes")
        elif key in POSITIVE_KEYS:
            if not (_is_number(value) and math.isfinite(value) and value > 0):
                wrong(key, "a number above 0")
            value = float(value)
        elif key in NUMBER_KEYS:
            if not (_is_number(value) and math.isfinite(value)):
                wrong(key, "a number")
            value = float(value)
        elif key == "settings":
            if not isinstance(value, dict):
                wrong(key, "a table ([settings] and a line for each setting)")
            for name, setting in value.items():
                if isinstance(setting, (dict, list)):
                    wrong(name, "a single value (text, a number, true or false)", "settings")
                if isinstance(setting, float) and not math.isfinite(setting):
                    wrong(name, "a finite number", "settings")
            value = dict(value)
        else:
            camera.extra[key] = value
            continue
        setattr(camera, key, value)
    return camera


def per_area(figures, pixel_size_um):
    """The per-area figures: mu_p.min / A, mu_e.min / A, mu_p.sat / A and mu_e.sat / A with the
    pixel area A = pixel_size_um^2 (um^2), named as the figures with `_per_um2` added (PER_AREA).
    `figures` maps the figures' names (sensitivity_threshold_photons, sensitivity_threshold_e,
    saturation_photons, saturation_capacity_e) to their values, or to results.json's entries
    (a dict with "value"); a figure missing or None gives None."""
    if not (_is_number(pixel_size_um) and math.isfinite(pixel_size_um) and pixel_size_um > 0):
        raise UsageError("the pixel size must be a number of micrometres above 0, not %r" % (pixel_size_um,))
    area = float(pixel_size_um) * float(pixel_size_um)
    out = {}
    for name, per in PER_AREA.items():
        value = figures.get(name)
        if isinstance(value, dict):
            value = value.get("value")
        out[per] = value / area if value is not None else None
    return out
