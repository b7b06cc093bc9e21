"""noisediff-emva: the data sheet of a camera sensor from a descriptor file and its images: every
figure in results.json and a report a person reads in report.html, written to DIR, and the
figures on standard output, one a line.

Usage: noisediff-emva DESCRIPTOR [--out DIR] [--release 4.0|3.1]
"""
import json
import os
import sys

from noisediff import emva, page, writer
from noisediff.cli import arguments, run, warn
from noisediff.errors import NoisediffError, OutputError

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
    made.add_argument("descriptor", metavar="DESCRIPTOR")
    made.add_argument("--out", metavar="DIR",
                      help="folder for report.html and results.json (default ./emva-STEM)")
    made.add_argument("--release", choices=emva.RELEASES, default="4.0",
                      help="whose definitions to apply (default 4.0)")
    return made


def main(argv=None):
    return run(PROG, _main, argv)


def _main(argv):
    args = parser().parse_args(argv)
    sheet = emva.datasheet(args.descriptor, release=args.release)
    results = sheet.results
    text = json.dumps(results, sort_keys=True, indent=1, allow_nan=False) + "\n"

    stem = os.path.splitext(os.path.basename(args.descriptor))[0]
    out = args.out if args.out is not None else "emva-" + stem
    made = not os.path.isdir(out)
    try:
        os.makedirs(out, exist_ok=True)
    except OSError as e:
        raise OutputError("cannot make the folder %s: %s" % (out, e.strerror))
    json_path, html_path = os.path.join(out, "results.json"), os.path.join(out, "report.html")
    notes = []
    try:
        # Both files whole before either replaces what is there.
        writer.write_all([(json_path, text),
                          (html_path, lambda path: notes.extend(page.write_report(results, path)))],
                         made_folder=out if made else None)
    except NoisediffError as e:
        raise OutputError("cannot write the results in %s: %s" % (out, e))
    for note in notes:
        print("%s: %s" % (PROG, note), file=sys.stderr)
    for caution in sheet.warnings:
        warn(PROG, caution)
    written = (html_path, json_path)
    try:
        # A terminal that cannot show a symbol (an ASCII locale) shows its escape instead.
        if hasattr(sys.stdout, "reconfigure"):
            sys.stdout.reconfigure(errors="backslashreplace")
        for line in summary(results):
            print(line)
        print("Wrote %s and %s" % written)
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
