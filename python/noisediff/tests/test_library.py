"""The library as Python users hold it: refusals that are the built-ins they catch and that name
the keywords, masks honoured or refused by name, stacked pairs and NumPy slices as inputs,
results that compare equal and print in a few lines with their units."""
import importlib.util
import re

import numpy as np
import pytest

import noisediff
from noisediff import _core
from noisediff.cli import in_command_words
from noisediff.tests.sensor import Sensor


class Carrier:
    """A frame with its mask beside its data, as astropy's CCDData holds one."""

    def __init__(self, data, mask):
        self.data, self.mask = data, mask


@pytest.fixture(scope="module")
def frames():
    s = Sensor(shape=(64, 64))
    return s.pair(), s.pair(10000)


def _masked(frame, *pixels):
    mask = np.zeros(frame.shape, bool)
    for y, x in pixels:
        mask[y, x] = True
    return np.ma.masked_array(frame, mask=mask)


@pytest.mark.parametrize("what, call, builtin, kind", [
    ("a missing frame", lambda b, f, t: noisediff.read_frame(str(t / "none.pgm")),
     FileNotFoundError, noisediff.FrameNotFound),
    ("a float frame", lambda b, f, t: noisediff.gain(b, (f[0], f[1] * 1.0)), TypeError,
     noisediff.SampleTypeError),
    ("a 3-D frame", lambda b, f, t: noisediff.gain(b, (f[0], f[1][None])), TypeError,
     noisediff.SampleTypeError),
    ("a masked pixel in gain", lambda b, f, t: noisediff.gain(b, (_masked(f[0], (3, 4)), f[1])),
     TypeError, noisediff.SampleTypeError),
    ("a masked pixel in photon_transfer",
     lambda b, f, t: noisediff.photon_transfer(b, [(f[0], Carrier(f[1], f[1] > 6000))]),
     TypeError, noisediff.SampleTypeError),
    ("a masked pixel in stack_add",
     lambda b, f, t: noisediff.stack_add(np.zeros((64, 64), np.uint64),
                                         np.zeros((64, 64), np.uint64), _masked(b[0], (0, 0))),
     TypeError, noisediff.SampleTypeError),
    ("frames of two sizes", lambda b, f, t: noisediff.gain(b, (f[0], f[1][:32])), ValueError,
     noisediff.FrameError),
    ("a stack of three for a pair", lambda b, f, t: noisediff.gain(np.stack(b + b[:1]), f),
     ValueError, noisediff.UsageError),
    ("a slice with a step", lambda b, f, t: noisediff.gain(b, f, region=np.s_[0:64:2, 0:64]),
     ValueError, noisediff.UsageError),
    ("a slice without its end", lambda b, f, t: noisediff.gain(b, f, region=np.s_[10:, 0:64]),
     ValueError, noisediff.UsageError),
    ("flats without light", lambda b, f, t: noisediff.gain(b, b), ValueError,
     noisediff.MeasurementError),
    # The statistics' refusals are the same kinds as the measurements'.
    ("a float frame in difference_stats", lambda b, f, t: noisediff.difference_stats(b[0] * 1.0,
                                                                                     b[1]),
     TypeError, noisediff.SampleTypeError),
    ("a 3-D frame in frame_sum", lambda b, f, t: noisediff.frame_sum(b[0][None]), TypeError,
     noisediff.SampleTypeError),
    ("frames of two shapes in difference_stats",
     lambda b, f, t: noisediff.difference_stats(b[0], b[1][:32]), ValueError,
     noisediff.FrameError),
    ("one frame for difference_stats", lambda b, f, t: noisediff.difference_stats(b[0]),
     ValueError, noisediff.UsageError),
    ("a stack of one frame",
     lambda b, f, t: noisediff.stack_statistics(np.zeros((64, 64), np.uint64),
                                                np.zeros((64, 64), np.uint64), 1),
     ValueError, noisediff.UsageError),
])
def test_each_refusal_is_the_builtin_a_caller_catches(frames, tmp_path, what, call, builtin,
                                                      kind):
    with pytest.raises(builtin) as refused:
        call(*frames, tmp_path)
    assert isinstance(refused.value, kind) and isinstance(refused.value, noisediff.NoisediffError)


def test_a_missing_package_is_an_import_error(tmp_path):
    if importlib.util.find_spec("astropy") is not None:
        pytest.skip("astropy is installed: a FITS frame is read")
    path = tmp_path / "frame.fits"
    path.write_bytes(b"SIMPLE  =                    T" + b" " * 2850)
    with pytest.raises(ImportError, match="python3-astropy"):
        noisediff.read_frame(str(path))


def test_the_library_names_keywords_and_the_commands_their_options():
    # Clipped flats: the refusal names region= and saturation=, and a command says its options.
    s = Sensor(shape=(64, 64), adc_top=4095)
    with pytest.raises(noisediff.MeasurementError) as refused:
        noisediff.gain(s.pair(), s.pair(6000))
    message = str(refused.value)
    assert "(region=)" in message and "(saturation=)" in message and "--" not in message
    command = in_command_words(refused.value.args[0])
    assert "(--region)" in command and "(--saturation ADU)" in command and "=" not in command
    # The note that explains it, carried by the refusal, likewise.
    notes = refused.value.warnings
    assert any("(saturation= sets the level)" in w for w in notes), notes
    assert any("(--saturation ADU sets the level)" in in_command_words(w) for w in notes), notes


@pytest.mark.parametrize("options, words", [
    (dict(saturation=0), "saturation=0: not within 1 ... 65535"),
    (dict(saturation=2.5), "saturation=2.5: not a whole number of ADU"),
    (dict(region="1,2,3"), "region='1,2,3': not X,Y,W,H"),
    (dict(region=(1, 2, 3)), "region= is x, y, w, h in whole pixels"),
    (dict(bayer="RGBG"), "bayer='RGBG': not one of RGGB"),
    (dict(fit_range=(5, 1)), "fit_range=(5, 1): LO must be below HI"),
])
def test_an_option_that_cannot_be_taken_is_named_by_its_keyword(frames, options, words):
    with pytest.raises(noisediff.UsageError, match=re.escape(words)):
        noisediff.photon_transfer(frames[0], [frames[1]], **options)


def test_a_fit_range_outside_the_pairs_names_fit_range():
    s = Sensor(shape=(64, 64))
    with pytest.raises(noisediff.MeasurementError) as refused:
        noisediff.photon_transfer(s.pair(), [s.pair(4000), s.pair(8000)], fit_range=(1, 2))
    assert "name one with fit_range=(LO, HI) (signal in ADU)" in str(refused.value)
    assert "name one with --fit-range LO:HI (signal" in in_command_words(refused.value.args[0])


def test_a_mask_of_nothing_is_the_plain_frame_and_a_mask_keeps_the_pixels_it_keeps(frames):
    (b1, b2), _ = frames
    plain = noisediff.difference_stats(b1, b2)
    nothing = np.zeros(b1.shape, bool)
    for first in (np.ma.masked_array(b1, mask=nothing), np.ma.masked_array(b1),
                  Carrier(b1, None), Carrier(b1, nothing)):
        assert noisediff.difference_stats(first, b2) == plain
    mask = np.zeros(b1.shape, bool)
    mask[:, 10] = True
    mask[5, :] = True
    keep = ~mask
    kept = _core.difference_stats(b1[keep].reshape(1, -1), b2[keep].reshape(1, -1))
    assert tuple(noisediff.difference_stats(Carrier(b1, mask), b2)) == kept
    assert tuple(noisediff.difference_stats(np.ma.masked_array(b1, mask=mask), b2)) == kept
    assert noisediff.frame_sum(Carrier(b1, mask)) == int(b1[keep].astype(np.int64).sum())
    assert noisediff.frame_sum(np.ma.masked_array(b1, mask=nothing)) == _core.frame_sum(b1)


def test_masked_frames_with_nothing_masked_stacked_pairs_and_slices_give_the_same_result(
        frames):
    bias, flats = frames
    plain_stats = noisediff.difference_stats(*bias)
    assert noisediff.difference_stats(np.stack(bias)) == plain_stats
    mask = np.zeros((2, 64, 64), bool)
    mask[1, 3, 4] = True
    masked_pair = np.ma.masked_array(np.stack(bias), mask=mask)
    assert noisediff.difference_stats(masked_pair) == noisediff.difference_stats(
        np.ma.masked_array(bias[0], mask=mask[1]), bias[1])
    plain = noisediff.gain(bias, flats, region=(8, 4, 40, 50))
    nothing = [np.ma.masked_array(f, mask=np.zeros(f.shape, bool)) for f in flats]
    assert noisediff.gain(np.stack(bias), nothing, region=np.s_[4:54, 8:48]) == plain
    assert noisediff.gain(bias, np.stack(flats), region="8,4,40,50") == plain
    curve = noisediff.photon_transfer(np.stack(bias), [np.stack(flats), flats],
                                      labels=["a", "b"])
    points = curve.points
    assert (points[0].signal_adu, points[0].noise_adu) == (points[1].signal_adu,
                                                           points[1].noise_adu)


def test_results_compare_by_their_figures_and_print_in_a_few_lines_with_units(frames):
    bias, flats = frames
    first, second = noisediff.gain(bias, flats), noisediff.gain(bias, flats)
    assert first == second and first.converter is not second.converter
    assert first != noisediff.gain(bias, flats, region=(0, 0, 32, 64))
    curve = noisediff.photon_transfer(bias, [flats] * 1 + [Sensor((64, 64), seed=5).pair(3000)])
    for result, units in ((first, ["gain=", "e-/ADU", "read_noise_e=", " e-,"]),
                          (first.planes[""], ["variance_adu2=", "ADU^2"]),
                          (curve, ["full_well_e=", "dynamic_range_db=", " dB", "2 points"]),
                          (curve.planes[""], ["chi2="]), (curve.points[0], ["snr="]),
                          (noisediff.difference_stats(*bias), ["DN"])):
        shown = repr(result)
        assert len(shown.splitlines()) <= 6 and all(u in shown for u in units), shown


def test_stack_statistics_is_a_named_result(frames):
    (b1, b2), _ = frames
    total, squares = np.zeros(b1.shape, np.uint64), np.zeros(b1.shape, np.uint64)
    sums = [noisediff.stack_add(total, squares, f) for f in (b1, b2)]
    assert sums == [_core.frame_sum(b1), _core.frame_sum(b2)]
    stack = noisediff.stack_statistics(total, squares, 2)
    core = _core.stack_statistics(total, squares, 2)
    assert isinstance(stack, noisediff.StackStatistics)
    for name in ("mean", "temporal_variance", "spatial_variance", "column_variance",
                 "row_variance"):
        assert getattr(stack, name) == stack[name] == core[name]
    assert (stack.row_means == core["row_means"]).all()
    with pytest.raises(KeyError):
        stack["frames"]


def test_the_package_shows_its_names_alone():
    assert dir(noisediff) == sorted(noisediff.__all__)
    assert not {"Any", "TYPE_CHECKING", "importlib"} & set(dir(noisediff))
    for name in noisediff.__all__:
        assert getattr(noisediff, name) is not None
