"""The Unit: one open port to the measuring unit, and the operations on it.

Each Unit is a library session of its own: its port, settings, hooks, cancel
and last unit error belong to it alone. Units are independent, so several
of them work at once from different threads (ctypes lets go of the
interpreter lock while a call runs); the calls on one Unit are serialised by
that Unit's lock.

A method here checks its arguments (``_arguments``), runs its library call
(``_call``: a worker thread, Ctrl-C, cancel, the hooks' reports) and turns
the result into its value or exception (``_outcome``); a fetch writes
through ``_hostfile``.
"""

from __future__ import annotations

import builtins
import ctypes
import enum
import os
import tempfile
import threading
import weakref
from types import TracebackType
from typing import Any, Callable, NamedTuple, Optional, Tuple, Type, overload

from . import _arguments as A
from . import _call as calls
from . import _errors as E
from . import _library
from . import _outcome
from ._arguments import BAUD_RATES, MAX_ANSWER, PathLike
from ._call import Call, ProgressCallback, ProgressIterator, library, logger
from ._checksum import checksum
from ._hostfile import FetchedFile, FetchPlan, log_checksum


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


class Unit:
    """An open port to the measuring unit. Made by ``vellink.open()``.

    Use it as a context manager, whose exit closes the port::

        with vellink.open("COM1", baud=9600, timeout=2.0, retries=2) as unit:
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
        self._port = port
        self._timeout = timeout
        self._retries = retries
        self._line = line
        self._device = device
        self._device_named = device_named
        self._closed = False
        self._current: Optional[Call] = None
        self._lock = threading.Lock()
        # The library's handle; null until the session is open.
        self._session = _library.c_session()
        self._key = calls.new_key()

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
        calls.close(self)

    def cancel(self) -> None:
        """Ends the call in progress (from another thread): it raises
        ``CancelledError``, unless it had already finished. Without a call in
        progress nothing happens; nothing is kept for a later call."""
        calls.cancel(self)

    # ---- settings ----------------------------------------------------------

    @property
    def timeout(self) -> Optional[float]:
        """Seconds to wait for each reply from the unit (``None``: no bound,
        until Ctrl-C or ``cancel()``). Kept across ``reset()`` and
        ``download()``, which wait up to five minutes while they run."""
        return self._timeout

    @timeout.setter
    def timeout(self, seconds: Optional[float]) -> None:
        ms = A.milliseconds(seconds)
        self._call("timeout", lambda: library().VelSessionSetTimeOut(self._session, ms))
        self._timeout = seconds

    @property
    def retries(self) -> int:
        """Attempts ``command()`` makes when the link fails (0 and 1 both
        mean a single attempt). Other operations make one attempt."""
        return self._retries

    @retries.setter
    def retries(self, attempts: int) -> None:
        n = A.attempts(attempts)
        self._call("retries", lambda: library().VelSessionRetry(self._session, n))
        self._retries = n

    @property
    def overruns(self) -> int:
        """Receive over-runs the library has seen on this Unit's port since
        it was opened."""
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
        data = A.text(text, "command")
        answer = ctypes.create_string_buffer(300)
        call = self._call("command", lambda: library().VelSessionSendCommand(self._session, data, answer))
        _outcome.check(call, text)
        return answer.value.decode("latin-1")

    def query(self, text: str, max_bytes: int = MAX_ANSWER) -> str:
        """Sends one command (a query if it contains "?" anywhere) and
        gathers an answer of any number of blocks, returned as one ``str``.
        An answer longer than ``max_bytes`` raises ``NoRoomError`` with what
        fitted (the rest is still read from the unit).

        Returns ``str`` (latin-1; it ends at the first NUL of the answer).
        One attempt: a silent unit is reported after 5(T + 0.001) seconds;
        each further block may wait as long again."""
        data = A.text(text, "command")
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
        return _outcome.answer(call, answer, length.value, text, max_bytes)

    def reset(self) -> None:
        """Resets the unit ("RST") and waits up to five minutes for it to
        answer. The reply timeout is restored afterwards. Returns ``None``.

        A unit that stays silent holds it 2(T + 0.001) + 3 x 300.001 seconds
        (about 15 minutes: three waits of five minutes for the answer);
        Ctrl-C ends it at once."""
        call = self._call(
            "reset", self._restoring(lambda: library().VelSessionReset(self._session))
        )
        _outcome.check(call, "RST")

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
        return _outcome.blocks(call.run(progress), buffer, max_bytes, "EVENT?")

    def iter_events(self, max_bytes: int = MAX_ANSWER) -> ProgressIterator[bytes]:
        """``events()`` as an iterator of ``Progress`` records; its ``result``
        holds the bytes once the iteration has ended."""
        call, buffer = self._read_call("events", max_bytes, self._read_events)
        return ProgressIterator(call, lambda c: _outcome.blocks(c, buffer, max_bytes, "EVENT?"))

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
        return _outcome.blocks(call.run(progress), buffer, max_bytes, "DAT?")

    def iter_wave(
        self, start: int, count: int, step: int, max_bytes: int = MAX_ANSWER
    ) -> ProgressIterator[bytes]:
        """``wave()`` as an iterator of ``Progress`` records; its ``result``
        holds the bytes once the iteration has ended."""
        call, buffer = self._wave_call(start, count, step, max_bytes)
        return ProgressIterator(call, lambda c: _outcome.blocks(c, buffer, max_bytes, "DAT?"))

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
        _outcome.check(call.run(progress), os.fspath(path), filename=os.fspath(path))

    def iter_download(self, path: PathLike) -> ProgressIterator[None]:
        """``download()`` as an iterator of ``Progress`` records; ``total``
        is the file's size in bytes."""
        call = self._download_call(path)
        name = os.fspath(path)
        try:
            total: Optional[int] = os.path.getsize(name)
        except OSError:
            total = None
        return ProgressIterator(call, lambda c: _outcome.check(c, name, filename=name), total)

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
            plan = FetchPlan(path)
            try:
                call = self._fetch_call(plan.library_path).run(progress)
            except BaseException:
                plan.abandon(keep_partial)
                raise
            fetched = plan.finish(call, keep_partial)
            return _read_measurement(fetched.path) if read else fetched
        fd, temporary = tempfile.mkstemp(prefix="vellink-", suffix=".sor")
        os.close(fd)
        try:
            call = self._fetch_call(temporary)
            _outcome.check(call.run(progress), "the measurement file", filename=temporary)
            if read:
                return _read_measurement(temporary)
            with builtins.open(temporary, "rb") as f:
                data = f.read()
        finally:
            os.unlink(temporary)
        log_checksum(checksum(data), "the measurement file")
        return data

    def iter_fetch(
        self, path: PathLike, keep_partial: bool = False
    ) -> ProgressIterator[FetchedFile]:
        """``fetch(path)`` as an iterator of ``Progress`` records; its
        ``result`` is the ``FetchedFile`` once the iteration has ended."""
        plan = FetchPlan(path)
        call = self._fetch_call(plan.library_path)
        iterator = ProgressIterator(
            call, lambda c: plan.finish(c, keep_partial), cleanup=lambda: plan.abandon(keep_partial))
        # One never started leaves no temporary file behind either.
        weakref.finalize(iterator, plan.abandon)
        return iterator

    # ---- the block link ------------------------------------------------------

    def raw(self, data: bytes) -> None:
        """Writes ``data`` to the port as it is: no frame, no answer."""
        payload = bytes(data)
        length = ctypes.c_int32(len(payload))
        call = self._call("raw", lambda: library().VelSessionSendString(self._session, ctypes.byref(length), payload))
        _outcome.check(call, "raw bytes")

    def send_block(self, type: int, data: bytes = b"") -> None:
        """Sends one block of the given type (``BlockType``) with up to 256
        data bytes and waits for the unit's ACK, resending after a NAK."""
        payload = bytes(data)
        if len(payload) > A.BLOCK_DATA:
            raise ValueError(f"a block holds at most {A.BLOCK_DATA} bytes, not {len(payload)}")
        kind = ctypes.c_int32(int(type))
        length = ctypes.c_int32(len(payload))
        call = self._call(
            "send_block",
            lambda: library().VelSessionSendData(
                self._session, ctypes.byref(kind), ctypes.byref(length), payload
            ),
        )
        _outcome.check(call, "the block")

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
        _outcome.check(call, "a block")
        return Block(kind.value, buffer.raw[: length.value])

    # ---- the calls ------------------------------------------------------------

    def _ensure_open(self) -> None:
        if self._closed:
            raise E.PortError(f"the Unit on {self._port} is closed", operation="")

    def _new(self, operation: str, work: Callable[[], int]) -> Call:
        self._ensure_open()
        return Call(self, operation, work)

    def _call(self, operation: str, work: Callable[[], int]) -> Call:
        call = self._new(operation, work).run()
        call.outcome()
        return call

    def _restoring(self, work: Callable[[], int]) -> Callable[[], int]:
        # VelReset and VelDownload leave a reply timeout of five minutes
        # behind; the Unit keeps the one its user chose.
        ms = A.milliseconds(self._timeout)

        def run() -> int:
            try:
                return work()
            finally:
                library().VelSessionSetTimeOut(self._session, ms)

        return run

    def _read_call(
        self, operation: str, max_bytes: int, read: Callable[[int, Any], int]
    ) -> Tuple[Call, bytearray]:
        capacity, buffer, pointer = A.answer_room(max_bytes)
        call = self._new(operation, lambda: read(capacity, pointer))
        # Block n lands at 256 n: a block past capacity // 256 never fits.
        call.blocks_room = capacity // A.BLOCK_DATA + 1
        return call, buffer

    def _wave_call(
        self, start: int, count: int, step: int, max_bytes: int
    ) -> Tuple[Call, bytearray]:
        first, points, stride = (A.int32(n, v) for n, v in
                                 (("start", start), ("count", count), ("step", step)))
        return self._read_call(
            "wave",
            max_bytes,
            lambda c, b: library().VelSessionGetWaveData(self._session, first, points, stride, c, b),
        )

    def _read_events(self, capacity: int, buffer: Any) -> int:
        return int(library().VelSessionGetEventData(self._session, capacity, buffer))

    def _download_call(self, path: PathLike) -> Call:
        name = A.host_path(path)
        return self._new("download", self._restoring(lambda: library().VelSessionDownload(self._session, name)))

    def _fetch_call(self, path: PathLike) -> Call:
        name = A.host_path(path)
        return self._new("fetch", lambda: library().VelSessionFileRead(self._session, name))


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
    name = A.port_name(port)
    if baud not in BAUD_RATES:
        raise ValueError(f"baud must be one of {BAUD_RATES}, not {baud!r}")
    if not isinstance(parity, str) or parity.lower() not in A.PARITIES:
        raise ValueError(f"parity must be 'none', 'even' or 'odd', not {parity!r}")
    if stop_bits not in A.STOP_BITS:
        raise ValueError(f"stop_bits must be 1 or 2, not {stop_bits!r}")
    ms = A.milliseconds(timeout)
    attempts = A.attempts(retries)
    settings = _library.VelPortSettings(
        0, BAUD_RATES.index(baud), 0, A.PARITIES[parity.lower()], A.STOP_BITS[stop_bits]
    )
    lib = library()
    line = A.line_label(baud, parity.lower(), stop_bits)
    path = A.device_of(port)
    com = A.COM_NAME.fullmatch(port.upper())
    # A device the caller named (a path, or COM1/COM2 pointed elsewhere by
    # the environment) is diagnosed as the caller's choice, not the default.
    named = (
        com is None
        or port.upper() not in A.PORTS
        or bool(os.environ.get(f"VELLINK_COM{com.group(1)}"))
    )
    unit = Unit(port, timeout, attempts, line, path, named)
    calls.register(unit)

    def work() -> int:
        rc = int(lib.VelSessionOpen(name, ctypes.byref(settings), ctypes.byref(unit._session)))
        if rc != E.DONE:
            return rc
        calls.install_hooks(unit)
        lib.VelSessionSetTimeOut(unit._session, ms)
        lib.VelSessionRetry(unit._session, attempts)
        return rc

    try:
        call = Call(unit, "open", work).run()
        rc = call.outcome()
    except BaseException:
        calls.release(unit)
        raise
    if rc != E.DONE:
        calls.release(unit)
        raise _outcome.open_error(port, path, named, line, rc, call.trace)
    logger.debug(
        "%s opened: BaudRate %d, ByteSize 8, Parity %s, StopBits %d",
        port,
        baud,
        ("none", "even", "odd")[A.PARITIES[parity.lower()]],
        stop_bits,
    )
    return unit


def _read_measurement(path: PathLike) -> Any:
    """The fetched file read by the project's reader (vellink.sor)."""
    from . import sor

    return sor.read(path)
