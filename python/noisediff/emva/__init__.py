"""The data sheet of a camera sensor: every figure from a measurement set, given by a
descriptor file and its images (`datasheet`) or as arrays (`datasheet_from_frames`), as the
results dict that results.json holds and the page draws (docs/data-sheet.md defines each
figure and the choices made).

The wing's modules: schema (the figures' rows and the check of results), descriptor and camera
(the set's files), measure (the points from their frames), fits, figures (evaluate, one function
per group), stacks (the stacks' figures and spatial detail), page, plots and typeset (the web
page), compare (several settings).

A set that cannot be measured raises DescriptorError, FrameError or MeasurementError."""
import math
import numbers
import os
from dataclasses import dataclass, field
from typing import Any, Iterable, Literal, Optional, Sequence, Tuple, Union

import numpy as np

from noisediff.emva import camera as camera_file
from noisediff.emva.descriptor import (Descriptor, DescriptorPoint, read_descriptor,
                                       uncounted_at_one_exposure, whole_ns)
from noisediff.emva.figures import Datasheet, Figure, evaluate
from noisediff.emva.measure import given_frame, measure_point, point_frames, read_frame
from noisediff.emva.schema import FORMAT, RELEASES, checked_release
from noisediff.errors import MeasurementError, UsageError

# The definitions to apply, and a camera file's path or its contents.
Release = Literal["4.0", "3.1"]
CameraGiven = Union[None, str, "os.PathLike[str]", camera_file.Camera]
# A point as a tuple: exposure_ns, photons (None for a dark point, UNCALIBRATED for a bright
# point whose light is not calibrated), frames.
PointGiven = Tuple[float, Union[None, float, "_Uncalibrated"], Sequence[Any]]

__all__ = ["Datasheet", "Figure", "OperatingPoint", "UNCALIBRATED", "datasheet",
           "datasheet_from_frames", "read_frame", "FORMAT", "RELEASES"]


class _Uncalibrated:
    """The photons of a bright point whose light is not calibrated: UNCALIBRATED, the one such
    value (a descriptor writes it as "-"); a copy or a pickle of it is it."""

    def __repr__(self) -> str:
        return "UNCALIBRATED"

    def __reduce__(self) -> str:
        return "UNCALIBRATED"


UNCALIBRATED = _Uncalibrated()


def _camera(camera: CameraGiven) -> Optional[camera_file.Camera]:
    """A Camera, read from a path where one is given; None stays None."""
    if camera is None or isinstance(camera, camera_file.Camera):
        return camera
    return camera_file.read_camera(os.fspath(camera))


def datasheet(descriptor: Union[str, "os.PathLike[str]"], *, release: Release = "4.0",
              camera: CameraGiven = None) -> Datasheet:
    """The data sheet of the set that the descriptor file DESCRIPTOR (a path) names: reads and
    checks the descriptor, reads every frame once, and returns a Datasheet. Refusals are
    DescriptorError (the descriptor, a missing image, a file named twice at a point),
    FrameError (an image that cannot be read or does not match the n line), MeasurementError
    (two images of the same samples at a point) and UsageError (a release of none of
    RELEASES).

    CAMERA, a camera file's path or a Camera (noisediff.read_camera), names the camera: its
    contents are results.json's `camera`, and its pixel size gives the per-area figures.

    A descriptor whose b lines give "-" for their photons (a light that is not calibrated)
    gives the figures that need no photon count, and the others None with a note that they
    need the irradiance."""
    checked_release(release)
    camera = _camera(camera)
    d = read_descriptor(os.fspath(descriptor))
    if d.release is None:
        d.warnings.insert(0, "%s: no v line: the set declares no release; the definitions of "
                          "Release %s are applied" % (d.path, release))
    measured = [measure_point(point, *point_frames(d, point)) for point in d.points]
    return evaluate(d, measured, release, camera)


@dataclass(frozen=True, eq=False)
class OperatingPoint:
    """A point of a set given as arrays: its exposure time in ns (to the nearest whole ns), the
    mean photons a pixel received (None for a dark point; UNCALIBRATED for a bright point whose
    light is not calibrated, in a set whose bright points are all so), and its frames: two or
    more 2-D arrays of whole numbers, all of one shape (a point with more than two is a stack;
    its first two are its pair). Points of one exposure time and the same photons are one
    operating point, with the frames of all of them. Two are equal where their exposure times,
    photons and frames' samples are; the repr shows the frames' shapes, not their samples."""
    exposure_ns: int
    photons: Union[None, float, _Uncalibrated]
    frames: Sequence[Any] = field(repr=False)

    def __eq__(self, other: object) -> bool:
        if not isinstance(other, OperatingPoint):
            return NotImplemented
        return (self.exposure_ns, self.photons) == (other.exposure_ns, other.photons) and \
            len(self.frames) == len(other.frames) and \
            all(np.array_equal(a, b) for a, b in zip(self.frames, other.frames))

    __hash__ = None  # type: ignore[assignment]  # equal by their samples, which may change

    def __repr__(self) -> str:
        shapes = ", ".join("x".join(str(n) for n in np.shape(a)) for a in self.frames)
        return "OperatingPoint(exposure_ns=%r, photons=%r, frames=[%s])" % (
            self.exposure_ns, self.photons, shapes)


def datasheet_from_frames(points: Iterable[Union[OperatingPoint, PointGiven]],
                          *, bits: int, release: Release = "4.0",
                          camera: CameraGiven = None) -> Datasheet:
    """The data sheet of a set given as arrays: POINTS, OperatingPoint records (or tuples of
    exposure_ns, photons, frames) in the order a descriptor would list them, of a converter of
    BITS bits; a set whose light is not calibrated gives its bright points photons
    UNCALIBRATED, and has the figures that need no photon count (docs/data-sheet.md). A frame
    is a 2-D array, read_frame's Frame, or a masked array (numpy.ma, or astropy's CCDData with
    its .mask) where nothing is masked. The same checks as a descriptor's set, the same
    measurement, the same Datasheet; its results name no descriptor file (path and release
    None) and no images. Refusals are UsageError (bits, release, an exposure time or photons
    that are no such number), MeasurementError (a point of fewer than two frames, no bright
    point, a bright point with no dark point at its exposure time, one array twice at a point
    or two of the same samples but of one value throughout) and FrameError (a frame of another
    shape than the first, or a sample outside the bits; a SampleTypeError, also a TypeError,
    for one that is not a 2-D array of whole numbers or that masks a pixel, which no figure can
    leave out). CAMERA as for datasheet()."""
    checked_release(release)
    camera = _camera(camera)
    if isinstance(bits, bool) or not isinstance(bits, numbers.Integral) or not 1 <= bits <= 16:
        raise UsageError("bits must be a whole number in 1 to 16, not %r" % (bits,))
    d = Descriptor(None)
    d.bits = int(bits)
    merged = {}
    bright_counted = None  # whether the first bright point has a photon count, and its number
    for number, given in enumerate(points, 1):
        p = given if isinstance(given, OperatingPoint) else OperatingPoint(*given)
        where = "point %d" % number
        exposure = p.exposure_ns
        if isinstance(exposure, bool) or not isinstance(exposure, numbers.Real) or \
                not math.isfinite(exposure) or exposure < 0:
            raise UsageError("%s: the exposure time must be a number of ns of at least 0, not "
                             "%r" % (where, exposure))
        photons = p.photons
        if photons is not None and photons is not UNCALIBRATED and (
                isinstance(photons, bool) or not isinstance(photons, numbers.Real) or
                not math.isfinite(photons) or photons < 0):
            raise UsageError("%s: the photons must be a number of at least 0 (None for a dark "
                             "point, UNCALIBRATED where the light is not calibrated), not %r"
                             % (where, photons))
        if photons is not None:
            counted = photons is not UNCALIBRATED
            if bright_counted is None:
                bright_counted = (counted, number)
            elif bright_counted[0] != counted:
                raise UsageError("%s: %s, but point %d %s: the light of a set is calibrated for "
                                 "every bright point or for none" % (
                                     where, "photons UNCALIBRATED" if not counted else
                                     "a photon count", bright_counted[1],
                                     "has a photon count" if not counted else
                                     "has photons UNCALIBRATED"))
        frames = list(p.frames)
        if len(frames) < 2:
            raise MeasurementError("%s: a point needs at least two frames (a temporal pair), "
                                   "this has %d" % (where, len(frames)))
        given = {}
        for i, frame in enumerate(frames):
            if id(frame) in given:
                raise MeasurementError(
                    "%s: frame %d is frame %d again: one frame twice%s; take %s" % (
                        where, i + 1, given[id(frame)] + 1,
                        ", whose difference holds no noise" if i == 1 else
                        ", which a stack counts twice", "two frames" if i == 1 else
                        "another frame"))
            given[id(frame)] = i
        checked = [given_frame(d, frame, "%s, frame %d" % (where, i + 1))
                   for i, frame in enumerate(frames)]
        point = DescriptorPoint(photons is not None, whole_ns(float(exposure)),
                                None if photons is None or photons is UNCALIBRATED
                                else float(photons), number)
        # Points of one exposure time and the same photons are one operating point, as in a
        # descriptor: the frames of all of them, an array that more than one gives taken once.
        key = (point.bright, point.exposure_ns, point.photons)
        if key not in merged:
            merged[key] = (point, [], set(), [])
            d.points.append(point)
        _, into, seen, names = merged[key]
        for i, (frame, array) in enumerate(zip(frames, checked)):
            if id(frame) not in seen:
                seen.add(id(frame))
                into.append(array)
                names.append("%s, frame %d" % (where, i + 1))
    frames_of = [merged[(p.bright, p.exposure_ns, p.photons)][1] for p in d.points]
    names_of = [merged[(p.bright, p.exposure_ns, p.photons)][3] for p in d.points]
    if not d.bright:
        raise MeasurementError("the set has no bright point (a point with photons, or "
                               "UNCALIBRATED)")
    one_light = uncounted_at_one_exposure(d)
    if one_light:
        raise MeasurementError(one_light)
    dark_exposures = {p.exposure_ns for p in d.dark}
    for point in d.bright:
        if point.exposure_ns not in dark_exposures:
            raise MeasurementError("point %d: the bright point at %d ns has no dark point at "
                                   "that exposure" % (point.line, point.exposure_ns))
    measured = [measure_point(point, frames, names)
                for point, frames, names in zip(d.points, frames_of, names_of)]
    return evaluate(d, measured, release, camera)
