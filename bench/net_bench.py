#!/usr/bin/env python3
"""Network ports against the direct line, in one run: velctl as a user runs
it (a process, its open, the transfer, its close) on each path given.

  wave      a waveform read of --points points (2 bytes each), open included
  fetch     the unit's measurement file (whatever velunit serves), open
            included
  first     the first command after an open: a whole `velctl cmd "MED 0"`,
            the median of --repeat runs; the figure is the difference to the
            first path's, in milliseconds
  CPU       user + system time of the velctl process of the waveform read,
            per 256-byte block

The first --port is the reference (the direct line). Each path's answers are
compared with the reference's byte for byte: a figure of a wrong transfer is
no figure. Started by scripts/serial-server.sh measure, which sets the paths
up; a --port that starts with / is a device, for VELLINK_COM1.
"""
import argparse
import os
import resource
import statistics
import subprocess
import sys
import time


def run(velctl, port, baud, argv):
    env = dict(os.environ)
    command = [velctl, "--baud", str(baud), "--no-progress"]
    if port.startswith("/"):
        env["VELLINK_COM1"] = port
    else:
        command += ["--port", port]
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.monotonic()
    done = subprocess.run(command + argv, env=env, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, timeout=600)
    seconds = time.monotonic() - start
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    if done.returncode != 0:
        sys.exit(f"net_bench: {' '.join(argv)} on {port} failed: {done.stderr.decode().strip()}")
    return seconds, cpu, done.stdout


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--velctl", required=True)
    parser.add_argument("--baud", type=int, default=115200)
    parser.add_argument("--points", type=int, default=32768)
    parser.add_argument("--repeat", type=int, default=11)
    parser.add_argument("--dir", required=True)
    parser.add_argument("--label", action="append", required=True)
    parser.add_argument("--port", action="append", required=True)
    args = parser.parse_args()
    if len(args.label) != len(args.port):
        sys.exit("net_bench: one --label for each --port")

    size = args.points * 2
    blocks = (size + 255) // 256
    rows = []
    reference = None
    for index, (label, port) in enumerate(zip(args.label, args.port)):
        wave_path = os.path.join(args.dir, f"bench-{index}.wave")
        sor_path = os.path.join(args.dir, f"bench-{index}.sor")
        wave_s, wave_cpu, _ = run(args.velctl, port, args.baud,
                                  ["wave", "0", str(args.points), "1", "-o", wave_path])
        fetch_s, _, _ = run(args.velctl, port, args.baud, ["fetch", sor_path])
        firsts = [run(args.velctl, port, args.baud, ["cmd", "MED 0"])[0]
                  for _ in range(args.repeat)]
        first_s = statistics.median(firsts)
        files = (open(wave_path, "rb").read(), open(sor_path, "rb").read())
        if reference is None:
            reference = files
        elif files != reference:
            sys.exit(f"net_bench: {label}: the answers differ from {args.label[0]}'s")
        rows.append((label, wave_s, fetch_s, first_s, wave_cpu / blocks))

    base = rows[0]
    print(f"{size}-byte waveform read and a {len(reference[1])}-byte fetch with velctl at "
          f"{args.baud} 8N1, each with its open; first command: median of {args.repeat}; one run")
    print(f"{'path':42s} {'wave s':>7s} {'/direct':>7s} {'fetch s':>7s} {'/direct':>7s} "
          f"{'first ms':>8s} {'+ms':>6s} {'CPU/block us':>12s}")
    for label, wave_s, fetch_s, first_s, cpu in rows:
        # Throughput against the direct line's: its time over this one's.
        print(f"{label:42s} {wave_s:7.3f} {base[1] / wave_s:7.4f} {fetch_s:7.3f} "
              f"{base[2] / fetch_s:7.4f} {first_s * 1000:8.1f} {(first_s - base[3]) * 1000:+6.1f} "
              f"{cpu * 1e6:12.1f}")


if __name__ == "__main__":
    main()
