"""What a finished call's result stands for: its value, or the exception.

The library answers with a result code and, after a refusal, the unit's
error number; the trace lines say what the line showed. The sentences are
velctl's, from libvellink-diag, where that library is found; without it they
are plainer but the exception classes are the same.
"""

from __future__ import annotations

import ctypes
import os
from typing import TYPE_CHECKING, Any, List, Optional

from . import _arguments as A
from . import _errors as E
from . import _library
from ._call import Call, diagnosis

if TYPE_CHECKING:
    from ._unit import Unit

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


def check(call: Call, what: str, filename: Optional[str] = None) -> None:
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
    raise E.LinkError(_link_message(call, rc, what, filename), **common)


def answer(call: Call, room: Any, length: int, text: str, max_bytes: int) -> str:
    """A query's answer of several blocks; ``NoRoomError`` with what fitted
    when it was longer than ``max_bytes``."""
    if call.result == E.ERR_NO_ROOM and call.unit_error is None:
        partial = room.raw[:length].decode("latin-1")
        raise E.NoRoomError(
            f"the answer to {text!r} is longer than {max_bytes} bytes",
            partial=partial,
            code=call.result,
            operation="query",
            trace=call.trace,
        )
    check(call, text)
    return room.raw[:length].decode("latin-1")


def blocks(call: Call, buffer: bytearray, max_bytes: int, what: str) -> bytes:
    """A multi-block read's answer: the blocks where the library placed them,
    one after the other; ``NoRoomError`` with the whole blocks that fitted
    when there was not room for all."""
    check(call, what)
    capacity = min(max_bytes, A.MAX_ANSWER)
    placed = bytearray()
    whole = call.last_bytes  # the running byte count: every block's length
    fits = True
    for index, length in enumerate(call.block_lengths):
        offset = index * A.BLOCK_DATA
        if fits and offset + length <= capacity:
            placed += buffer[offset : offset + length]
        else:
            fits = False  # what follows a dropped block is no longer whole
    if call.blocks_beyond > 0:
        fits = False  # blocks that came past the room kept for their lengths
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


def _link_message(call: Call, rc: int, what: str, filename: Optional[str]) -> str:
    """velctl's sentence for a failed exchange, from what the trace showed
    of the line; the trace itself went to the logger."""
    diag = diagnosis()
    operation = _DIAG_OPERATIONS.get(call.operation)
    if diag is None or operation is None:
        return f"{call.operation} failed: {E.meaning(rc)}"
    unit: "Unit" = call.unit
    events = _library.VelDiagEvents()
    for line in call.trace:
        diag.VelDiagNoteTrace(ctypes.byref(events), line.encode("latin-1"))
    timeout = A.milliseconds(unit._timeout)
    details = _library.VelDiagCall(
        operation=operation,
        result=rc,
        port_name=os.fsencode(A.diagnosed_name(unit._port)),
        device=(unit._device or "").encode() or None,
        device_named=int(unit._device_named),
        line=unit._line.encode(),
        text=what.encode("latin-1", "replace") if call.operation in ("command", "query") else None,
        file=filename.encode() if filename else None,
        timeout_ms=timeout,
        retries=unit._retries,
        capacity=0,
        has_unit_error=0,
        unit_error=0,
        events=events,
        frontend=_DIAG_PYTHON,
    )
    message = ctypes.create_string_buffer(2048)
    diag.VelDiagDescribe(ctypes.byref(details), message, len(message))
    return message.value.decode("utf-8", "replace")


def open_error(
    port: str, path: Optional[str], named: bool, line: str, rc: int, trace: List[str]
) -> E.PortError:
    """The exception for a failed open: the device looked at as velctl does
    (after the library closed what it left open), in velctl's words."""
    if rc == E.ERR_PORT_NAME or (path is not None and "://" in path):
        return E.PortError(f"{port}: {E.meaning(rc)}", code=rc, operation="open", trace=trace)
    # Named as velctl names the same --port: "COM9 (/dev/ttyS8)", or the
    # path alone.
    name = A.diagnosed_name(port)
    common: Any = {"code": rc, "operation": "open", "trace": trace, "device": path}
    diag = diagnosis()
    if diag is None or path is None:
        where = f"{name} ({path})" if path and path != name else name
        if path is not None and not os.path.exists(path):
            return E.NoSuchPort(f"cannot open {where}: no such device", **common)
        return E.PortError(
            f"cannot open {where}: absent or in use by another program, or not a serial port",
            **common,
        )
    result = _library.VelDiagOpenResult()
    diag.VelDiagOpen(
        os.fsencode(name), os.fsencode(path), int(named), line.encode(), _DIAG_PYTHON,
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
