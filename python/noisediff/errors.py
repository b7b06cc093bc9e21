"""What the package raises when frames, a descriptor or the outputs cannot give what was asked.

Every refusal is a NoisediffError with the words a person needs, and no program's name: a
command puts its own name and exit status in front (noisediff.cli). Each kind is also the
built-in exception a Python caller would catch for that mistake: a FrameError is a ValueError, a
frame that does not exist a FileNotFoundError, samples of the wrong type a TypeError, a missing
package an ImportError.

Where the words name a keyword of a function (`saturation=`, `region=`), they carry a Hint for
it, so that a command can say its own option in its place."""
from typing import NamedTuple, Sequence, Tuple


class Hint(NamedTuple):
    """A keyword as a message names it: `words`, the message's text of it ("saturation="), the
    function's `keyword` ("saturation") and what a command's option takes in its place ("ADU",
    or "" for an option without a value)."""
    words: str
    keyword: str
    value: str


class Said(str):
    """A message or a warning of the package: a str, with the Hints of the keywords it names."""
    hints: Tuple[Hint, ...] = ()


def said(template: str, *args: object, hints: Sequence[Hint] = ()) -> Said:
    """`template % args` as Said, carrying `hints` and every hint of the Said among `args`."""
    text = Said(template % args if args else template)
    text.hints = tuple(hints) + tuple(h for a in args for h in getattr(a, "hints", ()))
    return text


def keyword(name: str, value: str = "", shown: str = "") -> Said:
    """`name=` followed by `shown` (how a caller sets it: "saturation=4095"), carrying the Hint
    that a command says as its option followed by `value` ("--saturation 4095")."""
    words = "%s=%s" % (name, shown)
    return said(words, hints=[Hint(words, name, value)])


class NoisediffError(Exception):
    """Any refusal of the package: the message says what is wrong and what to do."""

    @property
    def hints(self) -> Tuple[Hint, ...]:
        """The Hints of the keywords that the message names."""
        return getattr(self.args[0], "hints", ()) if self.args else ()


class UsageError(NoisediffError, ValueError):
    """An argument that cannot be taken as it is given (a region, a clip level, a pattern)."""


class FrameError(NoisediffError, ValueError):
    """A frame that cannot be read: missing, of a format or type the package does not take, too
    large, or not matching the other frames of its set. A reader's refusal has the `reason`, the
    message without the frame's path."""
    reason: str


class FrameNotFound(FrameError, FileNotFoundError):
    """A frame's file that does not exist."""


class SampleTypeError(FrameError, TypeError):
    """A frame given as an array that is not one 2-D frame of whole numbers (a float or a 3-D
    array), or a masked frame where the function cannot leave pixels out."""


class PgmError(FrameError):
    """A file that is not a binary PGM that the reader can read; the message is the tool's."""


class MissingPackage(FrameError, ImportError):
    """A frame or a plot that needs a package that is not installed (astropy, tifffile, Pillow,
    Matplotlib): the message names it and how to install it."""


class MeasurementError(NoisediffError, ValueError):
    """Frames that were read but cannot give the figure asked for: clipped or saturated flats,
    identical frames, flats at different levels, too few pixels, no light."""


class DescriptorError(NoisediffError, ValueError):
    """A data sheet's descriptor file, or one of the images it names, that cannot be used."""


class OutputError(NoisediffError, OSError):
    """Outputs that cannot be written; none of them was replaced."""
