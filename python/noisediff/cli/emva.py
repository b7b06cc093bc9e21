"""noisediff-emva: the data sheet of a camera sensor from a descriptor file and its images: every
figure in results.json and a report a person reads in report.html, written to DIR, and the
figures on standard output, one a line.

Usage: noisediff-emva DESCRIPTOR... [--out DIR] [--release 4.0|3.1] [--camera FILE]...

With several descriptors, one for each setting of a camera, each setting's files go to
DIR/NAME/ (NAME the descriptor's stem) and the comparison of the settings to DIR/index.html and
DIR/comparison.json.
"""
import json
import os
import sys

from noisediff import emva, writer
from noisediff.emva import camera, compare, page
from noisediff.cli import arguments, run, warn
from noisediff.errors import NoisediffError, OutputError, UsageError

PROG = "noisediff-emva"


def summary(results):
    """The data-sheet table as text lines."""
    lines = []
    for name, entry in results["figures"].items():
        value = entry["value"]
        unit = "" if entry["unit"] == "1" else " " + entry["unit"]
        shown = "%.6g%s" % (value, unit) if value is not None else "-"
        note = " (%s)" % entry["note"] if value is None and entry.get("note") else ""
        lines.append("%s [%s] = %s%s" % (entry["label"], name, shown, note))
    return lines


def parser():
    made = arguments(PROG, "The data sheet of a camera sensor "
                           "from a descriptor of its measurement set.")
    made.add_argument("descriptor", metavar="DESCRIPTOR", nargs="*",
                      help="a set's descriptor; several: one for each setting, compared")
    made.add_argument("--out", metavar="DIR",
                      help="folder for report.html and results.json (default ./emva-STEM; "
                      "with several descriptors ./emva-comparison)")
    made.add_argument("--release", choices=emva.RELEASES, default="4.0",
                      help="whose definitions to apply (default 4.0)")
    made.add_argument("--camera", metavar="FILE", nargs="+", action="append", default=[],
                      help="the camera file (TOML); once for every descriptor, or once for "
                      "each, in their order (repeated, or several after one --camera)")
    return made


def _parse(argv):
    """The arguments, the camera files in one list. The descriptors may stand after the one
    camera file of a --camera (noisediff-emva --camera c.toml a.txt b.txt), as before the option
    took several files: where no descriptor is left, the last --camera's files after its first
    are the descriptors."""
    made = parser()
    args = made.parse_args(argv)
    if not args.descriptor and args.camera and len(args.camera[-1]) > 1:
        args.descriptor, args.camera[-1] = args.camera[-1][1:], args.camera[-1][:1]
    if not args.descriptor:
        made.error("the following arguments are required: DESCRIPTOR")
    args.camera = [path for group in args.camera for path in group]
    return args


def main(argv=None):
    return run(PROG, _main, argv)


def _cameras(args):
    """The camera of each descriptor: none, one for all, or one each."""
    count, given = len(args.descriptor), len(args.camera)
    if given not in (0, 1, count):
        raise UsageError("give --camera once for every descriptor or once for each: %d "
                         "descriptors, %d camera files" % (count, given))
    read = [camera.read_camera(path) for path in args.camera]
    return read * count if given == 1 else read or [None] * count


def _main(argv):
    args = _parse(argv)
    cameras = _cameras(args)
    if len(args.descriptor) > 1:
        return _settings(args, cameras)
    sheet = emva.datasheet(args.descriptor[0], release=args.release, camera=cameras[0])
    results = sheet.results
    text = json.dumps(results, sort_keys=True, indent=1, allow_nan=False) + "\n"

    stem = os.path.splitext(os.path.basename(args.descriptor[0]))[0]
    out = args.out if args.out is not None else "emva-" + stem
    json_path, html_path = os.path.join(out, "results.json"), os.path.join(out, "report.html")
    try:
        report, notes = page.render(results, html_path)
    except NoisediffError as e:
        raise OutputError("cannot write the results in %s: %s" % (out, e))
    made = not os.path.isdir(out)
    try:
        os.makedirs(out, exist_ok=True)
    except OSError as e:
        raise OutputError("cannot make the folder %s: %s" % (out, e.strerror))
    try:
        # Both files whole before either replaces what is there.
        writer.write_all([(json_path, text), (html_path, report)],
                         made_folder=out if made else None)
    except NoisediffError as e:
        raise OutputError("cannot write the results in %s: %s" % (out, e))
    for note in notes:
        print("%s: %s" % (PROG, note), file=sys.stderr)
    for caution in sheet.warnings:
        warn(PROG, caution)
    written = (html_path, json_path)
    _print(summary(results) + ["Wrote %s and %s" % written], written)
    return 0


def _json(value):
    return json.dumps(value, sort_keys=True, indent=1, allow_nan=False) + "\n"


def _names(descriptors):
    """Each setting's folder: its descriptor's stem; where stems repeat (g0/set.txt,
    g1/set.txt), the descriptor's folder's name before it (g0-set); still repeated, or named as
    the comparison's own files are, the first free number after it."""
    stems = [os.path.splitext(os.path.basename(path))[0] or "set" for path in descriptors]
    if len(set(stems)) != len(stems):
        stems = ["%s-%s" % (os.path.basename(os.path.dirname(os.path.abspath(path))) or "root",
                            stem) for path, stem in zip(descriptors, stems)]
    names, taken = [], {"index.html", "comparison.json"}
    for stem in stems:
        name, number = stem, 1
        while name in taken or (name != stem and name in stems):
            number += 1
            name = "%s-%d" % (stem, number)
        taken.add(name)
        names.append(name)
    return names


def _settings(args, cameras):
    """Several settings: every set measured before any file is written, then each setting's
    files in its folder and the comparison beside them, all or none."""
    names = _names(args.descriptor)
    sheets = [emva.datasheet(path, release=args.release, camera=camera)
              for path, camera in zip(args.descriptor, cameras)]
    out = args.out if args.out is not None else "emva-comparison"
    made = []
    for folder in [out] + [os.path.join(out, name) for name in names]:
        if not os.path.isdir(folder):
            try:
                os.makedirs(folder)
            except OSError as e:
                _unmake(made)
                raise OutputError("cannot make the folder %s: %s" % (folder, e.strerror))
            made.append(folder)
    notes = []
    outputs = []
    try:
        comparison = compare.compare([(name, sheet.results) for name, sheet in zip(names, sheets)])
        for name, sheet, setting in zip(names, sheets, comparison["settings"]):
            folder = os.path.join(out, name)
            outputs.append((os.path.join(folder, "results.json"), _json(sheet.results)))
            report, said = page.render(sheet.results, os.path.join(folder, "report.html"),
                                       setting=setting["label"])
            outputs.append((os.path.join(folder, "report.html"), report))
            notes += said
        index, summary_json = os.path.join(out, "index.html"), os.path.join(out, "comparison.json")
        outputs.append((summary_json, _json(comparison)))
        report, said = compare.render(comparison)
        outputs.append((index, report))
        notes += said
        writer.write_all(outputs)
    except BaseException as e:
        _unmake(made)
        if isinstance(e, NoisediffError):
            raise OutputError("cannot write the results in %s: %s" % (out, e))
        raise
    for note in sorted(set(notes)):
        print("%s: %s" % (PROG, note), file=sys.stderr)
    lines = []
    for path, name, sheet in zip(args.descriptor, names, sheets):
        for caution in sheet.warnings:
            warn(PROG, "%s: %s" % (path, caution))
        lines.append("Setting %s (%s):" % (name, path))
        lines += ["  " + line for line in summary(sheet.results)]
    written = (index, summary_json)
    lines.append("Wrote %s and %s, and report.html and results.json in %s"
                 % (*written, ", ".join(os.path.join(out, name) for name in names)))
    _print(lines, written)
    return 0


def _unmake(folders):
    """The folders made for this run, removed again where they are empty (the deepest first)."""
    for folder in reversed(folders):
        try:
            os.rmdir(folder)
        except OSError:
            pass


def _print(lines, written):
    try:
        # A terminal that cannot show a symbol (an ASCII locale) shows its escape instead.
        if hasattr(sys.stdout, "reconfigure"):
            sys.stdout.reconfigure(errors="backslashreplace")
        for line in lines:
            print(line)
        sys.stdout.flush()
    except OSError as e:
        # A closed pipe or a full disk: the files are whole, the summary is not. Python would
        # try the flush again at exit, and fail again.
        try:
            os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        except (OSError, ValueError):
            pass
        raise OutputError("wrote %s and %s, but cannot print the summary: %s" %
                          (*written, e.strerror or e))
    return 0
