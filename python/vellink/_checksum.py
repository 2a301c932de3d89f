"""The measurement file's own checksum, as a fetch reports it.

A measurement file (SR-4731, versions 1 and 2) ends with a Cksum block that
holds a CRC-16 (polynomial 0x1021, from 0xFFFF, no reflection, no final XOR).
Instruments differ in what they sum: every byte before the stored value, or
only the blocks before the Cksum block; either reading counts as a match.
Many instruments write a value that neither reading reproduces, so a mismatch
is something to report, not a reason to refuse the file. The emulated unit's
checksum always matches: there a mismatch means damage on the line.
"""

from __future__ import annotations

import struct
from typing import List, NamedTuple, Optional, Tuple


class Checksum(NamedTuple):
    """What a measurement file's checksum says.

    Attributes:
        state: ``"matches"``, ``"does not match"``, ``"absent"`` (no Cksum
            block) or ``"unreadable"`` (not a measurement file whose blocks
            can be found).
        stored: the value the file holds, if any.
        computed: the CRC-16 of every byte before the stored value, if any.
        emulated: the file names the emulated unit as its maker.
    """

    state: str
    stored: Optional[int] = None
    computed: Optional[int] = None
    emulated: bool = False

    @property
    def matches(self) -> Optional[bool]:
        """True or False when the file holds a checksum; None otherwise."""
        if self.state in ("matches", "does not match"):
            return self.state == "matches"
        return None

    def describe(self) -> str:
        """The state in a sentence, for a log line or a message."""
        if self.state == "matches":
            return f"its checksum matches (0x{self.stored:04X})"
        if self.state == "absent":
            return "it holds no checksum"
        if self.state == "unreadable":
            return "not a readable measurement file, so its checksum cannot be checked"
        text = (
            f"its checksum does not match: the file holds 0x{self.stored:04X}, "
            f"its bytes give 0x{self.computed:04X}"
        )
        if self.emulated:
            return text + "; the emulated unit's checksum always matches, so the file was " \
                "damaged on the line"
        return text + "; many instruments write a checksum that no reading reproduces"


def crc16(data: bytes) -> int:
    """CRC-16, polynomial 0x1021, initial value 0xFFFF, no reflection."""
    crc = 0xFFFF
    for byte in data:
        crc ^= byte << 8
        for _ in range(8):
            crc = ((crc << 1) ^ 0x1021) & 0xFFFF if crc & 0x8000 else (crc << 1) & 0xFFFF
    return crc


def _blocks(data: bytes) -> Tuple[int, List[Tuple[str, int, int]]]:
    """The version and the (name, offset, size) of each block the Map lists."""
    named = data[:4] == b"Map\0"
    at = 4 if named else 0
    revision, map_size, count = struct.unpack_from("<HIH", data, at)
    if not named and not 100 <= revision <= 199:
        raise ValueError("no Map")
    if map_size > len(data) or count == 0:
        raise ValueError("a Map that does not fit")
    at += 8
    blocks = [("Map", 0, map_size)]
    offset = map_size
    for _ in range(count - 1):
        end = data.index(b"\0", at, map_size)
        name = data[at:end].decode("latin-1")
        _, size = struct.unpack_from("<HI", data, end + 1)
        at = end + 7
        if at > map_size or offset + size > len(data):
            raise ValueError("a block past the end")
        blocks.append((name, offset, size))
        offset += size
    return (2 if named else 1), blocks


def checksum(data: bytes) -> Checksum:
    """The checksum of a measurement file given as its bytes."""
    try:
        version, blocks = _blocks(bytes(data))
    except (ValueError, struct.error):
        return Checksum("unreadable")
    emulated = False
    for name, offset, size in blocks:
        if name == "SupParams":
            fields = data[offset : offset + size].split(b"\0")
            emulated = b"velunit" in fields and b"emulated unit" in fields
    for name, offset, size in blocks:
        if name != "Cksum":
            continue
        value_at = offset + (len(b"Cksum\0") if version >= 2 else 0)
        if value_at + 2 > offset + size:
            return Checksum("absent", emulated=emulated)
        (stored,) = struct.unpack_from("<H", data, value_at)
        whole = crc16(data[:value_at])
        blocks_only = crc16(data[:offset])
        state = "matches" if stored in (whole, blocks_only) else "does not match"
        return Checksum(state, stored, whole, emulated)
    return Checksum("absent", emulated=emulated)
