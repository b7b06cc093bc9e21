"""noisediff-ptc: the photon transfer curve of a camera sensor from one bias pair and flat pairs
at rising exposure, on noisediff's own statistics: a table, a plot, and the gain fitted in the
shot-noise region, the read noise, the full well and the dynamic range.

Usage: noisediff-ptc --bias B1 B2 (--list FILE | --folder DIR) [--out PREFIX] [--fit-range LO:HI]
                     [--no-plot] [--saturation ADU] [--region X,Y,W,H] [--bayer PATTERN]
"""
import argparse
import math
from functools import partial
import os
import re
import sys
from typing import Dict, Iterator, List, Optional, Sequence, Tuple

from noisediff import inputs, ptcplot, transfer
from noisediff.cli import arguments, run, warn
from noisediff.cli.gain import read, where_options
from noisediff.errors import FrameError, OutputError, UsageError
from noisediff.frames import ENTRY_FORMATS, same_file, suffixes
from noisediff.layout import Layout
from noisediff.pairs import Image, parallel, read_noise_lines, refuse_one_file_twice
from noisediff.writer import write_all

PROG = "noisediff-ptc"
# The frames that --folder takes, and whose suffix a label leaves out.
FOLDER_SUFFIXES = suffixes(ENTRY_FORMATS[PROG])


# A refusal of missing frames lists this many of them, and the count of the others.
MISSING_SHOWN = 5


class Listed:
    """One line of the list (or pair of the folder): a flat pair, its label, the dark pair of its
    exposure if any, and where it was given, for messages. `written`: the paths as the list
    writes them, before they are taken from its folder."""

    def __init__(self, first: str, second: str, label: str, darks: Optional[Sequence[str]] = None,
                 where: str = "", written: Sequence[str] = ()):
        self.paths, self.label, self.darks, self.where = (first, second), label, darks, where
        self.written = tuple(written)


def pairs_from_list(path: str) -> List[Listed]:
    """Two paths, an optional label and an optional dark pair a line, tab-separated; the label is
    otherwise the first frame's name without its suffix. Relative paths are taken from the
    list's own folder, as a descriptor's are; a list from standard input ("-") takes them from
    the working folder."""
    shown = "on standard input" if path == "-" else path

    def refuse(reason: str) -> UsageError:
        return UsageError("the list %s %s" % (shown, reason))
    try:
        if path == "-":
            data = inputs.read_text(sys.stdin.buffer, inputs.TEXT_BYTES, refuse)
        else:
            with open(path, "rb") as f:
                data = inputs.read_text(f, inputs.TEXT_BYTES, refuse)
    except OSError as e:
        raise UsageError("cannot read the list %s: %s" % (path, e.strerror)) from None
    # Paths keep their bytes, as in examples/pairs_to_csv.sh; a byte-order mark and the CR of
    # CR LF line ends are an editor's, not the paths'.
    if data.startswith(b"\xef\xbb\xbf"):
        data = data[3:]
    folder = "" if path == "-" else os.path.dirname(path)
    entries = []
    for number, line in enumerate(os.fsdecode(data).split("\n"), 1):
        if line.endswith("\r"):
            line = line[:-1]
        if not line:
            continue
        fields = line.split("\t")
        if len(fields) not in (2, 3, 5) or not all(fields[:2]) or (
                len(fields) == 5 and not all(fields[3:])):
            raise UsageError("%s, line %d: not two paths, an optional label and an optional dark "
                             "pair separated by tabs" % (path, number))
        label = fields[2] if len(fields) > 2 and fields[2] else label_of(fields[0])
        written = fields[:2] + fields[3:]
        first, second, *darks = [os.path.join(folder, f) for f in written]
        entries.append(Listed(first, second, label, tuple(darks) if darks else None,
                              "%s, line %d" % (path, number), written))
    return entries


def refuse_missing(entries: Sequence[Listed], bias: Sequence[str]) -> None:
    """FrameError naming every frame of the list (and the bias pair) that cannot be opened, before
    any is read: one at a time, a list of several would take a run each. One alone is said in the
    reader's words."""
    missing = []
    seen = set()
    elsewhere = []  # paths of the list that name frames from the working folder
    for where, paths, written in ([("--bias", bias, ())] +
                                  [(e.where, list(e.paths) + list(e.darks or ()), e.written)
                                   for e in entries]):
        for k, p in enumerate(paths):
            if p in seen:
                continue
            seen.add(p)
            try:
                os.stat(p)
            except OSError as e:
                missing.append((where, p, e.strerror))
                # A list written for the working folder, as lists were once read.
                if k < len(written) and written[k] != p and os.path.exists(written[k]):
                    elsewhere.append(written[k])
    if not missing:
        return
    said = ""
    if elsewhere:
        said = ("; a list's paths are taken from its own folder, and %s from the working folder"
                % ("%s names a frame" % elsewhere[0] if len(missing) == 1 else
                   "%d of these name frames" % len(elsewhere)))
    if len(missing) == 1:
        _, p, why = missing[0]
        raise FrameError("cannot open %s: %s%s" % (p, why, said))
    shown = ["%s: %s (%s)" % m for m in missing[:MISSING_SHOWN]]
    if len(missing) > MISSING_SHOWN:
        shown.append("... and %d more" % (len(missing) - MISSING_SHOWN))
    raise FrameError("%d frames missing%s:\n  %s" % (len(missing), said, "\n  ".join(shown)))


def pairs_from_folder(folder: str, bias: Sequence[str]) -> List[Listed]:
    """The frames of the folder in byte order of their names, leaving out the bias frames if they
    lie there; two frames pair when their names differ only in the digits before the suffix
    (flat_10s_1.pgm, flat_10s_2.pgm), in order within each such group; names that end in no
    digit pair in order."""
    try:
        names = sorted(n for n in os.listdir(os.fsencode(folder))
                       if os.fsdecode(n).lower().endswith(FOLDER_SUFFIXES))
    except OSError as e:
        raise UsageError("cannot read the folder %s: %s" % (folder, e.strerror)) from None
    paths = [os.path.join(folder, os.fsdecode(n)) for n in names]
    paths = [p for p in paths if not any(same_file(p, b) for b in bias)]
    numbered = any(re.search(r"\d$", label_of(p)) for p in paths)

    def group_of(path: str) -> str:
        # Names without digits at their end pair in order, as one group.
        return re.sub(r"\d+$", "", label_of(path)) if numbered else ""

    groups: Dict[str, List[str]] = {}
    for p in paths:
        groups.setdefault(group_of(p), []).append(p)
    entries = []
    for p in paths:
        group = groups[group_of(p)]
        if len(group) % 2:
            raise UsageError("%s: no second frame to pair with %s" % (folder, group[-1]))
        at = group.index(p)
        if at % 2 == 0:
            entries.append(Listed(p, group[at + 1], label_of(p), where=folder))
    return entries


def label_of(path: str) -> str:
    name = os.path.basename(path)
    stem, suffix = os.path.splitext(name)
    return stem if suffix.lower() in FOLDER_SUFFIXES else name


def refuse_repeats(entries: Sequence[Listed]) -> None:
    """A pair given twice would count twice in the fit."""
    seen: List[Listed] = []
    for e in entries:
        for earlier in seen:
            if all(same_file(a, b) for a, b in zip(sorted(e.paths), sorted(earlier.paths))):
                raise UsageError("%s: the pair %s and %s again (%s)" %
                                 (e.where, e.paths[0], e.paths[1], earlier.where))
        if same_file(*e.paths):
            raise UsageError("%s: a pair of one frame twice: %s" % (e.where, e.paths[0]))
        seen.append(e)


def parse_fit_range(text: str) -> Tuple[float, float]:
    """The bounds of --fit-range LO:HI in signal ADU, either side unbounded where left empty:
    photon_transfer's fit_range as transfer.fit_bounds takes it."""
    lo, sep, hi = text.partition(":")
    try:
        if not sep:
            raise ValueError
        bounds = (float(lo) if lo else -math.inf, float(hi) if hi else math.inf)
    except ValueError:
        raise argparse.ArgumentTypeError("not LO:HI in ADU: %s" % text) from None
    if not bounds[0] < bounds[1]:
        raise argparse.ArgumentTypeError("LO must be below HI: %s" % text)
    return bounds


def parser() -> argparse.ArgumentParser:
    p = arguments(PROG, "The photon transfer curve of a sensor, "
                        "on noisediff's own statistics.")
    p.add_argument("--bias", nargs=2, required=True, metavar=("B1", "B2"), help="the bias pair")
    source = p.add_mutually_exclusive_group(required=True)
    source.add_argument("--list", metavar="FILE", help="flat pairs: two paths, an optional label "
                        "and an optional dark pair a line, tab-separated; relative paths are "
                        "taken from the list's folder")
    source.add_argument("--folder", metavar="DIR", help="flat pairs: the frames of a folder in "
                        "byte order of names, two of a name at a time")
    p.add_argument("--out", default="ptc", metavar="PREFIX",
                   help="writes PREFIX.csv, PREFIX.png and PREFIX.svg (ptc)")
    p.add_argument("--fit-range", type=parse_fit_range, metavar="LO:HI",
                   help="fit the pairs of signal LO to HI ADU only")
    p.add_argument("--no-plot", action="store_true", help="write the table only")
    where_options(p, "a curve")
    return p


def read_entries(listed: Sequence[Listed]) -> Iterator[transfer.Entry]:
    """Each pair's frames read when the measurement asks for it, so that one pair's samples are
    held at a time; a dark frame is read once, however many pairs name it."""
    darks: Dict[str, Image] = {}
    for e in listed:
        new = [d for d in dict.fromkeys(e.darks or ()) if d not in darks]
        frames = parallel([partial(read, p, ENTRY_FORMATS[PROG]) for p in list(e.paths) + new])
        darks.update(zip(new, frames[2:]))
        if e.darks and same_file(*e.darks):
            raise UsageError("%s: a dark pair of one frame twice: %s" % (e.where, e.darks[0]))
        yield transfer.Entry(frames[:2], e.label, [darks[d] for d in e.darks] if e.darks else None)


def body(argv: Optional[List[str]]) -> int:
    o = parser().parse_args(argv)
    listed = pairs_from_list(o.list) if o.list is not None else pairs_from_folder(o.folder, o.bias)
    if not listed:
        raise UsageError("no flat pairs in %s" % (o.list if o.list is not None else o.folder))
    refuse_repeats(listed)
    refuse_missing(listed, o.bias)
    refuse_one_file_twice("bias", *o.bias)
    bias = parallel([partial(read, p, ENTRY_FORMATS[PROG]) for p in o.bias])
    result = transfer.measure(bias, read_entries(listed), o.saturation,
                              Layout(o.region, o.bayer), o.fit_range,
                              converter_units=o.converter_units)
    for words in result.warnings:
        warn(PROG, words)
    curves = list(result.planes.values())

    files = [(o.out + ".csv", transfer.table(curves))]
    drawn = None if o.no_plot else ptcplot.plot(curves)
    stale = []
    if drawn is not None:
        files += [(o.out + ".png", drawn[0]), (o.out + ".svg", drawn[1])]
    else:
        # A plot of an earlier run would pass for this table's: removed with the table's writing.
        stale = [o.out + s for s in (".png", ".svg") if os.path.lexists(o.out + s)]
    try:
        write_all(files + [(path, None) for path in stale])
    except OutputError as e:
        path = getattr(e, "path", None) or files[0][0]
        if path in stale:
            raise OutputError("cannot remove the plot of an earlier run %s: %s" % (path, e))
        raise OutputError("cannot write %s: %s" % (path, e))
    for path in stale:
        warn(PROG, "removed the plot of an earlier run, %s" % path)

    lines = []
    for c in curves:
        w = "%s: " % c.plane if c.plane else ""
        lines.append("%sPairs = %d, in the fit = %d (signal %.6f to %.6f ADU)" %
                     (w, len(c.points), len(c.fitted), *c.fit_signal))
        lines.append("%sGain = %.6f +- %.6f e-/ADU = %.6f ADU/e-" %
                     (w, c.gain, c.gain_error, 1.0 / c.gain))
        if o.converter_units:
            lines.append("%sGain in the converter's units = %.6f e-/ADU (one step of the "
                         "converter is %d of the file's ADU)" %
                         (w, c.gain * result.converter_step, result.converter_step))
        lines += read_noise_lines(w, c.read_noise_adu, c.gain, result.converter_step)
        lines += full_well_lines(w, c)
    lines.append("Written: " + ", ".join(path for path, _ in files))
    print("\n".join(lines))
    if drawn is None and not o.no_plot:
        warn(PROG, "no plot: Matplotlib is missing (Debian, Ubuntu: apt-get install "
             "python3-matplotlib; Fedora: dnf install python3-matplotlib)")
    return 0


def full_well_lines(w: str, c: transfer.PlaneCurve) -> List[str]:
    """The full well and the dynamic range: one figure each, a range where the exposures step
    too far there, or a bound from below where no full well is reached (and where the converter
    ends first, said so)."""
    if c.full_well_upper_adu is not None:
        assert c.full_well_upper_e is not None and c.dynamic_range_upper is not None
        return ["%sFull well = between %.6f and %.6f ADU = between %.6f and %.6f e-" %
                (w, c.full_well_adu, c.full_well_upper_adu, c.full_well_e, c.full_well_upper_e),
                "%sDynamic range = between %.6f and %.6f = between %.6f and %.6f dB = between "
                "%.6f and %.6f stops" %
                (w, c.dynamic_range, c.dynamic_range_upper, c.dynamic_range_db,
                 20.0 * math.log10(c.dynamic_range_upper), c.dynamic_range_stops,
                 math.log2(c.dynamic_range_upper))]
    if c.full_well_reached:
        well = "%sFull well = %.6f ADU = %.6f e-" % (w, c.full_well_adu, c.full_well_e)
    else:
        well = "%sFull well = not reached: above %.6f ADU = %.6f e-" % (w, c.full_well_adu,
                                                                          c.full_well_e)
        end = c.converter_end
        if end is not None:
            well += ("; the converter's end comes first: %s is clipped at %d ADU, at a signal of "
                     "%.6f ADU = %.6f e-" % (end.label, end.level_adu, end.signal_adu,
                                             end.signal_e))
    return [well, "%sDynamic range = %s%.6f = %.6f dB = %.6f stops" %
            (w, "" if c.full_well_reached else "above ", c.dynamic_range, c.dynamic_range_db,
             c.dynamic_range_stops)]


def main(argv: Optional[List[str]] = None) -> int:
    return run(PROG, body, argv)
