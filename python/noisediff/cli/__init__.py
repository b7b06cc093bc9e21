"""The companion commands, each a main(argv) in a module of its own; this module is what they
share: the one place where a refusal gets the command's name and exit status, a warning its
prefix, and an interruption its status."""
import argparse
import os
import signal
import sys
import types
from typing import Callable, Dict, List, Optional, Type

from noisediff import __version__
from noisediff.errors import NoisediffError, UsageError

# Exit statuses: a refusal, a usage error (as argparse's), an interruption by SIGINT or SIGTERM.
FAILED = 1
USAGE = 2
INTERRUPTED = 128 + signal.SIGINT
TERMINATED = 128 + signal.SIGTERM
# The status of each kind of refusal, the first that the refusal is an instance of; any other is
# FAILED: frames, measurements, descriptors and outputs that cannot be written alike.
STATUSES: Dict[Type[NoisediffError], int] = {UsageError: USAGE}
# The options that say what the library's keywords say.
FLAGS = {"saturation": "--saturation", "region": "--region", "bayer": "--bayer",
         "fit_range": "--fit-range", "converter_units": "--converter-units"}


def in_command_words(message: object) -> str:
    """A message of the package as a command says it: each keyword it names (its Hints) as the
    command's option."""
    text = str(message)
    for hint in getattr(message, "hints", ()):
        flag = FLAGS.get(hint.keyword, "--" + hint.keyword.replace("_", "-"))
        text = text.replace(hint.words, flag + (" " + hint.value if hint.value else ""))
    return text


def status_of(error: NoisediffError) -> int:
    """The exit status of a refusal."""
    return next((s for kind, s in STATUSES.items() if isinstance(error, kind)), FAILED)


class Terminated(BaseException):
    """SIGTERM, raised where the command stands, so that its outputs are cleaned as on Ctrl-C."""


def _terminate(number: int, frame: Optional[types.FrameType]) -> None:
    raise Terminated()


def arguments(prog: str, description: str) -> argparse.ArgumentParser:
    """The command's argument parser, with the --version that every command of the release has."""
    made = argparse.ArgumentParser(prog=prog, description=description)
    made.add_argument("--version", action="version", version="%s %s" % (prog, __version__),
                      help="print the release and end")
    return made


def warn(prog: str, message: object) -> None:
    print("%s: warning: %s" % (prog, in_command_words(message)), file=sys.stderr)


def run(prog: str, body: Callable[[Optional[List[str]]], int],
        argv: Optional[List[str]]) -> int:
    """Runs body(argv) -> status for the command `prog`: a NoisediffError becomes its message in
    the command's words after the command's name, with its status_of (2 for a usage error, 1
    otherwise, an output that cannot be written too); Ctrl-C and
    SIGTERM one line and status 130 or 143; results that cannot be written (a full disk, a
    closed pipe) status 1."""
    previous = None
    if threading_main():
        previous = signal.signal(signal.SIGTERM, _terminate)
    try:
        status = body(argv)
        sys.stdout.flush()
        return status
    except SystemExit as e:  # argparse has said why (status 2), or printed the help or version
        return 0 if e.code is None else int(e.code)
    except NoisediffError as e:
        # What was said before a refusal (the converter's bits, the pairs left out) explains it.
        for words in getattr(e, "warnings", ()):
            warn(prog, words)
        print("%s: %s" % (prog, in_command_words(e.args[0] if len(e.args) == 1 else e)),
              file=sys.stderr)
        return status_of(e)
    except KeyboardInterrupt:
        print("%s: interrupted" % prog, file=sys.stderr)
        return INTERRUPTED
    except Terminated:
        print("%s: terminated" % prog, file=sys.stderr)
        return TERMINATED
    except OSError as e:
        # Python would try the flush again at exit, and fail again.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        print("%s: cannot write the results: %s" % (prog, e.strerror), file=sys.stderr)
        return FAILED
    finally:
        if previous is not None:
            signal.signal(signal.SIGTERM, previous)


def threading_main() -> bool:
    """Signal handlers can be set in the main thread alone."""
    import threading
    return threading.current_thread() is threading.main_thread()
