"""Unit.fetch(path) writes into the path as its user meant it, keeps an
earlier file on any failure, and reports the measurement file's checksum."""

from __future__ import annotations

import os
import stat
import subprocess
import sys
import threading
from pathlib import Path
from typing import List

import pytest

import vellink
from conftest import velunit_program

posix_only = pytest.mark.skipif(sys.platform == "win32", reason="FIFOs and links of POSIX")


def files_in(folder: Path) -> List[str]:
    return sorted(p.name for p in folder.iterdir())


def synthetic(tmp_path: Path) -> bytes:
    """The emulated unit's own measurement file, as it writes it."""
    out = tmp_path / "synthetic.sor"
    subprocess.run([velunit_program(), "--write-sor", str(out)], check=True, timeout=60)
    return out.read_bytes()


def test_a_regular_file_is_replaced_keeping_its_permissions(unit, tmp_path: Path) -> None:
    target = tmp_path / "trace.sor"
    target.write_bytes(b"earlier")
    target.chmod(0o600)
    fetched = unit.fetch(target)
    assert isinstance(fetched, vellink.FetchedFile)
    assert fetched.path == str(target)
    assert target.stat().st_size == fetched.size > 1000
    assert stat.S_IMODE(target.stat().st_mode) == 0o600
    assert fetched.checksum is not None and fetched.checksum.matches is True
    assert files_in(tmp_path) == ["trace.sor"]


@pytest.mark.parametrize(
    "unit_options, keep_partial, kept",
    [
        (["--error", "SAV=9"], False, "earlier"),  # refused by the unit
        (["--silent-after", "6"], False, "earlier"),  # cut off in mid-file
        (["--silent-after", "6"], True, "partial"),
    ],
    ids=["refused", "cut-off", "cut-off-keep-partial"],
)
def test_a_failed_fetch_keeps_the_earlier_file(
    open_unit, tmp_path: Path, unit_options, keep_partial, kept
) -> None:
    unit = open_unit(*unit_options, timeout=0.3)
    target = tmp_path / "trace.sor"
    target.write_bytes(b"earlier")
    with pytest.raises(vellink.VellinkError):
        unit.fetch(target, keep_partial=keep_partial)
    if kept == "earlier":
        assert target.read_bytes() == b"earlier"
    else:
        assert b"Map\0" == target.read_bytes()[:4] and target.stat().st_size < 5000
    assert files_in(tmp_path) == ["trace.sor"]


def test_an_interrupted_fetch_keeps_the_earlier_file(open_unit, tmp_path: Path) -> None:
    unit = open_unit("--baud", "115200")
    target = tmp_path / "trace.sor"
    target.write_bytes(b"earlier")

    class Stop(Exception):
        pass

    def stop_at_the_second(record: vellink.Progress) -> None:
        if record.blocks == 2:
            raise Stop

    with pytest.raises(Stop):
        unit.fetch(target, progress=stop_at_the_second)
    assert target.read_bytes() == b"earlier"
    with unit.iter_fetch(target) as transfer:
        for record in transfer:
            if record.blocks == 2:
                break
    assert target.read_bytes() == b"earlier"
    assert files_in(tmp_path) == ["trace.sor"]
    fetched = unit.iter_fetch(target)
    assert list(fetched) and fetched.result is not None
    assert fetched.result.checksum.matches is True


@posix_only
def test_a_link_is_followed_and_kept(unit, tmp_path: Path) -> None:
    (tmp_path / "elsewhere").mkdir()
    real = tmp_path / "elsewhere" / "real.sor"
    real.write_bytes(b"earlier")
    link = tmp_path / "link.sor"
    link.symlink_to(Path("elsewhere") / "real.sor")
    dangling = tmp_path / "dangling.sor"
    dangling.symlink_to(tmp_path / "elsewhere" / "new.sor")
    for path, written in ((link, real), (dangling, tmp_path / "elsewhere" / "new.sor")):
        fetched = unit.fetch(path)
        assert path.is_symlink()
        assert fetched.path == os.path.realpath(written)
        assert written.stat().st_size == fetched.size > 1000
    assert files_in(tmp_path / "elsewhere") == ["new.sor", "real.sor"]


@posix_only
def test_a_fifo_is_written_to_directly(unit, tmp_path: Path) -> None:
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    with pytest.raises(vellink.HostFileError) as nobody:
        unit.fetch(fifo)  # refused at once, before the unit measures
    assert "nobody is reading" in str(nobody.value) and nobody.value.code == -2
    got: List[bytes] = []
    reader = threading.Thread(target=lambda: got.append(fifo.read_bytes()))
    reader.start()
    try:
        fetched = None
        while reader.is_alive() and fetched is None:
            try:
                fetched = unit.fetch(fifo)
            except vellink.HostFileError:
                pass  # the reader has not opened it yet
    finally:
        reader.join(timeout=30)
    assert fetched is not None and fetched.checksum is None
    assert stat.S_ISFIFO(fifo.stat().st_mode)
    assert got[0][:4] == b"Map\0" and len(got[0]) == fetched.size > 1000
    assert files_in(tmp_path) == ["fifo"]


@posix_only
def test_a_device_is_written_to_directly(unit) -> None:
    fetched = unit.fetch("/dev/null")
    assert fetched.path == "/dev/null" and fetched.checksum is None
    assert stat.S_ISCHR(os.stat("/dev/null").st_mode)


def test_the_checksum_of_what_was_fetched(open_unit, tmp_path: Path, caplog) -> None:
    whole = synthetic(tmp_path)
    damaged = whole[:-1] + bytes([whole[-1] ^ 1])  # the stored value
    foreign = damaged.replace(b"emulated unit", b"Emulated unit")
    cases = [
        (whole, "matches", True, ""),
        (damaged, "does not match", False, "damaged on the line"),
        (foreign, "does not match", False, "no reading reproduces"),
        (b"S" * 1234, "unreadable", None, ""),
    ]
    for content, state, matches, says in cases:
        given = tmp_path / "given.sor"
        given.write_bytes(content)
        unit = open_unit("--sor", str(given))
        caplog.clear()
        fetched = unit.fetch(tmp_path / "out.sor")
        assert (tmp_path / "out.sor").read_bytes() == content
        assert fetched.checksum.state == state and fetched.checksum.matches is matches
        assert says in fetched.checksum.describe()
        assert vellink.checksum(content) == fetched.checksum
        warned = [r for r in caplog.records if r.levelname == "WARNING"]
        assert bool(warned) == (matches is False)
        unit.close()
