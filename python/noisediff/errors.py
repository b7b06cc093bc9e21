"""What the package raises when frames, a descriptor or the outputs cannot give what was asked.

Every refusal is a NoisediffError with the words a person needs, and no program's name: a
command puts its own name and exit status in front (noisediff.cli)."""


class NoisediffError(Exception):
    """Any refusal of the package: the message says what is wrong and what to do."""


class UsageError(NoisediffError, ValueError):
    """An argument that cannot be taken as it is given (a region, a clip level, a pattern)."""


class FrameError(NoisediffError):
    """A frame that cannot be read: missing, of a format or type the package does not take, too
    large, or not matching the other frames of its set."""


class PgmError(FrameError, ValueError):
    """A file that is not a binary PGM that the reader can read; the message is the tool's."""


class MissingPackage(FrameError):
    """A frame or a plot that needs a package that is not installed (astropy, tifffile, Pillow,
    Matplotlib): the message names it and how to install it."""


class MeasurementError(NoisediffError):
    """Frames that were read but cannot give the figure asked for: clipped or saturated flats,
    identical frames, flats at different levels, too few pixels, no light."""


class DescriptorError(NoisediffError):
    """A data sheet's descriptor file, or one of the images it names, that cannot be used."""


class OutputError(NoisediffError):
    """Outputs that cannot be written; none of them was replaced."""
