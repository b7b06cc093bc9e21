"""One frame given twice at a point of the data sheet's set: a pair of one file has a difference
of nought, so no noise, and a stack that counts a frame twice has too little; each is refused,
for a descriptor's files (the same file, however its path is written, or a copy of it) and for
frames given as arrays (the same array, or the same samples), but frames of one value
throughout, which a clipped or noiseless sensor gives, may repeat."""
import os
import shutil

import numpy as np
import pytest

import noisediff
from noisediff.emva import OperatingPoint
from noisediff.tests import camera


@pytest.fixture(scope="module")
def small_set(tmp_path_factory):
    """A set of the simulated camera: bright and dark pairs at each exposure time, stacks of 3."""
    folder = tmp_path_factory.mktemp("camera")
    camera.simulate(folder, kind="exposure", bits=12, width=32, height=24, points=6, stack=3)
    path = str(folder / "set.txt")
    with open(path, encoding="utf-8") as f:
        return path, f.read().splitlines()


def changed(path, lines, number, text):
    """The set's descriptor with line NUMBER (from 1) now TEXT: its path."""
    lines = list(lines)
    lines[number - 1] = text
    out = os.path.join(os.path.dirname(path), "changed.txt")
    with open(out, "w", encoding="utf-8") as f:
        f.write("\n".join(lines) + "\n")
    return out


def image_lines(lines, letter):
    """The line numbers of the first point of LETTER's two images, and of the bright stack's
    third."""
    start = next(i for i, line in enumerate(lines) if line.startswith(letter + " "))
    return start + 2, start + 3


def test_the_set_itself_is_measured(small_set):
    path, _ = small_set
    assert noisediff.datasheet(path).figures["gain_K"].value is not None


@pytest.mark.parametrize("letter, kind", [("b", "bright"), ("d", "dark")])
def test_a_pair_of_one_file_is_refused(small_set, letter, kind):
    path, lines = small_set
    first, second = image_lines(lines, letter)
    written = lines[first - 1][2:]
    # The same file, also as a Windows path and through "./".
    for again in (written, written.replace("/", "\\"), "./" + written):
        with pytest.raises(noisediff.DescriptorError) as refused:
            noisediff.datasheet(changed(path, lines, second, "i " + again))
        assert str(refused.value) == (
            "%s:%d: the %s pair is one frame twice: %s; take two frames" %
            (os.path.join(os.path.dirname(path), "changed.txt"), second, kind, written))


def test_a_stack_of_one_file_twice_is_refused(small_set):
    path, lines = small_set
    stack = next(i for i, line in enumerate(lines) if line.startswith("# the stacks")) + 2
    written = lines[stack][2:]  # the bright stack's first image
    with pytest.raises(noisediff.DescriptorError) as refused:
        noisediff.datasheet(changed(path, lines, stack + 3, "i " + written))
    assert "%s is the frame of line %d again: a bright stack counts each frame once" % (
        written, stack + 1) in str(refused.value)


@pytest.mark.parametrize("letter", ["b", "d"])
def test_a_copy_of_a_frame_is_refused(small_set, letter):
    path, lines = small_set
    first, second = image_lines(lines, letter)
    written = lines[first - 1][2:]
    folder = os.path.dirname(path)
    shutil.copyfile(os.path.join(folder, written), os.path.join(folder, "images", "copy.png"))
    with pytest.raises(noisediff.MeasurementError) as refused:
        noisediff.datasheet(changed(path, lines, second, "i images/copy.png"))
    assert "%s and " % written in str(refused.value)
    assert "images/copy.png hold the same samples: one frame twice" in str(refused.value)


def pattern(rng, shape=(6, 8), level=100):
    """A frame of the simulated sensor: a pattern of its own (not one value throughout)."""
    return rng.poisson(level, shape).astype(np.uint16)


def arrays(dark_frames, bright_frames):
    return [OperatingPoint(1000, None, dark_frames), OperatingPoint(1000, 500.0, bright_frames)]


def cases():
    rng = np.random.default_rng(4)
    dark, other, bright = pattern(rng, level=20), pattern(rng, level=20), pattern(rng)
    stack = [pattern(rng) for _ in range(3)]
    return [
        # (what, points, words of the refusal)
        ("a dark pair of one array", arrays([dark, dark], [bright, pattern(rng)]),
         "point 1: frame 2 is frame 1 again: one frame twice, whose difference holds no noise"),
        ("a bright pair of one array's copy", arrays([dark, other], [bright, bright.copy()]),
         "point 2, frame 1 and point 2, frame 2 hold the same samples"),
        ("a copy in another byte order", arrays([dark, other], [bright, bright.astype(">u2")]),
         "point 2, frame 1 and point 2, frame 2 hold the same samples"),
        ("a stack of one array twice", arrays([dark, other], stack + [stack[1]]),
         "point 2: frame 4 is frame 2 again: one frame twice, which a stack counts twice"),
        ("a stack of a copy", arrays([dark, other], stack + [stack[0].copy()]),
         "point 2, frame 1 and point 2, frame 4 hold the same samples"),
        ("flat frames, one array twice", arrays([np.full((6, 8), 20, np.uint16)] * 2, stack),
         "point 1: frame 2 is frame 1 again"),
    ]


@pytest.mark.parametrize("what, points, words", cases(), ids=[c[0] for c in cases()])
def test_arrays_of_one_frame_twice_are_refused(what, points, words):
    with pytest.raises(noisediff.MeasurementError) as refused:
        noisediff.datasheet_from_frames(points, bits=12)
    assert words in str(refused.value)


def test_flat_frames_of_the_same_samples_are_measured():
    """A clipped or noiseless sensor gives frames of one value throughout: no frame twice."""
    rng = np.random.default_rng(4)
    flat = [np.full((6, 8), 20, np.uint16) for _ in range(3)]
    sheet = noisediff.datasheet_from_frames(
        arrays(flat, [pattern(rng), pattern(rng)]), bits=12)
    assert sheet.results["darks"][0]["var_y_dark"] == 0.0
