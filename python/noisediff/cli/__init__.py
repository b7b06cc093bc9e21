"""The companion commands, each a main(argv) in a module of its own; this module is what they
share: the one place where a refusal gets the command's name and exit status, a warning its
prefix, and an interruption its status."""
import argparse
import os
import signal
import sys
import types
from typing import Callable, Dict, List, Optional, Sequence, Tuple, Type

from noisediff import __version__, pairs, writer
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


class _Parser(argparse.ArgumentParser):
    """A value that begins with a minus and a digit after an option that takes one
    ("--region -1,0,10,10", "--fit-range -50:3000") is that option's value, as a negative number
    is, not an option of its own."""

    def parse_known_args(self, args: Optional[Sequence[str]] = None,
                         namespace: Optional[argparse.Namespace] = None
                         ) -> Tuple[argparse.Namespace, List[str]]:
        given = sys.argv[1:] if args is None else list(args)
        joined: List[str] = []
        for k, arg in enumerate(given):
            action = self._option_string_actions.get(joined[-1]) if joined else None
            if (action is not None and action.nargs is None and "--" not in given[:k] and
                    arg[:1] == "-" and arg[1:2].isdigit()):
                joined[-1] += "=" + arg
            else:
                joined.append(arg)
        return super().parse_known_args(joined, namespace)


def arguments(prog: str, description: str) -> argparse.ArgumentParser:
    """The command's argument parser, with the --version that every command of the release has."""
    made = _Parser(prog=prog, description=description)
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
    SIGTERM one line and status 130 or 143, and which outputs were written whole if any were;
    results that cannot be written (a full disk, a closed pipe) status 1. With `argv` None (the
    process's own command line), SIGTERM is ignored once the status is known."""
    previous = None
    if threading_main():
        previous = signal.signal(signal.SIGTERM, _terminate)
    sets = len(writer.written())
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
    except (KeyboardInterrupt, Terminated) as e:
        # Stopped once its outputs were in place: they are whole, what it had left to say is not.
        kept = [path for paths in writer.written()[sets:] for path in paths]
        print("%s: %s%s" % (prog, "terminated" if isinstance(e, Terminated) else "interrupted",
                            "; its outputs were written whole: " + ", ".join(kept) if kept else ""),
              file=sys.stderr)
        status = TERMINATED if isinstance(e, Terminated) else INTERRUPTED
        if pairs.busy():
            # A frame's read still waits on a pipe: only the process's end stops it.
            try:
                sys.stdout.flush()
                sys.stderr.flush()
            finally:
                os._exit(status)
        return status
    except OSError as e:
        # Python would try the flush again at exit, and fail again.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        print("%s: cannot write the results: %s" % (prog, e.strerror), file=sys.stderr)
        return FAILED
    finally:
        if previous is not None:
            # The command of this process (its arguments from the command line) has its status
            # and its outputs: a SIGTERM while the interpreter ends would only lose the status.
            signal.signal(signal.SIGTERM, signal.SIG_IGN if argv is None else previous)


def threading_main() -> bool:
    """Signal handlers can be set in the main thread alone."""
    import threading
    return threading.current_thread() is threading.main_thread()
