"""The table of noisediff-emva's comparison page, read row by row against the results.json of the
setting that each row's link names: every figure the comparison compares, to its bits in the
cell's title and to its four digits as shown, a dash where the setting gives none."""
import html
import html.parser
import json
import math

import pytest

from noisediff.cli import emva as command
from noisediff.tests import camera


class Rows(html.parser.HTMLParser):
    """The rows of the page's table of figures: each row's link, and for each cell the value of
    its title (None for a cell without) and the text shown."""

    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.rows, self.cell, self.inside = [], None, False

    def handle_starttag(self, tag, attrs):
        attrs = dict(attrs)
        if tag == "tr" and (attrs.get("id") or "").startswith("setting-"):
            self.rows.append({"link": None, "cells": []})
            self.inside = True
        elif self.inside and tag == "a":
            self.rows[-1]["link"] = attrs["href"]
        elif self.inside and tag == "td":
            self.cell = {"title": None, "text": ""}
            self.rows[-1]["cells"].append(self.cell)
        elif self.cell is not None and tag == "span":
            self.cell["title"] = attrs.get("title")

    def handle_endtag(self, tag):
        if tag == "td":
            self.cell = None
        elif tag == "tr":
            self.inside = False

    def handle_data(self, data):
        if self.cell is not None:
            self.cell["text"] += data


@pytest.fixture(scope="module")
def compared(tmp_path_factory):
    """Two settings of the simulated camera (converters of 8 and 12 bits, so that every figure
    differs), compared in one folder."""
    root = tmp_path_factory.mktemp("settings")
    descriptors = []
    for bits in (8, 12):
        folder = root / ("b%d" % bits)
        folder.mkdir()
        camera.simulate(folder, kind="light", bits=bits, width=48, height=32, points=8, stack=3)
        descriptors.append(str(folder / "set.txt"))
    out = root / "compared"
    assert command.main(descriptors + ["--out", str(out)]) == 0
    return out


def test_each_row_shows_its_own_settings_figures(compared, capsys):
    capsys.readouterr()
    comparison = json.loads((compared / "comparison.json").read_text(encoding="utf-8"))
    names = comparison["compared"]
    page = Rows()
    page.feed((compared / "index.html").read_text(encoding="utf-8"))
    assert [row["link"] for row in page.rows] == [s["report"] for s in comparison["settings"]]
    shown = {}
    for row in page.rows:
        folder = row["link"].rsplit("/", 1)[0]
        results = json.loads((compared / folder / "results.json").read_text(encoding="utf-8"))
        assert len(row["cells"]) == len(names)
        for name, cell in zip(names, row["cells"]):
            value = results["figures"][name]["value"]
            if value is None:
                assert (cell["title"], cell["text"]) == (None, "\u2014"), (folder, name)
                continue
            assert float(cell["title"]) == value, (folder, name)
            assert math.isclose(float(cell["text"].replace("\u2212", "-")), value,
                                rel_tol=1e-3), (folder, name, cell["text"])
            shown[folder, name] = value
    # The settings differ in each figure: a row of another setting's numbers cannot pass.
    for name in names:
        assert len({shown.get((row["link"].rsplit("/", 1)[0], name)) for row in page.rows}) == \
            len(page.rows), name
