"""The exceptions of the binding: every failure of the library is one of these.

The library reports failures as result codes that share one value space with
the unit's own error numbers; the binding asks the library which of the two a
result was (``VelLastUnitError``) rather than guessing from its value.
"""

from __future__ import annotations

from typing import List, Optional, Sequence, Tuple, Union

# The library's result codes (include/vellink.h).
DONE = 0
ERR_FAIL = -1
ERR_FILE_OPEN = -2
TIMEOUT = -14
ERR_RCV_NAK3 = -17
ERR_ANSWER_WRITE = -20
ERR_WRITE = -25
ERR_SND_NAK3 = -26
ERR_FILE_WRITE = -27
ERR_FILE_READ = -29
ERR_FILE_CLOSE = -30
ERR_OVERRUN = -100
ERR_PARITY = -101
ERR_FRAME = -102
ERR_NO_ROOM = -32769
ERR_SESSION_BUSY = -32770
ERR_PORT_NAME = -32771
ERR_NOT_SUPPORTED = -32772
# Why a network port (socket://HOST:PORT, rfc2217://HOST:PORT) did not open.
VEL_ERR_NET_URL = -200
VEL_ERR_NET_SCHEME = -201
VEL_ERR_NET_PORT = -202
VEL_ERR_NET_NAME = -203
VEL_ERR_NET_REFUSED = -204
VEL_ERR_NET_UNREACHABLE = -205
VEL_ERR_NET_TIMEOUT = -206
VEL_ERR_NET_RESET = -207
VEL_ERR_NET_OPTION = -208
VEL_ERR_NET_BAUD = -209
VEL_ERR_NET_DATASIZE = -210
VEL_ERR_NET_PARITY = -211
VEL_ERR_NET_STOPSIZE = -212

_MEANING = {
    ERR_FAIL: (
        "no usable answer from the unit"
        " (no answer in time, a damaged line, or an unexpected answer)"
    ),
    ERR_FILE_OPEN: "the host file could not be opened",
    TIMEOUT: "the line gave fewer bytes than asked in time, or reported an error",
    ERR_RCV_NAK3: "a block arrived damaged three times",
    ERR_ANSWER_WRITE: "an acknowledgement could not be written",
    ERR_WRITE: "writing to the port failed",
    ERR_SND_NAK3: "the unit refused the block three times (NAK)",
    ERR_FILE_WRITE: "the host file took fewer bytes than written",
    ERR_FILE_READ: "reading the host file failed before its end",
    ERR_FILE_CLOSE: "the host file could not be closed",
    ERR_OVERRUN: "receive over-run",
    ERR_PARITY: "parity error",
    ERR_FRAME: "framing error",
    ERR_NO_ROOM: "the answer did not fit",
    ERR_SESSION_BUSY: "another call is running on this port",
    ERR_PORT_NAME: (
        "not a port name (COM1 to COM256, a device path, socket://HOST:PORT"
        " or rfc2217://HOST:PORT)"
    ),
    ERR_NOT_SUPPORTED: "this build of the library cannot open that kind of port",
    VEL_ERR_NET_URL: "not a network port name (socket://HOST:PORT or rfc2217://HOST:PORT)",
    VEL_ERR_NET_SCHEME: "unknown kind of port (socket:// and rfc2217:// are known)",
    VEL_ERR_NET_PORT: "no TCP port, or one outside 1..65535",
    VEL_ERR_NET_NAME: "the host name was not found",
    VEL_ERR_NET_REFUSED: "the connection was refused",
    VEL_ERR_NET_UNREACHABLE: "the host cannot be reached",
    VEL_ERR_NET_TIMEOUT: "no connection or no answer within the reply timeout",
    VEL_ERR_NET_RESET: "the server closed the connection while it was being opened",
    VEL_ERR_NET_OPTION: "the server refused the COM-PORT-OPTION of RFC 2217 (try socket://)",
    VEL_ERR_NET_BAUD: "the server refused the baud rate (try socket://)",
    VEL_ERR_NET_DATASIZE: "the server refused 8 data bits (try socket://)",
    VEL_ERR_NET_PARITY: "the server refused the parity (try socket://)",
    VEL_ERR_NET_STOPSIZE: "the server refused the stop bits (try socket://)",
}

HOST_FILE_CODES = (ERR_FILE_OPEN, ERR_FILE_WRITE, ERR_FILE_READ, ERR_FILE_CLOSE)


def meaning(code: int) -> str:
    """A short English description of a library result code."""
    return _MEANING.get(code, f"result {code}")


class VellinkError(Exception):
    """Base class of every error the binding raises.

    Attributes:
        code: the library's result for the failed operation (an ``int``; for a
            unit error it is whatever the library returned, see ``UnitError``).
        operation: the name of the Unit method that failed.
        trace: the library's trace lines written during the failed call
            (they also went to the ``vellink`` logger; the message, a plain
            sentence, never holds them).
    """

    def __init__(
        self,
        message: str,
        code: int = ERR_FAIL,
        operation: str = "",
        trace: Sequence[str] = (),
    ) -> None:
        super().__init__(message)
        self.code = code
        self.operation = operation
        self.trace: List[str] = list(trace)


class UnitError(VellinkError):
    """The unit answered with an error block: it refused the request.

    Attributes:
        number: the error number as the unit sent it (not cut to 16 bits as
            the library's result is; ``code`` keeps that result).
    """

    def __init__(self, message: str, number: int, **kwargs: object) -> None:
        super().__init__(message, **kwargs)  # type: ignore[arg-type]
        self.number = number


class LinkError(VellinkError):
    """The exchange with the unit failed: no answer in time, NAKs, a damaged
    or unexpected answer, or the port could not be written."""


class PortError(VellinkError):
    """The port could not be used: absent, busy (held by another program or by
    another open Unit of this process), its settings refused, or closed.

    ``vellink.open`` raises one of the subclasses below when it can tell the
    cause (it looks at the device as velctl does, with the same words), and
    ``PortError`` itself otherwise.

    Attributes:
        device: the device that was opened (``None`` on Windows).
    """

    def __init__(self, message: str, device: Optional[str] = None, **kwargs: object) -> None:
        super().__init__(message, **kwargs)  # type: ignore[arg-type]
        self.device = device


class NoSuchPort(PortError):
    """Nothing is at the device's path (an adapter unplugged, a mistyped
    name), or no device answers behind it."""


class PermissionDenied(PortError):
    """The user may not open the device.

    Attributes:
        group: the device's group (``"dialout"`` on Debian), or ``""``.
        fix: what to do about it (``"sudo usermod -aG dialout $USER, then log
            out and in again"``), or ``""``.
    """

    def __init__(self, message: str, group: str = "", fix: str = "", **kwargs: object) -> None:
        super().__init__(message, **kwargs)  # type: ignore[arg-type]
        self.group = group
        self.fix = fix


class PortBusy(PortError):
    """Another program holds the port.

    Attributes:
        holders: ``(pid, command)`` of each process known to hold it, where
            the system tells (only processes the user may look at show);
            empty otherwise.
    """

    def __init__(
        self, message: str, holders: Sequence[Tuple[int, str]] = (), **kwargs: object
    ) -> None:
        super().__init__(message, **kwargs)  # type: ignore[arg-type]
        self.holders: List[Tuple[int, str]] = list(holders)


class NotASerialPort(PortError):
    """The path names something that is no serial port: a regular file, a
    directory, a device that is no terminal (as /dev/null is)."""


class SettingsRefused(PortError):
    """The port opened, but its driver refused the line settings (speed,
    parity or stop bits)."""


class HostFileError(VellinkError, OSError):
    """A file on the host could not be opened, read, written or closed.

    Attributes:
        filename: the host file's path, as given.
    """

    def __init__(self, message: str, filename: str = "", **kwargs: object) -> None:
        VellinkError.__init__(self, message, **kwargs)  # type: ignore[arg-type]
        self.filename = filename

    def __str__(self) -> str:
        return str(self.args[0])


class NoRoomError(VellinkError):
    """The answer was longer than the room given for it (``max_bytes``).

    The whole answer was still read from the unit, so the line is in step.

    Attributes:
        partial: what fitted: ``str`` for ``Unit.query``, ``bytes`` for
            ``Unit.events`` and ``Unit.wave``.
        size: the length of the whole answer in bytes, where it is known.
    """

    def __init__(
        self,
        message: str,
        partial: Union[str, bytes],
        size: Optional[int] = None,
        **kwargs: object,
    ) -> None:
        super().__init__(message, **kwargs)  # type: ignore[arg-type]
        self.partial = partial
        self.size = size


class DownloadIncompleteError(VellinkError):
    """The unit stopped reporting before it finished processing a download.

    Attributes:
        stage: the library's result, 1 (no status report at all), 2 (stopped
            after status 1) or 3 (stopped after status 2); also in ``code``.
    """

    def __init__(self, message: str, stage: int, **kwargs: object) -> None:
        super().__init__(message, code=stage, **kwargs)  # type: ignore[arg-type]
        self.stage = stage


class CancelledError(VellinkError):
    """The call was ended by ``Unit.cancel()`` from another thread."""
