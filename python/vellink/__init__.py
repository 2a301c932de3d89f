"""vellink: drive the optical test unit over its serial line from Python.

A binding over the vellink shared library, in pure Python::

    import vellink

    with vellink.open("COM1", baud=9600, timeout=2.0, retries=2) as unit:
        print(unit.command("MED 0"))            # str answer; raises on a refusal
        events = unit.events()                  # bytes (the emulated unit's: ASCII text)
        points = unit.wave(0, 1000, 1)          # bytes
        unit.download("setup.bin", progress=print)
        unit.fetch("trace.sor")                 # the measurement file

See ``help(vellink.Unit)`` for the operations and ``help(vellink.open)`` for
the settings. Failures raise ``VellinkError`` and its subclasses; Ctrl-C ends
any call at once. The library is found where ``VELLINK_LIBRARY`` points, else
in this package, else beside it, else on the system's library path.
"""

from ._errors import (
    CancelledError,
    DownloadIncompleteError,
    HostFileError,
    LinkError,
    NoRoomError,
    NoSuchPort,
    NotASerialPort,
    PermissionDenied,
    PortBusy,
    PortError,
    SettingsRefused,
    UnitError,
    VellinkError,
)
from ._checksum import Checksum, checksum
from ._library import LibraryNotFound
from . import sor  # measurement files read and compared (vellink.sor.read, .compare)
from ._arguments import BAUD_RATES, MAX_ANSWER
from ._call import Progress, ProgressIterator, library_path
from ._hostfile import FetchedFile
from ._unit import Block, BlockType, Unit, open
from ._version import __version__  # the library's: include/vellink.h

__all__ = [
    "BAUD_RATES",
    "MAX_ANSWER",
    "Block",
    "BlockType",
    "CancelledError",
    "Checksum",
    "DownloadIncompleteError",
    "FetchedFile",
    "HostFileError",
    "LibraryNotFound",
    "LinkError",
    "NoRoomError",
    "NoSuchPort",
    "NotASerialPort",
    "PermissionDenied",
    "PortBusy",
    "PortError",
    "SettingsRefused",
    "Progress",
    "ProgressIterator",
    "Unit",
    "UnitError",
    "VellinkError",
    "checksum",
    "library_path",
    "open",
]
