"""Builds the vellink wheel and source distribution, with the shared libraries when given.

It is both the package's PEP 517 build backend (so that ``pip install
python/``, ``pip wheel python/`` and ``python -m build`` work offline, with
nothing to fetch) and the program the project's build runs to make the
platform wheel:

    python3 vellink_wheel.py --library build/libvellink.so.0.2.0 \\
        --name libvellink.so.0 --strip strip --out build/python/dist
    python3 vellink_wheel.py --library build-win64/vellink.dll \\
        --platform win_amd64 --out dist
    python3 vellink_wheel.py --sdist --out dist

``--library`` (with its ``--name``) may be given more than once: every
library goes into the package directory. A wheel that carries Linux
libraries is tagged ``manylinux_X_Y_<arch>``, where glibc X.Y is the highest
symbol version any of them needs (what they can load with), read from their
ELF version references; a library that needs more than glibc and the other
libraries of the wheel is refused, since no manylinux tag would be true of
it. A wheel without libraries is pure (py3-none-any) and finds the library
on the system at run time.
"""

from __future__ import annotations

import argparse
import base64
import hashlib
import io
import os
import re
import runpy
import shutil
import struct
import subprocess
import sys
import tarfile
import tempfile
import zipfile
from pathlib import Path
from typing import Any, Dict, List, Optional, Sequence, Tuple

ROOT = Path(__file__).resolve().parent.parent  # python/
PACKAGE = ROOT / "vellink"
# Zip entries get a fixed time, so that the same inputs give the same wheel;
# the source archive's entries likewise (SOURCE_DATE_EPOCH when set).
EPOCH = (1980, 1, 1, 0, 0, 0)
SDIST_MTIME = int(os.environ.get("SOURCE_DATE_EPOCH", "315532800"))

# The libraries a manylinux wheel may leave to the system (the policy's
# list: glibc's parts and the compiler's run-time libraries).
SYSTEM_LIBRARIES = {
    "libc.so.6", "libm.so.6", "libdl.so.2", "librt.so.1", "libpthread.so.0",
    "libgcc_s.so.1", "libstdc++.so.6", "ld-linux-x86-64.so.2", "ld-linux-aarch64.so.1",
    "ld-linux.so.2",
}
ELF_MACHINES = {3: "i686", 62: "x86_64", 183: "aarch64"}

Library = Tuple[Path, str]  # (the file, its name in the wheel)


# ---- pyproject.toml ---------------------------------------------------------


def _mini_toml_value(text: str) -> Any:
    """A value of the few kinds pyproject.toml uses here (before Python 3.11)."""
    text = text.strip()
    if text.startswith('"'):
        return re.match(r'"([^"]*)"', text).group(1)  # type: ignore[union-attr]
    if text.startswith("{"):
        return dict(re.findall(r'([\w-]+)\s*=\s*"([^"]*)"', text))
    if text.startswith("["):
        if "{" in text:
            return [dict(re.findall(r'([\w-]+)\s*=\s*"([^"]*)"', t))
                    for t in re.findall(r"\{[^}]*\}", text)]
        return re.findall(r'"([^"]*)"', text)
    return text


def _mini_toml(text: str) -> Dict[str, Any]:
    tables: Dict[str, Any] = {}
    current: Dict[str, Any] = tables
    lines = iter(text.splitlines())
    for line in lines:
        if line.lstrip().startswith("#"):
            continue
        header = re.match(r"^\[([\w.-]+)\]$", line.strip())
        if header:
            current = tables
            for part in header.group(1).split("."):
                current = current.setdefault(part, {})
            continue
        item = re.match(r"^([\w-]+)\s*=\s*(.*)$", line)
        if not item:
            continue
        value = item.group(2)
        while value.count("[") > value.count("]") or value.count("{") > value.count("}"):
            value += " " + next(lines)
        current[item.group(1)] = _mini_toml_value(value)
    return tables


def _project() -> Dict[str, Any]:
    """pyproject.toml's [project] table, with the package's version."""
    text = (ROOT / "pyproject.toml").read_text(encoding="utf-8")
    try:
        import tomllib

        project = tomllib.loads(text)["project"]
    except ImportError:
        project = _mini_toml(text)["project"]
    if "version" in project or "version" not in project.get("dynamic", []):
        raise ValueError("pyproject.toml must leave the version to the package "
                         "(dynamic = [\"version\"]): it is the library's, from include/vellink.h")
    return dict(project, version=package_version())


# ---- the version ------------------------------------------------------------

VERSION_MODULE = "vellink/_version.py"
# What the wheel and the source archive carry as VERSION_MODULE: the number
# written in, since neither carries the header it is read from.
STAMPED = '''"""The package's version, the library's: written in by the build backend."""

__version__ = "{version}"
'''


def package_version() -> str:
    """The package's version, as its own _version module states it: read
    from include/vellink.h in the repository, written in in a source archive."""
    found = runpy.run_path(str(ROOT / VERSION_MODULE))
    if found["__version__"] == found.get("UNKNOWN"):
        raise ValueError(f"no version: neither {found['HEADER']} nor a written-in one")
    return str(found["__version__"])


def _stamped(entry: str, data: bytes, version: str) -> bytes:
    """A package file as it is carried: the version module with its number."""
    if entry == VERSION_MODULE:
        return STAMPED.format(version=version).encode()
    return data


def _licence_file() -> Optional[Path]:
    """The licence text: beside pyproject.toml in a source archive, else the repository's."""
    for candidate in (ROOT / "LICENSE", ROOT.parent / "LICENSE"):
        if candidate.is_file():
            return candidate
    return None


def _metadata(project: Dict[str, Any]) -> str:
    lines = [
        "Metadata-Version: 2.1",
        f"Name: {project['name']}",
        f"Version: {project['version']}",
    ]
    if "description" in project:
        lines.append(f"Summary: {project['description']}")
    authors = project.get("authors", [])
    names = ", ".join(a["name"] for a in authors if "name" in a)
    if names:
        lines.append(f"Author: {names}")
    emails = ", ".join(a["email"] for a in authors if "email" in a)
    if emails:
        lines.append(f"Author-email: {emails}")
    licence = project.get("license")
    if isinstance(licence, dict) and "text" in licence:
        lines.append(f"License: {licence['text']}")
    elif isinstance(licence, str):
        lines.append(f"License: {licence}")
    if _licence_file() is not None:
        lines.append("License-File: LICENSE")
    for classifier in project.get("classifiers", []):
        lines.append(f"Classifier: {classifier}")
    for label, url in project.get("urls", {}).items():
        lines.append(f"Project-URL: {label}, {url}")
    if "requires-python" in project:
        lines.append(f"Requires-Python: {project['requires-python']}")
    readme = ROOT / "README.md"
    body = readme.read_text(encoding="utf-8") if readme.is_file() else ""
    if body:
        lines.append("Description-Content-Type: text/markdown")
    return "\n".join(lines) + "\n\n" + body


# ---- the libraries ----------------------------------------------------------


def elf_needs(path: Path) -> Tuple[str, List[str], Dict[str, List[str]]]:
    """An ELF library's machine, its NEEDED entries and its version references.

    The version references (.gnu.version_r) are what the dynamic linker checks
    at load time: {"libc.so.6": ["GLIBC_2.2.5", "GLIBC_2.33", ...], ...}.
    """
    data = path.read_bytes()
    if data[:4] != b"\x7fELF":
        raise ValueError(f"{path} is not an ELF file")
    wide = data[4] == 2
    order = "<" if data[5] == 1 else ">"
    if wide:
        (_, machine, _, _, _, shoff, _, _, _, _, shentsize, shnum, _) = struct.unpack_from(
            order + "HHIQQQIHHHHHH", data, 16)
    else:
        (_, machine, _, _, _, shoff, _, _, _, _, shentsize, shnum, _) = struct.unpack_from(
            order + "HHIIIIIHHHHHH", data, 16)
    sections = []
    for i in range(shnum):
        at = shoff + i * shentsize
        if wide:
            _, kind, _, _, offset, size, link, _, _, _ = struct.unpack_from(
                order + "IIQQQQIIQQ", data, at)
        else:
            _, kind, _, _, offset, size, link, _, _, _ = struct.unpack_from(
                order + "IIIIIIIIII", data, at)
        sections.append((kind, offset, size, link))

    def string(table: int, at: int) -> str:
        start = sections[table][1] + at
        return data[start:data.index(b"\0", start)].decode()

    needed: List[str] = []
    versions: Dict[str, List[str]] = {}
    for kind, offset, size, link in sections:
        if kind == 6:  # SHT_DYNAMIC
            entry = 16 if wide else 8
            for at in range(offset, offset + size, entry):
                tag, value = struct.unpack_from(order + ("qQ" if wide else "iI"), data, at)
                if tag == 0:
                    break
                if tag == 1:  # DT_NEEDED
                    needed.append(string(link, value))
        elif kind == 0x6FFFFFFE:  # SHT_GNU_verneed
            at = offset
            while True:
                _, count, file_name, aux, following = struct.unpack_from(order + "HHIII", data, at)
                names = versions.setdefault(string(link, file_name), [])
                entry = at + aux
                for _ in range(count):
                    _, _, _, name, aux_next = struct.unpack_from(order + "IHHII", data, entry)
                    names.append(string(link, name))
                    entry += aux_next
                if not following:
                    break
                at += following
    return ELF_MACHINES.get(machine, f"machine{machine}"), needed, versions


def glibc_needed(versions: Dict[str, List[str]]) -> Tuple[int, int]:
    """The highest GLIBC_X.Y among a library's version references."""
    found = [(0, 0)]
    for names in versions.values():
        for name in names:
            match = re.fullmatch(r"GLIBC_(\d+)\.(\d+)(?:\.\d+)?", name)
            if match:
                found.append((int(match.group(1)), int(match.group(2))))
    return max(found)


def manylinux_tag(libraries: Sequence[Library]) -> str:
    """The manylinux tag that is true of every library: the highest glibc any needs."""
    carried = {name for _, name in libraries}
    machines = set()
    highest = (0, 0)
    for path, name in libraries:
        machine, needed, versions = elf_needs(path)
        machines.add(machine)
        foreign = [n for n in needed if n not in SYSTEM_LIBRARIES and n not in carried]
        if foreign:
            raise ValueError(f"{name} needs {', '.join(foreign)}, which a manylinux wheel may "
                             "neither expect on the system nor carries")
        highest = max(highest, glibc_needed(versions))
    if highest == (0, 0):
        raise ValueError("the libraries name no glibc symbol version: not built against glibc?")
    if len(machines) != 1:
        raise ValueError(f"the libraries are for different machines: {sorted(machines)}")
    return f"manylinux_{highest[0]}_{highest[1]}_{machines.pop()}"


def _stripped(path: Path, strip: Optional[str], scratch: Path) -> bytes:
    """The library's bytes, without symbols and debug information when STRIP is given."""
    if not strip:
        return path.read_bytes()
    target = scratch / path.name
    subprocess.run([strip, "--strip-unneeded", "--remove-section=.comment", "-o", str(target),
                    str(path)], check=True)
    return target.read_bytes()


# ---- wheel ------------------------------------------------------------------


def _record_line(name: str, data: bytes) -> str:
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return f"{name},sha256={digest},{len(data)}"


def _package_files(version: str) -> List[Tuple[str, bytes, int]]:
    files = []
    for path in sorted(PACKAGE.rglob("*")):
        if path.is_file() and "__pycache__" not in path.parts and path.suffix in (".py", ".typed"):
            entry = f"vellink/{path.relative_to(PACKAGE).as_posix()}"
            files.append((entry, _stamped(entry, path.read_bytes(), version), 0o644))
    return files


def build(
    out: Path,
    libraries: Sequence[Library] = (),
    platform: Optional[str] = None,
    strip: Optional[str] = None,
) -> Path:
    """Writes the wheel into ``out`` and returns its path.

    ``platform`` is the wheel's platform tag when the libraries are for
    another platform than Linux (``win_amd64``, ``win32`` for the
    cross-built DLLs); Linux libraries get their manylinux tag. ``strip`` is
    the strip program that makes the carried copies lean.
    """
    project = _project()
    name, version = project["name"], project["version"]
    if libraries:
        tag = f"py3-none-{platform or manylinux_tag(libraries)}"
    else:
        tag = "py3-none-any"
    files = _package_files(version)
    with tempfile.TemporaryDirectory() as scratch:
        for path, entry in libraries:
            files.append((f"vellink/{entry}", _stripped(path, strip, Path(scratch)), 0o755))
    info = f"{name}-{version}.dist-info"
    wheel = (
        "Wheel-Version: 1.0\n"
        "Generator: vellink_wheel\n"
        f"Root-Is-Purelib: {'false' if libraries else 'true'}\n"
        f"Tag: {tag}\n"
    )
    files.append((f"{info}/METADATA", _metadata(project).encode(), 0o644))
    files.append((f"{info}/WHEEL", wheel.encode(), 0o644))
    files.append((f"{info}/top_level.txt", b"vellink\n", 0o644))
    licence = _licence_file()
    if licence is not None:
        files.append((f"{info}/LICENSE", licence.read_bytes(), 0o644))
    record = [_record_line(n, data) for n, data, _ in files] + [f"{info}/RECORD,,"]
    files.append((f"{info}/RECORD", ("\n".join(record) + "\n").encode(), 0o644))

    out.mkdir(parents=True, exist_ok=True)
    target = out / f"{name}-{version}-{tag}.whl"
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w", zipfile.ZIP_DEFLATED) as archive:
        for entry, data, mode in files:
            item = zipfile.ZipInfo(entry, EPOCH)
            item.external_attr = (0o100000 | mode) << 16
            item.compress_type = zipfile.ZIP_DEFLATED
            archive.writestr(item, data)
    temporary = target.with_suffix(".tmp")
    temporary.write_bytes(buffer.getvalue())
    os.replace(temporary, target)
    return target


# ---- source distribution ----------------------------------------------------


def sdist(out: Path) -> Path:
    """Writes NAME-VERSION.tar.gz: what builds the (pure) wheel offline.

    The package, its tests, this backend, pyproject.toml, the README, the
    licence and PKG-INFO, under NAME-VERSION/, with fixed times and owners.
    """
    project = _project()
    name, version = project["name"], project["version"]
    base = f"{name}-{version}"
    members: List[Tuple[str, bytes]] = []
    for relative in ("pyproject.toml", "README.md"):
        members.append((relative, (ROOT / relative).read_bytes()))
    licence = _licence_file()
    if licence is not None:
        members.append(("LICENSE", licence.read_bytes()))
    for directory, suffixes in (("vellink", (".py", ".typed")), ("tests", (".py",)),
                                ("build_backend", (".py",))):
        for path in sorted((ROOT / directory).rglob("*")):
            if path.is_file() and "__pycache__" not in path.parts and path.suffix in suffixes:
                member = path.relative_to(ROOT).as_posix()
                members.append((member, _stamped(member, path.read_bytes(), version)))
    members.append(("PKG-INFO", _metadata(project).encode()))

    out.mkdir(parents=True, exist_ok=True)
    target = out / f"{base}.tar.gz"
    buffer = io.BytesIO()
    import gzip

    with gzip.GzipFile(fileobj=buffer, mode="wb", mtime=SDIST_MTIME) as compressed:
        with tarfile.open(fileobj=compressed, mode="w", format=tarfile.PAX_FORMAT) as archive:
            for relative, data in sorted(members):
                item = tarfile.TarInfo(f"{base}/{relative}")
                item.size, item.mtime, item.mode = len(data), SDIST_MTIME, 0o644
                item.uname = item.gname = ""
                archive.addfile(item, io.BytesIO(data))
    temporary = target.with_suffix(".tmp")
    temporary.write_bytes(buffer.getvalue())
    os.replace(temporary, target)
    return target


# ---- PEP 517 -------------------------------------------------------------------


def _settings_list(settings: Dict[str, Any], key: str, env: str) -> List[str]:
    value = settings.get(key)
    if value is None:
        value = [v for v in os.environ.get(env, "").split(os.pathsep) if v]
    if isinstance(value, str):
        value = [value]
    return list(value)


def _libraries_from(config_settings: Optional[Dict[str, Any]]) -> List[Library]:
    """-C library=PATH (repeatable) with -C library-name=NAME, or the environment."""
    settings = config_settings or {}
    paths = _settings_list(settings, "library", "VELLINK_WHEEL_LIBRARY")
    names = _settings_list(settings, "library-name", "VELLINK_WHEEL_LIBRARY_NAME")
    return _pair(paths, names)


def _pair(paths: Sequence[str], names: Sequence[str]) -> List[Library]:
    if len(names) > len(paths):
        raise ValueError("more library names than libraries")
    padded = list(names) + [""] * (len(paths) - len(names))
    return [(Path(p), n or Path(p).name) for p, n in zip(paths, padded)]


def get_requires_for_build_wheel(config_settings: Optional[Dict[str, Any]] = None) -> List[str]:
    return []


def get_requires_for_build_sdist(config_settings: Optional[Dict[str, Any]] = None) -> List[str]:
    return []


def build_wheel(
    wheel_directory: str,
    config_settings: Optional[Dict[str, Any]] = None,
    metadata_directory: Optional[str] = None,
) -> str:
    settings = config_settings or {}
    strip = settings.get("strip") or os.environ.get("VELLINK_WHEEL_STRIP")
    return build(Path(wheel_directory), _libraries_from(settings), strip=strip).name


def build_sdist(sdist_directory: str, config_settings: Optional[Dict[str, Any]] = None) -> str:
    return sdist(Path(sdist_directory)).name


def main(argv: Optional[List[str]] = None) -> int:
    parser = argparse.ArgumentParser(description="Builds the vellink wheel or source archive.")
    parser.add_argument("--library", type=Path, action="append", default=[],
                        help="a shared library to carry (repeatable)")
    parser.add_argument("--name", action="append", default=[],
                        help="its file name in the wheel, for each --library in turn "
                        "(default: its own)")
    parser.add_argument("--out", type=Path, required=True, help="directory for the result")
    parser.add_argument("--platform", help="platform tag for another platform's library "
                        "(win_amd64 or win32 for vellink.dll)")
    parser.add_argument("--strip", help="strip program for the carried copies (e.g. strip)")
    parser.add_argument("--sdist", action="store_true", help="make the source archive instead")
    args = parser.parse_args(argv)
    if args.sdist:
        print(sdist(args.out))
        return 0
    for library in args.library:
        if not library.is_file():
            parser.error(f"no library at {library}")
    if args.strip and not shutil.which(args.strip):
        parser.error(f"no strip program {args.strip}")
    try:
        libraries = _pair([str(p) for p in args.library], args.name)
        print(build(args.out, libraries, args.platform, args.strip))
    except ValueError as error:
        parser.error(str(error))
    return 0


if __name__ == "__main__":
    sys.exit(main())
