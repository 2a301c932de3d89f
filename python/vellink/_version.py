"""The package's version: the library's, one number for both.

In the repository it is read from include/vellink.h, the number the build
checks its own against (cmake/version.cmake), so that a release cannot bump
the library and leave the binding behind. A wheel or a source archive carries
neither the header nor the repository: the build backend writes this module
into them again with the number in it (build_backend/vellink_wheel.py).
"""

from __future__ import annotations

import re
from pathlib import Path

HEADER = Path(__file__).resolve().parent.parent.parent / "include" / "vellink.h"

#: What a copy of the package away from the repository, that was not built,
#: says it is.
UNKNOWN = "0+unknown"


def from_header(header: Path = HEADER) -> str:
    """The VELLINK_VERSION string the library's header defines."""
    found = re.search(r'^#define VELLINK_VERSION "([^"]+)"', header.read_text(encoding="utf-8"),
                      re.M)
    if not found:
        raise ValueError(f"{header} defines no VELLINK_VERSION")
    return found.group(1)


try:
    __version__ = from_header()
except OSError:
    __version__ = UNKNOWN
