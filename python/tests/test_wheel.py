"""The wheel the build makes, installed offline into a fresh virtual environment."""

from __future__ import annotations

import base64
import hashlib
import os
import subprocess
import sys
import zipfile
from pathlib import Path

import pytest


HERE = Path(__file__).resolve().parent
SONAME = os.environ.get("VELLINK_LIBRARY_SONAME", "libvellink.so.0")

SESSION = """
import sys, vellink
with vellink.open(sys.argv[1]) as unit:
    assert unit.command("MED 0") == ""
    assert unit.events().startswith(b"N,TYPE,")
print(vellink.library_path())
"""


@pytest.fixture(scope="module")
def wheel() -> Path:
    directory = os.environ.get("VELLINK_WHEEL_DIR")
    if not directory:
        pytest.fail("VELLINK_WHEEL_DIR must name the build's wheel directory (CTest sets it)")
    wheels = sorted(Path(directory).glob("vellink-*.whl"))
    assert len(wheels) == 1, wheels
    return wheels[0]


def clean_environment() -> dict:
    return {k: v for k, v in os.environ.items()
            if k not in ("VELLINK_LIBRARY", "PYTHONPATH", "LD_LIBRARY_PATH", "PIP_FIND_LINKS")}


def test_the_wheel_carries_the_library_of_its_platform(wheel: Path) -> None:
    assert not wheel.name.endswith("-any.whl")
    with zipfile.ZipFile(wheel) as archive:
        names = set(archive.namelist())
        assert {f"vellink/{SONAME}", "vellink/py.typed", "vellink/__init__.py"} <= names
        info = next(n for n in names if n.endswith(".dist-info/RECORD"))
        for line in archive.read(info).decode().splitlines():
            name, digest, size = line.split(",")
            if not digest:
                continue
            data = archive.read(name)
            expected = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=")
            assert digest == "sha256=" + expected.decode() and int(size) == len(data), name


def test_installed_offline_into_a_fresh_environment(wheel: Path, tmp_path: Path, velunit) -> None:
    venv = tmp_path / "venv"
    subprocess.run([sys.executable, "-m", "venv", str(venv)], check=True)
    python = venv / "bin" / "python"
    env = clean_environment()
    subprocess.run([str(python), "-m", "pip", "install", "--no-index", "--quiet", str(wheel)],
                   check=True, env=env, cwd=tmp_path)
    emulated = velunit()
    done = subprocess.run([str(python), "-B", "-c", SESSION, emulated.device], env=env,
                          cwd=tmp_path, capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    loaded = Path(done.stdout.strip())
    assert loaded.name == SONAME
    assert venv in loaded.parents  # the wheel's own copy, not the build's


def test_the_source_tree_builds_a_pure_wheel_offline(tmp_path: Path) -> None:
    env = clean_environment()
    subprocess.run([sys.executable, "-m", "pip", "wheel", "--no-index", "--no-deps", "--quiet",
                    "-w", str(tmp_path), str(HERE.parent)], check=True, env=env, cwd=tmp_path)
    (built,) = tmp_path.glob("vellink-*.whl")
    assert built.name.endswith("-py3-none-any.whl")
    with zipfile.ZipFile(built) as archive:
        assert not [n for n in archive.namelist() if ".so" in n]


SOR_SESSION = """
import sys
from vellink import sor
m = sor.read(sys.argv[1])
assert len(m.events) == 24 and not sor.compare(m, m).changed
print(sor._lib._name)
"""


def test_the_installed_wheel_reads_measurement_files_with_its_own_reader(
    wheel: Path, tmp_path: Path
) -> None:
    with zipfile.ZipFile(wheel) as archive:
        carried = [n for n in archive.namelist() if Path(n).name.startswith("libvellink_sor.so")]
    assert carried == ["vellink/libvellink_sor.so.0"]
    venv = tmp_path / "venv"
    subprocess.run([sys.executable, "-m", "venv", str(venv)], check=True)
    python = venv / "bin" / "python"
    env = clean_environment()
    env.pop("VELLINK_SOR_LIBRARY", None)
    subprocess.run([str(python), "-m", "pip", "install", "--no-index", "--quiet", str(wheel)],
                   check=True, env=env, cwd=tmp_path)
    measurement = tmp_path / "m.sor"
    subprocess.run([os.environ["VELUNIT"], "--write-sor", str(measurement)], check=True)
    done = subprocess.run([str(python), "-B", "-c", SOR_SESSION, str(measurement)], env=env,
                          cwd=tmp_path, capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    assert venv in Path(done.stdout.strip()).parents  # the wheel's own copy
