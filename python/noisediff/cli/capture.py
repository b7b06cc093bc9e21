"""noisediff-capture: a camera's whole measurement series, from the camera to the data sheet.

Usage: noisediff-capture --source SOURCE --out DIR [options]

SOURCE is sim:KEY=VALUE,... (the simulated camera), aravis:DEVICE_ID or indi:HOST:PORT/DEVICE.
"""
import argparse
import sys
from typing import List, Optional, cast

from noisediff.capture import files, plan as planning
from noisediff.capture import run as capturing
from noisediff.capture.errors import CaptureError
from noisediff.cli import Terminated, arguments, run, warn
from noisediff.errors import OutputError, UsageError

PROG = "noisediff-capture"


def _gains(text: str) -> List[float]:
    try:
        gains = [float(part) for part in text.split(",") if part.strip()]
    except ValueError:
        raise UsageError("--gains takes numbers separated by commas, not %r" % text) from None
    if not gains:
        raise UsageError("--gains takes at least one gain")
    return gains


def parser() -> argparse.ArgumentParser:
    made = arguments(PROG, "Captures a camera's whole measurement series and makes its data "
                           "sheet.")
    made.add_argument("--source", required=True, metavar="SOURCE",
                      help="sim:KEY=VALUE,..., aravis:DEVICE_ID or indi:HOST:PORT/DEVICE")
    made.add_argument("--out", required=True, metavar="DIR",
                      help="folder for the frames, the descriptors, camera.toml, capture.json "
                      "and the data sheet (sheet/)")
    made.add_argument("--steps", type=int, default=planning.STEPS, metavar="N",
                      help="exposure steps up to past saturation (at least and by default %d)"
                      % planning.STEPS)
    made.add_argument("--stack", type=int, default=planning.STACK, metavar="L",
                      help="frames of each stack (default %d)" % planning.STACK)
    made.add_argument("--gains", type=str, metavar="G1,G2,...",
                      help="the whole series at each gain setting, and their comparison")
    made.add_argument("--dark", choices=("prompt", "shutter"),
                      help="how the dark frames are made: ask at the terminal for the sensor "
                      "to be covered, or close the camera's shutter (default: the commands if "
                      "given, else the shutter if the camera has one, else prompt)")
    made.add_argument("--dark-command", metavar="CMD",
                      help="a command that puts the light out (run without a shell)")
    made.add_argument("--light-command", metavar="CMD",
                      help="a command that puts the light back on (run without a shell)")
    made.add_argument("--irradiance", type=float, metavar="W/m2",
                      help="the calibrated irradiance at the sensor")
    made.add_argument("--wavelength", type=float, metavar="NM",
                      help="the light's wavelength, nm")
    made.add_argument("--pixel-size-um", type=float, metavar="UM",
                      help="the pixel's size, where the camera does not give it")
    made.add_argument("--max-exposure", type=float, default=planning.LONGEST, metavar="SECONDS",
                      help="the longest exposure the probe takes (default %g)" % planning.LONGEST)
    made.add_argument("--format", choices=sorted(files.FORMATS), default="pgm",
                      help="the frames' format (default pgm)")
    made.add_argument("--drift-warn", type=float, default=capturing.DRIFT_WARN, metavar="PERCENT",
                      help="a drift of the light above this is a warning (default %g)"
                      % capturing.DRIFT_WARN)
    made.add_argument("--drift-stop", type=float, default=capturing.DRIFT_STOP, metavar="PERCENT",
                      help="above this the capture stops (default %g)" % capturing.DRIFT_STOP)
    made.add_argument("--resume", action="store_true",
                      help="continue the capture in DIR where it stopped")
    made.add_argument("--dry-run", action="store_true",
                      help="probe the saturation, print the plan and its time, write nothing")
    made.add_argument("--no-sheet", action="store_true", help="make no data sheet")
    return made


def main(argv: Optional[List[str]] = None) -> int:
    return run(PROG, _main, argv, says_what_it_keeps=True)


def _main(argv: Optional[List[str]]) -> int:
    args = parser().parse_args(argv)
    dark = cast(capturing.DarkWay, args.dark or (
        "command" if args.dark_command or args.light_command else "auto"))
    if args.dark and (args.dark_command or args.light_command):
        raise UsageError("--dark %s and --dark-command/--light-command: give one way to make "
                         "the dark frames" % args.dark)

    def say(line: str) -> None:
        print(line, flush=True)

    terminal = sys.stdin is not None and sys.stdin.isatty()
    try:
        captured = capturing.capture(
            args.source, args.out, steps=args.steps, stack=args.stack,
            gains=_gains(args.gains) if args.gains is not None else None, dark=dark,
            dark_command=args.dark_command, light_command=args.light_command,
            irradiance=args.irradiance, wavelength_nm=args.wavelength,
            pixel_size_um=args.pixel_size_um, frame_format=args.format,
            max_exposure_s=args.max_exposure,
            drift_warn=args.drift_warn, drift_stop=args.drift_stop, resume=args.resume,
            dry_run=args.dry_run, sheet=not args.no_sheet, say=say, progress=sys.stderr,
            terminal=terminal)
    except (CaptureError, OutputError, KeyboardInterrupt, Terminated) as e:
        kept = capturing.kept_frames(args.out)
        if kept is not None:
            words = ("%d frames kept in %s; noisediff-capture --resume with the same --source "
                     "and --out continues" % kept)
            if isinstance(e, (KeyboardInterrupt, Terminated)):
                warn(PROG, words)
            else:
                e.args = ("%s (%s)" % (e, words),)
        raise
    for words in captured.warnings:
        warn(PROG, words)
    if args.dry_run:
        return 0
    assert captured.camera_file is not None and captured.records_file is not None
    written = captured.descriptors + [captured.camera_file, captured.records_file]
    print("Wrote %s" % ", ".join(written))
    return 0
