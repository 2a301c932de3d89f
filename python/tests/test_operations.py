"""Every operation of a Unit against the emulated unit."""

from __future__ import annotations

import os
import select
import threading
from pathlib import Path

import pytest

import vellink
from conftest import frame


def test_plain_command_answers_empty_text(unit: vellink.Unit) -> None:
    assert unit.command("MED 0") == ""


def test_single_block_query_answers_its_text(open_unit) -> None:
    unit = open_unit("--events", "1")
    answer = unit.command("EVENT?")
    assert answer.startswith("N,TYPE,")
    assert answer == unit.events().decode("ascii")


def test_events_is_the_whole_table(open_unit) -> None:
    unit = open_unit("--events", "30")
    table = unit.events()
    lines = table.decode("ascii").splitlines()
    assert lines[0] == "N,TYPE,DIST_KM,LOSS_DB,REFL_DB"
    assert len(lines) == 31 and lines[-1].startswith("30,E,")
    assert len(table) > 256  # more than one block
    # The gathering command reads the same answer by another road.
    assert unit.query("EVENT?") == table.decode("ascii")


def test_wave_points_are_where_asked(unit: vellink.Unit) -> None:
    whole = unit.wave(0, 1000, 1)
    assert len(whole) == 2000
    assert unit.wave(500, 10, 1) == whole[1000:1020]
    every_third = unit.wave(3, 5, 3)
    assert every_third == b"".join(whole[2 * x : 2 * x + 2] for x in range(3, 18, 3))


def test_fetch_returns_the_measurement_file(open_unit, tmp_path: Path) -> None:
    contents = os.urandom(5000)
    (tmp_path / "kept.sor").write_bytes(contents)
    unit = open_unit("--sor", str(tmp_path / "kept.sor"))
    assert unit.fetch() == contents
    target = tmp_path / "trace.sor"
    fetched = unit.fetch(target)
    assert target.read_bytes() == contents
    assert fetched.path == str(target) and fetched.size == len(contents)


@pytest.mark.parametrize("size", [0, 251, 252, 3000])
def test_download_delivers_the_file(open_unit, tmp_path: Path, size: int) -> None:
    store = tmp_path / "store"
    store.mkdir()
    source = tmp_path / "setup.bin"
    source.write_bytes(os.urandom(size))
    unit = open_unit("--store", str(store))
    unit.download(source)
    (stored,) = store.iterdir()
    assert stored.read_bytes() == source.read_bytes()


def test_reset_keeps_the_chosen_timeout(open_unit) -> None:
    unit = open_unit(timeout=0.5)
    unit.reset()
    assert unit.timeout == 0.5
    unit.command("MED 0")


def test_raw_bytes_reach_the_unit_unframed(unit: vellink.Unit) -> None:
    # A whole command frame written raw is taken by the unit as a command,
    # and its answer is there to be received.
    unit.raw(frame(vellink.BlockType.SND_CMD_LAST, b"MED 0"))
    assert unit.receive_block() == vellink.Block(vellink.BlockType.RCV_CMD_OK, b"")


def test_block_link_round_trip(open_unit) -> None:
    unit = open_unit("--events", "1")
    unit.send_block(vellink.BlockType.SND_CMD_QUERY, b"EVENT?")
    block = unit.receive_block()
    assert block.type == vellink.BlockType.RCV_DATA_LAST
    assert block.data == unit.events()


def test_send_block_refuses_more_than_a_block(unit: vellink.Unit) -> None:
    with pytest.raises(ValueError):
        unit.send_block(vellink.BlockType.SND_CMD_LAST, bytes(257))


def test_overruns_is_a_count(unit: vellink.Unit) -> None:
    assert unit.overruns == 0


def test_no_timeout_waits_as_long_as_the_unit_takes(open_unit) -> None:
    unit = open_unit("--turnaround", "50", timeout=None)
    assert unit.timeout is None
    assert unit.command("MED 0") == ""


def test_settings_can_change_while_open(unit: vellink.Unit) -> None:
    unit.timeout = 1.5
    unit.retries = 1
    assert (unit.timeout, unit.retries) == (1.5, 1)
    assert unit.command("MED 0") == ""


@pytest.mark.parametrize(
    "settings",
    [
        {"baud": 9600},
        {"baud": 57600, "parity": "even"},
        {"baud": 19200, "parity": "odd", "stop_bits": 2},
    ],
)
def test_line_settings(open_unit, settings) -> None:
    unit = open_unit(**settings)
    assert unit.command("MED 0") == ""


@pytest.mark.parametrize(
    "settings",
    [{"baud": 4800}, {"parity": "mark"}, {"stop_bits": 3}, {"timeout": -1}, {"retries": -1}],
)
def test_settings_outside_the_tables_are_refused(velunit, settings) -> None:
    with pytest.raises(ValueError):
        vellink.open(velunit().device, **settings)


@pytest.mark.parametrize("text", ["MÉD 0", "MED\0", "X" * 257])
def test_command_texts_that_cannot_go(unit: vellink.Unit, text: str) -> None:
    with pytest.raises(ValueError):
        unit.command(text)


def test_context_manager_closes_the_port(velunit) -> None:
    emulated = velunit()
    with vellink.open(emulated.device) as unit:
        assert not unit.closed
    assert unit.closed
    with pytest.raises(vellink.PortError):
        unit.command("MED 0")
    # The port is free again for the next Unit.
    with vellink.open(emulated.device) as again:
        assert again.command("MED 0") == ""


def test_calls_from_several_threads_are_serialised(open_unit) -> None:
    unit = open_unit("--events", "30")
    expected = unit.events()
    results = []
    errors = []

    def worker() -> None:
        try:
            for _ in range(5):
                results.append(unit.events())
        except Exception as exc:  # reported below
            errors.append(exc)

    threads = [threading.Thread(target=worker) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    assert results == [expected] * 20


class _ShortBlocksPeer(threading.Thread):
    """A unit on a pseudo-terminal that answers any query with a short block
    and then a shorter last one (100 and 50 bytes): the answer is whole only
    if each block's own length is known, whoever keeps the lengths."""

    def __init__(self, master: int) -> None:
        super().__init__(daemon=True)
        self.master = master
        self.failure = ""

    def _read(self, count: int) -> bytes:
        got = b""
        while len(got) < count:
            ready, _, _ = select.select([self.master], [], [], 10)
            if not ready:
                raise TimeoutError(f"the host sent {got!r} and then nothing")
            got += os.read(self.master, count - len(got))
        return got

    def _frame(self) -> None:
        assert self._read(1) == b"\x02"
        head = self._read(3)
        self._read((head[0] << 8 | head[1]) + 2)

    def run(self) -> None:
        try:
            self._frame()  # the query
            os.write(self.master, b"\x06" + frame(vellink.BlockType.RCV_DATA_CONTINUE, b"a" * 100))
            assert self._read(1) == b"\x06"
            self._frame()  # the host asks for the next block
            os.write(self.master, b"\x06" + frame(vellink.BlockType.RCV_DATA_LAST, b"b" * 50))
            assert self._read(1) == b"\x06"
        except (AssertionError, OSError, TimeoutError) as exc:
            self.failure = repr(exc)


@pytest.mark.parametrize("watched", [False, True], ids=["unwatched", "with_progress"])
def test_wave_joins_blocks_of_any_length(watched: bool) -> None:
    master, slave = os.openpty()
    try:
        peer = _ShortBlocksPeer(master)
        peer.start()
        records: list = []
        with vellink.open(os.ttyname(slave), timeout=2.0) as unit:
            data = unit.wave(0, 75, 1, progress=records.append if watched else None)
        peer.join(15)
        assert peer.failure == ""
        assert data == b"a" * 100 + b"b" * 50
        if watched:
            assert [(r.blocks, r.bytes) for r in records] == [(1, 100), (2, 150)]
    finally:
        os.close(master)
        os.close(slave)
