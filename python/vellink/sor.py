"""Measurement files (.SOR) read, and two measurements of a fibre compared.

Both go through the project's own reader, the shared library
``libvellink_sor`` (``vellink_sor.dll`` on Windows) that a wheel carries
beside the driver's::

    from vellink import sor

    m = sor.read("trace.sor")
    print(m.wavelength_nm, m.checksum, len(m.km))
    for e in m.events:
        print(e.number, e.distance_km, e.loss_db, e.kind)

    c = sor.compare("reference.sor", "today.sor")
    if c.changed:
        print(c.fibre_end_km, c.first_deviation_km, c.changes)

The library is found where ``VELLINK_SOR_LIBRARY`` points, else in this
package, else beside it, else on the system's library path.
"""

from __future__ import annotations

import ctypes
import ctypes.util
import json
import os
import sys
from array import array
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any, Dict, List, Optional, Union

PathLike = Union[str, "os.PathLike[str]"]

__all__ = [
    "Change",
    "Comparison",
    "Event",
    "Measurement",
    "SorError",
    "compare",
    "read",
]


class SorError(OSError):
    """The file could not be read as a measurement file (or not at all), or
    the reader's library could not be loaded."""


# ---- the library ---------------------------------------------------------------


def _file_names() -> List[str]:
    if sys.platform == "win32":
        return ["vellink_sor.dll", "libvellink_sor.dll"]
    if sys.platform == "darwin":
        return ["libvellink_sor.0.dylib", "libvellink_sor.dylib"]
    return ["libvellink_sor.so.0", "libvellink_sor.so"]


def _candidates() -> List[str]:
    explicit = os.environ.get("VELLINK_SOR_LIBRARY")
    if explicit:
        return [explicit]
    here = Path(__file__).resolve().parent
    found = [str(d / n) for d in (here, here.parent) for n in _file_names() if (d / n).is_file()]
    found.extend(_file_names())
    system = ctypes.util.find_library("vellink_sor")
    if system:
        found.append(system)
    return found


_lib: Optional[ctypes.CDLL] = None


def _library() -> ctypes.CDLL:
    global _lib
    if _lib is not None:
        return _lib
    errors = []
    for candidate in _candidates():
        try:
            lib = ctypes.CDLL(candidate)
        except OSError as exc:
            errors.append(f"{candidate}: {exc}")
            continue
        if not hasattr(lib, "VelSorRead"):
            errors.append(f"{candidate}: not the measurement-file reader")
            continue
        lib.VelSorRead.argtypes = [ctypes.c_char_p]
        lib.VelSorRead.restype = ctypes.c_void_p
        lib.VelSorStatus.argtypes = [ctypes.c_void_p]
        lib.VelSorStatus.restype = ctypes.c_int32
        lib.VelSorJson.argtypes = [ctypes.c_void_p]
        lib.VelSorJson.restype = ctypes.c_char_p
        double_pp = ctypes.POINTER(ctypes.POINTER(ctypes.c_double))
        lib.VelSorTrace.argtypes = [ctypes.c_void_p, double_pp, double_pp]
        lib.VelSorTrace.restype = ctypes.c_int64
        lib.VelSorClose.argtypes = [ctypes.c_void_p]
        lib.VelSorClose.restype = None
        lib.VelSorCompare.argtypes = [ctypes.c_void_p, ctypes.c_void_p] + [ctypes.c_double] * 4
        lib.VelSorCompare.restype = ctypes.c_void_p
        lib.VelSorFree.argtypes = [ctypes.c_void_p]
        lib.VelSorFree.restype = None
        _lib = lib
        return lib
    raise SorError("the measurement-file reader could not be loaded; set VELLINK_SOR_LIBRARY "
                   "to its path. Tried:\n  " + "\n  ".join(errors))


# ---- a measurement ---------------------------------------------------------------


@dataclass(frozen=True)
class Event:
    """One event of the file's table."""

    number: int
    distance_km: float
    loss_db: float
    reflectance_db: float  # 0.0: not reflective
    kind: str  # "reflective", "non-reflective", "end of fibre, reflective", ...
    code: str
    comment: str


@dataclass
class Measurement:
    """A measurement file as the reader took it."""

    path: str
    version: int
    wavelength_nm: Optional[float]
    pulse_width_ns: Optional[int]
    range_km: Optional[float]
    spacing_m: Optional[float]
    group_index: Optional[float]
    date: Optional[str]
    general: Dict[str, Any]  # cable and fibre ids, locations, operator, comment, ...
    supplier: Dict[str, Any]  # supplier, OTDR, module, their serial numbers, software
    events: List[Event]
    end_to_end_loss_db: Optional[float]
    return_loss_db: Optional[float]
    checksum: str  # "matches", "does not match" or "absent"
    unknown_blocks: List[Dict[str, Any]]  # blocks of other names: name, revision, size, offset
    notes: List[str]  # oddities that did not stop the reading
    km: "array[float]"  # the trace: distance of each point ...
    db: "array[float]"  # ... and its level, dB (0 at the top of the scale, below it negative)
    raw: Dict[str, Any] = field(repr=False)  # the whole reading, as velctl sor --json gives it
    _handle: Optional[int] = field(default=None, repr=False, compare=False)

    def __del__(self) -> None:
        handle, self._handle = self._handle, None
        if handle and _lib is not None:
            _lib.VelSorClose(handle)


def read(path: PathLike) -> Measurement:
    """Reads a measurement file (SR-4731 .SOR, version 1 or 2); raises
    ``SorError`` when it cannot be opened or is not one."""
    lib = _library()
    name = os.fspath(path)
    handle = lib.VelSorRead(name.encode("utf-8"))
    if not handle:
        raise MemoryError("reading " + name)
    try:
        reading = json.loads(lib.VelSorJson(handle).decode("utf-8"))
        if lib.VelSorStatus(handle) != 0:
            raise SorError(reading.get("error", "cannot read " + name))
        km_p = ctypes.POINTER(ctypes.c_double)()
        db_p = ctypes.POINTER(ctypes.c_double)()
        n = lib.VelSorTrace(handle, ctypes.byref(km_p), ctypes.byref(db_p))
        km = array("d", ctypes.string_at(km_p, n * 8) if n else b"")
        db = array("d", ctypes.string_at(db_p, n * 8) if n else b"")
    except BaseException:
        lib.VelSorClose(handle)
        raise
    fixed = reading.get("fixed") or {}
    pulses = fixed.get("pulseWidths") or []
    summary = reading.get("summary") or {}
    events = [
        Event(e["number"], e["distanceKm"], e["lossDb"], e["reflectanceDb"], e["kind"],
              e["code"], e["comment"])
        for e in reading.get("events") or []
    ]
    return Measurement(
        path=name,
        version=reading["version"],
        wavelength_nm=fixed.get("wavelengthNm"),
        pulse_width_ns=pulses[0]["ns"] if pulses else None,
        range_km=fixed.get("rangeKm"),
        spacing_m=pulses[0]["spacingM"] if pulses else None,
        group_index=fixed.get("groupIndexValue"),
        date=fixed.get("date"),
        general=reading.get("general") or {},
        supplier=reading.get("supplier") or {},
        events=events,
        end_to_end_loss_db=summary.get("endToEndLossDb"),
        return_loss_db=summary.get("returnLossDb"),
        checksum=reading["checksum"]["state"],
        unknown_blocks=[b for b in reading["blocks"] if not b["known"]],
        notes=reading["notes"],
        km=km,
        db=db,
        raw=reading,
        _handle=handle,
    )


# ---- a comparison ----------------------------------------------------------------


@dataclass(frozen=True)
class Change:
    """One line of the comparison's table."""

    number: int
    change: str  # "new", "vanished", "changed" or "fibre end"
    distance_km: float
    loss_changed: bool
    reflectance_changed: bool
    reference: Optional[Dict[str, Any]]  # the event in each file (None: not there)
    current: Optional[Dict[str, Any]]


@dataclass
class Comparison:
    """What changed on the fibre against its reference, and where."""

    changed: bool
    warnings: List[str]
    # What each file was taken with, under "reference" and "current":
    # wavelengthNm, pulseNs, rangeKm, points, spacingM.
    settings: Dict[str, Dict[str, Any]]
    changes: List[Change]
    fibre_end_km: Optional[float]
    reference_end_km: Optional[float]
    end_moved: bool
    end_to_end_loss_change_db: Optional[float]
    first_deviation_km: Optional[float]  # the place to send someone; None: nowhere
    offset_db: Optional[float]  # the level alignment of the current trace
    tolerance_km: float
    km: List[float]  # the common axis ...
    deviation_db: List[Optional[float]]  # ... and the deviation on it (None past both ends)
    raw: Dict[str, Any] = field(repr=False)


def compare(
    reference: Union[Measurement, PathLike],
    current: Union[Measurement, PathLike],
    *,
    tolerance_m: Optional[float] = None,
    loss_threshold_db: Optional[float] = None,
    reflectance_threshold_db: Optional[float] = None,
    deviation_threshold_db: Optional[float] = None,
) -> Comparison:
    """Compares a measurement with its fibre's reference, as ``velctl sor
    diff`` does; a threshold left at None takes its default (see ``velctl
    sor --help``). Files are read first when given by path."""
    ref = reference if isinstance(reference, Measurement) else read(reference)
    cur = current if isinstance(current, Measurement) else read(current)
    lib = _library()

    def option(value: Optional[float], scale: float = 1.0) -> float:
        return -1.0 if value is None else float(value) * scale

    text = lib.VelSorCompare(ref._handle, cur._handle, option(tolerance_m, 0.001),
                             option(loss_threshold_db), option(reflectance_threshold_db),
                             option(deviation_threshold_db))
    if not text:
        raise SorError("the two measurements cannot be compared")
    try:
        result = json.loads(ctypes.string_at(text).decode("utf-8"))
    finally:
        lib.VelSorFree(text)
    if not result["ok"]:
        raise SorError(result.get("error", "the two measurements cannot be compared"))
    end = result["end"]
    alignment = result.get("alignment") or {}
    first = result.get("firstDeviation")
    deviation = result.get("deviation") or {"km": [], "db": []}
    return Comparison(
        changed=result["changed"],
        warnings=result["warnings"],
        settings=result["settings"],
        changes=[
            Change(c["number"], c["change"], c["distanceKm"], c["lossChanged"],
                   c["reflectanceChanged"], c["reference"], c["current"])
            for c in result["changes"]
        ],
        fibre_end_km=end["currentKm"],
        reference_end_km=end["referenceKm"],
        end_moved=end["moved"],
        end_to_end_loss_change_db=result["endToEndLoss"]["changeDb"],
        first_deviation_km=first["distanceKm"] if first else None,
        offset_db=alignment.get("offsetDb"),
        tolerance_km=result["thresholds"]["toleranceKm"],
        km=deviation["km"],
        deviation_db=deviation["db"],
        raw=result,
    )
