"""Many units through Python: one thread per Unit, against the C host.

For each N, one velunit serves N units (``--count N``), each line paced at
115200 bit/s 8N1, and one Python process opens a Unit on each and has each
thread read a waveform of 64 blocks twice, as bench_sessions does with one
thread per library session. bench_sessions then runs the same in C in the
same run, taking turns with it (three of each by default, the medians
printed), and the ratio of the per-unit rates (mean and slowest unit) is
printed: the binding's goal is at least 0.99 of the C figure per unit. One
short transfer runs first, untimed, to warm the process up. ``--fifo 16``
has velunit hand each line's bytes over in groups of 16, as a UART's receive
FIFO does, instead of one by one.

    VELUNIT=build/emulator/velunit VELLINK_LIBRARY=build/libvellink.so.0 \\
        BENCH_SESSIONS=build/bench/bench_sessions \\
        /usr/bin/python3 python/bench/sessions.py [--units 1,4,16] [--blocks 64] [--fifo 16]

Nothing here asserts anything.
"""

from __future__ import annotations

import argparse
import os
import statistics
import subprocess
import sys
import threading
import time
from pathlib import Path
from typing import List, Tuple

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent))

import vellink  # noqa: E402

BAUD = 115200


def python_rates(velunit: str, units: int, blocks: int, rounds: int, fifo: int) -> List[float]:
    """Each unit's payload rate in bytes per second, through the binding."""
    server = subprocess.Popen(
        [velunit, "--pty", "--count", str(units), "--baud", str(BAUD), "--fifo", str(fifo)],
        stdout=subprocess.PIPE,
        text=True,
    )
    try:
        assert server.stdout is not None
        devices = [server.stdout.readline().strip() for _ in range(units)]
        rates: List[float] = [0.0] * units
        failures: List[BaseException] = []
        points = blocks * 128  # two bytes a point: K full blocks

        def drive(index: int) -> None:
            try:
                with vellink.open(devices[index], baud=BAUD, timeout=2.0, retries=2) as unit:
                    moved = 0
                    start = time.perf_counter()
                    for _ in range(rounds):
                        moved += len(unit.wave(0, points, 1))
                    rates[index] = moved / (time.perf_counter() - start)
            except BaseException as exc:
                failures.append(exc)

        threads = [threading.Thread(target=drive, args=(i,)) for i in range(units)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        if failures:
            raise failures[0]
        return rates
    finally:
        server.terminate()
        server.wait()
        if server.stdout is not None:
            server.stdout.close()


def c_rates(program: str, velunit: str, units: int, blocks: int, rounds: int,
            fifo: int) -> Tuple[float, float]:
    """bench_sessions' mean and slowest per-unit rate for the library."""
    row = subprocess.run(
        [program, "--velunit", velunit, "--units", str(units), "--blocks", str(blocks),
         "--rounds", str(rounds), "--host", "library", "--fifo", str(fifo)],
        capture_output=True, text=True,
    )
    if row.returncode != 0:
        raise SystemExit(f"bench_sessions failed at N={units}: {row.stderr.strip()}")
    fields = row.stdout.split()
    return float(fields[3]), float(fields[4])


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--units", default="1,4,16", help="the N to run, comma-separated")
    parser.add_argument("--blocks", type=int, default=64)
    parser.add_argument("--rounds", type=int, default=2)
    parser.add_argument("--fifo", type=int, default=1,
                        help="bytes velunit hands each line at a time (1: one by one)")
    parser.add_argument("--repeats", type=int, default=3,
                        help="turns of Python and C for each N (the medians are printed)")
    args = parser.parse_args()
    velunit = os.environ["VELUNIT"]
    program = os.environ["BENCH_SESSIONS"]
    print(f"Python, one thread per Unit, against C, one thread per session "
          f"({BAUD} bit/s, bytes handed over {args.fifo} at a time, "
          f"{args.rounds} x {args.blocks} blocks a unit)")
    print(f"{'units':>5} {'py avg B/s':>11} {'py min B/s':>11} {'C avg B/s':>11} "
          f"{'C min B/s':>11} {'avg py/C':>9} {'min py/C':>9}")
    # Untimed: the first transfer of a process pays for loading the library
    # and warming the interpreter, which is no cost per unit.
    python_rates(velunit, 1, 4, 1, args.fifo)
    for n in (int(x) for x in args.units.split(",")):
        # Python and C take turns, and each column is the median of its
        # turns: a shared machine's slow moments fall on both alike.
        turns = []
        for _ in range(args.repeats):
            rates = python_rates(velunit, n, args.blocks, args.rounds, args.fifo)
            turns.append((sum(rates) / len(rates), min(rates),
                          *c_rates(program, velunit, n, args.blocks, args.rounds, args.fifo)))
        py_avg, py_min, c_avg, c_min = (statistics.median(t[i] for t in turns) for i in range(4))
        print(f"{n:>5} {py_avg:>11.0f} {py_min:>11.0f} {c_avg:>11.0f} {c_min:>11.0f} "
              f"{py_avg / c_avg:>9.3f} {py_min / c_min:>9.3f}", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
