"""How fast Ctrl-C ends a long call of the Python binding.

Runs each scenario of tests/interrupt.py several times: a child process
starts a call that would take tens of seconds (a transfer at 9600 bit/s) or
minutes (the five-minute waits of a reset and of a download's end), gets
SIGINT, and reports when KeyboardInterrupt reached it. The latency is from
the signal sent to the exception caught (both on the system's monotonic
clock); the library's cancel has to end the call within 100 ms of it.

    VELUNIT=build/emulator/velunit VELLINK_LIBRARY=build/libvellink.so.0 \\
        /usr/bin/python3 python/bench/interrupt_latency.py [--runs N]
"""

from __future__ import annotations

import argparse
import os
import statistics
import sys
import tempfile
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests"))
sys.path.insert(0, str(HERE.parent))

from interrupt import SCENARIOS, run  # noqa: E402

LIMIT_MS = 100.0


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--runs", type=int, default=10, help="runs per scenario (default 10)")
    parser.add_argument("--velunit", default=os.environ.get("VELUNIT"), help="the velunit program")
    args = parser.parse_args()
    if not args.velunit or not os.environ.get("VELLINK_LIBRARY"):
        parser.error("set VELUNIT and VELLINK_LIBRARY (or give --velunit)")
    print(f"Ctrl-C latency of the Python binding, {args.runs} runs per call, "
          f"limit {LIMIT_MS:.0f} ms")
    print(f"{'call':<14} {'median ms':>10} {'p90 ms':>8} {'max ms':>8} {'max/limit':>10} "
          f"{'usable after':>13}")
    worst = 0.0
    for scenario in sorted(SCENARIOS):
        latencies = []
        usable = 0
        for _ in range(args.runs):
            with tempfile.TemporaryDirectory() as scratch:
                outcome = run(args.velunit, scenario, Path(scratch))
            if "interrupted" not in outcome.lines:
                print(f"{scenario}: no KeyboardInterrupt\n{outcome.output}", file=sys.stderr)
                return 1
            latencies.append((outcome.lines["interrupted"] - outcome.sent_at) * 1000)
            usable += "usable" in outcome.lines
        latencies.sort()
        p90 = latencies[min(len(latencies) - 1, int(0.9 * len(latencies)))]
        worst = max(worst, latencies[-1])
        print(f"{scenario:<14} {statistics.median(latencies):>10.1f} {p90:>8.1f} "
              f"{latencies[-1]:>8.1f} {latencies[-1] / LIMIT_MS:>10.2f} {usable:>6}/{args.runs}")
    return 0 if worst <= LIMIT_MS else 1


if __name__ == "__main__":
    sys.exit(main())
