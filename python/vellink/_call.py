"""One library call: run where Ctrl-C can still end it, and reported on.

Every library operation blocks its caller until the exchange ends, for up to
five minutes while the unit resets or works through a download. So that
Ctrl-C still works at once, each operation runs on a short-lived worker
thread (ctypes lets go of the interpreter lock while the library runs) while
the calling thread waits in slices it can be interrupted in. When it is
interrupted it asks the library to cancel that Unit's call
(``VelSessionCancel``), waits for the worker to come back and raises
``KeyboardInterrupt``; the Unit is usable again straight away. The same
waiting thread passes the library's trace lines to the ``vellink`` logger and
its progress reports to the caller's callback, so user code never runs inside
the library's hooks.

The hooks are installed once a session, with the Unit's key as their
context: the registry here maps the key back to the Unit whose call is
running. What this module asks of a Unit is its ``_session`` (the library's
handle), its ``_lock`` (which serialises its calls), its ``_current`` call
and its ``_key``, ``_closed``; ``Unit`` itself is in ``_unit``.
"""

from __future__ import annotations

import atexit
import ctypes
import logging
import queue
import threading
from typing import TYPE_CHECKING, Any, Callable, Generic, Iterator, List, NamedTuple, Optional, TypeVar

from . import _errors as E
from . import _library

if TYPE_CHECKING:
    from ._unit import Unit

logger = logging.getLogger("vellink")
logger.addHandler(logging.NullHandler())

_OPERATIONS = {1: "wave", 2: "events", 3: "download", 4: "fetch"}
_SLICE = 0.05  # seconds between looks at the worker while waiting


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


def diagnosis() -> Optional[ctypes.CDLL]:
    """libvellink-diag, which words failures as velctl does; None without it."""
    global _diag_lib, _diag_loaded
    path = str(library()._name)  # takes _lib_lock itself
    with _lib_lock:
        if not _diag_loaded:
            _diag_loaded = True
            _diag_lib = _library.load_diagnosis(path)
        return _diag_lib


# ---- the registry and the hooks ----------------------------------------------


def new_key() -> int:
    """A number no other Unit of this process has had: its hooks' context."""
    global _next_key
    with _units_lock:
        key = _next_key
        _next_key += 1
        return key


def register(unit: "Unit") -> None:
    """Makes the Unit findable by its hooks, and closed at exit."""
    with _units_lock:
        _units[unit._key] = unit


def _active(context: Optional[int]) -> Optional["Call"]:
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


def install_hooks(unit: "Unit") -> None:
    """Points the session's trace and progress hooks at this module, with the
    Unit's key as their context, so that they know which Unit's call they
    report on."""
    lib = library()
    context = ctypes.c_void_p(unit._key)
    lib.VelSessionSetTraceHook(unit._session, _trace_hook, context)
    lib.VelSessionSetProgressHook(unit._session, _progress_hook, context)


# ---- one call ------------------------------------------------------------------


class _Done:
    pass


_DONE = _Done()


def _acquire(lock: threading.Lock) -> None:
    # In slices, so that Ctrl-C is seen on every platform.
    while not lock.acquire(timeout=_SLICE):
        pass


class Call:
    """One library call on its worker thread, and the waiting around it."""

    def __init__(self, unit: "Unit", operation: str, work: Callable[[], int]) -> None:
        self.unit = unit
        self.operation = operation
        self.work = work
        self.items: "queue.SimpleQueue[Any]" = queue.SimpleQueue()
        self.trace: List[str] = []
        self.block_lengths: List[int] = []
        self.last_bytes = 0
        # A multi-block read: room for the lengths of the blocks that can
        # be placed in its buffer (0 for every other call).
        self.blocks_room = 0
        self.blocks_beyond = 0  # blocks past the room, none of which fitted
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

    def _record_blocks_quietly(self) -> None:
        """With nobody to see the progress of a multi-block read, its block
        lengths are kept by libvellink-diag's hook instead of this module's:
        a call into Python on each block runs between two blocks on the
        link's path, and waits there for the interpreter's lock while other
        threads hold it (with many Units at once, most of a unit's rate).
        Without that library, this module's hook keeps them as before."""
        diag = diagnosis()
        recorder = getattr(diag, "VelDiagRecordBlocks", None) if diag is not None else None
        if recorder is None or self.blocks_room <= 0:
            return
        lengths = (ctypes.c_int32 * self.blocks_room)()
        record = _library.VelDiagBlocks(0, 0, self.blocks_room, lengths)
        hook = _library.PROGRESS_HOOK(ctypes.cast(recorder, ctypes.c_void_p).value)
        work = self.work
        unit = self.unit

        def quietly() -> int:
            lib = library()
            lib.VelSessionSetProgressHook(unit._session, hook, ctypes.byref(record))
            try:
                return work()
            finally:
                lib.VelSessionSetProgressHook(
                    unit._session, _progress_hook, ctypes.c_void_p(unit._key)
                )
                kept = min(record.blocks, self.blocks_room)
                self.block_lengths = lengths[:kept]
                self.blocks_beyond = record.blocks - kept
                self.last_bytes = record.bytes

        self.work = quietly

    def run(self, progress: Optional[ProgressCallback] = None) -> "Call":
        """Runs the call to its end, handing each report to ``progress``."""
        if progress is None:
            self._record_blocks_quietly()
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
        call: Call,
        finish: Callable[[Call], T],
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


# ---- cancel and close ------------------------------------------------------------


def cancel(unit: "Unit") -> None:
    """Ends the Unit's call in progress, from another thread."""
    current = unit._current
    lib = library()
    if current is None:
        return
    current.user_cancelled = True
    current.cancel_requested = True
    lib.VelSessionCancel(unit._session)


def close(unit: "Unit") -> None:
    """Cancels the Unit's call in progress, if any, and closes its session."""
    lib = library()
    current = unit._current
    if current is not None:
        current.cancel_requested = True
    while not unit._lock.acquire(timeout=_SLICE):
        if unit._current is not None:
            lib.VelSessionCancel(unit._session)
    try:
        _close_session(unit)
    finally:
        unit._lock.release()


def release(unit: "Unit") -> None:
    """Closes what a failed open left behind and frees its place."""
    _acquire(unit._lock)
    try:
        _close_session(unit)
    finally:
        unit._lock.release()


def _close_session(unit: "Unit") -> None:
    """Closes the Unit's session, if it was opened (its lock held)."""
    try:
        if unit._session:
            library().VelSessionClose(unit._session)
    finally:
        unit._session = _library.c_session()
        unit._closed = True
        with _units_lock:
            _units.pop(unit._key, None)


@atexit.register
def _close_at_exit() -> None:
    with _units_lock:
        units = list(_units.values())
    for unit in units:
        unit.close()
