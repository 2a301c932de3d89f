#!/usr/bin/env python3
"""System calls per block from `strace -c -f` summaries of two transfers.

usage: strace_cost.py HOST SHORT_SUMMARY SHORT_BLOCKS LONG_SUMMARY LONG_BLOCKS

The per-block figure is the growth from the short transfer to the long one,
so that starting the program and opening the port drop out. Prints one row:
the host, the total per block, then each system call that grows with the
blocks (failed calls in brackets).
"""
import sys


def parse(path):
    calls = {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            parts = line.split()
            if len(parts) < 5 or not parts[3].isdigit():
                continue
            name = parts[-1]
            if name == "total":
                continue
            errors = int(parts[4]) if len(parts) == 6 else 0
            calls[name] = (int(parts[3]), errors)
    return calls


def main():
    if len(sys.argv) != 6:
        sys.exit(__doc__)
    host = sys.argv[1]
    short, n_short = parse(sys.argv[2]), int(sys.argv[3])
    long_, n_long = parse(sys.argv[4]), int(sys.argv[5])
    blocks = n_long - n_short
    rows = []
    total = 0.0
    for name in sorted(set(short) | set(long_)):
        c_long, e_long = long_.get(name, (0, 0))
        c_short, e_short = short.get(name, (0, 0))
        per = (c_long - c_short) / blocks
        failed = (e_long - e_short) / blocks
        if per < 0.005:
            continue
        total += per
        text = f"{name} {per:.2f}"
        if failed >= 0.005:
            text += f" ({failed:.2f} failed)"
        rows.append(text)
    print(f"{host:<8} {total:8.2f}   " + ", ".join(rows))


if __name__ == "__main__":
    main()
