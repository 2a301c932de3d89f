"""The wheel the build makes, installed offline into a fresh virtual environment."""

from __future__ import annotations

import base64
import email.parser
import hashlib
import os
import re
import subprocess
import sys
import tarfile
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


def glibc_of(library: Path) -> tuple:
    """The highest GLIBC_X.Y that objdump -T lists among a library's dynamic symbols."""
    table = subprocess.run(["objdump", "-T", str(library)], check=True, capture_output=True,
                           text=True).stdout
    found = {tuple(int(p) for p in v.split(".")[:2])
             for v in re.findall(r"\(?GLIBC_(\d+\.\d+(?:\.\d+)?)\)?", table)}
    assert found, f"objdump -T lists no GLIBC_ version for {library}"
    return max(found)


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


def test_the_manylinux_tag_is_the_glibc_the_libraries_need(wheel: Path, tmp_path: Path) -> None:
    match = re.search(r"-py3-none-manylinux_(\d+)_(\d+)_(\w+)\.whl$", wheel.name)
    assert match, f"{wheel.name} has no manylinux tag"
    tagged = (int(match.group(1)), int(match.group(2)))
    with zipfile.ZipFile(wheel) as archive:
        libraries = [n for n in archive.namelist() if re.search(r"\.so(\.\d+)*$", n)]
        archive.extractall(tmp_path)
    assert libraries
    assert max(glibc_of(tmp_path / n) for n in libraries) == tagged
    machine = subprocess.run(["objdump", "-f", str(tmp_path / libraries[0])], check=True,
                             capture_output=True, text=True).stdout
    assert {"x86_64": "x86-64", "aarch64": "aarch64", "i686": "i386"}[match.group(3)] in machine


def test_the_carried_libraries_are_stripped(wheel: Path, tmp_path: Path) -> None:
    with zipfile.ZipFile(wheel) as archive:
        libraries = [n for n in archive.namelist() if re.search(r"\.so(\.\d+)*$", n)]
        archive.extractall(tmp_path)
    for name in libraries:
        sections = subprocess.run(["objdump", "-h", str(tmp_path / name)], check=True,
                                  capture_output=True, text=True).stdout
        assert ".debug_" not in sections and ".symtab" not in sections, name
        # No path of the machine that built it.
        assert os.fsencode(str(HERE.parent.parent)) not in (tmp_path / name).read_bytes(), name


def test_the_metadata_is_complete(wheel: Path) -> None:
    with zipfile.ZipFile(wheel) as archive:
        info = next(n for n in archive.namelist() if n.endswith(".dist-info/METADATA"))
        metadata = email.parser.Parser().parsestr(archive.read(info).decode())
        licence = archive.read(info.replace("METADATA", "LICENSE")).decode()
    assert metadata["License"] == "MIT" and metadata["License-File"] == "LICENSE"
    assert "Copyright (c) 2026 the vellink authors" in licence
    assert metadata["Author"] == "the vellink authors"
    assert metadata.get_all("Project-URL")
    classifiers = metadata.get_all("Classifier")
    assert "License :: OSI Approved :: MIT License" in classifiers
    assert "Operating System :: POSIX :: Linux" in classifiers
    assert metadata["Requires-Python"] and metadata["Summary"]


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


def test_the_source_archive_builds_the_wheel_offline(tmp_path: Path) -> None:
    env = clean_environment()
    backend = HERE.parent / "build_backend"
    made = subprocess.run(
        [sys.executable, "-B", "-c",
         "import sys, vellink_wheel; print(vellink_wheel.build_sdist(sys.argv[1]))",
         str(tmp_path / "sdist")],
        check=True, env=dict(env, PYTHONPATH=str(backend)), capture_output=True, text=True)
    archive = tmp_path / "sdist" / made.stdout.strip()
    with tarfile.open(archive) as tar:
        names = set(tar.getnames())
    base = archive.name[: -len(".tar.gz")]
    assert {f"{base}/pyproject.toml", f"{base}/PKG-INFO", f"{base}/LICENSE",
            f"{base}/build_backend/vellink_wheel.py", f"{base}/vellink/__init__.py"} <= names
    subprocess.run([sys.executable, "-m", "pip", "wheel", "--no-index", "--no-deps", "--quiet",
                    "-w", str(tmp_path / "wheel"), str(archive)], check=True, env=env,
                   cwd=tmp_path)
    (built,) = (tmp_path / "wheel").glob("vellink-*.whl")
    assert built.name == f"{base}-py3-none-any.whl"
    with zipfile.ZipFile(built) as wheel:
        assert any(n.endswith(".dist-info/LICENSE") for n in wheel.namelist())
