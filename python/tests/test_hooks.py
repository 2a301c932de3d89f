"""The library's trace as log records, and progress as callbacks and iterators."""

from __future__ import annotations

import logging
import os
from pathlib import Path

import pytest

import vellink


def test_open_traces_the_port_settings(velunit, caplog) -> None:
    caplog.set_level(logging.DEBUG, logger="vellink")
    with vellink.open(velunit().device, baud=38400):
        pass
    lines = [r.getMessage() for r in caplog.records if r.name == "vellink"]
    assert any("BaudRate" in line and "38400" in line for line in lines)
    assert all(r.levelno == logging.DEBUG for r in caplog.records if r.name == "vellink")


def test_naks_and_resends_are_traced(open_unit, caplog) -> None:
    unit = open_unit("--nak-first", "1")
    caplog.clear()
    caplog.set_level(logging.DEBUG, logger="vellink")
    unit.command("MED 0")
    assert any("NAK" in r.getMessage().upper() for r in caplog.records if r.name == "vellink")


def test_trace_lines_are_logged_on_the_calling_thread(open_unit, caplog) -> None:
    unit = open_unit("--nak-first", "1")
    caplog.set_level(logging.DEBUG, logger="vellink")
    caplog.clear()
    unit.command("MED 0")
    import threading

    assert {r.thread for r in caplog.records if r.name == "vellink"} == {threading.get_ident()}


def test_event_progress_counts_every_block(open_unit) -> None:
    unit = open_unit("--events", "30")
    records = []
    table = unit.events(progress=records.append)
    assert [r.blocks for r in records] == list(range(1, len(records) + 1))
    assert len(records) == (len(table) + 255) // 256
    assert records[-1] == vellink.Progress("events", len(records), len(table), None, 0)


def test_download_progress_ends_with_the_unit_stages(unit, tmp_path: Path) -> None:
    path = tmp_path / "setup.bin"
    path.write_bytes(os.urandom(1000))
    records = []
    unit.download(path, progress=records.append)
    moving = [r for r in records if r.stage == 0]
    assert [r.bytes for r in moving] == [252, 508, 764, 1000]
    assert all(r.total == 1000 and r.operation == "download" for r in records)
    assert [r.stage for r in records[len(moving):]] == [1, 2, 3]


def test_iterator_yields_the_records_and_keeps_the_result(open_unit) -> None:
    unit = open_unit("--events", "30")
    expected = unit.events()
    transfer = unit.iter_events()
    records = list(transfer)
    assert records[-1].bytes == len(expected)
    assert transfer.result == expected


def test_iter_download_knows_the_total(unit, tmp_path: Path) -> None:
    path = tmp_path / "setup.bin"
    path.write_bytes(os.urandom(700))
    with unit.iter_download(path) as transfer:
        assert transfer.total == 700
        stages = [r.stage for r in transfer]
    assert stages[-3:] == [1, 2, 3]


def test_iter_fetch_writes_the_file(open_unit, tmp_path: Path) -> None:
    contents = os.urandom(3000)
    (tmp_path / "kept.sor").write_bytes(contents)
    unit = open_unit("--sor", str(tmp_path / "kept.sor"))
    target = tmp_path / "out.sor"
    records = list(unit.iter_fetch(target))
    assert records[-1].bytes == len(contents) and records[-1].operation == "fetch"
    assert target.read_bytes() == contents


def test_iter_wave_raises_from_the_iteration(open_unit) -> None:
    unit = open_unit("--error", "DAT?=9")
    with pytest.raises(vellink.UnitError):
        for _ in unit.iter_wave(0, 1000, 1):
            pass
    assert unit.command("MED 0") == ""


class Stop(Exception):
    pass


def test_a_callback_that_raises_ends_the_call(open_unit, tmp_path: Path) -> None:
    contents = os.urandom(20000)
    (tmp_path / "kept.sor").write_bytes(contents)
    unit = open_unit("--sor", str(tmp_path / "kept.sor"), "--baud", "115200", baud=115200)

    def stop_at_the_third(record: vellink.Progress) -> None:
        if record.blocks == 3:
            raise Stop

    with pytest.raises(Stop):
        unit.fetch(progress=stop_at_the_third)
    assert unit.fetch() == contents  # usable, and in step with the unit


def test_leaving_an_iteration_early_ends_the_call(open_unit, tmp_path: Path) -> None:
    contents = os.urandom(20000)
    (tmp_path / "kept.sor").write_bytes(contents)
    unit = open_unit("--sor", str(tmp_path / "kept.sor"), "--baud", "115200", baud=115200)
    with unit.iter_fetch(tmp_path / "out.sor") as transfer:
        for record in transfer:
            if record.blocks == 2:
                break
    assert transfer.result is None
    assert unit.fetch() == contents
