"""Descriptor files as labs write them, each read with the same figures as its plain form: a
fraction of a ns in the exposure times, a decimal comma, no v line (a warning), 32-bit integer
TIFF frames, a line of an unknown kind (a warning naming it), and a stack given as a b line of
its own at a point of the series (one operating point)."""
import os
import re

import numpy as np
import pytest

import noisediff
from noisediff import emva
from noisediff.tests import camera


@pytest.fixture(scope="module")
def plain(tmp_path_factory):
    """A set of the exposure kind whose stacks sit at a point of the series (12 points to 120 %
    of the full well: the sixth is half of it), written as the plain form: each point once, its
    stack's images after its pair's. Returns (folder, its lines, its Datasheet)."""
    folder = tmp_path_factory.mktemp("camera")
    camera.simulate(folder, kind="exposure", bits=12, width=32, height=24, points=12, stack=4)
    with open(str(folder / "set.txt"), encoding="utf-8") as f:
        lines = f.read().splitlines()
    lines = one_line_a_point(lines)
    path = write(folder, "plain.txt", lines)
    return folder, lines, noisediff.datasheet(path)


def blocks(lines):
    """The descriptor's head and its points, each [b or d line, i lines...]."""
    head, points = [], []
    for line in lines:
        if line[:2] in ("b ", "d "):
            points.append([line])
        elif line.startswith("i ") and points:
            points[-1].append(line)
        elif not points:
            head.append(line)
    return head, points


def one_line_a_point(lines):
    """The stacks' images moved under the b or d line of the series' point they repeat."""
    head, points = blocks(lines)
    kept = []
    for point in points:
        same = [p for p in kept if p[0] == point[0]]
        if same:
            same[0].extend(point[1:])
        else:
            kept.append(point)
    return head + [line for point in kept for line in point]


def write(folder, name, lines):
    path = str(folder / name)
    with open(path, "w", encoding="utf-8") as f:
        f.write("\n".join(lines) + "\n")
    return path


def without_images(results):
    return [dict(p, images=None, dark_images=None) for p in results["points"]]


def the_same(sheet, plain_sheet, images=True):
    assert sheet.figures == plain_sheet.figures
    if images:
        assert sheet.results["points"] == plain_sheet.results["points"]
        assert sheet.results["spatial"] == plain_sheet.results["spatial"]
    else:
        assert without_images(sheet.results) == without_images(plain_sheet.results)
    assert sheet.results["fits"] == plain_sheet.results["fits"]


def test_the_plain_form_has_one_point_a_level(plain):
    _, _, sheet = plain
    photons = [p["photons"] for p in sheet.results["points"]]
    assert len(photons) == len(set(photons)) == 12
    assert sheet.results["spatial"]["bright"]["frames"] == 6  # the pair and the four of the stack
    assert sheet.warnings == ()


def fractions(line):
    """Exposure times a tenth of a ns short of the plain whole ns."""
    fields = line.split()
    if fields[0] in ("b", "d"):
        fields[1] = "%.1f" % (int(fields[1]) - 0.1)
    return " ".join(fields)


def commas(line):
    """Decimal commas in the numbers (a whole exposure time gains ",0")."""
    fields = line.split()
    if fields[0] in ("b", "d"):
        fields[1:] = [f.replace(".", ",") if "." in f else f + ",0" for f in fields[1:]]
    return " ".join(fields)


LINE_VARIANTS = [("fractions of a ns", fractions), ("decimal commas", commas)]


@pytest.mark.parametrize("what, change", LINE_VARIANTS, ids=[v[0] for v in LINE_VARIANTS])
def test_numbers_as_labs_write_them(plain, what, change):
    folder, lines, plain_sheet = plain
    changed = [change(line) for line in lines]
    assert changed != lines
    sheet = noisediff.datasheet(write(folder, "changed.txt", changed))
    the_same(sheet, plain_sheet)
    assert sheet.warnings == ()


def test_no_v_line(plain):
    folder, lines, plain_sheet = plain
    path = write(folder, "changed.txt", [line for line in lines if not line.startswith("v ")])
    sheet = noisediff.datasheet(path, release="3.1")
    the_same(sheet, noisediff.datasheet(os.path.join(str(folder), "plain.txt"), release="3.1"))
    assert sheet.results["descriptor"]["release"] is None
    assert sheet.warnings == ("%s: no v line: the set declares no release; the definitions of "
                              "Release 3.1 are applied" % path,)


def test_unknown_lines_are_said_and_passed_over(plain):
    """With the i lines after them: they may be a later kind of point's, never the point's
    above (which would gain frames of another light)."""
    folder, lines, plain_sheet = plain
    changed = list(lines)
    changed.insert(2, "t 21.5 C")  # before the points
    second = [i for i, line in enumerate(changed) if line.startswith("b ")][1]
    changed[second:second] = ["B 1000 50", "i images/bright_0000.png", "i images/dark_0000.png"]
    path = write(folder, "changed.txt", changed)
    sheet = noisediff.datasheet(path)
    the_same(sheet, plain_sheet)
    assert sheet.warnings == (
        "%s:3: unknown line 't 21.5 C' skipped (lines are v, n, b, d, i or # comments)" % path,
        "%s:%d: unknown line 'B 1000 50' skipped, and the 2 i lines after it (lines are v, n, "
        "b, d, i or # comments)" % (path, second + 1))


def test_an_unknown_line_between_a_point_and_its_images_leaves_it_short(plain):
    folder, lines, _ = plain
    changed = list(lines)
    first = next(i for i, line in enumerate(changed) if line.startswith("b "))
    changed.insert(first + 1, "gain 4")
    with pytest.raises(noisediff.DescriptorError) as refused:
        noisediff.datasheet(write(folder, "changed.txt", changed))
    assert "%d: a point needs at least two images (a temporal pair), this has 0" % (first + 1) \
        in str(refused.value)


def test_32_bit_integer_tiffs(plain):
    """Pillow writes a mode-I image (10 to 16 bits held in 32) as a TIFF of 32-bit integers."""
    Image = pytest.importorskip("PIL.Image")
    pytest.importorskip("tifffile")
    folder, lines, plain_sheet = plain
    d = emva.read_descriptor(os.path.join(str(folder), "plain.txt"))
    changed = []
    for number, line in enumerate(lines, 1):
        if line.startswith("i "):
            samples = emva.read_frame(d, line[2:], number).astype(np.int32)
            name = "images/wide_%d.tif" % number
            Image.fromarray(samples, mode="I").save(str(folder / name))
            line = "i " + name
        changed.append(line)
    with open(str(folder / name), "rb") as f:
        assert f.read(4) == b"II*\0"
    sheet = noisediff.datasheet(write(folder, "changed.txt", changed))
    the_same(sheet, plain_sheet, images=False)


def test_32_bit_samples_above_the_n_line_are_refused(plain, tmp_path):
    Image = pytest.importorskip("PIL.Image")
    pytest.importorskip("tifffile")
    folder, lines, _ = plain
    d = emva.read_descriptor(os.path.join(str(folder), "plain.txt"))
    number = next(i for i, line in enumerate(lines, 1) if line.startswith("i "))
    samples = emva.read_frame(d, lines[number - 1][2:], number).astype(np.int32)
    samples[0, 0] = 4096
    Image.fromarray(samples, mode="I").save(str(folder / "images/wide_above.tif"))
    changed = list(lines)
    changed[number - 1] = "i images/wide_above.tif"
    with pytest.raises(noisediff.FrameError) as refused:
        noisediff.datasheet(write(folder, "changed.txt", changed))
    assert "a sample of 4096, above the 12-bit range of the n line" in str(refused.value)


def test_a_stack_given_as_a_b_line_of_its_own_is_that_point(plain):
    """The simulated camera's own descriptor: the series, then the stacks, each a b or d line of
    the same exposure time and photons as a point of the series."""
    folder, _, plain_sheet = plain
    with open(str(folder / "set.txt"), encoding="utf-8") as f:
        text = f.read()
    levels = re.findall(r"^b (\S+ \S+)$", text, re.M)
    assert len(levels) == len(set(levels)) + 1  # the bright stack's line repeats a level
    sheet = noisediff.datasheet(str(folder / "set.txt"))
    the_same(sheet, plain_sheet)
    # The same set as arrays: its points as the descriptor lists them, the same operating points.
    d = emva.read_descriptor(os.path.join(str(folder), "plain.txt"))
    frames = {}
    for p in d.points:
        for written, number in zip(p.images, p.image_lines):
            frames[written] = emva.read_frame(d, written, number)
    _, points = blocks(text.splitlines())
    given = []
    for point in points:
        fields = point[0].split()
        given.append(emva.OperatingPoint(int(fields[1]), float(fields[2]) if fields[0] == "b"
                                         else None, [frames[line[2:]] for line in point[1:]]))
    arrays = noisediff.datasheet_from_frames(given, bits=12)
    assert arrays.figures == plain_sheet.figures


def test_an_image_named_by_both_lines_of_a_point_is_taken_once(plain):
    folder, lines, plain_sheet = plain
    head, points = blocks(lines)
    stack = max(points, key=len)
    # The stack's b line again, naming its pair's images and the rest of the stack.
    again = [stack[0], stack[1], stack[2]] + stack[3:]
    del stack[3:]
    path = write(folder, "changed.txt", head + [line for p in points for line in p] + again)
    the_same(noisediff.datasheet(path), plain_sheet)


COMMAS = [
    # (the b line's photons, whether the descriptor writes decimal commas elsewhere, read as)
    ("4898,308", False, 4898.308),   # four digits before the comma: no thousands
    ("0,5", False, 0.5),
    ("12,5", False, 12.5),
    ("12,500", True, 12.5),          # the descriptor's other numbers have decimal commas
    ("12,500", False, None),         # 12.5 or 12500: refused
    ("1,000", False, None),
    ("1,000,000", False, "nan"),     # no number of either kind
    ("12.500", False, 12.5),
]


@pytest.mark.parametrize("photons, elsewhere, read", COMMAS)
def test_a_comma_is_read_as_decimal_only_where_it_cannot_group_thousands(plain, photons,
                                                                          elsewhere, read):
    folder, lines, _ = plain
    changed = [commas(line) for line in lines] if elsewhere else list(lines)
    first = next(i for i, line in enumerate(changed) if line.startswith("b "))
    changed[first] = "b %s %s" % (changed[first].split()[1], photons)
    path = write(folder, "changed.txt", changed)
    if isinstance(read, float):
        points = emva.read_descriptor(path).points
        assert next(p for p in points if p.line == first + 1).photons == read
        return
    with pytest.raises(noisediff.DescriptorError) as refused:
        emva.read_descriptor(path)
    if read is None:
        assert str(refused.value) == (
            "%s:%d: %r: a decimal comma or a comma between thousands? The descriptor writes no "
            "other decimal comma; write the photons with a decimal point, or without the comma"
            % (path, first + 1, photons))
    else:
        assert "the photons must be a number of at least 0" in str(refused.value)
