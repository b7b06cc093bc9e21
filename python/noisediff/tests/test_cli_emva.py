"""noisediff-emva's main(argv) in this process: its status, standard output and error for a good
set and for refusals; both files or neither when the second cannot take its place or the run is
interrupted, and no hidden file or new folder left behind."""
import html
import json
import os
import re
import sys

import pytest

import noisediff
from noisediff import writer
from noisediff.emva import page
from noisediff.cli import emva as command
from noisediff.tests import camera

# What the command says on standard error of every good set where Matplotlib is missing, as on a
# machine with the README's prerequisites alone.
try:
    import matplotlib  # noqa: F401
    NO_PLOTS = ""
except ImportError:
    NO_PLOTS = ("noisediff-emva: no plots in the report: Matplotlib is missing (apt-get install "
                "python3-matplotlib)\n")


@pytest.fixture(scope="module")
def simulated(tmp_path_factory):
    """A small set of the exposure kind (descriptor set.txt) and the figures it gives."""
    folder = tmp_path_factory.mktemp("camera")
    camera.simulate(folder, kind="exposure", bits=12, width=48, height=32, points=10, stack=3)
    path = str(folder / "set.txt")
    return path, noisediff.datasheet(path)


def listing(folder):
    """Every file of FOLDER with its bytes, hidden ones too."""
    return {name: open(os.path.join(folder, name), "rb").read() for name in os.listdir(folder)}


def test_a_good_set(simulated, tmp_path, capsys):
    path, sheet = simulated
    out = str(tmp_path / "sheet")
    assert command.main([path, "--out", out]) == 0
    printed = capsys.readouterr()
    lines = printed.out.splitlines()
    assert printed.err == NO_PLOTS
    assert lines[-1] == "Wrote %s/report.html and %s/results.json" % (out, out)
    assert lines[:-1] == command.summary(sheet.results)
    entry = sheet.results["figures"]["gain_K"]
    assert "System gain K [gain_K] = %.6g DN/e-" % entry["value"] in lines
    assert sorted(os.listdir(out)) == ["report.html", "results.json"]
    with open(os.path.join(out, "results.json"), encoding="utf-8") as f:
        assert f.read() == json.dumps(sheet.results, sort_keys=True, indent=1) + "\n"


def missing_image(text):
    return text + "i images/none.png\n"


def another_size(text):
    return text.replace("n 12 48 32", "n 12 32 48")


REFUSALS = [
    # (what, a change to the descriptor, the message after "DESCRIPTOR:LINE: " or "")
    ("a missing image", missing_image,
     "1 image(s) missing:\n  {path}:{last}: images/none.png"),
    ("an image of another size", another_size,
     "{path}:5: images/dark_0000.png: 48 x 32 pixels, but the n line says 32 x 48"),
]


@pytest.mark.parametrize("what, change, said", REFUSALS, ids=[r[0] for r in REFUSALS])
def test_refused_sets_write_nothing(simulated, tmp_path, capsys, what, change, said):
    path, _ = simulated
    with open(path, encoding="utf-8") as f:
        text = change(f.read())
    changed = os.path.join(os.path.dirname(path), "changed.txt")
    with open(changed, "w", encoding="utf-8") as f:
        f.write(text)
    out = str(tmp_path / "sheet")
    assert command.main([changed, "--out", out]) == 1
    printed = capsys.readouterr()
    assert printed.out == ""
    assert printed.err == "noisediff-emva: %s\n" % said.format(path=changed,
                                                               last=text.count("\n"))
    assert not os.path.exists(out)


def test_a_wrong_release_is_a_usage_error(simulated, capsys):
    assert command.main([simulated[0], "--release", "2.0"]) == 2
    assert "invalid choice: '2.0'" in capsys.readouterr().err


def older_outputs(folder):
    folder.mkdir()
    (folder / "results.json").write_text("the older results\n")
    (folder / "report.html").write_text("the older report\n")
    return listing(str(folder))


def interrupt(*args, **kwargs):
    raise KeyboardInterrupt()


@pytest.mark.parametrize("older", [False, True], ids=["new folder", "older outputs"])
def test_an_interruption_leaves_the_folder_as_it_was(simulated, tmp_path, capsys, monkeypatch,
                                                     older):
    out = tmp_path / "sheet"
    before = older_outputs(out) if older else None
    monkeypatch.setattr(page, "render", interrupt)
    assert command.main([simulated[0], "--out", str(out)]) == 130
    assert capsys.readouterr() == ("", "noisediff-emva: interrupted\n")
    if older:
        assert listing(str(out)) == before
    else:
        assert not out.exists()


def failing_replace(target_name):
    """os.replace, failing where the target is TARGET_NAME, as on a full or read-only disk."""
    real = os.replace

    def replace(source, target, *args, **kwargs):
        if os.path.basename(target) == target_name:
            raise OSError(28, "No space left on device")
        return real(source, target, *args, **kwargs)
    return replace


def failing_open(suffix):
    """os.open, failing for the writer's new file of SUFFIX, as on a full disk."""
    real = writer.os.open

    def open_(path, *args, **kwargs):
        name = os.path.basename(os.fsdecode(path))
        if name.startswith(".noisediff-") and name.endswith(suffix):
            raise OSError(28, "No space left on device")
        return real(path, *args, **kwargs)
    return open_


@pytest.mark.parametrize("where, patch", [
    ("report.html cannot take its place", lambda m: m.setattr(writer.os, "replace",
                                                              failing_replace("report.html"))),
    ("the page cannot be written", lambda m: m.setattr(writer.os, "open",
                                                       failing_open(".html"))),
])
def test_results_and_report_are_replaced_both_or_neither(simulated, tmp_path, capsys,
                                                         monkeypatch, where, patch):
    out = tmp_path / "sheet"
    before = older_outputs(out)
    patch(monkeypatch)
    assert command.main([simulated[0], "--out", str(out)]) == 1
    assert capsys.readouterr() == (
        "", "noisediff-emva: cannot write the results in %s: No space left on device\n" % out)
    assert listing(str(out)) == before


def test_without_matplotlib_the_command_says_so(simulated, tmp_path, capsys, monkeypatch):
    monkeypatch.setitem(sys.modules, "matplotlib", None)
    out = str(tmp_path / "sheet")
    assert command.main([simulated[0], "--out", out]) == 0
    assert capsys.readouterr().err == (
        "noisediff-emva: no plots in the report: Matplotlib is missing (apt-get install "
        "python3-matplotlib)\n")
    assert sorted(os.listdir(out)) == ["report.html", "results.json"]


def test_a_set_short_of_saturation_is_said_so(simulated, tmp_path, capsys):
    """The capacity of a set whose brightest point has the largest variance is a lower limit:
    the summary shows it as a value, so standard error says what it is."""
    path, sheet = simulated
    # The set without the bright points at and above the saturation (the stacks' stay).
    top = sheet.results["figures"]["saturation_photons"]["value"]
    with open(path, encoding="utf-8") as f:
        blocks = f.read().replace("\nb ", "\n\0b ").replace("\nd ", "\n\0d ").split("\0")
    kept = [b for b in blocks if not b.startswith("b ") or float(b.split()[2]) < 0.9 * top]
    short = os.path.join(os.path.dirname(path), "short.txt")
    with open(short, "w", encoding="utf-8") as f:
        f.write("".join(kept))
    out = str(tmp_path / "sheet")
    assert command.main([short, "--out", out]) == 0
    assert capsys.readouterr().err == NO_PLOTS + (
        "noisediff-emva: warning: the brightest point has the largest variance: the set may not "
        "reach saturation: the saturation and the figures from it are lower limits\n")


def test_warnings_are_said_and_kept(simulated, tmp_path, capsys):
    """A descriptor of a later kind (a line this one does not know) and one that declares no
    release are measured; each caution is said on standard error, and kept in results.json."""
    path, sheet = simulated
    with open(path, encoding="utf-8") as f:
        text = f.read().replace("v 4.0\n", "x 1\n")
    changed = os.path.join(os.path.dirname(path), "changed.txt")
    with open(changed, "w", encoding="utf-8") as f:
        f.write(text)
    out = str(tmp_path / "sheet")
    assert command.main([changed, "--out", out]) == 0
    said = [
        "%s: no v line: the set declares no release; the definitions of Release 4.0 are "
        "applied" % changed,
        "%s:2: unknown line 'x 1' skipped (lines are v, n, b, d, i or # comments)" % changed]
    assert capsys.readouterr().err == NO_PLOTS + "".join("noisediff-emva: warning: %s\n" % w
                                                         for w in said)
    with open(os.path.join(out, "results.json"), encoding="utf-8") as f:
        results = json.load(f)
    assert results["warnings"] == said
    assert results["figures"] == sheet.results["figures"]
    assert sheet.results["warnings"] == []
    # The page says them in a block of their own, before the set; a page without has none.
    with open(os.path.join(out, "report.html"), encoding="utf-8") as f:
        text = f.read()
    block = re.search(r'<h2 id="warnings">Warnings</h2>\n<ul class="warnings">\n(.*?)\n</ul>',
                      text, re.S)
    assert block and text.index('id="summary"') < text.index('id="warnings"') < \
        text.index('id="set"')
    assert [html.unescape(item) for item in re.findall(r"<li>(.*?)</li>", block.group(1))] == said
    page.write_report(sheet.results, str(tmp_path / "plain.html"))
    assert 'id="warnings"' not in (tmp_path / "plain.html").read_text(encoding="utf-8")


@pytest.fixture(scope="module")
def settings(tmp_path_factory):
    """Two sets of the camera at two settings (folders g0 and g6, each a set.txt), each with its
    camera file."""
    root = tmp_path_factory.mktemp("settings")
    made = []
    for gain, bits in ((0, 8), (6, 12)):
        folder = root / ("g%d" % gain)
        folder.mkdir()
        camera.simulate(folder, kind="light", bits=bits, width=48, height=32, points=8, stack=3)
        (folder / "camera.toml").write_text(
            'vendor = "Vendor"\nmodel = "Model"\n[settings]\ngain = %d\noffset = 64\n' % gain,
            encoding="utf-8")
        made.append((str(folder / "set.txt"), str(folder / "camera.toml")))
    return made


def test_one_descriptor_with_its_camera(settings, tmp_path, capsys):
    descriptor, camera_file = settings[1]
    out = tmp_path / "sheet"
    assert command.main([descriptor, "--camera", camera_file, "--out", str(out)]) == 0
    capsys.readouterr()
    results = json.loads((out / "results.json").read_text(encoding="utf-8"))
    assert results["camera"] == noisediff.read_camera(camera_file).to_json()
    assert "<title>Data sheet: Vendor Model</title>" in (out / "report.html").read_text(
        encoding="utf-8")
    assert sorted(os.listdir(out)) == ["report.html", "results.json"]


def test_several_settings_each_page_and_the_comparison(settings, tmp_path, capsys):
    out = tmp_path / "compared"
    argv = [d for d, _ in settings] + ["--out", str(out)]
    for _, camera_file in settings:
        argv += ["--camera", camera_file]
    assert command.main(argv) == 0
    printed = capsys.readouterr()
    assert sorted(os.listdir(out)) == ["comparison.json", "g0-set", "g6-set", "index.html"]
    comparison = json.loads((out / "comparison.json").read_text(encoding="utf-8"))
    assert comparison["axis"] == "gain" and comparison["differing"] == ["gain"]
    index = (out / "index.html").read_text(encoding="utf-8")
    for (descriptor, _), setting, name, gain in zip(settings, comparison["settings"],
                                                    ("g0-set", "g6-set"), (0, 6)):
        assert sorted(os.listdir(out / name)) == ["report.html", "results.json"]
        results = json.loads((out / name / "results.json").read_text(encoding="utf-8"))
        # Each setting's own results are those of its descriptor alone.
        alone = noisediff.datasheet(descriptor, camera=settings[gain // 6][1]).results
        assert results == json.loads(json.dumps(alone))
        assert setting["figures"] == results["figures"]
        assert (setting["name"], setting["label"], setting["x"]) == (name, "gain = %d" % gain, gain)
        assert '<a href="%s/report.html">gain = %d</a>' % (name, gain) in index
        assert "Setting %s (%s):" % (name, descriptor) in printed.out.splitlines()
    assert ('id="plot-comparison"' in index) == (NO_PLOTS == "")
    assert printed.out.splitlines()[-1] == (
        "Wrote %s/index.html and %s/comparison.json, and report.html and results.json in "
        "%s/g0-set, %s/g6-set" % ((out,) * 4))


def test_several_settings_with_a_wrong_number_of_camera_files(settings, tmp_path, capsys):
    three = [d for d, _ in settings] + [settings[0][0]]
    out = tmp_path / "compared"
    assert command.main(three + ["--camera", settings[0][1], "--camera", settings[1][1],
                                 "--out", str(out)]) == 2
    assert capsys.readouterr().err == (
        "noisediff-emva: give --camera once for every descriptor or once for each: 3 "
        "descriptors, 2 camera files\n")
    assert not out.exists()


def test_a_refused_setting_writes_no_setting(settings, tmp_path, capsys):
    broken = tmp_path / "broken.txt"
    broken.write_text("v 4.0\n", encoding="utf-8")
    out = tmp_path / "compared"
    assert command.main([settings[0][0], str(broken), "--out", str(out)]) == 1
    assert "broken.txt" in capsys.readouterr().err
    assert not out.exists()


def test_an_interrupted_comparison_leaves_no_folder(settings, tmp_path, capsys, monkeypatch):
    out = tmp_path / "compared"
    monkeypatch.setattr(page, "render", interrupt)
    assert command.main([d for d, _ in settings] + ["--out", str(out)]) == 130
    assert capsys.readouterr() == ("", "noisediff-emva: interrupted\n")
    assert not out.exists()
