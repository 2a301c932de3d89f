"""Where the package finds the shared library, in order."""

from __future__ import annotations

import os
import shutil
import subprocess
import sys
from pathlib import Path
from typing import Dict, Optional

import pytest

HERE = Path(__file__).resolve().parent
SOURCE = HERE.parent / "vellink"
LIBRARY = Path(os.environ.get("VELLINK_LIBRARY", ""))
SONAME = os.environ.get("VELLINK_LIBRARY_SONAME", "libvellink.so.0")

# Prints where the library came from, or the error loading it gave.
PROBE = """
import vellink
try:
    print(vellink.library_path())
except vellink.LibraryNotFound as exc:
    print("NOT FOUND", exc)
"""


def copy_package(root: Path) -> Path:
    target = root / "vellink"
    shutil.copytree(SOURCE, target, ignore=shutil.ignore_patterns("__pycache__", "*.so*"))
    return target


def probe(root: Path, env: Optional[Dict[str, str]] = None) -> str:
    environment = {k: v for k, v in os.environ.items()
                   if k not in ("VELLINK_LIBRARY", "PYTHONPATH", "LD_LIBRARY_PATH")}
    environment["PYTHONPATH"] = str(root)
    environment.update(env or {})
    done = subprocess.run([sys.executable, "-B", "-c", PROBE], env=environment, cwd=root,
                          capture_output=True, text=True, check=True)
    return done.stdout.strip()


@pytest.fixture(autouse=True)
def library_built() -> None:
    if not LIBRARY.is_file():
        pytest.fail("VELLINK_LIBRARY must name the built library (CTest sets it)")


def test_in_the_package(tmp_path: Path) -> None:
    package = copy_package(tmp_path)
    shutil.copy(LIBRARY, package / SONAME)
    assert probe(tmp_path) == str(package / SONAME)


def test_beside_the_package(tmp_path: Path) -> None:
    copy_package(tmp_path)
    shutil.copy(LIBRARY, tmp_path / SONAME)
    assert probe(tmp_path) == str(tmp_path / SONAME)


def test_the_package_before_beside_it(tmp_path: Path) -> None:
    package = copy_package(tmp_path)
    shutil.copy(LIBRARY, package / SONAME)
    shutil.copy(LIBRARY, tmp_path / SONAME)
    assert probe(tmp_path) == str(package / SONAME)


def test_vellink_library_comes_first(tmp_path: Path) -> None:
    package = copy_package(tmp_path)
    shutil.copy(LIBRARY, package / SONAME)
    chosen = tmp_path / "elsewhere.so"
    shutil.copy(LIBRARY, chosen)
    assert probe(tmp_path, {"VELLINK_LIBRARY": str(chosen)}) == str(chosen)


def test_the_system_path_by_versioned_name(tmp_path: Path) -> None:
    copy_package(tmp_path)
    system = tmp_path / "lib"
    system.mkdir()
    shutil.copy(LIBRARY, system / SONAME)
    assert probe(tmp_path, {"LD_LIBRARY_PATH": str(system)}) == SONAME


@pytest.mark.parametrize(
    "library, message",
    [("/nonexistent/libvellink.so.0", "/nonexistent/libvellink.so.0"),
     (None, "not a vellink library")],
    ids=["missing", "not-vellink"],
)
def test_a_library_that_cannot_serve(tmp_path: Path, library, message) -> None:
    copy_package(tmp_path)
    if library is None:  # a shared library that is not this one
        import ctypes.util

        library = ctypes.util.find_library("m") or "libm.so.6"
    out = probe(tmp_path, {"VELLINK_LIBRARY": library})
    assert out.startswith("NOT FOUND") and message in out and "VELLINK_LIBRARY" in out
