#!/usr/bin/env python3
"""Instructions per block from two callgrind profiles of bench_sim_cost.

Each profile is collected only inside the measured operation
(--collect-atstart=no --toggle-collect=<operation>) and written with
--compress-strings=no --compress-pos=no. Its cost splits three ways:

  own       instructions of functions compiled from src/ (the library's
            logic, not its platform backends)
  libc      the C and C++ runtime those functions call (memcpy, fwrite, ...)
  platform  the calls into namespace platform: the simulated line and the
            scripted unit inside it, which are left out

The per-block figure is the growth between a short and a long transfer, so
that what a transfer pays once (commands, opening the file, first calls
through the dynamic linker) drops out.

usage: callgrind_cost.py SHORT_PROFILE SHORT_BLOCKS LONG_PROFILE LONG_BLOCKS
prints one line: own libc platform (instructions per block, rounded), then
the ten most costly library functions per block.
"""
import re
import sys
from collections import defaultdict


def is_platform(name):
    return name.startswith("platform::")


def is_own(file_name):
    return "/src/" in file_name and "/src/platform/" not in file_name


def parse(path):
    self_cost = defaultdict(int)  # function -> exclusive Ir
    file_of = {}
    platform_calls = 0  # inclusive Ir of calls from outside platform into it
    total = 0
    fl = fn = ""
    cfn = ""
    in_call = False
    with open(path, encoding="utf-8", errors="replace") as f:
        for raw in f:
            line = raw.rstrip("\n")
            if not line:
                continue
            if line.startswith("fl="):
                fl = line[3:]
            elif line.startswith("fn="):
                fn = line[3:]
                file_of.setdefault(fn, fl)
            elif line.startswith("cfn="):
                cfn = line[4:]
            elif line.startswith("calls="):
                in_call = True
            elif line[0].isdigit() or line[0] in "+-*":
                parts = line.split()
                cost = int(parts[1]) if len(parts) > 1 else 0
                if in_call:
                    if is_platform(cfn) and not is_platform(fn):
                        platform_calls += cost
                    in_call = False
                else:
                    self_cost[fn] += cost
                    total += cost
            elif line.startswith("summary:") or line.startswith("totals:"):
                pass
    own = {name: c for name, c in self_cost.items() if is_own(file_of.get(name, ""))}
    inside_platform = sum(c for name, c in self_cost.items() if is_platform(name))
    return {
        "own": sum(own.values()),
        "all": total,
        "platform_calls": platform_calls,
        "inside_platform": inside_platform,
        "functions": own,
    }


def main():
    if len(sys.argv) != 5:
        sys.exit(__doc__)
    short, n_short = parse(sys.argv[1]), int(sys.argv[2])
    long_, n_long = parse(sys.argv[3]), int(sys.argv[4])
    blocks = n_long - n_short
    # Everything collected outside the platform calls is the library's: its
    # own code plus the runtime it calls.
    def outside(p):
        return p["all"] - p["platform_calls"]

    own = (long_["own"] - short["own"]) / blocks
    with_runtime = (outside(long_) - outside(short)) / blocks
    platform = (long_["platform_calls"] - short["platform_calls"]) / blocks
    print(f"{own:.0f} {with_runtime - own:.0f} {platform:.0f}")
    growth = {
        name: (long_["functions"].get(name, 0) - short["functions"].get(name, 0)) / blocks
        for name in long_["functions"]
    }
    for name, cost in sorted(growth.items(), key=lambda kv: -kv[1])[:10]:
        if cost >= 1:
            print(f"  {cost:7.0f}  {re.sub(r'[(][^(]*$', '', name.replace('(anonymous namespace)::', ''))}")


if __name__ == "__main__":
    main()
