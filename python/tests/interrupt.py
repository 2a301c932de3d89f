"""Runs interrupt_child.py against velunit and sends it Ctrl-C mid-call."""

from __future__ import annotations

import os
import signal
import subprocess
import sys
import time
from pathlib import Path
from typing import Dict, List, NamedTuple, Optional

HERE = Path(__file__).resolve().parent

# scenario: (velunit options, size of the file to send or serve, settle time)
# The line runs at 9600 bit/s, so each transfer would take tens of seconds;
# the waits of reset and of a download's end are the library's five minutes.
SCENARIOS: Dict[str, tuple] = {
    "fetch": (["--baud", "9600"], 60000, 0.2),
    "events": (["--baud", "9600", "--events", "999"], 0, 0.2),
    "download": (["--baud", "9600"], 60000, 0.2),
    "download-end": (["--download-end", ""], 1000, 0.3),
    "reset": (["--raw", "RST="], 0, 0.5),
    # A fetch on the main thread's Unit while another thread reads from a
    # second unit: Ctrl-C ends the first call only.
    "two-units": (["--baud", "9600", "--count", "2"], 60000, 0.5),
}


class Outcome(NamedTuple):
    lines: Dict[str, float]  # word: the child's monotonic clock
    sent_at: float  # when SIGINT went, on the same clock
    status: int
    output: str


def run(velunit: str, scenario: str, workdir: Path, settle: Optional[float] = None) -> Outcome:
    options, size, default_settle = SCENARIOS[scenario]
    options = list(options)
    file_argument: List[str] = []
    if scenario in ("fetch", "two-units"):
        served = workdir / "served.sor"
        served.write_bytes(os.urandom(size))
        options += ["--sor", str(served)]
    if scenario.startswith("download"):
        sent = workdir / "setup.bin"
        sent.write_bytes(os.urandom(size))
        file_argument = [str(sent)]
    unit = subprocess.Popen([velunit, "--pty", *options], stdout=subprocess.PIPE, text=True)
    try:
        assert unit.stdout is not None
        devices = [unit.stdout.readline().strip() for _ in range(2 if "--count" in options else 1)]
        env = {**os.environ, "PYTHONPATH": str(HERE.parent)}
        child = subprocess.Popen(
            [sys.executable, str(HERE / "interrupt_child.py"), ",".join(devices), scenario,
             *file_argument],
            stdout=subprocess.PIPE,
            stderr=subprocess.STDOUT,
            text=True,
            env=env,
        )
        assert child.stdout is not None
        lines: Dict[str, float] = {}
        output = []
        first = child.stdout.readline()
        output.append(first)
        sent_at = float("nan")
        if first.startswith("started"):
            lines["started"] = float(first.split()[1])
            time.sleep(default_settle if settle is None else settle)
            sent_at = time.monotonic()
            child.send_signal(signal.SIGINT)
        try:
            rest, _ = child.communicate(timeout=60)
        except subprocess.TimeoutExpired:
            child.kill()
            rest, _ = child.communicate()
        output.append(rest)
        for line in rest.splitlines():
            parts = line.split()
            if len(parts) == 2 and parts[0] in ("interrupted", "usable", "finished", "spared"):
                lines[parts[0]] = float(parts[1])
        return Outcome(lines, sent_at, child.returncode, "".join(output))
    finally:
        unit.terminate()
        unit.wait()
        if unit.stdout is not None:
            unit.stdout.close()
