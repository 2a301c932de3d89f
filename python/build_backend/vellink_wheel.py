"""Builds the vellink wheel: the package, and the shared library when given.

It is both the package's PEP 517 build backend (so that ``pip install
python/`` and ``pip wheel python/`` work offline, with nothing to fetch) and
the program the project's build runs to make the platform wheel:

    python3 vellink_wheel.py --library build/libvellink.so.0.1.0 \\
        --name libvellink.so.0 --out build/python/dist
    python3 vellink_wheel.py --library build-win64/vellink.dll \\
        --platform win_amd64 --out dist

A wheel that carries the library is tagged for this platform
(py3-none-linux_x86_64); one without it is pure (py3-none-any) and finds
the library on the system at run time.
"""

from __future__ import annotations

import argparse
import base64
import hashlib
import io
import os
import re
import sys
import sysconfig
import zipfile
from pathlib import Path
from typing import Dict, List, Optional, Tuple

ROOT = Path(__file__).resolve().parent.parent  # python/
PACKAGE = ROOT / "vellink"
# Zip entries get a fixed time, so that the same inputs give the same wheel.
EPOCH = (1980, 1, 1, 0, 0, 0)


def _project() -> Dict[str, str]:
    """Name, version and the other fields of pyproject.toml's [project]."""
    text = (ROOT / "pyproject.toml").read_text(encoding="utf-8")
    try:
        import tomllib

        project = tomllib.loads(text)["project"]
    except ImportError:  # before Python 3.11: the few plain strings needed
        section = text.split("[project]", 1)[1].split("\n[", 1)[0]
        project = dict(re.findall(r'^(\w[\w-]*)\s*=\s*"([^"]*)"', section, re.M))
    return {k: v for k, v in project.items() if isinstance(v, str)}


def _platform_tag() -> str:
    return re.sub(r"[^A-Za-z0-9]", "_", sysconfig.get_platform())


def _metadata(project: Dict[str, str]) -> str:
    lines = [
        "Metadata-Version: 2.1",
        f"Name: {project['name']}",
        f"Version: {project['version']}",
    ]
    if "description" in project:
        lines.append(f"Summary: {project['description']}")
    if "requires-python" in project:
        lines.append(f"Requires-Python: {project['requires-python']}")
    readme = ROOT / "README.md"
    body = readme.read_text(encoding="utf-8") if readme.is_file() else ""
    if body:
        lines.append("Description-Content-Type: text/markdown")
    return "\n".join(lines) + "\n\n" + body


def _record_line(name: str, data: bytes) -> str:
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return f"{name},sha256={digest},{len(data)}"


def build(
    out: Path,
    library: Optional[Path] = None,
    library_name: Optional[str] = None,
    platform: Optional[str] = None,
    diagnosis: Optional[Path] = None,
    diagnosis_name: Optional[str] = None,
) -> Path:
    """Writes the wheel into ``out`` and returns its path.

    ``diagnosis`` is libvellink-diag, carried beside the library (by
    ``diagnosis_name``), which gives the exceptions velctl's words.

    ``platform`` is the wheel's platform tag when the library is for another
    platform than this one (``win_amd64``, ``win32`` for the cross-built DLLs).
    """
    project = _project()
    name, version = project["name"], project["version"]
    tag = f"py3-none-{platform or _platform_tag()}" if library else "py3-none-any"
    files: List[Tuple[str, bytes, int]] = []  # (name in the wheel, content, mode)
    for path in sorted(PACKAGE.rglob("*")):
        if path.is_file() and "__pycache__" not in path.parts and path.suffix in (".py", ".typed"):
            entry = f"vellink/{path.relative_to(PACKAGE).as_posix()}"
            files.append((entry, path.read_bytes(), 0o644))
    if library is not None:
        files.append((f"vellink/{library_name or library.name}", library.read_bytes(), 0o755))
    if library is not None and diagnosis is not None:
        name_in_wheel = diagnosis_name or diagnosis.name
        files.append((f"vellink/{name_in_wheel}", diagnosis.read_bytes(), 0o755))
    info = f"{name}-{version}.dist-info"
    wheel = (
        "Wheel-Version: 1.0\n"
        "Generator: vellink_wheel\n"
        f"Root-Is-Purelib: {'false' if library else 'true'}\n"
        f"Tag: {tag}\n"
    )
    files.append((f"{info}/METADATA", _metadata(project).encode(), 0o644))
    files.append((f"{info}/WHEEL", wheel.encode(), 0o644))
    files.append((f"{info}/top_level.txt", b"vellink\n", 0o644))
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


# ---- PEP 517 -------------------------------------------------------------------


def _library_from(
    config_settings: Optional[Dict[str, str]],
) -> Tuple[Optional[Path], Optional[str]]:
    settings = config_settings or {}
    library = settings.get("library") or os.environ.get("VELLINK_WHEEL_LIBRARY")
    name = settings.get("library-name") or os.environ.get("VELLINK_WHEEL_LIBRARY_NAME")
    return (Path(library) if library else None), name


def get_requires_for_build_wheel(config_settings: Optional[Dict[str, str]] = None) -> List[str]:
    return []


def build_wheel(
    wheel_directory: str,
    config_settings: Optional[Dict[str, str]] = None,
    metadata_directory: Optional[str] = None,
) -> str:
    library, name = _library_from(config_settings)
    return build(Path(wheel_directory), library, name).name


def main(argv: Optional[List[str]] = None) -> int:
    parser = argparse.ArgumentParser(description="Builds the vellink wheel.")
    parser.add_argument("--library", type=Path, help="the shared library to carry")
    parser.add_argument("--name", help="its file name in the wheel (default: its own)")
    parser.add_argument("--diagnosis", type=Path, help="libvellink-diag, to carry beside it")
    parser.add_argument("--diagnosis-name", help="its file name in the wheel")
    parser.add_argument("--out", type=Path, required=True, help="directory for the wheel")
    parser.add_argument("--platform", help="platform tag for another platform's library "
                        "(win_amd64 or win32 for vellink.dll)")
    args = parser.parse_args(argv)
    if args.library is not None and not args.library.is_file():
        parser.error(f"no library at {args.library}")
    if args.diagnosis is not None and not args.diagnosis.is_file():
        parser.error(f"no diagnosis library at {args.diagnosis}")
    print(
        build(
            args.out, args.library, args.name, args.platform, args.diagnosis, args.diagnosis_name
        )
    )
    return 0


if __name__ == "__main__":
    sys.exit(main())
