"""The comparison of several settings as its reader sees it: each setting's warnings, its own
sheet titled with it, settings typed with dollar signs and backslashes shown as typed, long
ones laid out without Matplotlib giving up, and camera files given after one --camera."""
import json
import warnings

import pytest

import noisediff
from noisediff.cli import emva as command
from noisediff.emva import compare, typeset
from noisediff.tests import camera

try:
    import matplotlib  # noqa: F401
    PLOTS = True
except ImportError:
    PLOTS = False

TYPED = r"$\foo$ with a long value that goes on well past a tick's width, and on"


@pytest.fixture(scope="module")
def sets(tmp_path_factory):
    """Two small sets whose camera files differ in a setting typed with mathematical text."""
    root = tmp_path_factory.mktemp("typed")
    made = []
    for i, value in enumerate((TYPED, "short")):
        folder = root / ("s%d" % i)
        folder.mkdir()
        camera.simulate(folder, kind="light", bits=12, width=32, height=24, points=8, stack=3)
        (folder / "camera.toml").write_text(
            'vendor = "V"\nmodel = "M"\n[settings]\n"$\\\\bar$" = %s\n'
            % json.dumps(value), encoding="utf-8")
        made.append((str(folder / "set.txt"), str(folder / "camera.toml")))
    return made


def test_plotted_text_is_never_mathematical():
    assert typeset.plotted(r"$\foo$") == r"\$\foo\$"
    if PLOTS:
        from matplotlib.figure import Figure
        figure = Figure()
        figure.text(0, 0, typeset.plotted(r"$\foo$ and \$x$"))
        figure.savefig(__import__("io").BytesIO(), format="svg")  # no ParseFatalException


@pytest.mark.parametrize("grouped", [False, True], ids=["repeated", "after one --camera"])
def test_typed_settings_in_the_comparison(sets, tmp_path, capsys, grouped):
    out = tmp_path / "out"
    argv = [d for d, _ in sets] + ["--out", str(out)]
    argv += ["--camera"] + [c for _, c in sets] if grouped else \
        [part for _, c in sets for part in ("--camera", c)]
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        assert command.main(argv) == 0
    assert not [w for w in caught if "layout" in str(w.message)]
    capsys.readouterr()
    comparison = json.loads((out / "comparison.json").read_text(encoding="utf-8"))
    labels = [s["label"] for s in comparison["settings"]]
    assert labels == ["$\\bar$ = %s" % TYPED, "$\\bar$ = short"]
    for setting in comparison["settings"]:
        sheet = (out / setting["name"] / "report.html").read_text(encoding="utf-8")
        assert "<h1>Data sheet: V M, %s</h1>" % typeset.text(setting["label"]) in sheet
    assert ('id="plot-comparison"' in (out / "index.html").read_text(encoding="utf-8")) == PLOTS


def test_cameras_before_the_descriptors(sets, tmp_path, capsys):
    out = tmp_path / "out"
    assert command.main(["--camera", sets[0][1]] + [d for d, _ in sets] +
                        ["--out", str(out)]) == 0
    capsys.readouterr()
    comparison = json.loads((out / "comparison.json").read_text(encoding="utf-8"))
    assert [s["descriptor"] for s in comparison["settings"]] == [d for d, _ in sets]
    assert all(s["camera"]["settings"] == {"$\\bar$": TYPED} for s in comparison["settings"])


def test_each_settings_warnings_on_the_comparison(sets):
    results = [noisediff.datasheet(d, camera=noisediff.read_camera(c)).results for d, c in sets]
    results[1] = dict(results[1], warnings=["two gains <differ>", "a second"])
    page, _ = compare.render(compare.compare([("a", results[0]), ("b", results[1])]))
    text = page.decode("utf-8")
    block = text[text.index('<h2 id="warnings">'):text.index('<h2 id="figures">')]
    assert "short" in block and "<li>two gains &lt;differ&gt;</li><li>a second</li>" in block
    assert TYPED not in block  # a setting without warnings is not listed
