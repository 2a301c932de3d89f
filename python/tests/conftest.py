"""Fixtures: the emulated unit on a pseudo-terminal, and a Unit open on it.

The tests run against the shared library that VELLINK_LIBRARY names and the
velunit program that VELUNIT names (CTest sets both).
"""

from __future__ import annotations

import contextlib
import os
import subprocess
import sys
from pathlib import Path
from typing import Callable, Iterator

import pytest

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent))

import vellink  # noqa: E402


def velunit_program() -> str:
    path = os.environ.get("VELUNIT")
    if not path:
        pytest.fail("VELUNIT must name the velunit program (CTest sets it)")
    return path


class Velunit:
    """One velunit process serving a pseudo-terminal."""

    def __init__(self, *options: str) -> None:
        self.process = subprocess.Popen(
            [velunit_program(), "--pty", *options],
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            text=True,
        )
        assert self.process.stdout is not None
        self.device = self.process.stdout.readline().strip()
        if not self.device.startswith("/dev/"):
            self.stop()
            error = self.process.stderr.read() if self.process.stderr else ""
            pytest.fail(f"velunit did not start: {error}")

    def stop(self) -> None:
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        for stream in (self.process.stdout, self.process.stderr):
            if stream is not None:
                stream.close()


@pytest.fixture
def velunit() -> Iterator[Callable[..., Velunit]]:
    """Starts velunit with the given options; stopped after the test."""
    with contextlib.ExitStack() as started:

        def start(*options: str) -> Velunit:
            unit = Velunit(*options)
            started.callback(unit.stop)
            return unit

        yield start


@pytest.fixture
def open_unit(velunit: Callable[..., Velunit]) -> Iterator[Callable[..., vellink.Unit]]:
    """Opens a Unit on a fresh velunit started with the given options."""
    with contextlib.ExitStack() as opened:

        def start(*options: str, **settings: object) -> vellink.Unit:
            device = velunit(*options).device
            return opened.enter_context(vellink.open(device, **settings))  # type: ignore[arg-type]

        yield start


@pytest.fixture
def unit(open_unit: Callable[..., vellink.Unit]) -> vellink.Unit:
    """A Unit on velunit with its defaults."""
    return open_unit()


def frame(block_type: int, data: bytes) -> bytes:
    """A block as it goes on the wire: STX, length, type, data, ETX, check."""
    body = bytes([len(data) >> 8, len(data) & 0xFF, block_type]) + data + b"\x03"
    check = 0
    for byte in body:
        check ^= byte
    return b"\x02" + body + bytes([check])


def pytest_sessionfinish(session: pytest.Session, exitstatus: int) -> None:
    # A run that collected nothing is a broken run, never a pass.
    if exitstatus == pytest.ExitCode.NO_TESTS_COLLECTED:
        session.exitstatus = pytest.ExitCode.USAGE_ERROR
