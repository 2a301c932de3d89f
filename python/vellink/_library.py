"""Finding and loading the vellink shared library, and its C declarations.

Nothing here talks to a unit: this module only knows where the library may
be, how it is called on this platform, and the argument and result types of
each exported operation, so that the rest of the package never spells a
ctypes declaration.
"""

from __future__ import annotations

import ctypes
import ctypes.util
import os
import struct
import sys
from pathlib import Path
from typing import List, Optional

#: Major version of the library's interface this binding is written for: the
#: N of ``libvellink.so.N`` on the system's library path.
ABI_MAJOR = 0

# 32-bit Windows builds export __stdcall operations (VEL_CALL in the header);
# everywhere else the platform's C convention is used.
_STDCALL = sys.platform == "win32" and struct.calcsize("P") == 4

if _STDCALL:
    _Library = ctypes.WinDLL  # type: ignore[attr-defined]
    _FUNCTYPE = ctypes.WINFUNCTYPE  # type: ignore[attr-defined]
else:
    _Library = ctypes.CDLL
    _FUNCTYPE = ctypes.CFUNCTYPE

c_int32_p = ctypes.POINTER(ctypes.c_int32)


class VelPortSettings(ctypes.Structure):
    """The five selectors VelOpen takes, each an index into a table."""

    _fields_ = [
        ("PortIndex", ctypes.c_int32),
        ("BaudIndex", ctypes.c_int32),
        ("ByteSizeIndex", ctypes.c_int32),
        ("ParityIndex", ctypes.c_int32),
        ("StopBitsIndex", ctypes.c_int32),
    ]


class VelProgress(ctypes.Structure):
    """One progress report, valid only while the hook runs."""

    _fields_ = [
        ("operation", ctypes.c_int32),
        ("blocks", ctypes.c_int32),
        ("bytes", ctypes.c_int64),
        ("total", ctypes.c_int64),
        ("stage", ctypes.c_int32),
    ]


TRACE_HOOK = _FUNCTYPE(None, ctypes.c_char_p, ctypes.c_void_p)
PROGRESS_HOOK = _FUNCTYPE(None, ctypes.POINTER(VelProgress), ctypes.c_void_p)

# The library's session handle (VelSession *), opaque to the binding.
c_session = ctypes.c_void_p

# Name: (argument types). Every operation returns int32_t. The package drives
# each Unit through a session of its own, so that several units work at once
# from different threads; the default session of VelOpen is not used.
_SIGNATURES = {
    "VelSessionOpen": [
        ctypes.c_char_p,
        ctypes.POINTER(VelPortSettings),
        ctypes.POINTER(c_session),
    ],
    "VelSessionClose": [c_session],
    "VelSessionSetTimeOut": [c_session, ctypes.c_int32],
    "VelSessionRetry": [c_session, ctypes.c_int32],
    "VelSessionOverRunCnt": [c_session, c_int32_p],
    "VelSessionSendData": [c_session, c_int32_p, c_int32_p, ctypes.c_void_p],
    "VelSessionSendString": [c_session, c_int32_p, ctypes.c_void_p],
    "VelSessionReceiveData": [c_session, c_int32_p, c_int32_p, ctypes.c_void_p],
    "VelSessionSendCommand": [c_session, ctypes.c_char_p, ctypes.c_void_p],
    "VelSessionSendCommandOverN": [
        c_session,
        ctypes.c_char_p,
        ctypes.c_void_p,
        ctypes.c_int32,
        c_int32_p,
    ],
    "VelSessionReset": [c_session],
    "VelSessionGetWaveData": [c_session] + [ctypes.c_int32] * 4 + [ctypes.c_void_p],
    "VelSessionGetEventData": [c_session, ctypes.c_int32, ctypes.c_void_p],
    "VelSessionDownload": [c_session, ctypes.c_char_p],
    "VelSessionFileRead": [c_session, ctypes.c_char_p],
    "VelSessionSetTraceHook": [c_session, TRACE_HOOK, ctypes.c_void_p],
    "VelSessionSetProgressHook": [c_session, PROGRESS_HOOK, ctypes.c_void_p],
    # Ctrl-C and Unit.cancel() end a call through this one...
    "VelSessionCancel": [c_session],
    # ...and this one tells the unit's error numbers from the library's codes.
    "VelSessionLastUnitError": [c_session, c_int32_p],
}


def _file_names() -> List[str]:
    """The library's file names on this platform, preferred first."""
    if sys.platform == "win32":
        return ["vellink.dll"]
    if sys.platform == "darwin":
        return [f"libvellink.{ABI_MAJOR}.dylib", "libvellink.dylib"]
    return [f"libvellink.so.{ABI_MAJOR}", "libvellink.so"]


def candidates(package_dir: Optional[Path] = None) -> List[str]:
    """Where the library is looked for, in order.

    1. the file ``VELLINK_LIBRARY`` names;
    2. the package's own directory (a wheel carries the library there);
    3. the directory beside the package (a source tree or a plain copy);
    4. the system's library path, by the versioned name.
    """
    found: List[str] = []
    explicit = os.environ.get("VELLINK_LIBRARY")
    if explicit:
        return [explicit]
    here = package_dir or Path(__file__).resolve().parent
    for directory in (here, here.parent):
        for name in _file_names():
            path = directory / name
            if path.is_file():
                found.append(str(path))
    found.extend(_file_names())
    system = ctypes.util.find_library("vellink")
    if system and system not in found:
        found.append(system)
    return found


class LibraryNotFound(OSError):
    """The shared library could not be loaded from any of the places tried."""


def load(package_dir: Optional[Path] = None) -> ctypes.CDLL:
    """Loads the library and declares every operation on it."""
    errors: List[str] = []
    for candidate in candidates(package_dir):
        try:
            lib = _Library(candidate)
        except OSError as exc:
            errors.append(f"{candidate}: {exc}")
            continue
        missing = [name for name in _SIGNATURES if not hasattr(lib, name)]
        if missing:
            errors.append(f"{candidate}: not a vellink library (no {', '.join(missing)})")
            continue
        _declare(lib)
        return lib
    raise LibraryNotFound(
        "the vellink library could not be loaded; set VELLINK_LIBRARY to its path. Tried:\n  "
        + "\n  ".join(errors)
    )


def _declare(lib: ctypes.CDLL) -> None:
    for name, argtypes in _SIGNATURES.items():
        function = getattr(lib, name)
        function.argtypes = argtypes
        function.restype = ctypes.c_int32
