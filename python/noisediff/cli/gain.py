"""noisediff-gain: the conversion gain and the read noise of a camera sensor from two bias frames
and two flats, by the pair-difference method, on noisediff's own statistics.

Usage: noisediff-gain [options] B1 B2 F1 F2
"""
import argparse
from functools import partial
from typing import Callable, List, Optional, Sequence, TypeVar

from noisediff import conversion
from noisediff.cli import arguments, run, warn
from noisediff.frames import ENTRY_FORMATS, read_frame
from noisediff.layout import Layout, parse_bayer, parse_region
from noisediff.pairs import Image, parallel, parse_level, read_noise_lines, refuse_one_file_twice

PROG = "noisediff-gain"
T = TypeVar("T")
FORMATS = ENTRY_FORMATS[PROG]


def option(parse: Callable[[str], T]) -> Callable[[str], T]:
    """An argparse type from a parser that raises ValueError (UsageError is one)."""
    def parsed(text: str) -> T:
        try:
            return parse(text)
        except ValueError as e:
            raise argparse.ArgumentTypeError(str(e))
    return parsed


def parser() -> argparse.ArgumentParser:
    p = arguments(PROG, "The conversion gain and the read noise "
                        "of a sensor from a bias pair and a flat pair.")
    p.add_argument("frames", nargs=4, metavar="FRAME", help="B1 B2 F1 F2: the bias pair, then "
                   "the flat pair (PGM; FITS and TIFF with astropy and tifffile)")
    p.add_argument("--dark", nargs=2, metavar=("D1", "D2"),
                   help="a dark pair of the flats' exposure, subtracted from the flats")
    where_options(p, "results")
    return p


def where_options(p: argparse.ArgumentParser, what: str) -> None:
    """The options of both gain commands that say where and up to what level to measure."""
    p.add_argument("--saturation", type=option(parse_level), metavar="ADU",
                   help="the converter's clip level (the top of the samples' bits, or the maxval)")
    p.add_argument("--region", type=option(parse_region), metavar="X,Y,W,H",
                   help="measure this rectangle of the frames alone")
    p.add_argument("--bayer", type=option(parse_bayer), metavar="PATTERN",
                   help="%s for each colour plane: RGGB, GRBG, GBRG or BGGR" % what)
    p.add_argument("--converter-units", action="store_true",
                   help="the gain in the converter's ADU too, where the file shifts its values")


def read(path: str, formats: Sequence[str] = FORMATS) -> Image:
    samples, maxval = read_frame(path, formats=formats)
    return Image(path, samples, maxval)


def body(argv: Optional[List[str]]) -> int:
    o = parser().parse_args(argv)
    b1, b2, f1, f2 = o.frames
    refuse_one_file_twice("bias", b1, b2)
    refuse_one_file_twice("flat", f1, f2)
    if o.dark:
        refuse_one_file_twice("dark", *o.dark)
    images = parallel([partial(read, p) for p in [b1, b2, f1, f2] + list(o.dark or [])])
    result = conversion.measure(images, o.saturation, Layout(o.region, o.bayer),
                                converter_units=o.converter_units)
    for words in result.warnings:
        warn(PROG, words)
    lines = []
    for plane in result.planes.values():
        where = "%s: " % plane.plane if plane.plane else ""
        lines += ["%sFlat signal = %.6f ADU = %.6f e-" % (where, plane.signal_adu, plane.signal_e),
                  "%sGain = %.6f e-/ADU = %.6f ADU/e- (statistical error %.6f e-/ADU)" %
                  (where, plane.gain, 1.0 / plane.gain, plane.gain_error)]
        if o.converter_units:
            lines.append("%sGain in the converter's units = %.6f e-/ADU (one step of the "
                         "converter is %d of the file's ADU)" %
                         (where, plane.gain * result.converter_step, result.converter_step))
        lines += read_noise_lines(where, plane.read_noise_adu, plane.gain, result.converter_step)
    print("\n".join(lines))
    return 0


def main(argv: Optional[List[str]] = None) -> int:
    return run(PROG, body, argv)
