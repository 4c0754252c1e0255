"""The report folder: built beside its place, swapped in whole, and never at the
cost of a file tolva did not write.

Every report folder ends with a manifest, ``tolva-manifest.json``: the name,
size and SHA-256 of each file tolva wrote there. An existing folder is replaced
only when it is empty or holds exactly its manifest's files, unchanged; it is
looked at once before the analysis and again after the swap, from its new
hidden name, and put back if anything was added or changed meanwhile.

Two runs on one folder are kept apart by an advisory lock (`fcntl.flock`) on a
small file beside it, ``.NAME.tolva-lock``. A lock on the parent folder would
leave no file at all, but it would also stop an unrelated run writing another
report in the same parent; a lock on the folder itself is impossible while it
does not exist yet. The lock file is removed on every exit that Python sees,
signals included; after a SIGKILL it stays, empty, and the next run takes it
over.

Linux's ``renameat2(RENAME_EXCHANGE)`` swaps the old and new folders in one
step, so the folder's name always holds one of them. Where a filesystem cannot
exchange, the old folder is renamed aside and the new one in, with SIGINT,
SIGTERM and SIGHUP held back meanwhile so that no interruption lands between
the two.
"""

from __future__ import annotations

import ctypes
import errno
import fcntl
import hashlib
import json
import os
import re
import secrets
import shutil
import signal
import stat
import sys
import threading
import warnings
from collections.abc import Callable, Iterator, Sequence
from contextlib import contextmanager, suppress
from pathlib import Path
from types import FrameType, TracebackType
from typing import Any

from ..errors import InputError, TolvaWarning, printable, shown
from ..settings import __version__

MANIFEST = "tolva-manifest.json"
MANIFEST_VERSION = 1
# The longest name made beside the folder is the build's, ".NAME.tolva-" and
# eight hex digits; the lock's and the set-aside copy's are shorter.
_BESIDE = len(".") + len(".tolva-") + 8
_ROOM_INSIDE = 64  # bytes of path kept for the names of the report's own files
_MANIFEST_LIMIT = 1 << 20  # a manifest lists a few dozen files
_CHUNK = 1 << 20
_SHA256 = re.compile("[0-9a-f]{64}")
# What the kernel answers when a filesystem (or an older kernel) cannot swap two
# names; EXDEV comes from an overlay whose folders lie in a lower layer.
_CANNOT_EXCHANGE = {errno.EINVAL, errno.ENOSYS, errno.ENOTSUP, errno.EOPNOTSUPP, errno.EXDEV}
_RENAME_NOREPLACE = 1
_RENAME_EXCHANGE = 2
_AT_FDCWD = -100
_HELD = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)

# A file's identity and state as fstat sees it: the same key means the same
# bytes as when it was last hashed (its change time cannot be set back).
_Key = tuple[int, int, int, int, int]


def _key(st: os.stat_result) -> _Key:
    return (st.st_dev, st.st_ino, st.st_size, st.st_mtime_ns, st.st_ctime_ns)


def _shown(path: Path | str) -> str:
    return shown(os.fspath(path), 200)


# --- the kernel's rename with flags ----------------------------------------------


def _find_renameat2() -> Callable[..., int] | None:
    if not sys.platform.startswith("linux"):
        return None
    try:
        fn = ctypes.CDLL(None, use_errno=True).renameat2
    except (OSError, AttributeError):
        return None  # a C library older than glibc 2.28
    fn.argtypes = [ctypes.c_int, ctypes.c_char_p, ctypes.c_int, ctypes.c_char_p, ctypes.c_uint]
    fn.restype = ctypes.c_int
    return fn


_renameat2_fn = _find_renameat2()


def _renameat2(dir_fd: int, src: str, dst: str, flags: int) -> None:
    """renameat2(2) within one folder; OSError as os.rename raises it."""
    if _renameat2_fn is None:
        raise OSError(errno.ENOSYS, os.strerror(errno.ENOSYS))
    if _renameat2_fn(dir_fd, os.fsencode(src), dir_fd, os.fsencode(dst), flags) != 0:
        code = ctypes.get_errno()
        raise OSError(code, os.strerror(code), dst)


# --- signals -----------------------------------------------------------------------


@contextmanager
def _signals_held() -> Iterator[None]:
    """Holds SIGINT, SIGTERM and SIGHUP back for a few system calls that must
    not be parted, then lets them act as they would have.

    Blocking them for this thread alone is not enough: the kernel hands a signal
    to any thread that does not block it, and Python then runs its handler in
    the main thread at the next instruction. So the main thread's handlers are
    replaced by one that only takes note, and what it noted is raised again
    once the old handlers are back."""
    noted: list[int] = []

    def note(signum: int, frame: FrameType | None) -> None:
        noted.append(signum)

    saved: dict[int, Any] = {}
    if threading.current_thread() is threading.main_thread():
        for sig in _HELD:
            before = signal.getsignal(sig)
            if before is not None:  # None: set outside Python, and could not be put back
                saved[sig] = signal.signal(sig, note)
    mask = signal.pthread_sigmask(signal.SIG_BLOCK, _HELD)
    try:
        yield
    finally:
        for held, handler in saved.items():
            signal.signal(held, handler)
        signal.pthread_sigmask(signal.SIG_SETMASK, mask)
        for signum in dict.fromkeys(noted):
            signal.raise_signal(signum)


# --- the manifest ------------------------------------------------------------------


def _sha256(dir_fd: int, name: str) -> tuple[str, _Key] | None:
    """The file's digest and key, or None if it is not a regular file. Never
    follows a symlink, never waits on a pipe."""
    fd = os.open(name, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC, dir_fd=dir_fd)
    try:
        st = os.fstat(fd)
        if not stat.S_ISREG(st.st_mode):
            return None
        h = hashlib.sha256()
        while chunk := os.read(fd, _CHUNK):
            h.update(chunk)
        return h.hexdigest(), _key(st)
    finally:
        os.close(fd)


def _parse_manifest(raw: bytes) -> dict[str, tuple[int, str]] | None:
    """A manifest's files, name -> (size, sha256), or None if `raw` is not a
    manifest this version can read."""
    try:
        doc = json.loads(raw)
    except (ValueError, RecursionError):
        return None
    if not isinstance(doc, dict) or doc.get("manifest_version") != MANIFEST_VERSION:
        return None
    files = doc.get("files")
    if not isinstance(files, list):
        return None
    listed: dict[str, tuple[int, str]] = {}
    for f in files:
        if not isinstance(f, dict):
            return None
        name, size, digest = f.get("name"), f.get("size"), f.get("sha256")
        if (
            not isinstance(name, str)
            or name in ("", ".", "..", MANIFEST)
            or "/" in name
            or "\0" in name
            or name in listed
            or not isinstance(size, int)
            or isinstance(size, bool)
            or size < 0
            or not isinstance(digest, str)
            or not _SHA256.fullmatch(digest)
        ):
            return None
        listed[name] = (size, digest)
    return listed


def _read_manifest(dir_fd: int) -> dict[str, tuple[int, str]] | None:
    fd = os.open(MANIFEST, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC, dir_fd=dir_fd)
    try:
        st = os.fstat(fd)
        if not stat.S_ISREG(st.st_mode) or st.st_size > _MANIFEST_LIMIT:
            return None
        raw = b""
        while len(raw) <= _MANIFEST_LIMIT and (chunk := os.read(fd, _MANIFEST_LIMIT + 1 - len(raw))):
            raw += chunk
        return _parse_manifest(raw) if len(raw) <= _MANIFEST_LIMIT else None
    finally:
        os.close(fd)


def _refusal(out: Path, dir_fd: int, known: dict[str, tuple[_Key, str]]) -> tuple[str | None, list[str]]:
    """Looks at a report folder, open as `dir_fd`, against its manifest.

    Returns the one-line refusal naming its first foreign or changed entry (or
    None if it may be replaced) and the names of the files that may then be
    removed, the manifest last. `known` holds the keys and digests of files
    hashed before: a file whose key is unchanged is not read again."""
    entries = sorted(os.scandir(dir_fd), key=lambda e: e.name)
    names = {e.name: e for e in entries}
    where = f"the report folder {_shown(out)}"
    away = "choose another folder or move it away"
    if not entries:
        return None, []
    listed: dict[str, tuple[int, str]] = {}
    if MANIFEST in names:
        if not names[MANIFEST].is_file(follow_symlinks=False):
            return f"{where} holds {MANIFEST}, which is not part of a report; {away}", []
        found = _read_manifest(dir_fd)
        if found is None:
            return f"{where} holds {MANIFEST}, which is not a manifest this tolva can read; {away}", []
        listed = found
    earlier = MANIFEST not in names and {"index.html", "results.json"} <= names.keys()

    def foreign(name: str) -> str:
        if earlier:
            return (
                f"{where} holds {shown(name)}, which is not part of a report: the folder looks like "
                f"an earlier tolva's report, without {MANIFEST}, so its files cannot be told from yours; {away}"
            )
        return f"{where} holds {shown(name)}, which is not part of a report; {away}"

    def changed(name: str) -> str:
        return f"{where} holds {shown(name)}, which changed since tolva wrote it; {away}"

    # Names and kinds first: a foreign file is named without reading the rest.
    for e in entries:
        if e.name == MANIFEST:
            continue
        if e.name not in listed or not e.is_file(follow_symlinks=False):
            return foreign(e.name), []
        if e.stat(follow_symlinks=False).st_size != listed[e.name][0]:
            return changed(e.name), []
    for e in entries:
        if e.name == MANIFEST:
            continue
        before = known.get(e.name)
        if before is not None and before[0] == _key(e.stat(follow_symlinks=False)):
            digest = before[1]
        else:
            hashed = _sha256(dir_fd, e.name)
            if hashed is None:  # replaced by something else since it was listed
                return foreign(e.name), []
            digest, key = hashed
            known[e.name] = (key, digest)
        if digest != listed[e.name][1]:
            return changed(e.name), []
    return None, [*(n for n in names if n != MANIFEST), *([MANIFEST] if MANIFEST in names else [])]


# --- the folder --------------------------------------------------------------------


def located(out: Path | str) -> Path:
    """The report folder's absolute path, symlinks resolved: the place the
    report is written, whatever name leads there."""
    text = os.fspath(out)
    if "\0" in text:
        raise InputError(f"the report folder {shown(text)} has a NUL character in its name")
    path = Path(os.path.realpath(os.path.abspath(text)))
    if not path.name:
        raise InputError(f"the report folder {_shown(path)} is the root of the filesystem; choose a folder of its own")
    return path


def _check_length(out: Path) -> None:
    """Refuses a path the filesystem cannot hold, before anything is made."""
    existing = out.parent
    while not os.path.isdir(existing):
        existing = existing.parent
    try:
        name_max = os.pathconf(existing, "PC_NAME_MAX")
        path_max = os.pathconf(existing, "PC_PATH_MAX")
    except (OSError, ValueError):
        name_max, path_max = 255, 4096
    name_max = name_max if name_max > 0 else 255
    path_max = path_max if path_max > 0 else 4096
    # Parts that exist already fit their own filesystems; the new ones must fit this one.
    new = out.relative_to(existing).parts
    for i, part in enumerate(new):
        size = len(os.fsencode(part))
        last = i == len(new) - 1
        limit = name_max - (_BESIDE if last else 0)
        if size > limit:
            what = "name" if last else f"part {shown(part, 40)}"
            beside = " (tolva builds the report beside it under a longer hidden name)" if last else ""
            raise InputError(
                f"the report folder {_shown(out)} has a {what} of {size} bytes; at most {limit} fit here{beside}"
            )
    size = len(os.fsencode(str(out))) + _BESIDE + _ROOM_INSIDE
    if size >= path_max:
        raise InputError(
            f"the report folder {_shown(out)} has a path of {len(os.fsencode(str(out)))} bytes; "
            f"at most {path_max - _BESIDE - _ROOM_INSIDE - 1} fit here"
        )


def _check_inputs(out: Path, inputs: Sequence[Path | str]) -> None:
    for given in inputs:
        try:
            path = Path(os.path.realpath(os.fspath(given)))
        except (TypeError, ValueError):
            continue  # not a path (a table, a URL): nothing on disk to protect
        if path == out:
            raise InputError(f"the report folder {_shown(out)} is the input {_shown(given)}; choose another folder")
        if out in path.parents:
            raise InputError(f"the report folder {_shown(out)} holds the input {_shown(given)}; choose another folder")
        if path in out.parents:
            raise InputError(
                f"the report folder {_shown(out)} is inside the input {_shown(given)}; choose another folder"
            )


class ReportFolder:
    """A report folder being written: the checks that can fail cheaply are
    made at once, the lock is held and the build folder is made beside `out`;
    the files go into `build`, and `commit` puts them in place.

    Raises InputError, in one line, for a path too long for its filesystem, a
    place that cannot be written, a folder that is a file, holds the current
    folder or one of `inputs` (or lies inside one), holds anything but an
    unchanged earlier report, or that another run is writing. Use it as a
    context manager: leaving it without `commit` removes the build."""

    build: Path

    def __init__(self, out: Path | str, inputs: Sequence[Path | str] = ()) -> None:
        self.out = located(out)
        self._name = self.out.name
        self._lock_name = f".{self._name}.tolva-lock"
        self._parent_fd = -1
        self._lock_fd = -1
        self._made: list[Path] = []
        self._build_name = ""
        self._build_ours = False  # False once the build's name holds the old report
        self._manifest_written = False
        self._committed = False
        self._closed = False
        self._known: dict[str, tuple[_Key, str]] = {}
        self.build = self.out.parent / f".{self._name}.tolva-"
        try:
            _check_length(self.out)
            _check_inputs(self.out, inputs)
            self._check_kind()
            with _signals_held():
                self._make_parents()
                self._parent_fd = os.open(self.out.parent, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
                self._lock()
            self._check_old()
            with _signals_held():
                self._make_build()
        except OSError as e:
            self.close()
            raise InputError(f"cannot create the report folder {_shown(self.out)}: {e.strerror or e}") from None
        except BaseException:
            self.close()
            raise

    def __enter__(self) -> ReportFolder:
        return self

    def __exit__(self, kind: type[BaseException] | None, value: BaseException | None, tb: TracebackType | None) -> None:
        self.close()

    # --- before the analysis ---

    def _check_kind(self) -> None:
        try:
            st = os.stat(self.out, follow_symlinks=False)
        except FileNotFoundError:
            return
        except NotADirectoryError:
            raise InputError(f"a part of the report folder's path {_shown(self.out)} is a file") from None
        if not stat.S_ISDIR(st.st_mode):
            raise InputError(f"the report folder {_shown(self.out)} is a file")
        here = Path.cwd().resolve()
        if self.out == here or self.out in here.parents:
            raise InputError(
                f"the report folder {_shown(self.out)} holds the current folder; choose a folder of its own"
            )

    def _make_parents(self) -> None:
        missing = []
        p = self.out.parent
        while not os.path.lexists(p):
            missing.append(p)
            p = p.parent
        for p in reversed(missing):
            try:
                p.mkdir()
            except FileExistsError:
                continue
            self._made.append(p)

    def _lock(self) -> None:
        busy = InputError(f"another tolva run is writing {_shown(self.out)}")
        flags = os.O_RDWR | os.O_CREAT | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC
        # The lock file is removed by whoever held it: a lock taken on a file
        # already unlinked is worth nothing, hence the look at the name again.
        for _ in range(8):
            fd = os.open(self._lock_name, flags, 0o600, dir_fd=self._parent_fd)
            try:
                st = os.fstat(fd)
                if not stat.S_ISREG(st.st_mode) or st.st_size:
                    raise InputError(
                        f"{_shown(self.out.parent / self._lock_name)} is in the way: tolva keeps its lock "
                        "there; remove it if no tolva run is writing the report"
                    )
                try:
                    fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
                except BlockingIOError:
                    raise busy from None
                try:
                    now = os.stat(self._lock_name, dir_fd=self._parent_fd, follow_symlinks=False)
                except FileNotFoundError:
                    now = None
                if now is not None and (now.st_dev, now.st_ino) == (st.st_dev, st.st_ino):
                    self._lock_fd = fd
                    return
            except BaseException:
                os.close(fd)
                raise
            os.close(fd)
        raise busy

    def _check_old(self) -> None:
        try:
            fd = os.open(
                self._name, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC, dir_fd=self._parent_fd
            )
        except FileNotFoundError:
            return
        try:
            problem, _ = _refusal(self.out, fd, self._known)
        except OSError as e:
            raise InputError(f"cannot read the report folder {_shown(self.out)}: {e.strerror or e}") from None
        finally:
            os.close(fd)
        if problem is not None:
            raise InputError(problem)

    def _make_build(self) -> None:
        for _ in range(8):
            name = f".{self._name}.tolva-{secrets.token_hex(4)}"
            try:
                os.mkdir(name, dir_fd=self._parent_fd)
            except FileExistsError:
                continue
            self._build_name, self.build, self._build_ours = name, self.out.parent / name, True
            return
        raise OSError(errno.EEXIST, "no free name for the build folder")

    # --- after it ---

    def write_manifest(self) -> None:
        """Lists every file in `build` with its size and SHA-256, in the
        manifest written last."""
        if not self._build_ours:
            raise ValueError("the report folder is closed or committed")
        fd = os.open(self.build, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC)
        try:
            files = []
            for name in sorted(e.name for e in os.scandir(fd)):
                if name == MANIFEST:
                    continue
                hashed = _sha256(fd, name)
                if hashed is None:
                    raise ValueError(f"the report's build folder holds {printable(name)}, which is not a file")
                files.append({"name": name, "size": hashed[1][2], "sha256": hashed[0]})
        finally:
            os.close(fd)
        doc = {"manifest_version": MANIFEST_VERSION, "tolva_version": __version__, "files": files}
        (self.build / MANIFEST).write_text(json.dumps(doc, indent=1) + "\n", encoding="utf-8")
        self._manifest_written = True

    def commit(self) -> Path:
        """Puts the report in place of `out` (writing the manifest if that was
        not done), releases the lock and returns `out`. Refuses, in one line and
        with the earlier folder back in place, if that folder gained or changed
        a file meanwhile."""
        if self._committed:
            return self.out
        if not self._build_ours:
            raise ValueError("the report folder is closed")
        try:
            if not self._manifest_written:
                self.write_manifest()
            with _signals_held():
                self._swap()
                self._committed = True
                self._release()
        except OSError as e:
            self.close()
            raise InputError(f"cannot put the report in place at {_shown(self.out)}: {e.strerror or e}") from None
        except BaseException:
            self.close()
            raise
        return self.out

    def _swap(self) -> None:
        for _ in range(4):
            try:
                st = os.stat(self._name, dir_fd=self._parent_fd, follow_symlinks=False)
            except FileNotFoundError:
                if self._put_new():
                    return
                continue  # made meanwhile: looked at as any earlier folder is
            if not stat.S_ISDIR(st.st_mode):
                raise InputError(f"the report folder {_shown(self.out)} was replaced by a file during the run")
            if self._replace_old():
                return
        raise InputError(f"the report folder {_shown(self.out)} kept changing while the report was put in place")

    def _put_new(self) -> bool:
        """Renames the build to `out` where nothing is; False if something is."""
        try:
            _renameat2(self._parent_fd, self._build_name, self._name, _RENAME_NOREPLACE)
        except FileExistsError:
            return False
        except OSError as e:
            if e.errno not in _CANNOT_EXCHANGE:
                raise
            try:
                # Replaces at most an empty folder made meanwhile: nothing lost.
                os.rename(self._build_name, self._name, src_dir_fd=self._parent_fd, dst_dir_fd=self._parent_fd)
            except OSError as e2:
                if e2.errno in (errno.EEXIST, errno.ENOTEMPTY, errno.EISDIR, errno.ENOTDIR):
                    return False
                raise
        self._build_ours = False
        return True

    def _replace_old(self) -> bool:
        """Swaps the build with the folder at `out`, looks at that folder again
        and removes it, or swaps back and refuses. False if `out` went away."""
        pfd, build, out = self._parent_fd, self._build_name, self._name
        try:
            _renameat2(pfd, build, out, _RENAME_EXCHANGE)
            old, exchanged = build, True
        except FileNotFoundError:
            return False
        except OSError as e:
            if e.errno not in _CANNOT_EXCHANGE:
                raise
            old, exchanged = f".{self._name}.old-{secrets.token_hex(4)}", False
            try:
                os.rename(out, old, src_dir_fd=pfd, dst_dir_fd=pfd)
            except FileNotFoundError:
                return False
            try:
                os.rename(build, out, src_dir_fd=pfd, dst_dir_fd=pfd)
            except BaseException:
                os.rename(old, out, src_dir_fd=pfd, dst_dir_fd=pfd)
                raise

        def undo() -> None:
            if exchanged:
                _renameat2(pfd, build, out, _RENAME_EXCHANGE)
            else:
                os.rename(out, build, src_dir_fd=pfd, dst_dir_fd=pfd)
                os.rename(old, out, src_dir_fd=pfd, dst_dir_fd=pfd)
            self._build_ours = True

        self._build_ours = False
        try:
            fd = os.open(old, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC, dir_fd=pfd)
        except BaseException:
            undo()
            raise
        try:
            try:
                problem, removable = _refusal(self.out, fd, self._known)
            except BaseException:
                undo()
                raise
            if problem is not None:
                undo()
                raise InputError(problem)
            for name in removable:
                os.unlink(name, dir_fd=fd)
        finally:
            os.close(fd)
        try:
            os.rmdir(old, dir_fd=pfd)
        except OSError:
            # A file written into the old folder in the instant since it was
            # looked at: it stays, and the analyst is told where.
            warnings.warn(
                printable(
                    f"the earlier report folder kept a file written while it was replaced: {self.out.parent / old}"
                ),
                TolvaWarning,
                stacklevel=4,
            )
        return True

    # --- the end ---

    def _release(self) -> None:
        if self._lock_fd < 0:
            return
        with suppress(OSError):
            st = os.fstat(self._lock_fd)
            now = os.stat(self._lock_name, dir_fd=self._parent_fd, follow_symlinks=False)
            if (now.st_dev, now.st_ino) == (st.st_dev, st.st_ino):
                # Unlinked before it is unlocked: a run waiting on this file
                # then sees that it is gone and takes a new one.
                os.unlink(self._lock_name, dir_fd=self._parent_fd)
        os.close(self._lock_fd)
        self._lock_fd = -1

    def close(self) -> None:
        """Removes the build folder if the report was not committed and releases
        the lock. Safe to call more than once."""
        if self._closed:
            return
        with _signals_held():
            self._closed = True
            if self._build_ours:
                shutil.rmtree(self.build, ignore_errors=True)
                self._build_ours = False
            self._release()
            if not self._committed:
                for p in reversed(self._made):
                    with suppress(OSError):
                        p.rmdir()  # only if still empty
            if self._parent_fd >= 0:
                os.close(self._parent_fd)
                self._parent_fd = -1
