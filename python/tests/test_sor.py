"""vellink.sor: measurement files read and compared through the project's reader."""

from __future__ import annotations

import os
import subprocess
from pathlib import Path

import pytest

import vellink
from vellink import sor

from conftest import velunit_program


def write(tmp_path: Path, name: str, *options: str) -> Path:
    path = tmp_path / name
    subprocess.run([velunit_program(), *options, "--write-sor", str(path)], check=True)
    return path


def test_read_gives_the_summary_events_and_trace(tmp_path: Path) -> None:
    m = sor.read(write(tmp_path, "ref.sor", "--events", "6", "--points", "400"))
    assert m.version == 2
    assert m.wavelength_nm == 1550.0 and m.pulse_width_ns == 100
    assert m.general["cableId"] == "CABLE-01" and m.supplier["otdr"] == "velunit"
    assert [e.number for e in m.events] == [1, 2, 3, 4, 5, 6]
    assert m.events[0].distance_km == pytest.approx(0.25, abs=1e-4)
    assert m.events[-1].kind.startswith("end of fibre")
    assert m.checksum == "matches" and m.unknown_blocks == [] and m.notes == []
    assert len(m.km) == len(m.db) == 400
    # The trace on its own axis: even spacing from 0, levels below the top.
    assert m.km[0] == 0.0
    assert m.km[1] == pytest.approx(m.spacing_m / 1000.0)
    assert all(level <= 0 for level in m.db)


def test_read_reports_a_checksum_that_does_not_match_and_refuses_what_is_not_a_file(
    tmp_path: Path,
) -> None:
    path = write(tmp_path, "m.sor", "--events", "3", "--points", "100")
    data = bytearray(path.read_bytes())
    data[-1] ^= 0xFF
    path.write_bytes(bytes(data))
    assert sor.read(path).checksum == "does not match"
    junk = tmp_path / "junk.sor"
    junk.write_bytes(b"not a measurement file")
    with pytest.raises(sor.SorError, match="not a measurement file"):
        sor.read(junk)
    with pytest.raises(sor.SorError, match="cannot open"):
        sor.read(tmp_path / "missing.sor")


def test_compare_finds_a_break_and_nothing_in_a_file_against_itself(tmp_path: Path) -> None:
    reference = write(tmp_path, "ref.sor")
    broken = write(tmp_path, "broken.sor", "--break", "3.42", "--noise-seed", "2")
    same = sor.compare(reference, reference)
    assert not same.changed and same.changes == [] and same.first_deviation_km is None
    c = sor.compare(sor.read(reference), broken)
    assert c.changed and c.end_moved
    assert c.fibre_end_km == pytest.approx(3.42, abs=0.005)
    assert c.reference_end_km == pytest.approx(8.3, abs=0.005)
    assert c.first_deviation_km == pytest.approx(3.42, abs=0.005)
    assert [ch.change for ch in c.changes] == ["fibre end"]
    assert c.settings["reference"]["points"] == c.settings["current"]["points"] == 2000
    assert c.settings["current"]["wavelengthNm"] == 1550.0
    assert len(c.km) == len(c.deviation_db) > 1000


def test_compare_takes_its_thresholds(tmp_path: Path) -> None:
    reference = write(tmp_path, "ref.sor")
    worse = write(tmp_path, "worse.sor", "--connector", "1.3:0.561:-49.5")  # 0.3 dB worse
    assert [ch.change for ch in sor.compare(reference, worse).changes] == ["changed"]
    lenient = sor.compare(reference, worse, loss_threshold_db=0.5, deviation_threshold_db=0.5)
    assert not lenient.changed


def test_fetch_can_return_the_measurement_read(unit: vellink.Unit, tmp_path: Path) -> None:
    m = unit.fetch(read=True)
    assert isinstance(m, sor.Measurement)
    assert len(m.events) == 24 and m.checksum == "matches"
    kept = tmp_path / "kept.sor"
    again = unit.fetch(kept, read=True)
    assert again.path == os.fspath(kept) and kept.is_file()
    assert not sor.compare(m, again).changed
