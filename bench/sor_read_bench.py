#!/usr/bin/env python3
"""The measurement-file reader's speed: `velctl sor --json` of two builds side
by side, on the emulated unit's files of 250,000, 500,000 and 1,000,000
points, in one run.

  bench/sor_read_bench.py --velunit VELUNIT --base OLD_VELCTL --new NEW_VELCTL [--runs N]

Needs GNU time (/usr/bin/time, the Debian package time). Each program reads each file N times (default 15), the two taking turns, so
that the load of the machine falls on both alike; the table gives the median
wall time and the largest resident memory of a run, and the ratios: old over
new (the speed-up), time per point across the sizes (linear is 1.00), and
memory over the file's size, both above what a run on a file of 1,000 points
takes (the program's start and its libraries). OLD_VELCTL is a build of an earlier revision
(bench/sor_baseline.sh builds one).
"""
import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time

SIZES = (250_000, 500_000, 1_000_000)
# A file of a few points: what a run costs in time and memory before the points.
FLOOR = 1_000


def run(program, path, report):
    """(seconds, max RSS in bytes) of one `velctl sor --json`, its output
    discarded. GNU time measures the memory: a child forked from this
    interpreter would carry the interpreter's high-water mark over its exec."""
    start = time.perf_counter()
    done = subprocess.run(["/usr/bin/time", "-f", "%M", "-o", report, program, "sor", "--json",
                           path], stdout=subprocess.DEVNULL)
    elapsed = time.perf_counter() - start
    if done.returncode != 0:
        sys.exit(f"{program} sor --json {path}: status {done.returncode}")
    with open(report) as f:
        return elapsed, int(f.read().split()[-1]) * 1024


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--velunit", required=True)
    parser.add_argument("--base", required=True, help="velctl of the earlier build")
    parser.add_argument("--new", required=True, help="velctl of this build")
    parser.add_argument("--runs", type=int, default=15)
    args = parser.parse_args()
    if not os.path.exists("/usr/bin/time"):
        sys.exit("GNU time is missing: apt-get install time (scripts/setup.sh does)")

    with tempfile.TemporaryDirectory(prefix="vellink-sor-bench-") as work:
        files = {}
        for points in (FLOOR,) + SIZES:
            path = os.path.join(work, f"{points}.sor")
            subprocess.run([args.velunit, "--points", str(points), "--write-sor", path],
                           check=True)
            files[points] = path
        # The same JSON from both, else the comparison means nothing.
        for points, path in files.items():
            old = subprocess.run([args.base, "sor", "--json", path], capture_output=True).stdout
            new = subprocess.run([args.new, "sor", "--json", path], capture_output=True).stdout
            if old != new:
                sys.exit(f"the two builds read {points} points differently")

        results = {}
        for points, path in files.items():
            times = {"base": [], "new": []}
            memory = {"base": 0, "new": 0}
            for _ in range(args.runs):
                for name in ("base", "new"):
                    seconds, rss = run(getattr(args, name), path, os.path.join(work, "time"))
                    times[name].append(seconds)
                    memory[name] = max(memory[name], rss)
            results[points] = {
                name: (statistics.median(times[name]), memory[name]) for name in times
            }
            results[points]["size"] = os.path.getsize(path)

    floor_t, floor_m = results[FLOOR]["new"]
    print(f"a run on {FLOOR:,} points: {floor_t * 1e3:.1f} ms, {floor_m / 1e6:.1f} MB"
          " (subtracted below)")
    print("points     file MB   old ms   new ms  old/new   new ms/Mpt  new MB/file MB")
    per_point = {}
    for points in SIZES:
        r = results[points]
        (old_t, _), (new_t, new_m) = r["base"], r["new"]
        per_point[points] = (new_t - floor_t) / points * 1e6
        print(f"{points:>9,}  {r['size'] / 1e6:7.2f}  {old_t * 1e3:7.1f}  {new_t * 1e3:7.1f}"
              f"  {old_t / new_t:7.2f}  {per_point[points] * 1e3:11.1f}"
              f"  {(new_m - floor_m) / r['size']:14.1f}")
    print(f"time per point, {SIZES[-1]:,} against {SIZES[0]:,} points: "
          f"{per_point[SIZES[-1]] / per_point[SIZES[0]]:.2f} (1.00 is linear)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
