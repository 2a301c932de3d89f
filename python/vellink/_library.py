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


# ---- libvellink-diag: velctl's words for a failure ---------------------------

_DIAG_HOLDERS = 8


class VelDiagOpenResult(ctypes.Structure):
    """Why a port did not open (vellink_diag.h)."""

    _fields_ = [
        ("cause", ctypes.c_int32),
        ("message", ctypes.c_char * 2048),
        ("group", ctypes.c_char * 64),
        ("fix", ctypes.c_char * 512),
        ("holders", ctypes.c_int32),
        ("pids", ctypes.c_int32 * _DIAG_HOLDERS),
        ("commands", (ctypes.c_char * 64) * _DIAG_HOLDERS),
    ]


class VelDiagEvents(ctypes.Structure):
    """What the trace showed of the line during one call."""

    _fields_ = [
        ("silences", ctypes.c_int32),
        ("line_errors", ctypes.c_int32),
        ("garbled", ctypes.c_int32),
        ("unit_naks", ctypes.c_int32),
    ]


class VelDiagBlocks(ctypes.Structure):
    """A multi-block read's block lengths, kept by VelDiagRecordBlocks."""

    _fields_ = [
        ("bytes", ctypes.c_int64),
        ("blocks", ctypes.c_int32),
        ("capacity", ctypes.c_int32),
        ("lengths", ctypes.POINTER(ctypes.c_int32)),
    ]


class VelDiagCall(ctypes.Structure):
    """A failed call, as the diagnosis describes it."""

    _fields_ = [
        ("operation", ctypes.c_int32),
        ("result", ctypes.c_int32),
        ("port_name", ctypes.c_char_p),
        ("device", ctypes.c_char_p),
        ("device_named", ctypes.c_int32),
        ("line", ctypes.c_char_p),
        ("text", ctypes.c_char_p),
        ("file", ctypes.c_char_p),
        ("timeout_ms", ctypes.c_int32),
        ("retries", ctypes.c_int32),
        ("capacity", ctypes.c_int64),
        ("has_unit_error", ctypes.c_int32),
        ("unit_error", ctypes.c_int32),
        ("events", VelDiagEvents),
        ("frontend", ctypes.c_int32),
    ]


_DIAG_SIGNATURES = {
    "VelDiagOpen": (
        [
            ctypes.c_char_p,
            ctypes.c_char_p,
            ctypes.c_int32,
            ctypes.c_char_p,
            ctypes.c_int32,
            ctypes.POINTER(VelDiagOpenResult),
        ],
        ctypes.c_int32,
    ),
    "VelDiagNoteTrace": ([ctypes.POINTER(VelDiagEvents), ctypes.c_char_p], None),
    "VelDiagDescribe": (
        [ctypes.POINTER(VelDiagCall), ctypes.c_char_p, ctypes.c_int32],
        ctypes.c_int32,
    ),
    "VelDiagSilentWaitMs": ([ctypes.c_int32] * 3, ctypes.c_int64),
}

DIAG_NAME = f"libvellink-diag.so.{ABI_MAJOR}"


def diagnosis_candidates(library_file: Optional[str], package_dir: Optional[Path] = None) -> List[str]:
    """Where libvellink-diag is looked for: where ``VELLINK_DIAG_LIBRARY``
    points, else beside the library in use, in the package, beside it, and
    on the system's library path."""
    explicit = os.environ.get("VELLINK_DIAG_LIBRARY")
    if explicit:
        return [explicit]
    here = package_dir or Path(__file__).resolve().parent
    found: List[str] = []
    directories = [Path(library_file).resolve().parent] if library_file else []
    for directory in directories + [here, here.parent]:
        path = directory / DIAG_NAME
        if path.is_file() and str(path) not in found:
            found.append(str(path))
    found.append(DIAG_NAME)
    return found


def load_diagnosis(library_file: Optional[str]) -> Optional[ctypes.CDLL]:
    """Loads libvellink-diag, or returns None where there is none (Windows,
    or a system without it): the exceptions then say less."""
    if sys.platform == "win32":
        return None
    for candidate in diagnosis_candidates(library_file):
        try:
            lib = ctypes.CDLL(candidate)
        except OSError:
            continue
        if not all(hasattr(lib, name) for name in _DIAG_SIGNATURES):
            continue
        for name, (argtypes, restype) in _DIAG_SIGNATURES.items():
            function = getattr(lib, name)
            function.argtypes = argtypes
            function.restype = restype
        return lib
    return None
