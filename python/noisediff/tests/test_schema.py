"""The figures' rows: each has what the page, the comparison and the documentation need, and the
measurement gives exactly the rows' figures, nulling a group it cannot give by the group's rows."""
import copy
import os
import re

import numpy as np
import pytest

import noisediff
from noisediff.emva import OperatingPoint, schema


def small_set(stack):
    """A small sensor, one exposure time; with STACK, a bright and a dark point of four frames."""
    rng = np.random.default_rng(3)

    def frames(photons, count):
        return [np.clip(np.floor(0.25 * rng.poisson(0.5 * photons, (24, 32)) + 100.5
                                 + 2.0 * rng.standard_normal((24, 32))), 0, 4095).astype(np.uint16)
                for _ in range(count)]

    points = [OperatingPoint(1000, None, frames(0, 4 if stack else 2))]
    points += [OperatingPoint(1000, 2000.0 * i, frames(2000.0 * i, 4 if stack and i == 4 else 2))
               for i in range(1, 9)]
    return noisediff.datasheet_from_frames(points, bits=12)


def test_every_row_is_whole():
    assert len(schema.BY_NAME) == len(schema.ROWS)
    for row in schema.ROWS:
        assert row.symbol and row.label and row.unit, row
        assert row.group in schema.GROUPS, row
    places = sorted(row.compared for row in schema.ROWS if row.compared is not None)
    assert places == list(range(1, len(places) + 1))


def test_every_row_has_its_row_in_the_documentation():
    source = os.environ.get("NOISEDIFF_SOURCE_DIR")
    if not source:
        pytest.skip("NOISEDIFF_SOURCE_DIR names no source tree with docs/data-sheet.md")
    with open(os.path.join(source, "docs", "data-sheet.md"), encoding="utf-8") as f:
        table = [line.split("|")[1] for line in f if line.startswith("| ")]
    named = {name for cell in table for name in re.findall(r"`([A-Za-z0-9_]+)`", cell)}
    assert [row.name for row in schema.ROWS if row.name not in named] == []


@pytest.mark.parametrize("stack", [True, False])
def test_the_measurement_gives_the_rows_figures(stack):
    sheet = small_set(stack)
    assert list(sheet.figures) != []
    assert set(sheet.figures) == set(schema.BY_NAME)
    for name, figure in sheet.figures.items():
        row = schema.BY_NAME[name]
        assert (figure.unit, figure.label) == (row.unit, row.label)
    nulled = {name for name, figure in sheet.figures.items()
              if figure.note and figure.note.startswith("the set has no dark stack")}
    assert nulled == (set() if stack else set(schema.group("stacks")))
    assert (sheet.results["spatial"] is None) == (not stack)


def test_results_compare_by_their_figures_and_show_a_few_lines():
    sheet, again = small_set(True), small_set(True)
    assert sheet == again and sheet.results is not again.results
    assert sheet != small_set(False)
    shown = repr(sheet)
    assert len(shown.splitlines()) <= len(schema.SUMMARY) + 1 and len(shown) < 2000
    assert "gain_K=" in shown and " DN/e-" in shown
    assert "unit='DN/e-'" in repr(sheet.figures["gain_K"])
    for row in schema.ROWS:
        assert "%s: %s (%s)" % (row.name, row.label, row.unit) in noisediff.Datasheet.__doc__


def test_operating_points_compare_by_their_samples():
    a = np.arange(12, dtype=np.uint16).reshape(3, 4)
    point = OperatingPoint(1000, 5.0, [a, a + 1])
    assert point == OperatingPoint(1000, 5.0, [a.copy(), a + 1])
    assert point != OperatingPoint(1000, 5.0, [a + 1, a])
    assert point != OperatingPoint(1000, None, [a, a + 1])
    assert repr(point) == "OperatingPoint(exposure_ns=1000, photons=5.0, frames=[3x4, 3x4])"


def _shorten(*path):
    def shorten(results):
        place = results
        for key in path[:-1]:
            place = place[key]
        place[path[-1]] = place[path[-1]][:-1]
    return shorten


def _total_snr(results):
    results["spatial"]["total_snr"] = {"photons": [1.0, 2.0], "snr": [0.5], "note": None}


@pytest.mark.parametrize("breaks, said", [
    (_shorten("spatial", "dark", "profiles", "horizontal", "min"),
     "the dark horizontal profile's lists differ in length"),
    (_shorten("spatial", "bright", "spectrogram", "vertical", "amplitude"),
     "the bright vertical spectrogram has"),
    (_shorten("spatial", "dark", "accumulated", "percent"), "the dark accumulated histogram has"),
    (_total_snr, "the total SNR has 2 photons for 1 values"),
])
def test_curves_of_unequal_lengths_are_refused_before_any_page(breaks, said):
    results = copy.deepcopy(small_set(True).results)
    schema.validate(results)
    breaks(results)
    with pytest.raises(noisediff.UsageError, match=re.escape(said)):
        schema.validate(results)


def test_the_documentation_quotes_the_constants_as_the_notes_do():
    source = os.environ.get("NOISEDIFF_SOURCE_DIR")
    if not source:
        pytest.skip("NOISEDIFF_SOURCE_DIR names no source tree with docs/data-sheet.md")
    with open(os.path.join(source, "docs", "data-sheet.md"), encoding="utf-8") as f:
        text = f.read()
    low, high = schema.LINEARITY_RANGE
    for quoted in ["at most %s of the saturation point's Y" % schema.percent(schema.GAIN_FIT_TOP),
                   "floored at %g DN²" % schema.DARK_VARIANCE_FLOOR_DN2,
                   "the quantisation's 1/%d DN² removed" % schema.QUANTISATION_STEPS,
                   "%s ≤ Y ≤ %s" % (schema.percent(low), schema.percent(high))]:
        assert quoted in text
