"""A program that runs one long call and reports how Ctrl-C ended it.

    interrupt_child.py DEVICE SCENARIO [FILE]

Prints "started" once the call is under way, "interrupted" when Ctrl-C ended
it with KeyboardInterrupt, then "usable" once a command and a read have
worked on the same Unit afterwards. Used by the tests and the benchmark.
"""

from __future__ import annotations

import sys
import time

import vellink


def say(word: str) -> None:
    print(word, time.monotonic(), flush=True)


def main() -> int:
    device, scenario = sys.argv[1], sys.argv[2]
    path = sys.argv[3] if len(sys.argv) > 3 else None
    unit = vellink.open(device, timeout=2.0, retries=1)
    announced = []

    def first(record: vellink.Progress) -> None:
        if not announced:
            announced.append(record)
            say("started")

    def last_block(record: vellink.Progress) -> None:
        if not announced and record.bytes == record.total:
            announced.append(record)
            say("started")

    try:
        if scenario == "fetch":
            unit.fetch(progress=first)
        elif scenario == "events":
            unit.events(progress=first)
        elif scenario == "download":
            unit.download(path, progress=first)
        elif scenario == "download-end":
            unit.download(path, progress=last_block)
        elif scenario == "reset":
            say("started")
            unit.reset()
        else:
            raise SystemExit(f"unknown scenario {scenario}")
    except KeyboardInterrupt:
        say("interrupted")
    else:
        say("finished")
        return 1
    assert unit.command("MED 0") == ""
    assert unit.wave(0, 100, 1) and len(unit.wave(0, 100, 1)) == 200
    unit.close()
    say("usable")
    return 0


if __name__ == "__main__":
    sys.exit(main())
