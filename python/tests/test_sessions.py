"""Several Units in one process: each its own session, driven in parallel."""

from __future__ import annotations

import os
import threading
from pathlib import Path
from typing import Callable, Dict, List

import pytest

import vellink
from vellink import _errors


def _served_files(tmp_path: Path, sizes: List[int]) -> List[Path]:
    paths = []
    for index, size in enumerate(sizes):
        path = tmp_path / f"unit{index}.sor"
        path.write_bytes(os.urandom(size))
        paths.append(path)
    return paths


def test_two_units_fetch_at_once_from_two_threads(velunit, tmp_path: Path) -> None:
    served = _served_files(tmp_path, [30000, 24000])
    units = [vellink.open(velunit("--sor", str(path)).device) for path in served]
    # Each call, at its first progress report, waits there for the other's
    # first report. Calls that ran one after the other (one lock for all
    # sessions, say) can never both be inside a fetch at once: the wait
    # breaks, whatever the machine's speed or load.
    both_inside = threading.Barrier(2)
    overlapped: Dict[int, bool] = {}
    results: Dict[int, bytes] = {}
    failures: List[BaseException] = []

    def fetch(index: int) -> None:
        def note(record: vellink.Progress) -> None:
            if index not in overlapped:
                try:
                    both_inside.wait(30)
                    overlapped[index] = True
                except threading.BrokenBarrierError:
                    overlapped[index] = False

        try:
            results[index] = units[index].fetch(progress=note)
        except BaseException as exc:  # reported by the test's thread
            failures.append(exc)

    threads = [threading.Thread(target=fetch, args=(i,)) for i in range(2)]
    try:
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(120)
    finally:
        for unit in units:
            unit.close()
    assert not failures, failures
    assert results == {0: served[0].read_bytes(), 1: served[1].read_bytes()}
    assert overlapped == {0: True, 1: True}, "the calls did not overlap"


def test_cancel_of_one_unit_leaves_the_others_call_alone(velunit, tmp_path: Path) -> None:
    slow, other = _served_files(tmp_path, [60000, 6000])
    cancelled = vellink.open(velunit("--sor", str(slow), "--baud", "9600").device)
    spared = vellink.open(velunit("--sor", str(other), "--baud", "9600").device)
    both_moving = [threading.Event(), threading.Event()]
    outcome: Dict[str, object] = {}

    def run(name: str, unit: vellink.Unit, moving: threading.Event) -> None:
        try:
            outcome[name] = unit.fetch(progress=lambda record: moving.set())
        except BaseException as exc:
            outcome[name] = exc

    threads = [
        threading.Thread(target=run, args=("cancelled", cancelled, both_moving[0])),
        threading.Thread(target=run, args=("spared", spared, both_moving[1])),
    ]
    try:
        for thread in threads:
            thread.start()
        assert all(event.wait(30) for event in both_moving)
        cancelled.cancel()
        for thread in threads:
            thread.join(120)
        assert isinstance(outcome["cancelled"], vellink.CancelledError), outcome
        assert outcome["spared"] == other.read_bytes()
        # Both Units go on working after it.
        assert cancelled.command("MED 0") == "" and spared.command("MED 0") == ""
    finally:
        cancelled.close()
        spared.close()


def test_a_com_name_follows_its_variable(velunit, monkeypatch) -> None:
    monkeypatch.setenv("VELLINK_COM2", velunit("--events", "3").device)
    with vellink.open("com2") as unit:
        assert unit.port == "com2"
        assert len(unit.events()) > 0


def test_a_device_path_by_another_name(velunit, tmp_path: Path) -> None:
    # As /dev/serial/by-id/... names a USB adapter: a link to the device.
    link = tmp_path / "by-id-unit"
    link.symlink_to(velunit().device)
    with vellink.open(str(link)) as unit:
        assert unit.command("MED 0") == ""


def test_a_com_number_above_two_is_its_serial_device() -> None:
    if os.path.exists("/dev/ttyS199"):
        pytest.skip("this host has a /dev/ttyS199")
    with pytest.raises(vellink.PortError) as caught:
        vellink.open("COM200")
    assert isinstance(caught.value, vellink.NoSuchPort)
    assert str(caught.value).startswith("cannot open COM200 (/dev/ttyS199): no such device")


@pytest.mark.parametrize("name", ["", "LPT1", "COM0", "COM257", "COM01", "ttyS0"])
def test_names_that_are_no_port_are_refused(name: str) -> None:
    with pytest.raises(vellink.PortError) as caught:
        vellink.open(name)
    assert caught.value.code == _errors.ERR_PORT_NAME
    assert "not a port name" in str(caught.value)


@pytest.mark.parametrize(
    "use",
    [
        lambda u: u.command("MED 0"),
        lambda u: u.events(),
        lambda u: setattr(u, "timeout", 1.0),
        lambda u: u.overruns,
        lambda u: u.iter_events(),
    ],
    ids=["command", "events", "timeout", "overruns", "iter_events"],
)
def test_a_closed_unit_raises(velunit, use: Callable[[vellink.Unit], object]) -> None:
    unit = vellink.open(velunit().device)
    unit.close()
    with pytest.raises(vellink.PortError) as caught:
        use(unit)
    assert "closed" in str(caught.value)
    unit.close()  # closing again is harmless


def test_closing_one_unit_leaves_the_other_open(velunit) -> None:
    first, second = (vellink.open(velunit().device) for _ in range(2))
    with second:
        first.close()
        assert second.command("MED 0") == ""
        assert len(second.wave(0, 100, 1)) == 200
