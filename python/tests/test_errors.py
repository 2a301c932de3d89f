"""Each failure comes back as the exception that names it."""

from __future__ import annotations

import grp
import os
import subprocess
import sys
from pathlib import Path
from typing import Optional, Sequence

import pytest

import vellink

HERE = Path(__file__).resolve().parent


@pytest.mark.parametrize(
    "options, call, number, code",
    [
        (["--error", "MED=7"], lambda u, p: u.command("MED 0"), 7, 7),
        ([], lambda u, p: u.command("FOO"), 1, 1),
        (["--error", "EVENT?=12"], lambda u, p: u.events(), 12, 12),
        (["--error", "DAT?=300"], lambda u, p: u.wave(0, 10, 1), 300, 300),
        (["--error", "EVENT?=40000"], lambda u, p: u.query("EVENT?"), 40000, 40000 - 65536),
        (["--error", "MED=65534"], lambda u, p: u.fetch(p), 65534, -2),
        (["--error", "SAV=65535"], lambda u, p: u.fetch(p), 65535, -1),
        (["--error", "DWNLD=5"], lambda u, p: u.download(p), 5, -1),
        (["--error", "EVENT?=0"], lambda u, p: u.events(), 0, -1),
        (["--error", "RST=70000"], lambda u, p: u.reset(), 70000, 70000 - 65536),
    ],
    ids=["command", "unknown", "events", "wave", "query-16bit", "fetch-looks-like-file",
         "fetch-looks-like-link", "download-refused", "report-of-zero", "reset-beyond-16bit"],
)
def test_unit_refusals_raise_unit_error(open_unit, tmp_path, options, call, number, code) -> None:
    unit = open_unit(*options)
    path = tmp_path / "file.bin"
    path.write_bytes(b"payload")
    with pytest.raises(vellink.UnitError) as caught:
        call(unit, path)
    assert caught.value.number == number
    assert caught.value.code == code
    assert str(number) in str(caught.value)
    # A refusal leaves the unit as usable as before.
    assert unit.command("SVF 2") == ""


def test_no_answer_raises_link_error(velunit) -> None:
    device = velunit("--silent-after", "0").device
    with vellink.open(device, timeout=0.05, retries=2) as unit:
        with pytest.raises(vellink.LinkError) as caught:
            unit.command("MED 0")
    assert caught.value.code == -1
    assert caught.value.trace  # what the library saw on the line
    # In velctl's words for the same port, named as it was given.
    assert str(caught.value).startswith(f"no answer from the unit on {device} at 9600 8N1: ")
    assert str(caught.value) == _velctl_says(
        port=device, options=["--timeout", "50", "--retries", "2"], status=4
    )


def test_naks_raise_link_error_with_the_link_code(open_unit) -> None:
    unit = open_unit("--nak-first", "3")
    with pytest.raises(vellink.LinkError) as caught:
        unit.send_block(vellink.BlockType.SND_CMD_LAST, b"MED 0")
    assert caught.value.code == -26


@pytest.mark.parametrize(
    "end, stage",
    [("8:", 1), ("10:01,8:", 2), ("10:01,10:02,8:", 3)],
)
def test_download_that_stops_reporting(open_unit, tmp_path, end, stage) -> None:
    unit = open_unit("--download-end", end)
    path = tmp_path / "setup.bin"
    path.write_bytes(os.urandom(600))
    with pytest.raises(vellink.DownloadIncompleteError) as caught:
        unit.download(path)
    assert caught.value.stage == stage and caught.value.code == stage


def test_download_with_an_unknown_status_is_a_link_error(open_unit, tmp_path) -> None:
    unit = open_unit("--download-end", "10:04")
    path = tmp_path / "setup.bin"
    path.write_bytes(b"x")
    with pytest.raises(vellink.LinkError):
        unit.download(path)


@pytest.mark.parametrize(
    "call, codes",
    [
        (lambda u, t: u.download(t / "missing.bin"), {-2}),  # nothing sent
        (lambda u, t: u.fetch(t / "no-such-dir" / "trace.sor"), {-2}),
        (lambda u, t: u.download(t), {-2}),  # only regular files are sent
        (lambda u, t: u.fetch("/dev/full"), {-27, -30}),  # takes nothing
    ],
    ids=["download-open", "fetch-open", "download-directory", "fetch-write"],
)
def test_host_file_failures(unit, tmp_path, call, codes) -> None:
    with pytest.raises(vellink.HostFileError) as caught:
        call(unit, tmp_path)
    assert caught.value.code in codes
    assert isinstance(caught.value, OSError)
    assert caught.value.filename
    assert unit.command("MED 0") == ""


def test_query_without_room_keeps_what_fitted(open_unit) -> None:
    unit = open_unit("--events", "30")
    table = unit.query("EVENT?")
    with pytest.raises(vellink.NoRoomError) as caught:
        unit.query("EVENT?", max_bytes=100)
    assert caught.value.partial == table[:100]
    assert unit.query("EVENT?") == table  # the rest was read, the line is in step


@pytest.mark.parametrize("max_bytes, placed", [(300, 256), (512, 512), (1000, 768)])
def test_wave_without_room_keeps_the_whole_blocks(unit, max_bytes, placed) -> None:
    whole = unit.wave(0, 1000, 1)
    with pytest.raises(vellink.NoRoomError) as caught:
        unit.wave(0, 1000, 1, max_bytes=max_bytes)
    assert caught.value.partial == whole[:placed]
    assert caught.value.size == len(whole)
    assert caught.value.code == -32769


def test_events_with_exactly_enough_room(open_unit) -> None:
    unit = open_unit("--events", "30")
    table = unit.events()
    assert unit.events(max_bytes=len(table)) == table


def test_absent_port_raises_no_such_port(tmp_path, monkeypatch) -> None:
    """A path is named as the caller gave it; COM1 pointed at a missing
    device also says how to give the path instead."""
    absent = str(tmp_path / "ttyNONE")
    with pytest.raises(vellink.NoSuchPort) as caught:
        vellink.open(absent)
    message = str(caught.value)
    assert message.startswith(f"cannot open {absent}: no such device")
    assert "name the adapter's device instead" in message
    assert "vellink.open its path" not in message
    assert message == _velctl_says(port=absent)
    assert caught.value.device == absent
    monkeypatch.setenv("VELLINK_COM1", absent)
    with pytest.raises(vellink.NoSuchPort) as caught:
        vellink.open("COM1")
    message = str(caught.value)
    assert message.startswith(f"cannot open COM1 ({absent}): no such device")
    assert "set VELLINK_COM1 to the adapter's device, or give vellink.open its path" in message


def _velctl_says(
    device: Optional[str] = None,
    port: Optional[str] = None,
    options: Sequence[str] = (),
    status: int = 3,
) -> str:
    """What velctl prints for the same device (COM1 pointed at it) or the
    same --port, without its "velctl: cmd: "."""
    velctl = os.environ.get("VELCTL")
    if not velctl:
        pytest.skip("VELCTL not set")
    env = {**os.environ}
    env.pop("VELLINK_COM1", None)
    if device is not None:
        env["VELLINK_COM1"] = device
    where = ["--port", port] if port is not None else []
    done = subprocess.run(
        [velctl, *where, *options, "cmd", "MED 0"], env=env,
        capture_output=True, text=True, timeout=60,
    )
    assert done.returncode == status, done
    return done.stderr.strip().removeprefix("velctl: cmd: ")


@pytest.mark.parametrize(
    "what, cls, says",
    [
        ("file", vellink.NotASerialPort, "not a serial port: it is a regular file"),
        ("directory", vellink.NotASerialPort, "not a serial port: it is a directory"),
        ("/dev/null", vellink.NotASerialPort, "a device that is not a terminal"),
    ],
)
def test_open_failures_name_the_cause_in_velctls_words(
    tmp_path, monkeypatch, what, cls, says
) -> None:
    device = {"file": tmp_path / "README", "directory": tmp_path, "/dev/null": "/dev/null"}[what]
    if what == "file":
        (tmp_path / "README").write_text("text\n")
    monkeypatch.setenv("VELLINK_COM1", str(device))
    with pytest.raises(cls) as caught:
        vellink.open("COM1")
    assert says in str(caught.value)
    assert str(caught.value) == _velctl_says(str(device))
    assert "trace" not in str(caught.value).lower() and "DCB" not in str(caught.value)


def test_a_port_another_unit_holds_is_refused(velunit) -> None:
    emulated = velunit()
    with vellink.open(emulated.device) as first:
        with pytest.raises(vellink.PortError) as caught:
            vellink.open(emulated.device)
        assert caught.value.code == -1
        # Said as the diagnosis sees it: held by this very process.
        said = str(caught.value)
        assert "another Unit" in said or f"(pid {os.getpid()})" in said, said
        assert first.command("MED 0") == ""  # the refusal left the first alone
    with vellink.open(emulated.device) as unit:  # free once the first is closed
        assert unit.command("MED 0") == ""


def test_a_port_held_by_another_process_raises_port_error(velunit) -> None:
    emulated = velunit()
    holder = subprocess.Popen(
        [sys.executable, "-c",
         "import sys, vellink\n"
         "u = vellink.open(sys.argv[1]); print('open', flush=True); sys.stdin.read()",
         emulated.device],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
        env={**os.environ, "PYTHONPATH": str(HERE.parent)},
    )
    try:
        assert holder.stdout.readline().strip() == "open"
        with pytest.raises(vellink.PortBusy) as caught:
            vellink.open(emulated.device)
        assert caught.value.code == -1
        assert any(pid == holder.pid for pid, _ in caught.value.holders), caught.value.holders
        assert f"(pid {holder.pid})" in str(caught.value)
        assert str(caught.value) == _velctl_says(port=emulated.device)
    finally:
        holder.communicate("")
    with vellink.open(emulated.device) as unit:
        assert unit.command("MED 0") == ""


@pytest.mark.parametrize(
    "cls",
    [vellink.UnitError, vellink.LinkError, vellink.PortError, vellink.HostFileError,
     vellink.NoRoomError, vellink.DownloadIncompleteError, vellink.CancelledError,
     vellink.NoSuchPort, vellink.PermissionDenied, vellink.PortBusy, vellink.NotASerialPort,
     vellink.SettingsRefused],
)
def test_every_error_is_a_vellink_error(cls) -> None:
    assert issubclass(cls, vellink.VellinkError)


def test_a_refusal_is_not_reported_again_by_the_next_call(open_unit) -> None:
    unit = open_unit("--error", "MED=7")
    with pytest.raises(vellink.UnitError):
        unit.command("MED 0")
    unit.raw(b"")  # talks to the port, receives no error block
    assert unit.command("SVF 2") == ""


def _serve_device_over_tcp(device: str):
    """A one-connection raw TCP server for a device, as a device server has
    it: the test listens, the library connects. Returns the port and a stop."""
    import select
    import socket
    import threading
    import tty

    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    stop = threading.Event()

    def serve() -> None:
        ready, _, _ = select.select([listener], [], [], 10)
        if not ready:
            return
        client, _ = listener.accept()
        fd = os.open(device, os.O_RDWR | os.O_NOCTTY)
        tty.setraw(fd)
        try:
            while not stop.is_set():
                ready, _, _ = select.select([client, fd], [], [], 0.1)
                if client in ready:
                    data = client.recv(4096)
                    if not data:
                        return
                    os.write(fd, data)
                if fd in ready:
                    client.sendall(os.read(fd, 4096))
        finally:
            os.close(fd)
            client.close()

    thread = threading.Thread(target=serve, daemon=True)
    thread.start()

    def finish() -> None:
        stop.set()
        thread.join(10)
        listener.close()

    return listener.getsockname()[1], finish


@pytest.mark.skipif(sys.platform == "win32", reason="the server side uses a pseudo-terminal")
def test_network_port_names_pass_through(velunit) -> None:
    port, finish = _serve_device_over_tcp(velunit().device)
    try:
        with vellink.open(f"socket://127.0.0.1:{port}") as unit:
            assert unit.command("MED 0") == ""
            assert unit.events()
    finally:
        finish()


@pytest.mark.parametrize("name, code", [
    ("socket://127.0.0.1", vellink._errors.VEL_ERR_NET_PORT),
    ("rfc2217://:2217", vellink._errors.VEL_ERR_NET_URL),
    # An unknown scheme is no port name at all.
    ("telnet://127.0.0.1:23", vellink._errors.ERR_PORT_NAME),
])
def test_malformed_network_port_names_raise_port_error_with_the_cause(name, code) -> None:
    with pytest.raises(vellink.PortError) as caught:
        vellink.open(name)
    assert caught.value.code == code
    assert name in str(caught.value)


def test_permission_denied_names_the_group_and_the_fix(velunit) -> None:
    """As a user who may not open the device (run as nobody, which needs
    root here): PermissionDenied with the device's group and the fix, in
    velctl's words."""
    if os.geteuid() != 0:
        pytest.skip("needs root, to run the open as another user")
    emulated = velunit()
    device = os.path.realpath(emulated.device)
    try:
        dialout = grp.getgrnam("dialout").gr_gid
    except KeyError:
        pytest.skip("no dialout group here")
    os.chown(device, -1, dialout)
    os.chmod(device, 0o660)
    done = subprocess.run(
        [sys.executable, "-c",
         "import sys, vellink\n"
         "try:\n"
         "    vellink.open(sys.argv[1])\n"
         "except vellink.PermissionDenied as e:\n"
         "    print(e.group); print(e.fix); print(e)\n",
         device],
        capture_output=True, text=True, timeout=60, user="nobody", group="nogroup",
        extra_groups=[], env={**os.environ, "PYTHONPATH": str(HERE.parent)},
    )
    assert done.returncode == 0, done
    group, fix, message = done.stdout.splitlines()
    assert group == "dialout"
    assert fix == f"sudo usermod -aG {group} $USER, then log out and in again"
    assert message.startswith(f"cannot open {device}: permission denied: {device} is c")
    assert fix in message
