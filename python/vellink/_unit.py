"""The Unit: one open port to the measuring unit, and the calls that run on it.

Every library operation blocks its caller until the exchange ends, for up to
five minutes while the unit resets or works through a download. So that
Ctrl-C still works at once, each operation runs on a short-lived worker
thread while the calling thread waits in slices it can be interrupted in.
When it is interrupted it asks the library to cancel that Unit's call
(``VelSessionCancel``), waits for the worker to come back and raises
``KeyboardInterrupt``; the Unit is usable again straight away. The same
waiting thread passes the library's trace lines to the ``vellink`` logger and
its progress reports to the caller's callback, so user code never runs inside
the library's hooks.

Each Unit is a library session of its own: its port, settings, hooks, cancel
and last unit error belong to it alone. Units are independent, so several
of them work at once from different threads (ctypes lets go of the
interpreter lock while a call runs); the calls on one Unit are serialised by
that Unit's lock.
"""

from __future__ import annotations

import atexit
import builtins
import ctypes
import enum
import errno
import logging
import os
import queue
import re
import secrets
import stat
import sys
import tempfile
import threading
import weakref
from types import TracebackType
from typing import (
    Any,
    Callable,
    Generic,
    Iterator,
    List,
    NamedTuple,
    Optional,
    Tuple,
    Type,
    TypeVar,
    Union,
    overload,
)

from . import _errors as E
from . import _library
from ._checksum import Checksum, checksum

logger = logging.getLogger("vellink")
logger.addHandler(logging.NullHandler())

#: The most answer data the library places for one multi-block read: 32768
#: blocks of 256 bytes. The default room for ``events``, ``wave`` and ``query``.
MAX_ANSWER = 32768 * 256

#: Line speeds the library offers, in bit/s.
BAUD_RATES = (9600, 19200, 38400, 57600, 115200)

_PARITIES = {"none": 0, "even": 1, "odd": 2, "n": 0, "e": 1, "o": 2}
_STOP_BITS = {1: 0, 2: 1}
_OPERATIONS = {1: "wave", 2: "events", 3: "download", 4: "fetch"}
_BLOCK_DATA = 256
_SLICE = 0.05  # seconds between looks at the worker while waiting


class BlockType(enum.IntEnum):
    """Block types on the wire (the type byte of a frame)."""

    SND_CMD_CONTINUE = 0
    SND_CMD_LAST = 1
    SND_CMD_QUERY = 3
    SND_CMD_NEXT = 4
    RCV_DATA_CONTINUE = 6
    RCV_DATA_LAST = 7
    RCV_CMD_OK = 8
    RCV_CMD_ERROR = 9
    RCV_STATUS = 10


class Block(NamedTuple):
    """One block as ``Unit.receive_block`` received it."""

    type: int
    data: bytes


class Progress(NamedTuple):
    """One progress report of a multi-block read or a file transfer.

    Attributes:
        operation: ``"wave"``, ``"events"``, ``"download"`` or ``"fetch"``.
        blocks: data blocks moved so far in this call.
        bytes: data bytes moved so far (file bytes for the transfers).
        total: a download's file size in bytes; ``None`` where unknown.
        stage: 0 while blocks move; 1, 2, 3 as the unit reports its progress
            at the end of a download.
    """

    operation: str
    blocks: int
    bytes: int
    total: Optional[int]
    stage: int


ProgressCallback = Callable[[Progress], Any]
PathLike = Union[str, "os.PathLike[str]"]
T = TypeVar("T")

_lib: Optional[ctypes.CDLL] = None
_lib_lock = threading.Lock()
# The open Units by the number their session's hooks are given as context.
_units: "dict[int, Unit]" = {}
_units_lock = threading.Lock()
_next_key = 1


def library() -> ctypes.CDLL:
    """The loaded shared library (loaded on first use)."""
    global _lib
    with _lib_lock:
        if _lib is None:
            _lib = _library.load()
        return _lib


def library_path() -> str:
    """The path of the shared library the binding uses."""
    return str(library()._name)


_diag_lib: Optional[ctypes.CDLL] = None
_diag_loaded = False

# The Unit methods whose failures the diagnosis knows (vellink_diag.h).
_DIAG_OPERATIONS = {
    "reset": 1,
    "command": 2,
    "query": 3,
    "events": 4,
    "wave": 5,
    "download": 6,
    "fetch": 7,
    "raw": 8,
}
_DIAG_PYTHON = 1
_DIAG_CAUSES = {
    1: E.NoSuchPort,
    2: E.NotASerialPort,
    3: E.PermissionDenied,
    4: E.PortBusy,
    5: E.SettingsRefused,
}


def _diagnosis() -> Optional[ctypes.CDLL]:
    """libvellink-diag, which words failures as velctl does; None without it."""
    global _diag_lib, _diag_loaded
    path = str(library()._name)  # takes _lib_lock itself
    with _lib_lock:
        if not _diag_loaded:
            _diag_loaded = True
            _diag_lib = _library.load_diagnosis(path)
        return _diag_lib


# The two names the diagnosis knows by their own (velctl's --port COM1/COM2).
_PORTS = {"COM1": 0, "COM2": 1}


def _line_label(baud: int, parity: str, stop_bits: int) -> str:
    return f"{baud} 8{parity[0].upper()}{stop_bits}"


def _active(context: Optional[int]) -> Optional["_Call"]:
    """The call whose hooks are firing: the current one of the context's Unit."""
    unit = _units.get(context or 0)
    return unit._current if unit is not None else None


@_library.TRACE_HOOK
def _trace_hook(line: Optional[bytes], context: Optional[int]) -> None:
    call = _active(context)
    if call is not None and line is not None:
        call.items.put(line.decode("latin-1"))


@_library.PROGRESS_HOOK
def _progress_hook(report: Any, context: Optional[int]) -> None:
    call = _active(context)
    if call is None:
        return
    p = report.contents
    if p.operation in (1, 2):
        # The multi-block reads place block n at offset 256 n but do not say
        # how long each was: the reports' running byte count does.
        call.block_lengths.append(p.bytes - call.last_bytes)
    call.last_bytes = p.bytes
    call.items.put(
        Progress(
            _OPERATIONS.get(p.operation, str(p.operation)),
            p.blocks,
            p.bytes,
            None if p.total < 0 else p.total,
            p.stage,
        )
    )


class _Done:
    pass


_DONE = _Done()


def _acquire(lock: threading.Lock) -> None:
    # In slices, so that Ctrl-C is seen on every platform.
    while not lock.acquire(timeout=_SLICE):
        pass


class _Call:
    """One library call on its worker thread, and the waiting around it."""

    def __init__(self, unit: "Unit", operation: str, work: Callable[[], int]) -> None:
        self.unit = unit
        self.operation = operation
        self.work = work
        self.items: "queue.SimpleQueue[Any]" = queue.SimpleQueue()
        self.trace: List[str] = []
        self.block_lengths: List[int] = []
        self.last_bytes = 0
        self.result = E.ERR_FAIL
        self.unit_error: Optional[int] = None
        self.failure: Optional[BaseException] = None
        self.cancel_requested = False
        self.user_cancelled = False
        self.thread = threading.Thread(target=self._run, name=f"vellink {operation}", daemon=True)

    def start(self) -> None:
        # The Unit's lock serialises its calls. Taken by the calling thread,
        # released by the worker as soon as its library call has returned.
        _acquire(self.unit._lock)
        try:
            self.unit._current = self
            self.thread.start()
        except BaseException:
            self.unit._current = None
            self.unit._lock.release()
            raise

    def _run(self) -> None:
        lib = library()
        try:
            if not self.cancel_requested:
                self.result = self.work()
                number = ctypes.c_int32(0)
                if lib.VelSessionLastUnitError(self.unit._session, ctypes.byref(number)) == 1:
                    self.unit_error = number.value
        except BaseException as exc:  # handed to the caller's thread
            self.failure = exc
        finally:
            if self.unit._current is self:
                self.unit._current = None
            self.items.put(_DONE)
            self.unit._lock.release()

    def records(self) -> Iterator[Progress]:
        """Yields the progress reports until the call ends; logs the trace."""
        lib = library()
        while True:
            try:
                item = self.items.get(timeout=_SLICE)
            except queue.Empty:
                if self.user_cancelled:
                    # The first one may have come before the call began.
                    lib.VelSessionCancel(self.unit._session)
                continue
            if item is _DONE:
                self.thread.join()
                return
            if isinstance(item, str):
                self._log(item)
            else:
                yield item

    def _log(self, line: str) -> None:
        self.trace.append(line)
        logger.debug("%s", line)

    def abort(self) -> None:
        """Ends the call early: cancels it in the library and waits for it.

        A second Ctrl-C while waiting stops the wait; the worker then finishes
        on its own and frees the library for the next call when it does.
        """
        self.cancel_requested = True
        lib = library()
        interrupted = False
        while self.thread.is_alive() and not interrupted:
            lib.VelSessionCancel(self.unit._session)
            try:
                self.thread.join(_SLICE)
            except KeyboardInterrupt:
                interrupted = True
        while True:
            try:
                item = self.items.get_nowait()
            except queue.Empty:
                break
            if isinstance(item, str):
                self._log(item)
        if interrupted:
            raise KeyboardInterrupt

    def run(self, progress: Optional[ProgressCallback] = None) -> "_Call":
        """Runs the call to its end, handing each report to ``progress``."""
        self.start()
        try:
            for record in self.records():
                if progress is not None:
                    progress(record)
        except BaseException:
            self.abort()
            raise
        return self

    def outcome(self) -> int:
        if self.failure is not None:
            raise self.failure
        return self.result


class ProgressIterator(Generic[T]):
    """Iterates over the progress records of one running operation.

    The operation starts with the first ``next()`` and runs while the
    records are taken; ``result`` holds its result once the iteration has
    ended, and an error is raised from the iteration itself. Closing the
    iterator before its end (``close()``, the end of a ``with`` block, or
    dropping the last reference to it) cancels the operation, so use it as
    a context manager when the loop may be left early::

        with unit.iter_download("setup.bin") as transfer:
            for record in tqdm(transfer, total=transfer.total, unit="block"):
                ...
    """

    def __init__(
        self,
        call: _Call,
        finish: Callable[[_Call], T],
        total: Optional[int] = None,
        cleanup: Optional[Callable[[], None]] = None,
    ) -> None:
        self._call = call
        self._finish = finish
        self._cleanup = cleanup
        self._gen = self._generate()
        self.total = total
        self.result: Optional[T] = None

    def _generate(self) -> Iterator[Progress]:
        self._call.start()
        try:
            for record in self._call.records():
                yield record
        except BaseException:
            try:
                self._call.abort()
            finally:
                if self._cleanup is not None:
                    self._cleanup()
            raise
        self.result = self._finish(self._call)

    def __iter__(self) -> Iterator[Progress]:
        return self._gen

    def __next__(self) -> Progress:
        return next(self._gen)

    def close(self) -> None:
        """Cancels the operation if it is still running."""
        self._gen.close()

    def __enter__(self) -> "ProgressIterator[T]":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()


def _text(value: str, what: str, limit: Optional[int] = _BLOCK_DATA) -> bytes:
    if not isinstance(value, str):
        raise TypeError(f"{what} must be str, not {type(value).__name__}")
    data = value.encode("ascii")
    if b"\0" in data:
        raise ValueError(f"{what} must not contain NUL")
    if limit is not None and len(data) > limit:
        raise ValueError(f"{what} is {len(data)} bytes; one block holds at most {limit}")
    return data


def _host_path(path: PathLike) -> bytes:
    # The library opens host files with the C runtime: on Windows in the ANSI
    # code page, elsewhere as the file system's bytes.
    text = os.fspath(path)
    if sys.platform == "win32":
        return os.fsdecode(text).encode("mbcs")
    return os.fsencode(text)


def _milliseconds(seconds: Optional[float]) -> int:
    if seconds is None:
        return -1
    ms = round(float(seconds) * 1000)
    if not 0 <= ms <= 2**31 - 1:
        limit = (2**31 - 1) / 1000
        raise ValueError(f"timeout must be 0 to {limit} seconds or None, not {seconds}")
    return ms


def _attempts(retries: int) -> int:
    if isinstance(retries, bool) or not isinstance(retries, int) or not 0 <= retries < 2**31:
        raise ValueError(f"retries must be a non-negative int, not {retries!r}")
    return retries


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


class _FetchPlan:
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

    def commit(self, call: _Call) -> FetchedFile:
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


def _log_checksum(result: Checksum, what: str) -> None:
    if result.matches is False:
        logger.warning("%s: %s", what, result.describe())
    else:
        logger.info("%s: %s", what, result.describe())


class Unit:
    """An open port to the measuring unit. Made by ``vellink.open()``.

    Use it as a context manager, whose exit closes the port::

        with vellink.open("COM1", baud=115200, timeout=2.0, retries=3) as unit:
            print(unit.command("MED 0"))
            events = unit.events()
            unit.fetch("trace.sor")

    Texts go to the unit and come back as ``str`` (ASCII), binary answers as
    ``bytes``; files are paths (``str`` or ``os.PathLike``) and times are
    seconds. Every failure raises a ``vellink.VellinkError``; see the
    exception classes for which is which.

    Every method blocks until its exchange ends, and Ctrl-C ends any of them
    within a fraction of a second (``KeyboardInterrupt``), leaving the unit
    usable. Methods may be called from several threads; the calls on one
    Unit are serialised, and ``cancel()`` ends the current one from another
    thread. Several Units (one per unit, each on its own port) may be open
    at once and work in parallel, each from its own thread.

    The library's trace lines (timeouts, NAKs, resends) and the settings the
    port was opened with go to the ``vellink`` logger at DEBUG level.

    Methods that move many blocks (``events``, ``wave``, ``download``,
    ``fetch``) take ``progress=``, a callable given a ``Progress`` record for
    each block (called on the calling thread); their ``iter_*`` twins return
    the records as an iterator instead.
    """

    def __init__(
        self,
        port: str,
        timeout: Optional[float],
        retries: int,
        line: str = "",
        device: Optional[str] = None,
        device_named: bool = False,
    ) -> None:
        global _next_key
        self._port = port
        self._timeout = timeout
        self._retries = retries
        self._line = line
        self._device = device
        self._device_named = device_named
        self._closed = False
        self._current: Optional[_Call] = None
        self._lock = threading.Lock()
        # The library's handle; null until the session is open.
        self._session = _library.c_session()
        with _units_lock:
            self._key = _next_key
            _next_key += 1

    # ---- lifetime --------------------------------------------------------

    def __enter__(self) -> "Unit":
        return self

    def __exit__(
        self,
        exc_type: Optional[Type[BaseException]],
        exc: Optional[BaseException],
        tb: Optional[TracebackType],
    ) -> None:
        self.close()

    def __repr__(self) -> str:
        state = "closed" if self._closed else "open"
        return f"<vellink.Unit {self._port} {state}>"

    @property
    def port(self) -> str:
        """The port as it was given to ``vellink.open``."""
        return self._port

    @property
    def closed(self) -> bool:
        """True once ``close()`` has run."""
        return self._closed

    def close(self) -> None:
        """Closes the port. A call still running is cancelled first.

        Closing twice is harmless. The port may be opened again afterwards.
        """
        if self._closed:
            return
        lib = library()
        current = self._current
        if current is not None:
            current.cancel_requested = True
        while not self._lock.acquire(timeout=_SLICE):
            if self._current is not None:
                lib.VelSessionCancel(self._session)
        try:
            _close_session(self)
        finally:
            self._lock.release()

    def cancel(self) -> None:
        """Ends the call in progress (from another thread): it raises
        ``CancelledError``, unless it had already finished. Without a call in
        progress nothing happens; nothing is kept for a later call."""
        current = self._current
        lib = library()
        if current is None:
            return
        current.user_cancelled = True
        current.cancel_requested = True
        lib.VelSessionCancel(self._session)

    # ---- settings ----------------------------------------------------------

    @property
    def timeout(self) -> Optional[float]:
        """Seconds to wait for each reply from the unit (``None``: no bound,
        until Ctrl-C or ``cancel()``). Kept across ``reset()`` and
        ``download()``, which wait up to five minutes while they run."""
        return self._timeout

    @timeout.setter
    def timeout(self, seconds: Optional[float]) -> None:
        ms = _milliseconds(seconds)
        self._call("timeout", lambda: library().VelSessionSetTimeOut(self._session, ms))
        self._timeout = seconds

    @property
    def retries(self) -> int:
        """Attempts ``command()`` makes when the link fails (0 and 1 both
        mean a single attempt). Other operations make one attempt."""
        return self._retries

    @retries.setter
    def retries(self, attempts: int) -> None:
        n = _attempts(attempts)
        self._call("retries", lambda: library().VelSessionRetry(self._session, n))
        self._retries = n

    @property
    def overruns(self) -> int:
        """Receive over-runs the library has seen since it was loaded."""
        count = ctypes.c_int32(0)
        self._call("overruns", lambda: library().VelSessionOverRunCnt(self._session, ctypes.byref(count)))
        return count.value

    # ---- commands ------------------------------------------------------------

    def command(self, text: str) -> str:
        """Sends one command or query (at most 256 ASCII characters) and
        returns the unit's answer: the data of a query's answer block, or
        ``""`` for a plain command the unit accepted. A text whose first word
        ends in "?" goes as a query. Repeated up to ``retries`` times when
        the link fails. Raises ``UnitError`` when the unit refuses it.

        Returns ``str``: the answer block's data (latin-1), "" for an
        accepted plain command. Worst case for a unit that stays silent, with
        T the timeout and R the retries: R x 5(T + 0.001) + (R - 1) x
        (min(T, 10) + 0.1) seconds (22.1 s at the defaults), then
        ``LinkError``."""
        data = _text(text, "command")
        answer = ctypes.create_string_buffer(300)
        call = self._call("command", lambda: library().VelSessionSendCommand(self._session, data, answer))
        self._check(call, text)
        return answer.value.decode("latin-1")

    def query(self, text: str, max_bytes: int = MAX_ANSWER) -> str:
        """Sends one command (a query if it contains "?" anywhere) and
        gathers an answer of any number of blocks, returned as one ``str``.
        An answer longer than ``max_bytes`` raises ``NoRoomError`` with what
        fitted (the rest is still read from the unit).

        Returns ``str`` (latin-1; it ends at the first NUL of the answer).
        One attempt: a silent unit is reported after 5(T + 0.001) seconds;
        each further block may wait as long again."""
        data = _text(text, "command")
        if max_bytes < 0:
            raise ValueError("max_bytes must not be negative")
        capacity = min(max_bytes + 1, 2**31 - 1)
        answer = (ctypes.c_char * capacity)()
        length = ctypes.c_int32(0)
        call = self._call(
            "query",
            lambda: library().VelSessionSendCommandOverN(
                self._session, data, answer, capacity, ctypes.byref(length)
            ),
        )
        if call.result == E.ERR_NO_ROOM and call.unit_error is None:
            partial = answer.raw[: length.value].decode("latin-1")
            raise E.NoRoomError(
                f"the answer to {text!r} is longer than {max_bytes} bytes",
                partial=partial,
                code=call.result,
                operation="query",
                trace=call.trace,
            )
        self._check(call, text)
        return answer.raw[: length.value].decode("latin-1")

    def reset(self) -> None:
        """Resets the unit ("RST") and waits up to five minutes for it to
        answer. The reply timeout is restored afterwards. Returns ``None``.

        A unit that stays silent holds it 2(T + 0.001) + 3 x 300.001 seconds
        (about 15 minutes: three waits of five minutes for the answer);
        Ctrl-C ends it at once."""
        call = self._call(
            "reset", self._restoring(lambda: library().VelSessionReset(self._session))
        )
        self._check(call, "RST")

    # ---- multi-block reads ---------------------------------------------------

    def events(
        self, max_bytes: int = MAX_ANSWER, progress: Optional[ProgressCallback] = None
    ) -> bytes:
        """Reads the event table ("EVENT?") and returns its bytes, as the
        unit sent them (the emulated unit's table is ASCII text: decode with
        ``.decode("ascii")``; docs/velunit.md gives its layout). A silent unit
        is reported after 5(T + 0.001) seconds, each further block may wait
        as long again.

        An answer longer than ``max_bytes`` raises ``NoRoomError`` with the
        whole blocks that fitted; the rest is still read from the unit."""
        call, buffer = self._read_call("events", max_bytes, self._read_events)
        return self._read_result(call.run(progress), buffer, max_bytes, "EVENT?")

    def iter_events(self, max_bytes: int = MAX_ANSWER) -> ProgressIterator[bytes]:
        """``events()`` as an iterator of ``Progress`` records; its ``result``
        holds the bytes once the iteration has ended."""
        call, buffer = self._read_call("events", max_bytes, self._read_events)
        return ProgressIterator(call, lambda c: self._read_result(c, buffer, max_bytes, "EVENT?"))

    def wave(
        self,
        start: int,
        count: int,
        step: int,
        max_bytes: int = MAX_ANSWER,
        progress: Optional[ProgressCallback] = None,
    ) -> bytes:
        """Reads waveform data with the query "DAT? start,count,step" and
        returns its bytes (the unit sends two bytes per point; the emulated
        unit's are big-endian levels in 0.001 dB steps, docs/velunit.md).
        ``max_bytes`` and the waits as for ``events()``."""
        call, buffer = self._wave_call(start, count, step, max_bytes)
        return self._read_result(call.run(progress), buffer, max_bytes, "DAT?")

    def iter_wave(
        self, start: int, count: int, step: int, max_bytes: int = MAX_ANSWER
    ) -> ProgressIterator[bytes]:
        """``wave()`` as an iterator of ``Progress`` records; its ``result``
        holds the bytes once the iteration has ended."""
        call, buffer = self._wave_call(start, count, step, max_bytes)
        return ProgressIterator(call, lambda c: self._read_result(c, buffer, max_bytes, "DAT?"))

    # ---- file transfers --------------------------------------------------------

    def download(self, path: PathLike, progress: Optional[ProgressCallback] = None) -> None:
        """Sends the host file at ``path`` to the unit ("DWNLD") and waits,
        up to five minutes for each report, until the unit has finished with
        it. Raises ``DownloadIncompleteError`` when the unit stops reporting
        before that, ``HostFileError`` when the file cannot be read. The
        reply timeout is restored afterwards. Returns ``None``.

        A silent unit is reported after 5(T + 0.001) seconds; once the file
        is sent, each of the unit's three status reports may take up to 300
        seconds."""
        call = self._download_call(path)
        self._check(call.run(progress), os.fspath(path), filename=os.fspath(path))

    def iter_download(self, path: PathLike) -> ProgressIterator[None]:
        """``download()`` as an iterator of ``Progress`` records; ``total``
        is the file's size in bytes."""
        call = self._download_call(path)
        name = os.fspath(path)
        try:
            total: Optional[int] = os.path.getsize(name)
        except OSError:
            total = None
        return ProgressIterator(call, lambda c: self._check(c, name, filename=name), total)

    @overload
    def fetch(
        self,
        path: None = None,
        progress: Optional[ProgressCallback] = None,
        keep_partial: bool = False,
        *,
        read: bool = False,
    ) -> bytes: ...

    @overload
    def fetch(
        self,
        path: PathLike,
        progress: Optional[ProgressCallback] = None,
        keep_partial: bool = False,
        *,
        read: bool = False,
    ) -> FetchedFile: ...

    def fetch(
        self,
        path: Optional[PathLike] = None,
        progress: Optional[ProgressCallback] = None,
        keep_partial: bool = False,
        *,
        read: bool = False,
    ) -> Any:
        """Has the unit save its measurement file and uploads it: into the
        host file at ``path``, or, without a path, as the returned ``bytes``.

        A regular file at ``path`` is replaced only when the upload has
        succeeded (the file arrives in a temporary file beside it): a failed
        or interrupted fetch leaves an earlier file as it was, unless
        ``keep_partial`` asks for what arrived. A symbolic link is followed:
        its target is replaced and the link kept. A FIFO or a device is
        written to directly (a FIFO must have a reader).

        Returns a ``FetchedFile`` for a path: the file written, its size and
        its checksum (``Checksum``; many instruments write one that no
        reading reproduces, so a mismatch is reported, not raised; it is
        also logged as a warning). ``vellink.checksum(data)`` checks bytes.

        With ``read=True`` it returns the file read instead (a
        ``vellink.sor.Measurement``), with or without a path.

        A silent unit is reported after 5(T + 0.001) seconds (T the
        timeout); each further block may wait as long again.
        """
        if path is not None:
            plan = _FetchPlan(path)
            try:
                call = self._fetch_call(plan.library_path)
                self._check(call.run(progress), "the measurement file", filename=plan.given)
            except BaseException:
                plan.abandon(keep_partial)
                raise
            fetched = plan.commit(call)
            if fetched.checksum is not None:
                _log_checksum(fetched.checksum, plan.given)
            return _read_measurement(fetched.path) if read else fetched
        fd, temporary = tempfile.mkstemp(prefix="vellink-", suffix=".sor")
        os.close(fd)
        try:
            call = self._fetch_call(temporary)
            self._check(call.run(progress), "the measurement file", filename=temporary)
            if read:
                return _read_measurement(temporary)
            with builtins.open(temporary, "rb") as f:
                data = f.read()
        finally:
            os.unlink(temporary)
        _log_checksum(checksum(data), "the measurement file")
        return data

    def iter_fetch(
        self, path: PathLike, keep_partial: bool = False
    ) -> ProgressIterator[FetchedFile]:
        """``fetch(path)`` as an iterator of ``Progress`` records; its
        ``result`` is the ``FetchedFile`` once the iteration has ended."""
        plan = _FetchPlan(path)
        call = self._fetch_call(plan.library_path)

        def finish(c: _Call) -> FetchedFile:
            try:
                self._check(c, "the measurement file", filename=plan.given)
            except BaseException:
                plan.abandon(keep_partial)
                raise
            fetched = plan.commit(c)
            if fetched.checksum is not None:
                _log_checksum(fetched.checksum, plan.given)
            return fetched

        iterator = ProgressIterator(call, finish, cleanup=lambda: plan.abandon(keep_partial))
        # One never started leaves no temporary file behind either.
        weakref.finalize(iterator, plan.abandon)
        return iterator

    # ---- the block link ------------------------------------------------------

    def raw(self, data: bytes) -> None:
        """Writes ``data`` to the port as it is: no frame, no answer."""
        payload = bytes(data)
        length = ctypes.c_int32(len(payload))
        call = self._call("raw", lambda: library().VelSessionSendString(self._session, ctypes.byref(length), payload))
        self._check(call, "raw bytes")

    def send_block(self, type: int, data: bytes = b"") -> None:
        """Sends one block of the given type (``BlockType``) with up to 256
        data bytes and waits for the unit's ACK, resending after a NAK."""
        payload = bytes(data)
        if len(payload) > _BLOCK_DATA:
            raise ValueError(f"a block holds at most {_BLOCK_DATA} bytes, not {len(payload)}")
        kind = ctypes.c_int32(int(type))
        length = ctypes.c_int32(len(payload))
        call = self._call(
            "send_block",
            lambda: library().VelSessionSendData(
                self._session, ctypes.byref(kind), ctypes.byref(length), payload
            ),
        )
        self._check(call, "the block")

    def receive_block(self) -> Block:
        """Receives one block from the unit, answering it with ACK (or NAK and
        waiting for it again), and returns its type and data."""
        kind = ctypes.c_int32(0)
        length = ctypes.c_int32(0)
        buffer = ctypes.create_string_buffer(300)
        call = self._call(
            "receive_block",
            lambda: library().VelSessionReceiveData(
                self._session, ctypes.byref(kind), ctypes.byref(length), buffer
            ),
        )
        self._check(call, "a block")
        return Block(kind.value, buffer.raw[: length.value])

    # ---- machinery -----------------------------------------------------------

    def _ensure_open(self) -> None:
        if self._closed:
            raise E.PortError(f"the Unit on {self._port} is closed", operation="")

    def _new(self, operation: str, work: Callable[[], int]) -> _Call:
        self._ensure_open()
        return _Call(self, operation, work)

    def _call(self, operation: str, work: Callable[[], int]) -> _Call:
        call = self._new(operation, work).run()
        call.outcome()
        return call

    def _restoring(self, work: Callable[[], int]) -> Callable[[], int]:
        # VelReset and VelDownload leave a reply timeout of five minutes
        # behind; the Unit keeps the one its user chose.
        ms = _milliseconds(self._timeout)

        def run() -> int:
            try:
                return work()
            finally:
                library().VelSessionSetTimeOut(self._session, ms)

        return run

    def _read_call(
        self, operation: str, max_bytes: int, read: Callable[[int, Any], int]
    ) -> Tuple[_Call, Any]:
        if max_bytes < 0:
            raise ValueError("max_bytes must not be negative")
        capacity = min(max_bytes, MAX_ANSWER)
        # bytearray takes zeroed memory from the system lazily, so the
        # generous default room costs nothing until it is written.
        buffer = bytearray(max(capacity, 1))
        pointer = (ctypes.c_char * len(buffer)).from_buffer(buffer)
        return self._new(operation, lambda: read(capacity, pointer)), buffer

    def _wave_call(self, start: int, count: int, step: int, max_bytes: int) -> Tuple[_Call, Any]:
        for name, value in (("start", start), ("count", count), ("step", step)):
            if not -(2**31) <= int(value) < 2**31:
                raise ValueError(f"{name} must fit in 32 bits, not {value}")
        return self._read_call(
            "wave",
            max_bytes,
            lambda c, b: library().VelSessionGetWaveData(
                self._session, int(start), int(count), int(step), c, b
            ),
        )

    def _read_events(self, capacity: int, buffer: Any) -> int:
        return int(library().VelSessionGetEventData(self._session, capacity, buffer))

    def _read_result(self, call: _Call, buffer: bytearray, max_bytes: int, what: str) -> bytes:
        self._check(call, what)
        capacity = min(max_bytes, MAX_ANSWER)
        placed = bytearray()
        whole = 0
        fits = True
        for index, length in enumerate(call.block_lengths):
            whole += length
            offset = index * _BLOCK_DATA
            if fits and offset + length <= capacity:
                placed += buffer[offset : offset + length]
            else:
                fits = False  # what follows a dropped block is no longer whole
        if not fits:
            raise E.NoRoomError(
                f"the answer to {what} is {whole} bytes, more than max_bytes={max_bytes}",
                partial=bytes(placed),
                size=whole,
                code=E.ERR_NO_ROOM,
                operation=call.operation,
                trace=call.trace,
            )
        return bytes(placed)

    def _download_call(self, path: PathLike) -> _Call:
        name = _host_path(path)
        return self._new("download", self._restoring(lambda: library().VelSessionDownload(self._session, name)))

    def _fetch_call(self, path: PathLike) -> _Call:
        name = _host_path(path)
        return self._new("fetch", lambda: library().VelSessionFileRead(self._session, name))

    def _check(self, call: _Call, what: str, filename: Optional[str] = None) -> None:
        """Raises the exception that the call's result stands for."""
        rc = call.outcome()
        common = {"code": rc, "operation": call.operation, "trace": call.trace}
        if call.user_cancelled and rc != E.DONE:
            raise E.CancelledError(f"{call.operation} was cancelled", **common)
        if call.unit_error is not None:
            number = call.unit_error
            message = f"the unit refused {what}: error {number}"
            if rc == E.ERR_FILE_CLOSE:
                message += "; and the host file could not be closed"
            raise E.UnitError(message, number=number, **common)
        if rc == E.DONE:
            return
        if call.operation == "download" and rc in (1, 2, 3):
            when = {1: "before its first status report", 2: "after status 1", 3: "after status 2"}
            raise E.DownloadIncompleteError(
                f"the unit stopped reporting {when[rc]} of the download of {what}",
                stage=rc,
                operation=call.operation,
                trace=call.trace,
            )
        if rc in E.HOST_FILE_CODES and filename is not None:
            raise E.HostFileError(
                f"{E.meaning(rc)}: {filename}", filename=filename, **common
            )
        raise E.LinkError(self._link_message(call, rc, what, filename), **common)

    def _link_message(self, call: _Call, rc: int, what: str, filename: Optional[str]) -> str:
        """velctl's sentence for a failed exchange, from what the trace showed
        of the line; the trace itself went to the logger."""
        diag = _diagnosis()
        operation = _DIAG_OPERATIONS.get(call.operation)
        if diag is None or operation is None:
            return f"{call.operation} failed: {E.meaning(rc)}"
        events = _library.VelDiagEvents()
        for line in call.trace:
            diag.VelDiagNoteTrace(ctypes.byref(events), line.encode("latin-1"))
        timeout = _milliseconds(self._timeout)
        details = _library.VelDiagCall(
            operation=operation,
            result=rc,
            port_name=self._port.upper().encode() if self._port.upper() in _PORTS else b"COM1",
            device=(self._device or "").encode() or None,
            device_named=int(self._device_named),
            line=self._line.encode(),
            text=what.encode("latin-1", "replace") if call.operation in ("command", "query") else None,
            file=filename.encode() if filename else None,
            timeout_ms=timeout,
            retries=self._retries,
            capacity=0,
            has_unit_error=0,
            unit_error=0,
            events=events,
            frontend=_DIAG_PYTHON,
        )
        message = ctypes.create_string_buffer(2048)
        diag.VelDiagDescribe(ctypes.byref(details), message, len(message))
        return message.value.decode("utf-8", "replace")


def _port_name(port: str) -> bytes:
    """The port name as the library takes it."""
    if not isinstance(port, str):
        raise TypeError(f"port must be str, not {type(port).__name__}")
    if sys.platform == "win32":
        return port.encode("mbcs")
    return os.fsencode(port)


def _device_of(port: str) -> Optional[str]:
    """The device a port name stands for on this host, to say why an open
    failed; None where there is no file to look at."""
    if "://" in port:
        return port
    if sys.platform == "win32":
        return None
    match = re.fullmatch(r"COM([1-9][0-9]{0,2})", port.upper())
    if match:
        number = int(match.group(1))
        if number <= 2:
            return os.environ.get(f"VELLINK_COM{number}") or f"/dev/ttyS{number - 1}"
        return f"/dev/ttyS{number - 1}"
    if port.startswith("/"):
        return port
    return None


def open(
    port: str = "COM1",
    baud: int = 9600,
    parity: str = "none",
    stop_bits: int = 1,
    timeout: Optional[float] = 2.0,
    retries: int = 2,
) -> Unit:
    """Opens the port to the unit and returns a ``Unit``.

    Several Units may be open at once, one per port, and used in parallel
    from different threads (the library keeps up to 256 open at a time).

    Args:
        port: ``"COM1"`` to ``"COM256"``, a device path (``"/dev/ttyUSB0"``,
            ``"/dev/serial/by-id/..."``; on Windows ``"\\\\.\\COM12"``), or a
            unit behind a serial device server, ``"rfc2217://HOST:PORT"`` or
            ``"socket://HOST:PORT"`` (the ``PortError``'s ``code`` is then
            one of the ``VEL_ERR_NET_`` codes). On Linux COM1 and COM2 are
            /dev/ttyS0 and /dev/ttyS1 unless ``VELLINK_COM1``/``VELLINK_COM2``
            name another device, and COMn above them is /dev/ttyS(n-1).
        baud: 9600 (the default, as velctl's and velunit's: the speed of a
            zeroed ``VelPortSettings``, and one every cable and adapter
            carries), 19200, 38400, 57600 or 115200 bit/s (8 data bits). It
            must be the unit's own speed: at another one the unit sees noise.
        parity: ``"none"``, ``"even"`` or ``"odd"``.
        stop_bits: 1 or 2.
        timeout: seconds T, the bound of each wait for the unit; ``None``
            waits without a bound (Ctrl-C still ends the wait). A unit that
            stays silent is given five such waits an exchange (the block
            twice, its answer three times): see each method for its worst
            case.
        retries: R, the attempts ``Unit.command`` makes when the link fails
            (default 2).

    Raises:
        NoSuchPort, PermissionDenied, PortBusy, NotASerialPort,
        SettingsRefused: the port did not open, and why (all ``PortError``);
            the message is velctl's sentence, with the fix.
        PortError: the name is no port name (``code`` ``ERR_PORT_NAME``), a
            network port did not open (a ``VEL_ERR_NET_`` code), or the cause
            is not known (Windows).
        ValueError: a setting outside the ones above.
    """
    name = _port_name(port)
    if baud not in BAUD_RATES:
        raise ValueError(f"baud must be one of {BAUD_RATES}, not {baud!r}")
    if not isinstance(parity, str) or parity.lower() not in _PARITIES:
        raise ValueError(f"parity must be 'none', 'even' or 'odd', not {parity!r}")
    if stop_bits not in _STOP_BITS:
        raise ValueError(f"stop_bits must be 1 or 2, not {stop_bits!r}")
    ms = _milliseconds(timeout)
    attempts = _attempts(retries)
    settings = _library.VelPortSettings(
        0, BAUD_RATES.index(baud), 0, _PARITIES[parity.lower()], _STOP_BITS[stop_bits]
    )
    lib = library()
    line = _line_label(baud, parity.lower(), stop_bits)
    path = _device_of(port)
    com = re.fullmatch(r"COM([1-9][0-9]{0,2})", port.upper())
    # A device the caller named (a path, or COM1/COM2 pointed elsewhere by
    # the environment) is diagnosed as the caller's choice, not the default.
    named = (
        com is None
        or port.upper() not in _PORTS
        or bool(os.environ.get(f"VELLINK_COM{com.group(1)}"))
    )
    unit = Unit(port, timeout, attempts, line, path, named)
    with _units_lock:
        _units[unit._key] = unit

    def work() -> int:
        rc = int(lib.VelSessionOpen(name, ctypes.byref(settings), ctypes.byref(unit._session)))
        if rc != E.DONE:
            return rc
        session = unit._session
        # The hooks' context tells them which Unit's call they report on.
        context = ctypes.c_void_p(unit._key)
        lib.VelSessionSetTraceHook(session, _trace_hook, context)
        lib.VelSessionSetProgressHook(session, _progress_hook, context)
        lib.VelSessionSetTimeOut(session, ms)
        lib.VelSessionRetry(session, attempts)
        return rc

    try:
        call = _Call(unit, "open", work).run()
        rc = call.outcome()
    except BaseException:
        _release(unit)
        raise
    if rc != E.DONE:
        _release(unit)
        if rc == E.ERR_PORT_NAME or (path is not None and "://" in path):
            raise E.PortError(f"{port}: {E.meaning(rc)}", code=rc, operation="open", trace=call.trace)
        # The diagnosis speaks of COM1 and COM2 as velctl does, and of any
        # other device as the one COM1 was pointed at.
        label = port.upper() if com else "COM1"
        raise _open_error(label, path, named, line, rc, call.trace)
    logger.debug(
        "%s opened: BaudRate %d, ByteSize 8, Parity %s, StopBits %d",
        port,
        baud,
        ("none", "even", "odd")[_PARITIES[parity.lower()]],
        stop_bits,
    )
    return unit


def _close_session(unit: Unit) -> None:
    """Closes the Unit's session, if it was opened (its lock held)."""
    try:
        if unit._session:
            library().VelSessionClose(unit._session)
    finally:
        unit._session = _library.c_session()
        unit._closed = True
        with _units_lock:
            _units.pop(unit._key, None)


def _open_error(
    name: str, path: Optional[str], named: bool, line: str, rc: int, trace: List[str]
) -> E.PortError:
    """The exception for a failed open: the device looked at as velctl does
    (after the library closed what it left open), in velctl's words."""
    common: Any = {"code": rc, "operation": "open", "trace": trace, "device": path}
    diag = _diagnosis()
    if diag is None or path is None:
        where = f"{name} ({path})" if path else name
        if path is not None and not os.path.exists(path):
            return E.NoSuchPort(f"cannot open {where}: no such device", **common)
        return E.PortError(
            f"cannot open {where}: absent or in use by another program, or not a serial port",
            **common,
        )
    result = _library.VelDiagOpenResult()
    diag.VelDiagOpen(
        name.encode(), os.fsencode(path), int(named), line.encode(), _DIAG_PYTHON,
        ctypes.byref(result),
    )
    message = result.message.decode("utf-8", "replace")
    kind = _DIAG_CAUSES.get(result.cause, E.PortError)
    if kind is E.PermissionDenied:
        return E.PermissionDenied(
            message,
            group=result.group.decode("utf-8", "replace"),
            fix=result.fix.decode("utf-8", "replace"),
            **common,
        )
    if kind is E.PortBusy:
        holders = [
            (int(result.pids[i]), bytes(result.commands[i].value).decode("utf-8", "replace"))
            for i in range(result.holders)
        ]
        return E.PortBusy(message, holders=holders, **common)
    return kind(message, **common)


def _release(unit: Unit) -> None:
    """Closes what a failed open left behind and frees its place."""
    _acquire(unit._lock)
    try:
        _close_session(unit)
    finally:
        unit._lock.release()


@atexit.register
def _close_at_exit() -> None:
    with _units_lock:
        units = list(_units.values())
    for unit in units:
        unit.close()


def _read_measurement(path: PathLike) -> Any:
    """The fetched file read by the project's reader (vellink.sor)."""
    from . import sor

    return sor.read(path)
