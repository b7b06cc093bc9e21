"""Outputs written all or none: every file is first written whole under a hidden name beside its
target; only then are the targets replaced, and if any cannot be, those already replaced get
their old contents back. An interruption (Ctrl-C, SIGTERM) on the way leaves the targets as they
were and no hidden file behind."""
import os
import shutil
import signal
import tempfile

from noisediff.errors import OutputError

_PREFIX = ".noisediff-"


def _umask():
    mask = os.umask(0)
    os.umask(mask)
    return mask


def _unlink(path):
    try:
        os.unlink(path)
    except OSError:
        pass


def write_all(outputs, *, made_folder=None):
    """Writes every (target, content) of `outputs`, or none of them. A content is bytes, a str
    (written as UTF-8), or a function that writes the file at the path it is given. On any
    failure or interruption, each target stays as it was; `made_folder`, a folder the caller has
    just made for these outputs, is removed again if empty. Raises OutputError with the reason,
    and the target it met it on as its `path`."""
    temporary, backups, replaced = [], {}, []
    target = None
    committed = False
    try:
        try:
            for target, content in outputs:
                folder = os.path.dirname(target) or "."
                suffix = os.path.splitext(target)[1]
                handle, name = tempfile.mkstemp(prefix=_PREFIX, suffix=suffix, dir=folder)
                temporary.append(name)
                with os.fdopen(handle, "wb") as stream:
                    if isinstance(content, str):
                        stream.write(content.encode("utf-8"))
                    elif isinstance(content, (bytes, bytearray)):
                        stream.write(content)
                if callable(content):
                    content(name)
                # mkstemp's file is the owner's alone; outputs are as readable as any file here.
                os.chmod(name, 0o666 & ~_umask())
            # A second name for each old output, so that it can come back.
            for target, _ in outputs:
                if os.path.lexists(target):
                    backups[target] = _second_name(target)
            # No signal between the first replacement and the last, or the roll-back.
            blocked = _block()
            try:
                try:
                    for (target, _), name in zip(outputs, temporary):
                        os.replace(name, target)
                        replaced.append(target)
                    committed = True
                except BaseException:
                    for done in reversed(replaced):
                        if done in backups:
                            os.replace(backups.pop(done), done)
                        else:
                            _unlink(done)
                    raise
            finally:
                _unblock(blocked)
        except OSError as e:
            error = OutputError(e.strerror or str(e))
            error.path = target  # type: ignore[attr-defined]
            raise error from None
    finally:
        for name in temporary + list(backups.values()):
            _unlink(name)
        if made_folder is not None and not committed:
            try:
                os.rmdir(made_folder)
            except OSError:
                pass


def _second_name(target):
    """The target's old contents under a new hidden name beside it: a hard link, or a copy where
    the file system has no links."""
    folder = os.path.dirname(target) or "."
    while True:
        name = os.path.join(folder, "%s%s.old" % (_PREFIX, os.urandom(6).hex()))
        try:
            os.link(target, name)
            return name
        except FileExistsError:
            continue
        except OSError:
            handle, name = tempfile.mkstemp(prefix=_PREFIX, suffix=".old", dir=folder)
            os.close(handle)
            try:
                shutil.copy2(target, name)
            except BaseException:
                _unlink(name)
                raise
            return name


def _block():
    if not hasattr(signal, "pthread_sigmask"):
        return None
    return signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGINT, signal.SIGTERM})


def _unblock(previous):
    if previous is not None:
        signal.pthread_sigmask(signal.SIG_SETMASK, previous)
