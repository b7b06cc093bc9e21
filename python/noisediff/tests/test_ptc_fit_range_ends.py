"""The ends of the photon transfer curve's fit range: a pair whose signal is a bound is in the fit,
and a range of no width is a usage error of noisediff-ptc (status 2), not a curve that finds no
pair in it (status 1)."""
import noisediff
from noisediff.cli.ptc import main
from noisediff.tests.sensor import Sensor, write_pgm

SERIES = (1000, 2000, 4000, 8000, 12000)


def test_pairs_on_the_bounds_are_fitted():
    s = Sensor((64, 64))
    bias, pairs = s.pair(), [s.pair(e) for e in SERIES]
    signals = [p.signal_adu for p in noisediff.photon_transfer(bias, pairs).points]
    ranged = noisediff.photon_transfer(bias, pairs, fit_range=(signals[1], signals[3]))
    assert [p.fitted for p in ranged.points] == [False, True, True, True, False]
    assert ranged.planes[""].fit_signal == (signals[1], signals[3])


def test_a_range_of_no_width_is_a_usage_error(tmp_path, capsys):
    s = Sensor((32, 32))
    bias = [write_pgm(tmp_path / ("bias_%d.pgm" % i), f) for i, f in enumerate(s.pair(), 1)]
    lines = []
    for e in SERIES:
        names = [write_pgm(tmp_path / ("flat_%d_%d.pgm" % (e, i)), f)
                 for i, f in enumerate(s.pair(e), 1)]
        lines.append("\t".join(names) + "\n")
    (tmp_path / "pairs.txt").write_text("".join(lines), encoding="utf-8")
    out = tmp_path / "ptc"
    status = main(["--bias", *bias, "--list", str(tmp_path / "pairs.txt"), "--no-plot",
                   "--out", str(out), "--fit-range", "3000:3000"])
    printed = capsys.readouterr()
    assert status == 2
    assert "LO must be below HI" in printed.err and printed.out == ""
    assert not (tmp_path / "ptc.csv").exists()
