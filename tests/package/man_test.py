"""The man pages and velctl's bash completion against the programs' help.

    man_test.py VELCTL VELUNIT MAN_DIR COMPLETION

velctl(1) must hold every subcommand (a section each) with every option its
own help names, and every connection option; velunit(1) every option of
velunit --help. Both must format without a warning from man (as lintian
checks). The completion, run in bash as readline would run it, must offer
every subcommand, every connection option and each subcommand's options.
Exits 0 when all holds, 1 with the list of what is missing, 77 when the
pages were not made (no help2man), which CI (CI=true) counts as a failure.
"""

from __future__ import annotations

import os
import re
import subprocess
import sys
from pathlib import Path
from typing import Dict, List, Set

OPTION_LINE = re.compile(r"^ +(-[-\w]+(?:, *-[-\w]+)*)")
USAGE_OPTION = re.compile(r"\[(-[-\w]+)")


def run(*args: str) -> str:
    return subprocess.run(args, check=True, capture_output=True, text=True).stdout


def options_of(help_text: str) -> Set[str]:
    """The options a help text offers: its option lines and its usage line."""
    found: Set[str] = set()
    for line in help_text.splitlines():
        match = OPTION_LINE.match(line)
        if match:
            found.update(o.strip() for o in match.group(1).split(","))
        if line.startswith("usage:") or line.startswith(" " * 8):
            found.update(USAGE_OPTION.findall(line))
    found.discard("--")
    return found


def subcommands_of(help_text: str) -> List[str]:
    lines = help_text.splitlines()
    start = lines.index("Subcommands:") + 1
    names = []
    for line in lines[start:]:
        if not line.strip():
            break
        names.append(line.split()[0])
    return names


def plain(roff: str) -> str:
    """The page's text with roff's font changes and escapes undone."""
    text = re.sub(r"\\f[BIRP]", "", roff)
    return text.replace("\\-", "-").replace("\\e", "\\").replace("\\&", "")


def man_warnings(page: Path) -> str:
    env = dict(os.environ, LC_ALL="C.UTF-8", MANROFFSEQ="", MANWIDTH="80")
    done = subprocess.run(["man", "--warnings", "-E", "UTF-8", "-l", "-Tutf8", "-Z", str(page)],
                          env=env, capture_output=True, text=True)
    return done.stderr.strip() if done.returncode == 0 else f"man failed: {done.stderr.strip()}"


def complete(completion: Path, velctl: str, words: List[str]) -> Set[str]:
    """What the completion offers for the last of WORDS (velctl WORDS...)."""
    script = (
        f'source "$1"; COMP_WORDS=("$2" "${{@:3}}"); COMP_CWORD=$(( $# - 2 )); _velctl;'
        ' printf "%s\\n" "${COMPREPLY[@]}"'
    )
    out = run("bash", "-c", script, "complete", str(completion), velctl, *words)
    return {w for w in out.splitlines() if w}


def main() -> int:
    velctl, velunit, man_dir, completion = sys.argv[1], sys.argv[2], Path(sys.argv[3]), Path(
        sys.argv[4])
    pages = {tool: man_dir / f"{tool}.1" for tool in ("velctl", "velunit")}
    if not all(p.is_file() for p in pages.values()):
        message = f"the man pages were not made in {man_dir} (help2man missing?)"
        if os.environ.get("CI") == "true":
            print(f"FAIL: {message}")
            return 1
        print(f"SKIP: {message}")
        return 77

    missing: List[str] = []
    top_help = run(velctl, "--help")
    subcommands = [s for s in subcommands_of(top_help) if s != "help"]
    sub_options: Dict[str, Set[str]] = {s: options_of(run(velctl, "help", s)) for s in subcommands}
    global_options = options_of(top_help)

    page = plain(pages["velctl"].read_text(encoding="utf-8"))
    sections = dict(re.findall(r"^\.SS (\S+)\n(.*?)(?=^\.SS |^\.SH |\Z)", page, re.M | re.S))
    for option in sorted(global_options):
        if option not in page:
            missing.append(f"velctl(1) lacks the option {option}")
    for sub in subcommands:
        if sub not in sections:
            missing.append(f"velctl(1) has no section for the subcommand {sub}")
            continue
        for option in sorted(sub_options[sub]):
            if option not in sections[sub]:
                missing.append(f"velctl(1), {sub}: lacks {option}")

    velunit_options = options_of(run(velunit, "--help"))
    page = plain(pages["velunit"].read_text(encoding="utf-8"))
    for option in sorted(velunit_options):
        if option not in page:
            missing.append(f"velunit(1) lacks the option {option}")

    for tool, path in pages.items():
        said = man_warnings(path)
        if said:
            missing.append(f"man warns about {tool}(1): {said}")

    offered = complete(completion, velctl, [""])
    for sub in set(subcommands) - offered:
        missing.append(f"the completion does not offer the subcommand {sub}")
    offered = complete(completion, velctl, ["-"])
    for option in global_options - offered:
        missing.append(f"the completion does not offer {option}")
    for sub in subcommands:
        offered = complete(completion, velctl, ["--baud", "9600", sub, "-"])
        for option in (sub_options[sub] | global_options) - offered:
            missing.append(f"the completion does not offer {option} after {sub}")
    offered = complete(completion, velctl, ["--parity", ""])
    if offered != {"none", "even", "odd"}:
        missing.append(f"the completion offers {sorted(offered)} after --parity")

    for line in missing:
        print(f"FAIL: {line}")
    if missing:
        return 1
    print(f"ok: velctl(1) holds {len(subcommands)} subcommands with their options and "
          f"{len(global_options)} connection options; velunit(1) its {len(velunit_options)} "
          "options; man formats both without a warning; the completion offers them all")
    return 0


if __name__ == "__main__":
    sys.exit(main())
