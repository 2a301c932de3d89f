"""Ctrl-C during a long call: KeyboardInterrupt, and the library usable after.

Each case runs a child process that starts a call that would last tens of
seconds or minutes, sends it SIGINT, and checks what the child reports. How
fast the call ends is measured by python/bench/interrupt_latency.py.
"""

from __future__ import annotations

import os
import threading
from pathlib import Path

import pytest

import vellink
from conftest import velunit_program
from interrupt import SCENARIOS, run


@pytest.mark.parametrize("scenario", sorted(SCENARIOS))
def test_ctrl_c_raises_keyboard_interrupt_and_leaves_the_library_usable(
    scenario: str, tmp_path: Path
) -> None:
    outcome = run(velunit_program(), scenario, tmp_path)
    assert "started" in outcome.lines, outcome.output
    assert "interrupted" in outcome.lines, outcome.output
    assert "usable" in outcome.lines, outcome.output
    assert outcome.status == 0, outcome.output
    if scenario == "two-units":
        assert "spared" in outcome.lines, outcome.output


def test_cancel_from_another_thread(open_unit, tmp_path: Path) -> None:
    contents = os.urandom(60000)
    (tmp_path / "kept.sor").write_bytes(contents)
    unit = open_unit("--sor", str(tmp_path / "kept.sor"), "--baud", "9600")
    started = threading.Event()

    def on_progress(record: vellink.Progress) -> None:
        started.set()

    canceller = threading.Thread(target=lambda: started.wait(30) and unit.cancel())
    canceller.start()
    with pytest.raises(vellink.CancelledError):
        unit.fetch(progress=on_progress)
    canceller.join()
    assert unit.command("MED 0") == ""


def test_cancel_without_a_call_is_not_kept(unit: vellink.Unit) -> None:
    unit.cancel()
    assert unit.command("MED 0") == ""


def test_close_ends_a_call_running_on_another_thread(open_unit, tmp_path: Path) -> None:
    (tmp_path / "kept.sor").write_bytes(os.urandom(60000))
    unit = open_unit("--sor", str(tmp_path / "kept.sor"), "--baud", "9600")
    started = threading.Event()
    failures = []

    def fetch() -> None:
        try:
            unit.fetch(progress=lambda record: started.set())
        except vellink.VellinkError as exc:
            failures.append(exc)

    worker = threading.Thread(target=fetch)
    worker.start()
    assert started.wait(30)
    unit.close()
    worker.join(30)
    assert not worker.is_alive()
    assert unit.closed and len(failures) == 1
