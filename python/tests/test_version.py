"""The package states the version of the library it was built with.

The version has one home, include/vellink.h, which the build checks its own
(CMakeLists.txt) against; the package reads it from there and the wheel
backend writes it into what it builds, so a release cannot bump the library
and forget the binding, or the other way round. CTest passes the build's
version as VELLINK_BUILD_VERSION.
"""

from __future__ import annotations

import os
import shutil
import subprocess
import sys
import zipfile
from pathlib import Path

import pytest

import vellink

ROOT = Path(__file__).resolve().parent.parent


@pytest.fixture(scope="module")
def build_version() -> str:
    version = os.environ.get("VELLINK_BUILD_VERSION")
    if not version:
        pytest.fail("VELLINK_BUILD_VERSION must name the build's version (CTest sets it)")
    return version


def pyproject_project() -> str:
    text = (ROOT / "pyproject.toml").read_text(encoding="utf-8")
    return text.split("[project]", 1)[1].split("\n[", 1)[0]


def test_the_package_states_the_build_version_and_pyproject_no_copy(build_version: str) -> None:
    assert vellink.__version__ == build_version
    project = pyproject_project()
    assert 'dynamic = ["version"]' in project
    assert not [line for line in project.splitlines() if line.startswith("version")]


def test_the_built_wheel_carries_the_build_version(build_version: str) -> None:
    directory = os.environ.get("VELLINK_WHEEL_DIR")
    if not directory:
        pytest.fail("VELLINK_WHEEL_DIR must name the build's wheel directory (CTest sets it)")
    wheels = list(Path(directory).glob("vellink-*.whl"))
    assert len(wheels) == 1, wheels
    assert wheels[0].name.split("-")[1] == build_version
    with zipfile.ZipFile(wheels[0]) as archive:
        module = archive.read("vellink/_version.py").decode()
        metadata = next(archive.read(n).decode() for n in archive.namelist()
                        if n.endswith(".dist-info/METADATA"))
    stated: dict = {}
    exec(compile(module, "_version.py", "exec"), stated)
    assert stated["__version__"] == build_version
    assert f"\nVersion: {build_version}\n" in metadata


def test_the_header_is_where_the_version_comes_from(tmp_path: Path) -> None:
    """A tree whose header states another number gives that number to the
    package, the source archive and the wheel."""
    (tmp_path / "include").mkdir()
    (tmp_path / "include" / "vellink.h").write_text(
        '#define VELLINK_VERSION_MAJOR 9\n#define VELLINK_VERSION "9.8.7"\n')
    python = tmp_path / "python"
    ignore = shutil.ignore_patterns("__pycache__", "*.so*")
    for folder in ("vellink", "build_backend"):
        shutil.copytree(ROOT / folder, python / folder, ignore=ignore)
    for name in ("pyproject.toml", "README.md"):
        shutil.copy(ROOT / name, python / name)
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH",)}
    stated = subprocess.run(
        [sys.executable, "-B", "-c", "import vellink; print(vellink.__version__)"],
        env=dict(env, PYTHONPATH=str(python)), cwd=tmp_path, capture_output=True, text=True,
        check=True)
    assert stated.stdout.strip() == "9.8.7"
    backend = [sys.executable, "-B", str(python / "build_backend" / "vellink_wheel.py")]
    made = subprocess.run(backend + ["--out", str(tmp_path / "dist")], env=env,
                          capture_output=True, text=True, check=True)
    assert Path(made.stdout.strip()).name == "vellink-9.8.7-py3-none-any.whl"
    made = subprocess.run(backend + ["--sdist", "--out", str(tmp_path / "dist")], env=env,
                          capture_output=True, text=True, check=True)
    assert Path(made.stdout.strip()).name == "vellink-9.8.7.tar.gz"
