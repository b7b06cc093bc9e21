"""The cap on a frame read whole from a pipe, as it stands: a pipe of one byte more than the largest
frame's samples and the room for a header is refused for its size, and said so with the cap."""
import subprocess

import pytest

from noisediff import FrameError, PgmError, frames

# Frames of up to 32768 a side in 16-bit samples, and 16 MiB for the header of a FITS or TIFF
# file in front of them.
CAP = 2 * 32768 * 32768 + (16 << 20)


def test_a_pipe_of_one_byte_more_than_the_cap_is_refused():
    # About 2 s and 2.1 GB, held until the cap is passed; a larger cap would read all of it and
    # take the zeros for a PGM, which its reader refuses in words of its own.
    feeder = subprocess.Popen(["head", "-c", str(CAP + 1), "/dev/zero"], stdout=subprocess.PIPE)
    try:
        with pytest.raises(FrameError) as refused:
            frames.read_frame("/dev/fd/%d" % feeder.stdout.fileno())
    finally:
        feeder.stdout.close()
        feeder.wait()
    assert not isinstance(refused.value, PgmError)
    assert str(CAP) in str(refused.value)
