"""Where a fetch writes on the host, and what it wrote.

The measurement file arrives block by block, for seconds or minutes; a fetch
that fails or is interrupted half way must not leave a torn file where an
earlier good one stood. So a regular file is written beside itself and
renamed over the old one only at the end.
"""

from __future__ import annotations

import builtins
import errno
import os
import secrets
import stat
from typing import NamedTuple, Optional

from . import _errors as E
from ._arguments import PathLike
from ._call import Call, logger
from ._checksum import Checksum, checksum
from ._outcome import check


class FetchedFile(NamedTuple):
    """What ``Unit.fetch(path)`` wrote.

    Attributes:
        path: the file written: ``path``, or the target of its link.
        size: its size in bytes.
        checksum: the measurement file's checksum (``Checksum``); ``None``
            for a FIFO or a device, whose bytes are not read back.
    """

    path: str
    size: int
    checksum: Optional[Checksum]


class FetchPlan:
    """Where a fetch writes, as the user meant the path: a regular file (or
    none yet) is replaced whole by a temporary file beside it, renamed over it
    on success; a symbolic link is followed, so that its target is replaced
    and the link kept; a FIFO or a device is written to directly. A path that
    cannot be written is refused before the unit is asked to measure."""

    def __init__(self, path: PathLike) -> None:
        self.given = os.fsdecode(os.fspath(path))
        self.target = os.path.realpath(self.given) if os.path.islink(self.given) else self.given
        self.temp: Optional[str] = None
        self.kept_partial = False
        try:
            st: Optional[os.stat_result] = os.stat(self.target)
        except FileNotFoundError:
            st = None
        except OSError as exc:
            raise self._refused(exc.strerror or str(exc)) from exc
        mode = st.st_mode if st is not None else 0
        if st is not None and stat.S_ISDIR(mode):
            raise self._refused("it is a folder")
        self.direct = st is not None and (
            stat.S_ISFIFO(mode) or stat.S_ISCHR(mode) or stat.S_ISBLK(mode) or stat.S_ISSOCK(mode)
        )
        self.held: Optional[int] = None
        if self.direct:
            self.library_path = self.target
            if stat.S_ISFIFO(mode) and os.path.isdir("/dev/fd"):
                # The library would wait for a reader: say so now instead.
                # The FIFO stays open until the library has written, which
                # it does through this descriptor's name: a reader that was
                # woken by this open must not see the end of the file first.
                try:
                    self.held = os.open(self.target, os.O_WRONLY | os.O_NONBLOCK)
                except OSError as exc:
                    if exc.errno == errno.ENXIO:
                        raise self._refused("nobody is reading the FIFO") from exc
                    raise self._refused(exc.strerror or str(exc)) from exc
                os.set_blocking(self.held, True)
                self.library_path = f"/dev/fd/{self.held}"
            return
        folder = os.path.dirname(self.target) or "."
        base = os.path.basename(self.target)
        for _ in range(100):
            candidate = os.path.join(folder, f".{base}.{secrets.token_hex(4)}.part")
            try:
                # 0o666: the umask decides, as for any new file.
                os.close(os.open(candidate, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o666))
            except FileExistsError:
                continue
            except OSError as exc:
                raise self._refused(exc.strerror or str(exc)) from exc
            self.temp = candidate
            break
        else:
            raise self._refused("no free name for a temporary file beside it")
        if st is not None:
            # A private earlier file stays private.
            os.chmod(self.temp, stat.S_IMODE(mode))
        self.library_path = self.temp

    def _refused(self, why: str) -> E.HostFileError:
        return E.HostFileError(
            f"{E.meaning(E.ERR_FILE_OPEN)}: {self.given}: {why}",
            filename=self.given,
            code=E.ERR_FILE_OPEN,
            operation="fetch",
        )

    def _release(self) -> None:
        if self.held is not None:
            os.close(self.held)
            self.held = None

    def commit(self, call: Call) -> FetchedFile:
        """The upload succeeded: the new file in place, and its checksum."""
        self._release()
        if self.temp is None:
            # Written directly: its size as the progress reports gave it.
            return FetchedFile(self.target, call.last_bytes, None)
        with builtins.open(self.temp, "rb") as f:
            data = f.read()
        os.replace(self.temp, self.target)
        self.temp = None
        return FetchedFile(self.target, len(data), checksum(data))

    def finish(self, call: Call, keep_partial: bool = False) -> FetchedFile:
        """The upload has ended: the file in place and its checksum logged if
        it succeeded, else the earlier file kept (see ``abandon``)."""
        try:
            check(call, "the measurement file", filename=self.given)
        except BaseException:
            self.abandon(keep_partial)
            raise
        fetched = self.commit(call)
        if fetched.checksum is not None:
            log_checksum(fetched.checksum, self.given)
        return fetched

    def abandon(self, keep_partial: bool = False) -> None:
        """The upload failed: the earlier file stays (or, with keep_partial,
        what arrived replaces it)."""
        self._release()
        if self.temp is None:
            return
        try:
            if keep_partial and os.path.getsize(self.temp) > 0:
                os.replace(self.temp, self.target)
                self.kept_partial = True
            else:
                os.unlink(self.temp)
        except OSError:
            pass
        self.temp = None


def log_checksum(result: Checksum, what: str) -> None:
    if result.matches is False:
        logger.warning("%s: %s", what, result.describe())
    else:
        logger.info("%s: %s", what, result.describe())
