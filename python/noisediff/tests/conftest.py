"""What the package's tests share: where the tool and the source tree are, for the tests that
compare with them; the few internals that some tests reach, each imported here alone; and the
skips for a missing Debian package, said where CI looks for them."""
import os

import pytest


@pytest.fixture
def tool():
    """The noisediff command of this build (NOISEDIFF_TOOL), or a skip where none is named."""
    path = os.environ.get("NOISEDIFF_TOOL")
    if not path:
        pytest.skip("NOISEDIFF_TOOL names no noisediff command")
    return path


@pytest.fixture(scope="session")
def source():
    """The source tree (NOISEDIFF_SOURCE_DIR), for its examples, documents and manuals."""
    path = os.environ.get("NOISEDIFF_SOURCE_DIR")
    if not path or not os.path.isdir(os.path.join(path, "examples")):
        pytest.skip("NOISEDIFF_SOURCE_DIR names no source tree")
    return os.path.abspath(path)


def need(module, name, package):
    """MODULE imported, or the test skipped saying what to install, as tests/need.sh says it."""
    return pytest.importorskip(module, reason="%s is not installed (apt-get install %s)" %
                               (name, package))


@pytest.fixture
def run(capsys, monkeypatch):
    """run(COMMAND, *ARGS, stdin=TEXT, cwd=FOLDER) -> (status, stdout, stderr): the companion
    command COMMAND ("noisediff-gain", "noisediff-ptc", "noisediff-emva") by its main(argv), in
    this process."""
    import importlib
    import io
    import sys

    def command(name, *args, stdin="", cwd=None):
        module = importlib.import_module("noisediff.cli." + name[len("noisediff-"):])
        capsys.readouterr()
        with monkeypatch.context() as patch:
            patch.setattr(sys, "stdin", io.TextIOWrapper(io.BytesIO(stdin.encode())))
            if cwd is not None:
                patch.chdir(cwd)
            status = module.main([str(a) for a in args])
        out, err = capsys.readouterr()
        return status, out, err
    return command


# The internals that tests of the page on hand-made results and of the saturation rule reach:
# imported in these fixtures alone, so that a module's move changes one line here.
@pytest.fixture(scope="session")
def write_page():
    """The page's writer: write_page(results, path) -> the notes said in place of plots."""
    from noisediff.emva.page import write_report
    return write_report


@pytest.fixture(scope="session")
def spatial():
    """The stacks' spatial detail: profiles, spectrograms, histograms, the total SNR."""
    from noisediff.emva import stacks as module
    return module


@pytest.fixture(scope="session")
def saturation_index():
    """The saturation rule on a list of variances: the index of the point it picks."""
    from noisediff.emva.fits import saturation_index as rule
    return rule


def pytest_terminal_summary(terminalreporter):
    # A test skipped for a missing Debian package says so on a line of its own, as need.sh's
    # want does, so that CI, which installs every package, fails the run on it.
    for report in terminalreporter.stats.get("skipped", []):
        reason = report.longrepr[2] if isinstance(report.longrepr, tuple) else str(report.longrepr)
        if "(apt-get install " in reason:
            terminalreporter.write_line("SKIPPED: %s (%s)" % (reason.removeprefix("Skipped: "),
                                                              report.nodeid))
