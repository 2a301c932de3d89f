"""The package states the version of the library it was built with.

The build passes its own version (the one in vellink.h and CMakeLists.txt)
as VELLINK_BUILD_VERSION; the package's ``__version__``, its pyproject.toml
and the wheel the build made must all say the same, so a release cannot bump
the library and forget the binding, or the other way round.
"""

from __future__ import annotations

import os
import re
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


def pyproject_version() -> str:
    text = (ROOT / "pyproject.toml").read_text(encoding="utf-8")
    project = text.split("[project]", 1)[1].split("\n[", 1)[0]
    found = re.search(r'^version\s*=\s*"([^"]+)"', project, re.M)
    assert found, "pyproject.toml has no version in [project]"
    return found.group(1)


def test_package_and_pyproject_state_the_build_version(build_version: str) -> None:
    assert vellink.__version__ == build_version
    assert pyproject_version() == build_version


def test_the_built_wheel_carries_the_build_version(build_version: str) -> None:
    directory = os.environ.get("VELLINK_WHEEL_DIR")
    if not directory:
        pytest.fail("VELLINK_WHEEL_DIR must name the build's wheel directory (CTest sets it)")
    names = [p.name for p in Path(directory).glob("vellink-*.whl")]
    assert len(names) == 1, names
    assert names[0].split("-")[1] == build_version
