"""noisediff.emva.descriptor.read_descriptor's check of the images that a descriptor names, made
before any image is read: a path that is not there is missing, and one that is there but is no
regular file (a folder, a device, a pipe) is said to be what it is."""
import os

import pytest

from noisediff.emva.descriptor import read_descriptor
from noisediff.errors import DescriptorError


def descriptor(folder, last):
    """A set of a dark and a bright pair whose last image (line 8) is LAST; the others exist."""
    for name in ("d0.pgm", "d1.pgm", "b0.pgm"):
        (folder / name).write_bytes(b"")
    path = folder / "set.txt"
    path.write_text("v 4.0\nn 8 4 3\nd 1000\ni d0.pgm\ni d1.pgm\nb 1000 80\ni b0.pgm\ni %s\n"
                    % last)
    return str(path)


IMAGES = [
    # (what, the last image's path, what makes it, the refusal, or None where it is read)
    ("a file", "b1.pgm", lambda f: (f / "b1.pgm").write_bytes(b""), None),
    ("nothing", "b1.pgm", lambda f: None, "1 image(s) missing:\n  {d}:8: b1.pgm"),
    ("a folder", "images", lambda f: (f / "images").mkdir(),
     "1 image(s) missing or not regular files:\n  {d}:8: images: a folder"),
    ("a device", "/dev/zero", lambda f: None,
     "1 image(s) missing or not regular files:\n  {d}:8: /dev/zero: a device or pipe, not a "
     "regular file"),
    ("a pipe", "fifo", lambda f: os.mkfifo(str(f / "fifo")),
     "1 image(s) missing or not regular files:\n  {d}:8: fifo: a device or pipe, not a regular "
     "file"),
]


@pytest.mark.parametrize("what, last, make, said", IMAGES, ids=[case[0] for case in IMAGES])
def test_an_image_that_is_no_file_is_said_to_be_what_it_is(tmp_path, what, last, make, said):
    path = descriptor(tmp_path, last)
    make(tmp_path)
    if said is None:
        assert [p.images for p in read_descriptor(path).points] == [["d0.pgm", "d1.pgm"],
                                                                   ["b0.pgm", last]]
        return
    with pytest.raises(DescriptorError) as refused:
        read_descriptor(path)
    assert str(refused.value) == said.format(d=path)


def test_missing_images_and_a_folder_are_listed_together(tmp_path):
    path = descriptor(tmp_path, "images")
    (tmp_path / "images").mkdir()
    os.unlink(str(tmp_path / "d1.pgm"))
    with pytest.raises(DescriptorError) as refused:
        read_descriptor(path)
    assert str(refused.value) == ("2 image(s) missing or not regular files:\n  %s:5: d1.pgm\n"
                                  "  %s:8: images: a folder" % (path, path))
