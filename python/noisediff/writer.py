"""Outputs written all or none: every file is first written whole under a hidden name beside its
target; only then are the targets replaced, and if any cannot be, those already replaced get
their old contents back. An interruption (Ctrl-C, SIGTERM) on the way leaves the targets as they
were and no hidden file behind; one that comes while the targets are being replaced takes effect
once the set is whole.

A process killed outright (SIGKILL, a power cut) cannot clean up: before its first replacement
each run writes a journal of the set, and removes it once the set is whole. The next run into
the folder finds the journal of a killed run and puts the killed run's targets back as they
were before it, and removes what else that run left. A lock on each folder keeps two runs from
replacing one set at once, so that a folder holds the outputs of one run.

Names beginning with ".noisediff-" in an output folder are the writer's own."""
import json
import os
import re
import shutil
import signal
import threading
from contextlib import ExitStack
from types import FrameType
from typing import Any, Dict, Iterable, List, Literal, Optional, Tuple

try:
    import fcntl
except ImportError:  # not on Windows, where the commands do not run
    fcntl = None  # type: ignore[assignment]

from noisediff.errors import OutputError

_PREFIX = ".noisediff-"
# Every name the writer gives: a new output, an old one's second name, a journal.
_OURS = re.compile(r"\.noisediff-[A-Za-z0-9_-]+(\.[A-Za-z0-9]+)*\Z")
_JOURNAL = ".journal"

# Sets written whole so far in this process, for a command that is stopped after its outputs.
_written: List[List[str]] = []


def written() -> List[List[str]]:
    """The targets of every set written whole so far in this process, in order."""
    return list(_written)


def _unlink(path: str) -> None:
    try:
        os.unlink(path)
    except OSError:
        pass


class _Held:
    """SIGINT and SIGTERM held while a step must not be cut short. A signal meanwhile, whatever
    thread the system gives it to, is acted on as the step ends, as it would have been: its
    handler is called, or the process ends by it where it had none. Only the main thread can
    hold them; elsewhere the signals are the main thread's concern."""

    def __enter__(self) -> "_Held":
        self.pending: List[int] = []
        self.previous: Dict[int, Any] = {}
        if threading.current_thread() is threading.main_thread():
            for number in (signal.SIGINT, signal.SIGTERM):
                self.previous[number] = signal.signal(number, self._hold)
        return self

    def _hold(self, number: int, frame: Optional[FrameType]) -> None:
        self.pending.append(number)

    def __exit__(self, *failure: object) -> Literal[False]:
        for number, handler in self.previous.items():
            signal.signal(number, signal.SIG_DFL if handler is None else handler)
        for number in dict.fromkeys(self.pending):
            handler = self.previous[number]
            if handler is signal.SIG_IGN:
                continue
            if handler in (signal.SIG_DFL, None):
                signal.raise_signal(number)
            else:
                handler(number, None)
        return False


def write_all(outputs: Iterable[Tuple[str, Any]], *, made_folder: Optional[str] = None) -> None:
    """Writes every (target, content) of `outputs`, or none of them. A content is bytes, a str
    (written as UTF-8), a function that writes the file at the path it is given, or None: the
    target is removed, with the others (an old output that would pass for this run's). On any
    failure or interruption, each target stays as it was; `made_folder`, a folder the caller has
    just made for these outputs, is removed again if empty. Raises OutputError with the reason,
    and the target it met it on as its `path`."""
    outputs = list(outputs)
    folders = list({os.path.realpath(f): f for f in
                    sorted({os.path.dirname(t) or "." for t, _ in outputs},
                           key=os.path.realpath)}.values())
    temporary: Dict[str, str] = {}
    backups: Dict[str, str] = {}
    target: Optional[str] = None
    committed = False
    run = os.urandom(6).hex()
    with ExitStack() as locks:
        try:
            locked = [f for f in folders if locks.enter_context(_Locked(f))]
            with _Held():
                for folder in locked:
                    _repair(folder)
            for k, (target, content) in enumerate(outputs):
                if content is None:
                    continue
                name = os.path.join(os.path.dirname(target) or ".", "%s%s-%d%s" % (
                    _PREFIX, run, k, os.path.splitext(target)[1]))
                with _Held():
                    handle = os.open(name, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o666)
                    temporary[target] = name
                with os.fdopen(handle, "wb") as stream:
                    if isinstance(content, str):
                        stream.write(content.encode("utf-8"))
                    elif isinstance(content, (bytes, bytearray)):
                        stream.write(content)
                if callable(content):
                    content(name)
            with _Held():
                for k, (target, _) in enumerate(outputs):
                    # A second name for each old output, so that it can come back.
                    if os.path.lexists(target):
                        backups[target] = _second_name(target, run, k)
                journal = _journal(folders, run, outputs, temporary, backups)
                try:
                    _switch(outputs, temporary, backups)
                except BaseException as e:
                    if getattr(e, "kept", False):
                        # The old outputs stay under their second names, and the journal
                        # with them, for the next run to put back.
                        backups.clear()
                        temporary.clear()
                        raise
                    _unlink(journal)
                    raise
                _unlink(journal)
                committed = True
                _written.append([t for t, c in outputs if c is not None])
        except OSError as e:
            error = OutputError(e.strerror or str(e))
            error.path = getattr(e, "target", target)  # type: ignore[attr-defined]
            raise error from None
        finally:
            with _Held():
                for name in list(temporary.values()) + list(backups.values()):
                    _unlink(name)
                if made_folder is not None and not committed:
                    try:
                        os.rmdir(made_folder)
                    except OSError:
                        pass


def _switch(outputs: List[Tuple[str, Any]], temporary: Dict[str, str],
            backups: Dict[str, str]) -> None:
    """Every target replaced (or removed), or, at the first that cannot be, those already
    replaced put back."""
    replaced: List[str] = []
    try:
        for target, content in outputs:
            try:
                if content is None:
                    if os.path.lexists(target):
                        os.unlink(target)
                else:
                    os.replace(temporary[target], target)
            except OSError as e:
                e.target = target  # type: ignore[attr-defined]
                raise
            replaced.append(target)
    except BaseException as e:
        try:
            for done in reversed(replaced):
                if done in backups:
                    os.replace(backups[done], done)
                else:
                    _unlink(done)
        except OSError:
            e.kept = True  # type: ignore[attr-defined]
        raise


def _journal(folders: List[str], run: str, outputs: List[Tuple[str, Any]],
             temporary: Dict[str, str], backups: Dict[str, str]) -> str:
    """The set about to be switched, written whole beside its first target's folder before the
    first replacement: what a later run needs to put the old set back."""
    home = _home(folders)

    def named(path: Optional[str]) -> Optional[str]:
        return None if path is None else os.path.relpath(path, home)

    entries = []
    for target, _ in outputs:
        new = temporary.get(target)
        status = os.stat(new) if new is not None else None
        entries.append({"target": named(target), "new": named(new),
                        "inode": [status.st_dev, status.st_ino] if status else None,
                        "old": named(backups.get(target))})
    path = os.path.join(home, _PREFIX + run + _JOURNAL)
    part = path + ".part"
    with open(part, "w", encoding="utf-8") as stream:
        json.dump(entries, stream)
        stream.flush()
        os.fsync(stream.fileno())
    os.replace(part, path)
    return path


def _home(folders: List[str]) -> str:
    """The folder of a set's journal: the one folder of its targets that holds the others, or
    else the first."""
    try:
        common = os.path.commonpath([os.path.abspath(f) for f in folders])
    except ValueError:
        return folders[0]
    for folder in folders:
        if os.path.abspath(folder) == common:
            return folder
    return folders[0]


def _repair(folder: str) -> None:
    """What killed runs left in `folder`, whose lock is held: the targets of a set cut short put
    back as they were before it, then every name of the writer's removed. A journal that cannot
    be followed keeps every such name, old outputs among them, where it is."""
    try:
        names = os.listdir(folder)
    except OSError:
        return
    whole = True
    for name in names:
        if name.startswith(_PREFIX) and name.endswith(_JOURNAL):
            whole = _roll_back(folder, os.path.join(folder, name)) and whole
    if whole:
        for name in os.listdir(folder):
            if _OURS.match(name):
                _unlink(os.path.join(folder, name))


def _roll_back(folder: str, journal: str) -> bool:
    """Whether the set of `journal` was put back as it was before its run."""
    try:
        with open(journal, encoding="utf-8") as stream:
            entries = json.load(stream)
        for entry in entries:
            target = os.path.join(folder, entry["target"])
            old = entry["old"] and os.path.join(folder, entry["old"])
            if old and os.path.lexists(old):
                os.replace(old, target)
                _unlink(old)  # a rename onto a second link of one file leaves both names
            elif not old and entry["inode"] and os.path.lexists(target):
                status = os.lstat(target)
                if [status.st_dev, status.st_ino] == entry["inode"]:
                    _unlink(target)
            if entry["new"]:
                _unlink(os.path.join(folder, entry["new"]))
    except (OSError, ValueError, KeyError, TypeError):
        return False
    _unlink(journal)
    return True


class _Locked:
    """The folder locked for this run's writing, where the file system can lock it; true where
    it is locked, and the folder's leftovers then safe to clean."""

    def __init__(self, folder: str) -> None:
        self.folder: str = folder
        self.handle: Optional[int] = None

    def __enter__(self) -> bool:
        if fcntl is None:
            return False
        try:
            self.handle = os.open(self.folder, os.O_RDONLY | getattr(os, "O_DIRECTORY", 0))
        except OSError:
            return False  # not there: its outputs say why
        try:
            fcntl.flock(self.handle, fcntl.LOCK_EX)
        except OSError:
            os.close(self.handle)
            self.handle = None
            return False
        return True

    def __exit__(self, *failure: object) -> Literal[False]:
        if self.handle is not None:
            os.close(self.handle)
        return False


def _second_name(target: str, run: str, k: int) -> str:
    """The target's old contents under a new hidden name beside it: a hard link, or a copy where
    the file system has no links."""
    name = os.path.join(os.path.dirname(target) or ".", "%s%s-%d.old" % (_PREFIX, run, k))
    try:
        os.link(target, name)
    except OSError as e:
        if isinstance(e, FileExistsError):
            raise
        try:
            shutil.copy2(target, name, follow_symlinks=False)
        except BaseException:
            _unlink(name)
            raise
    return name
