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
from typing import Any, Dict, List, Mapping, NoReturn, Optional, Tuple

from noisediff import inputs
from noisediff.errors import DescriptorError, UsageError

TEXT_KEYS = ("vendor", "model", "serial", "sensor", "shutter", "interface", "light_source", "notes")
POSITIVE_KEYS = ("pixel_size_um", "wavelength_nm")
# What a camera's pixel and a light's wavelength can be: a bound keeps the per-area figures and
# the photon counts finite (a 1e-200 um pixel has an area of 0 in doubles).
BOUNDS = {"pixel_size_um": (0.01, 10000.0), "wavelength_nm": (1.0, 100000.0)}
# TOML's integers are 64-bit; tomllib takes any length, which no figure can use as a number.
INTEGER_BOUNDS = (-2**63, 2**63 - 1)
# Arrays and inline tables deeper than this are no camera file; tomllib would recurse on them.
MAX_NESTING = 32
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
    settings: Dict[str, Any] = dataclasses.field(default_factory=dict)
    notes: str | None = None
    # The unknown keys, in the file's order.
    extra: Dict[str, Any] = dataclasses.field(default_factory=dict)

    def title(self) -> Optional[str]:
        """"Vendor Model (serial S)" for the page's title, with what the file gives of the three;
        None when it gives none of them."""
        name = " ".join(part for part in (self.vendor, self.model) if part)
        if self.serial:
            return "%s (serial %s)" % (name, self.serial) if name else "serial %s" % self.serial
        return name or None

    def to_json(self) -> Dict[str, Any]:
        """results.json's `camera`: the file, the known keys the file gives (in a fixed order),
        and `extra`, the other keys in the file's order. Dates and times become their TOML text
        (ISO 8601); a non-finite number of an unknown key its TOML word (nan, inf, -inf)."""
        out: Dict[str, Any] = {"file": self.path}
        for key in KNOWN_KEYS:
            value = getattr(self, key)
            if key == "settings":
                if value:
                    out[key] = {k: _json_value(v) for k, v in value.items()}
            elif value is not None:
                out[key] = value
        out["extra"] = {k: _json_value(v) for k, v in self.extra.items()}
        return out


def _json_value(value: Any) -> Any:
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


def _bare(key: str) -> str:
    """The key as it may be written: bare, "quoted" or 'literal'."""
    return r"(?:%s|\"%s\"|'%s')" % ((re.escape(key),) * 3)


def _header(line: str) -> Optional[str]:
    """The table a `[table]` line opens, or None: found by position, not by a pattern that
    backtracks on a long line of an array that begins with '['."""
    stripped = line.lstrip()
    if not stripped.startswith("[") or stripped.startswith("[["):
        return None
    end = stripped.find("]")
    name = stripped[1:end] if end > 0 else ""
    if not name.strip() or "[" in name:
        return None
    return ".".join(part.strip() for part in name.split(".")).replace('"', "").replace("'", "")


def _key_line(text: str, key: str, table: Optional[str] = None) -> Optional[int]:
    """The line (from 1) where `key` of the top level, or of `table`, is set, or None where the
    file writes it in a way this scan does not follow (an inline table, say)."""
    current: Optional[str] = None
    assign = re.compile(r"\s*%s\s*=" % _bare(key))
    dotted = re.compile(r"\s*%s\s*\.\s*%s\s*=" % (_bare(table), _bare(key))) if table else None
    for number, line in enumerate(text.split("\n"), 1):  # TOML's line ends alone, not U+2028
        header = _header(line)
        if header is not None:
            current = header
            if current == (key if table is None else "%s.%s" % (table, key)):
                return number
            continue
        if table is None and current is None and assign.match(line):
            return number
        if table is not None:
            if current == table and assign.match(line):
                return number
            if current is None and dotted is not None and dotted.match(line):
                return number
    return None


def _too_deep(text: str) -> Optional[int]:
    """The line (from 1) where arrays and inline tables nest deeper than MAX_NESTING, or None:
    one pass, past strings and comments, so that tomllib never recurses that far."""
    depth, line, i, n = 0, 1, 0, len(text)
    while i < n:
        c = text[i]
        if c == "\n":
            line += 1
        elif c == "#":
            end = text.find("\n", i)
            i = n if end < 0 else end
            continue
        elif c in "\"'":
            quote = c * 3 if text.startswith(c * 3, i) else c
            j = i + len(quote)
            while j < n and not text.startswith(quote, j):
                if text[j] == "\\" and c == '"':
                    j += 1
                elif text[j] == "\n" and len(quote) == 1:
                    break  # an unclosed string: tomllib says where
                j += 1
            line += text.count("\n", i, j)
            i = j + len(quote)
            continue
        elif c in "[{":
            depth += 1
            if depth > MAX_NESTING:
                return line
        elif c in "]}":
            depth = max(depth - 1, 0)
        i += 1
    return None


def _integers(value: Any,
              path: Tuple[str, ...] = ()) -> Optional[Tuple[Tuple[str, ...], int]]:
    """The first integer outside TOML's 64 bits in a parsed value, as (keys, value), or None."""
    pending: List[Tuple[Tuple[str, ...], Any]] = [(path, value)]
    while pending:
        keys, v = pending.pop()
        if isinstance(v, dict):
            pending.extend((keys + (str(k),), item) for k, item in reversed(list(v.items())))
        elif isinstance(v, list):
            pending.extend((keys, item) for item in reversed(v))
        elif isinstance(v, int) and not isinstance(v, bool):
            if not INTEGER_BOUNDS[0] <= v <= INTEGER_BOUNDS[1]:
                return keys, v
    return None


def _where(path: str, line: Optional[int]) -> str:
    return "%s:%d" % (path, line) if line else str(path)


def _toml_word(value: Any) -> str:
    """A scalar as the file writes it, near enough for a message."""
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, str):
        return '"%s"' % value if len(value) <= 40 else '"%s..."' % value[:40]
    return str(_json_value(value))


def _is_number(value: Any) -> bool:
    return isinstance(value, (int, float)) and not isinstance(value, bool)


def read_camera(path: str) -> Camera:
    """Reads and checks a camera file; raises DescriptorError naming the file and, where it can,
    the line: a file that cannot be read, is not UTF-8 or not TOML, or a known key of the wrong
    type (text keys: a string; pixel_size_um, wavelength_nm: a positive number; temperature_c: a
    number; settings: a table of strings, numbers, booleans, dates or times)."""
    try:
        with open(path, "rb") as stream:
            raw = inputs.read_text(stream, inputs.CAMERA_BYTES, lambda reason: DescriptorError(
                "the camera file %s %s" % (path, reason)))
    except OSError as e:
        raise DescriptorError("cannot read the camera file %s: %s" % (path, e.strerror or e))
    try:
        text = raw.decode("utf-8-sig")  # a byte order mark, as Windows editors write, is no key
    except UnicodeDecodeError as e:
        line = raw[:e.start].count(b"\n") + 1
        raise DescriptorError("%s: the camera file is not UTF-8 text (byte 0x%02x)" %
                              (_where(path, line), raw[e.start]))
    deep = _too_deep(text)
    if deep is not None:
        raise DescriptorError("%s: arrays or tables nested deeper than %d levels: no camera file "
                              "nests so" % (_where(path, deep), MAX_NESTING))
    try:
        data = tomllib.loads(text)
    except RecursionError:  # nesting that the scan above did not see as such
        raise DescriptorError("%s: arrays or tables nested too deeply" % path) from None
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

    def wrong(key: str, should: str, table: Optional[str] = None) -> NoReturn:
        shown = "%s.%s" % (table, key) if table else key
        value = (data.get(table) or {}).get(key) if table else data.get(key)
        given = "" if isinstance(value, (dict, list)) else ", not %s" % _toml_word(value)
        raise DescriptorError("%s: %s must be %s%s" %
                              (_where(path, _key_line(text, key, table)), shown, should, given))

    huge = _integers(data)
    if huge is not None:
        keys, _ = huge
        table, key = (keys[0], keys[-1]) if len(keys) > 1 else (None, keys[0])
        raise DescriptorError("%s: %s: an integer outside TOML's 64 bits (-2^63 to 2^63 - 1)" %
                              (_where(path, _key_line(text, key, table)), ".".join(keys)))

    camera = Camera(path=str(path))
    for key, value in data.items():
        if key in TEXT_KEYS:
            if not isinstance(value, str):
                wrong(key, "text in quotes")
        elif key in POSITIVE_KEYS:
            low, high = BOUNDS[key]
            if not (_is_number(value) and math.isfinite(value) and value > 0):
                wrong(key, "a number above 0")
            if not low <= value <= high:
                wrong(key, "a number from %g to %g" % (low, high))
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


def per_area(figures: Mapping[str, Any], pixel_size_um: Any) -> Dict[str, Optional[float]]:
    """The per-area figures: mu_p.min / A, mu_e.min / A, mu_p.sat / A and mu_e.sat / A with the
    pixel area A = pixel_size_um^2 (um^2), named as the figures with `_per_um2` added (PER_AREA).
    `figures` maps the figures' names (sensitivity_threshold_photons, sensitivity_threshold_e,
    saturation_photons, saturation_capacity_e) to their values, or to results.json's entries
    (a dict with "value"); a figure missing or None gives None."""
    if not (_is_number(pixel_size_um) and math.isfinite(pixel_size_um) and pixel_size_um > 0):
        raise UsageError("the pixel size must be a number of micrometres above 0, not %r" % (pixel_size_um,))
    area = float(pixel_size_um) * float(pixel_size_um)
    out: Dict[str, Optional[float]] = {}
    for name, per in PER_AREA.items():
        value = figures.get(name)
        if isinstance(value, dict):
            value = value.get("value")
        out[per] = value / area if value is not None else None
    return out
