"""Python values as the library takes them, checked before any call is made.

A wrong argument is a ``TypeError`` or ``ValueError`` raised here, on the
caller's thread, before the unit is asked anything: the library would only
say that the call failed.
"""

from __future__ import annotations

import ctypes
import os
import re
import sys
from typing import Any, Optional, Tuple, Union

#: The most answer data the library places for one multi-block read: 32768
#: blocks of 256 bytes. The default room for ``events``, ``wave`` and ``query``.
MAX_ANSWER = 32768 * 256

#: Line speeds the library offers, in bit/s.
BAUD_RATES = (9600, 19200, 38400, 57600, 115200)

PARITIES = {"none": 0, "even": 1, "odd": 2, "n": 0, "e": 1, "o": 2}
STOP_BITS = {1: 0, 2: 1}
BLOCK_DATA = 256

# The two names the diagnosis knows by their own (velctl's --port COM1/COM2).
PORTS = {"COM1": 0, "COM2": 1}
COM_NAME = re.compile(r"COM([1-9][0-9]{0,2})")

PathLike = Union[str, "os.PathLike[str]"]


def text(value: str, what: str, limit: Optional[int] = BLOCK_DATA) -> bytes:
    if not isinstance(value, str):
        raise TypeError(f"{what} must be str, not {type(value).__name__}")
    data = value.encode("ascii")
    if b"\0" in data:
        raise ValueError(f"{what} must not contain NUL")
    if limit is not None and len(data) > limit:
        raise ValueError(f"{what} is {len(data)} bytes; one block holds at most {limit}")
    return data


def host_path(path: PathLike) -> bytes:
    # The library opens host files with the C runtime: on Windows in the ANSI
    # code page, elsewhere as the file system's bytes.
    name = os.fspath(path)
    if sys.platform == "win32":
        return os.fsdecode(name).encode("mbcs")
    return os.fsencode(name)


def milliseconds(seconds: Optional[float]) -> int:
    if seconds is None:
        return -1
    ms = round(float(seconds) * 1000)
    if not 0 <= ms <= 2**31 - 1:
        limit = (2**31 - 1) / 1000
        raise ValueError(f"timeout must be 0 to {limit} seconds or None, not {seconds}")
    return ms


def attempts(retries: int) -> int:
    if isinstance(retries, bool) or not isinstance(retries, int) or not 0 <= retries < 2**31:
        raise ValueError(f"retries must be a non-negative int, not {retries!r}")
    return retries


def int32(name: str, value: int) -> int:
    if not -(2**31) <= int(value) < 2**31:
        raise ValueError(f"{name} must fit in 32 bits, not {value}")
    return int(value)


def answer_room(max_bytes: int) -> Tuple[int, bytearray, Any]:
    """Room for a multi-block read: its capacity, the buffer and a pointer
    the library writes through."""
    if max_bytes < 0:
        raise ValueError("max_bytes must not be negative")
    capacity = min(max_bytes, MAX_ANSWER)
    # bytearray takes zeroed memory from the system lazily, so the
    # generous default room costs nothing until it is written.
    buffer = bytearray(max(capacity, 1))
    pointer = (ctypes.c_char * len(buffer)).from_buffer(buffer)
    return capacity, buffer, pointer


def port_name(port: str) -> bytes:
    """The port name as the library takes it."""
    if not isinstance(port, str):
        raise TypeError(f"port must be str, not {type(port).__name__}")
    if sys.platform == "win32":
        return port.encode("mbcs")
    return os.fsencode(port)


def diagnosed_name(port: str) -> str:
    """The port's name in the diagnosis's messages, as velctl's --port gives
    it: a COM name in capitals, any other name (a path) as it is."""
    return port.upper() if COM_NAME.fullmatch(port.upper()) else port


def device_of(port: str) -> Optional[str]:
    """The device a port name stands for on this host, to say why an open
    failed; None where there is no file to look at."""
    if "://" in port:
        return port
    if sys.platform == "win32":
        return None
    match = COM_NAME.fullmatch(port.upper())
    if match:
        number = int(match.group(1))
        if number <= 2:
            return os.environ.get(f"VELLINK_COM{number}") or f"/dev/ttyS{number - 1}"
        return f"/dev/ttyS{number - 1}"
    if port.startswith("/"):
        return port
    return None


def line_label(baud: int, parity: str, stop_bits: int) -> str:
    return f"{baud} 8{parity[0].upper()}{stop_bits}"
