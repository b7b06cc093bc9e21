"""The gain's stated statistical error against the spread of the gain over sensors of one truth
(seeds of the simulated sensor): the spread is about the stated error, for one pair and for the
fit of a curve of two pairs, whose two points often lie closer to the line than their errors."""
import statistics

import pytest

import noisediff
from noisediff.tests.sensor import Sensor

# 48 sensors of 64 x 64 pixels: a sixth of a second for both cases.
SEEDS = range(1, 49)
# The sample deviation s of 48 gains about their true deviation sigma: 47 s^2 / sigma^2 is
# chi^2 of 47 degrees of freedom, so s / sigma lies within these bounds but one time in a
# thousand (its 0.05 % and 99.95 % points, sqrt(21.46 / 47) and sqrt(85.56 / 47)).
LOW, HIGH = 0.676, 1.349
# The stated errors come from measured variances, each a few per cent off its own truth.
SLACK = 0.1


@pytest.mark.parametrize("measure", [
    lambda s: noisediff.gain(s.pair(), s.pair(10000)),
    lambda s: noisediff.photon_transfer(s.pair(), [s.pair(3000), s.pair(10000)]),
], ids=["one pair", "a curve of two pairs"])
def test_the_stated_error_is_the_spread_over_seeds(measure):
    results = [measure(Sensor((64, 64), seed=seed)) for seed in SEEDS]
    spread = statistics.stdev(r.gain for r in results)
    errors = [r.gain_error for r in results]
    # No error stated below the true deviation, which is at least spread / HIGH: a curve's is
    # scaled up where its points lie further from the line than their errors say, never down.
    assert min(errors) >= (1 - SLACK) * spread / HIGH, (min(errors), spread)
    # Nor above it but where the curve's points scatter widely: the median is sigma's.
    assert statistics.median(errors) <= (1 + SLACK) * spread / LOW, (errors, spread)
