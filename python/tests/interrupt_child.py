"""A program that runs one long call and reports how Ctrl-C ended it.

    interrupt_child.py DEVICE[,DEVICE2] SCENARIO [FILE]

Prints "started" once the call is under way, "interrupted" when Ctrl-C ended
it with KeyboardInterrupt, then "usable" once a command and a read have
worked on the same Unit afterwards. With a second device, a thread reads from
a Unit on it all along, and "spared" says that none of its calls was ended or
failed. Used by the tests and the benchmark.
"""

from __future__ import annotations

import sys
import threading
import time
from typing import List

import vellink


def say(word: str) -> None:
    print(word, time.monotonic(), flush=True)


def main() -> int:
    devices, scenario = sys.argv[1].split(","), sys.argv[2]
    path = sys.argv[3] if len(sys.argv) > 3 else None
    unit = vellink.open(devices[0], timeout=2.0, retries=1)
    stop = threading.Event()
    reads: List[object] = []

    def read_on() -> None:
        # Reads until told to stop; every read must come back whole.
        with vellink.open(devices[1], timeout=2.0, retries=1) as other:
            while not stop.is_set():
                try:
                    reads.append(len(other.wave(0, 300, 1)))
                except BaseException as exc:
                    reads.append(exc)
                    return

    reader = threading.Thread(target=read_on) if len(devices) > 1 else None
    if reader is not None:
        reader.start()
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
        if scenario in ("fetch", "two-units"):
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
    finally:
        stop.set()
    if reader is not None:
        reader.join(60)
        if reads and all(n == 600 for n in reads):
            say("spared")
        else:
            print("other unit:", reads, flush=True)
    assert unit.command("MED 0") == ""
    assert unit.wave(0, 100, 1) and len(unit.wave(0, 100, 1)) == 200
    unit.close()
    say("usable")
    return 0


if __name__ == "__main__":
    sys.exit(main())
