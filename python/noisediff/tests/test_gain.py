"""noisediff.gain() on frames of a simulated sensor of known truth: the gain, the read noise and the
signal within their statistical errors, a result for each colour plane, the refusals as typed
exceptions and the warnings carried by the result; noisediff-gain on it, in process."""
import math

import numpy as np
import pytest

import noisediff
from noisediff import FrameError, MeasurementError, UsageError
from noisediff.cli.gain import main
from noisediff.frames import read_frame
from noisediff.tests.sensor import Sensor, gain_error, read_noise_adu, write_pgm

SIZE = 200
N = SIZE * SIZE


def within(got, want, rel):
    assert abs(got - want) <= rel * abs(want), "%r, expected %r within %.3f%%" % (got, want,
                                                                                100 * rel)


def test_the_gain_read_noise_and_signal_of_a_simulated_sensor():
    s = Sensor()
    bias, flats = s.pair(), s.pair(10000)
    r = noisediff.gain(bias, flats)
    within(r.gain, 2.0, 4 * gain_error(N, 10000, 2.0, 6.0))
    within(r.read_noise_adu, read_noise_adu(6.0, 2.0), 4 * math.sqrt(1 / (2 * N)))
    within(r.read_noise_e, 2.0 * read_noise_adu(6.0, 2.0),
           4 * math.hypot(gain_error(N, 10000, 2.0, 6.0), math.sqrt(1 / (2 * N))))
    # The mean response is 1 within the PRNU's 1% over sqrt(N) pixels.
    within(r.signal_adu, 5000.0, 4 * 0.01 / SIZE + 1e-4)
    assert r.warnings == [] and r.notes == [] and r.converter_step == 1
    assert list(r.planes) == [""]
    # The same samples in a wider integer type give the same bits.
    wide = noisediff.gain([f.astype(np.int64) for f in bias], [f.astype(np.int64) for f in flats])
    assert (wide.gain, wide.read_noise_adu) == (r.gain, r.read_noise_adu)


# (sensor, electrons a pixel, options, plane, its pixels, its true gain)
@pytest.mark.parametrize("sensor, electrons, options, plane, pixels, truth", [
    # A read noise above the shot noise: V is the flats' variance less the bias pair's.
    (dict(read_noise=40.0), 2000, {}, "", N, 2.0),
    # A sensor of 8-bit samples, given as uint8 arrays (maxval 255).
    (dict(gain=40.0, read_noise=30.0, bias=20), 4000, dict(as_bytes=True), "", N, 40.0),
    # Two amplifiers, each half measured alone.
    (dict(half_gains=(2.0, 2.5)), 10000, dict(region=(0, 0, 100, 200)), "", N // 2, 2.0),
    (dict(half_gains=(2.0, 2.5)), 10000, dict(region="100,0,100,200"), "", N // 2, 2.5),
    # A gain for each colour: each plane its own, named by the pattern.
    (dict(cell_gains=(1.5, 2.0, 2.2, 3.0)), 10000, dict(bayer="RGGB"), "R", N // 4, 1.5),
    (dict(cell_gains=(1.5, 2.0, 2.2, 3.0)), 10000, dict(bayer="rggb"), "B", N // 4, 3.0),
    (dict(cell_gains=(1.5, 2.0, 2.2, 3.0)), 10000, dict(bayer="GBRG"), "Gb", N // 4, 1.5),
    (dict(cell_gains=(1.5, 2.0, 2.2, 3.0)), 10000, dict(bayer="GBRG"), "Gr", N // 4, 3.0),
    # A region at an odd corner keeps the frame's colours.
    (dict(cell_gains=(1.5, 2.0, 2.2, 3.0)), 10000, dict(bayer="RGGB", region=(1, 1, 150, 150)),
     "R", 75 * 75, 1.5),
    # A 12-bit converter shifted up by 4 bits: the gain in the file's ADU, 1/16 of the step's.
    (dict(adc_top=4095, shift=4), 3000, {}, "", N, 2.0 / 16),
])
def test_gains_of_sensors_parts_and_planes(sensor, electrons, options, plane, pixels, truth):
    s = Sensor(**sensor)
    options = dict(options)
    as_bytes = options.pop("as_bytes", False)
    bias, flats = s.pair(), s.pair(electrons)
    if as_bytes:
        assert max(int(f.max()) for f in bias + flats) < 256
        bias, flats = [f.astype(np.uint8) for f in bias], [f.astype(np.uint8) for f in flats]
    r = noisediff.gain(bias, flats, **options)
    found = r.planes[plane]
    # The error in the converter's steps, where the file shifts them.
    step_gain = truth * (16 if sensor.get("shift") else 1)
    within(found.gain, truth,
           4 * gain_error(pixels, electrons, step_gain, sensor.get("read_noise", 6.0)))
    if "bayer" in options:
        assert r.gain is None and set(r.planes) == {"R", "Gr", "Gb", "B"}
    else:
        assert r.gain == found.gain
    if sensor.get("shift"):
        assert r.converter_step == 16
        assert any("every sample is a multiple of 16" in w for w in r.warnings)


def test_a_dark_pair_takes_the_dark_current_out_and_leaves_the_read_noise_the_bias_pairs():
    s = Sensor(read_noise=1.6, prnu=0.0)
    bias, darks, flats = s.pair(), s.pair(dark=4000), s.pair(3000, dark=4000)
    r = noisediff.gain(bias, flats, dark=darks)
    within(r.signal_adu, 1500.0, 1e-3)
    # The dark pair's shot noise adds to V's error: the flats' V and the darks' are alike.
    within(r.gain, 2.0, 4 * math.sqrt(2.0 / N) * math.hypot(7000, 4000) / 3000)
    within(r.read_noise_adu, read_noise_adu(1.6, 2.0), 4 * math.sqrt(1 / (2 * N)))
    # Rounding is a notable share of a read noise of 0.8 ADU: the corrected figure is given.
    assert r.read_noise_corrected_adu is not None
    within(r.read_noise_corrected_adu, 0.8, 4 * 1.2 * math.sqrt(1 / (2 * N)))


def _refusal_frames(case):
    s = Sensor(**case.get("sensor", {}))
    bias, flats = s.pair(), s.pair(case.get("electrons", 10000))
    return s, bias, flats


# (what, sensor, frames given as (bias, flats, options), exception, words)
REFUSALS = [
    ("identical bias frames", {}, lambda s, b, f: ((b[0], b[0].copy()), f, {}), MeasurementError,
     ["the bias frames bias[0] and bias[1] are identical"]),
    ("a flat copied", {}, lambda s, b, f: (b, (f[0], f[0].copy()), {}), MeasurementError,
     ["the flat frames flats[0] and flats[1] are identical"]),
    ("clipped flats", dict(sensor=dict(adc_top=4095), electrons=6000),
     lambda s, b, f: (b, f, {}), MeasurementError,
     ["the flats are clipped", "at the clip level 4095 ADU"]),
    ("flats at 4000 and 8000 e-", {}, lambda s, b, f: (b, (s.frame(4000), s.frame(8000)), {}),
     MeasurementError, ["the flats flats[0] and flats[1] are at different levels", "ADU apart"]),
    ("saturated flats", {}, lambda s, b, f: (b, s.pair(100000), {}), MeasurementError,
     ["the flats are saturated", "the pixels are at their full well"]),
    ("flats without light", {}, lambda s, b, f: (b, s.pair(), {}), MeasurementError,
     ["the flats carry no light above the bias frames"]),
    ("too few pixels", {}, lambda s, b, f: (b, f, dict(region=(0, 0, 2, 2))), MeasurementError,
     ["the region 0,0,2,2 holds 4 pixels: too few", "(20 at the least)"]),
    ("too few in a plane", {}, lambda s, b, f: (b, f, dict(region=(0, 0, 3, 3), bayer="RGGB")),
     MeasurementError, ["holds 1 pixel in its B plane: too few"]),
    ("a region outside", {}, lambda s, b, f: (b, f, dict(region=(150, 0, 100, 10))),
     MeasurementError, ["the region 150,0,100,10 does not lie inside bias[0] (200 x 200)"]),
    ("frames of two sizes", {}, lambda s, b, f: (b, (f[0], f[1][:100]), {}), FrameError,
     ["the frames bias[0] (200 x 200) and flats[1] (200 x 100) differ in size"]),
    ("a float frame", {}, lambda s, b, f: (b, (f[0], f[1].astype(np.float64)), {}), FrameError,
     ["flats[1] holds samples of type float64"]),
    ("samples above 16 bits", {}, lambda s, b, f: (b, (f[0], f[1].astype(np.int32) + 65000), {}),
     FrameError, ["flats[1] holds samples from"]),
    ("one frame for a pair", {}, lambda s, b, f: (b, f[0], {}), UsageError,
     ["flats is one frame"]),
    ("a region of three numbers", {}, lambda s, b, f: (b, f, dict(region="1,2,3")), UsageError,
     ["not X,Y,W,H"]),
    ("an unknown pattern", {}, lambda s, b, f: (b, f, dict(bayer="RGBG")), UsageError,
     ["not one of RGGB"]),
    ("a clip level of 0", {}, lambda s, b, f: (b, f, dict(saturation=0)), UsageError,
     ["not within 1 ... 65535"]),
]


@pytest.mark.parametrize("what, case, given, kind, words", REFUSALS, ids=[r[0] for r in REFUSALS])
def test_refusals_are_typed_and_name_no_program(what, case, given, kind, words):
    s, bias, flats = _refusal_frames(case)
    bias, flats, options = given(s, bias, flats)
    with pytest.raises(kind) as refused:
        noisediff.gain(bias, flats, **options)
    message = str(refused.value)
    assert all(w in message for w in words), message
    assert isinstance(refused.value.warnings, list)
    assert "noisediff-gain" not in message and not message.startswith("noisediff")


def test_a_refusal_carries_what_was_said_before_it():
    # A 12-bit converter in a 16-bit file: the note on its bits explains the clip level.
    s = Sensor(adc_top=4095)
    with pytest.raises(MeasurementError) as refused:
        noisediff.gain(s.pair(), s.pair(6000))
    assert any("the data use 12 of the file's 16 bits" in w for w in refused.value.warnings)


@pytest.mark.parametrize("sensor, electrons, options, words, absent", [
    (dict(half_gains=(2.0, 2.5)), 10000, {},
     ["the left and right halves of the frame give gains of 2.0"], ["2 x 2 cell"]),
    (dict(cell_gains=(1.5, 2.0, 2.2, 3.0)), 10000, {},
     ["the four places of the 2 x 2 cell (rows and columns even and odd) give gains of 1.5"],
     ["halves"]),
    # A level named above the converter's own clip: its pile-up is said, not hidden.
    (dict(adc_top=4095), 6000, dict(saturation=65535),
     ["the flats pile up at 4095 ADU, below the clip level named, 65535 ADU"], []),
    # Planes whose gains differ are measured apart: no warning of their halves or cell.
    (dict(cell_gains=(1.5, 2.0, 2.2, 3.0)), 10000, dict(bayer="RGGB"), [], ["halves", "cell"]),
])
def test_warnings_are_carried_by_the_result(sensor, electrons, options, words, absent):
    s = Sensor(**sensor)
    r = noisediff.gain(s.pair(), s.pair(electrons), **options)
    said = "\n".join(r.warnings)
    assert all(w in said for w in words), said
    assert not any(w in said for w in absent), said
    if not words:
        assert r.warnings == []


def _written(folder, sensor, electrons, maxval=65535, names=("b1", "b2", "f1", "f2")):
    frames = sensor.pair() + sensor.pair(electrons)
    return [write_pgm(folder / (n + ".pgm"), f, maxval) for n, f in zip(names, frames)]


def test_the_command_prints_the_functions_figures(tmp_path, capsys):
    paths = _written(tmp_path, Sensor(seed=3), 10000)
    assert main(paths) == 0
    out, err = capsys.readouterr()
    r = noisediff.gain(*[tuple(read_frame(p) for p in paths[i:i + 2]) for i in (0, 2)])
    assert out == ("Flat signal = %.6f ADU = %.6f e-\n"
                   "Gain = %.6f e-/ADU = %.6f ADU/e- (statistical error %.6f e-/ADU)\n"
                   "Read noise = %.6f ADU = %.6f e-\n" %
                   (r.signal_adu, r.signal_e, r.gain, 1 / r.gain, r.gain_error,
                    r.read_noise_adu, r.read_noise_e))
    assert err == ""


@pytest.mark.parametrize("sensor, electrons, argv, status, errors", [
    # The name once, before the library's words.
    ({}, 10000, lambda p: [p[0], p[1], p[2], p[2]], 1,
     ["noisediff-gain: the flat pair is one frame twice: {2}; take two flats"]),
    ({}, 10000, lambda p: [p[0], p[0] + "x", p[2], p[3]], 1,
     ["noisediff-gain: cannot open {0}x: No such file or directory"]),
    # The converter's bits are said before the refusal they explain.
    (dict(adc_top=4095), 6000, lambda p: p, 1,
     ["noisediff-gain: warning: no sample is above 4095, and flats pile up there",
      "noisediff-gain: the flats are clipped: "]),
    ({}, 10000, lambda p: ["--region", "1,2,3"] + p, 2,
     ["usage: noisediff-gain", "noisediff-gain: error: argument --region: not X,Y,W,H: 1,2,3"]),
])
def test_the_commands_statuses_and_messages(tmp_path, capsys, sensor, electrons, argv, status,
                                            errors):
    paths = _written(tmp_path, Sensor(**sensor), electrons)
    assert main(argv(paths)) == status
    out, err = capsys.readouterr()
    assert out == ""
    lines = err.splitlines()
    for want in errors:
        want = want.format(*paths)
        assert any(line.startswith(want) for line in lines), err
    assert err.count("noisediff-gain: noisediff-gain") == 0 and "Traceback" not in err


def test_one_byte_pgms_are_read(tmp_path, capsys):
    # maxval 255, one byte a sample, as the manual says the command reads them.
    s = Sensor(gain=40.0, read_noise=30.0, bias=20)
    paths = _written(tmp_path, s, 4000, maxval=255)
    assert main(paths) == 0, capsys.readouterr().err
    out, _ = capsys.readouterr()
    gain = float(out.splitlines()[1].split()[2])
    within(gain, 40.0, 4 * gain_error(N, 4000, 40.0, 30.0))

