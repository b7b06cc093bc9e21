"""The examples of docs/python.md, each run as it stands from the examples folder of the source
tree (NOISEDIFF_SOURCE_DIR): the first prints what the tool (NOISEDIFF_TOOL) prints, the FITS one
the PGM pair's numbers."""
import os
import subprocess

import pytest

import noisediff
from noisediff.tests.conftest import need


def examples():
    """docs/python.md's Python blocks but the API's outline, read when the tests are collected,
    so that each is a test of its own."""
    source = os.environ.get("NOISEDIFF_SOURCE_DIR", "")
    path = os.path.join(source, "docs", "python.md")
    if not source or not os.path.isfile(path):
        return []
    with open(path, encoding="utf-8") as f:
        text = f.read()
    blocks = [b.split("```", 1)[0] for b in text.split("```python\n")[1:]]
    outline = "samples, maxval = noisediff.read_pgm(path"
    return [b for b in blocks if not b.lstrip().startswith(outline)]


EXAMPLES = examples()


def test_the_page_shows_its_examples(source):
    assert len(EXAMPLES) >= 5, "docs/python.md shows %d examples" % len(EXAMPLES)


@pytest.mark.parametrize("block", EXAMPLES,
                         ids=["example %d" % (i + 1) for i in range(len(EXAMPLES))])
def test_an_example_runs_and_prints_what_it_says(block, tool, source, monkeypatch, capsys):
    if "astropy" in block:
        need("astropy", "astropy", "python3-astropy")
    folder = os.path.join(source, "examples")
    monkeypatch.chdir(folder)
    exec(compile(block, "docs/python.md", "exec"), {"__name__": "__main__"})
    out = capsys.readouterr().out
    if "Mean = " in block:
        run = subprocess.run([os.path.abspath(tool), "bias_1.pgm", "bias_2.pgm"], cwd=folder,
                             capture_output=True, check=True)
        assert out.splitlines() == run.stdout.decode().splitlines()[-2:]
    if "fits.getdata" in block:
        pair = [noisediff.read_pgm(os.path.join(folder, "bias_%d.pgm" % i))[0] for i in (1, 2)]
        assert out == "uint16 %r\n" % (noisediff.difference_stats(*pair),)
