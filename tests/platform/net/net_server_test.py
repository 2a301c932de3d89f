#!/usr/bin/env python3
"""Network ports end to end: velctl and the library against ser2net serving
velunit's pseudo-terminal, in raw TCP (socket://) and telnet(rfc2217) mode
(rfc2217://), each session compared byte for byte with the same session made
directly on the unit's line; and a proxy of this test's own between them that
splits the stream into one-byte segments or injects faults.

Usage: net_server_test.py --velctl PATH --velunit PATH
Exits 77 (skipped) when ser2net is not installed. Loopback only, ephemeral
ports only, every wait bounded.
"""
import argparse
import os
import select
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

IAC, DONT, DO, WONT, WILL, SB, SE, NOP = 255, 254, 253, 252, 251, 250, 240, 241
COM_PORT = 44

failures = []


def check(condition, what):
    print(("ok   " if condition else "FAIL ") + what, flush=True)
    if not condition:
        failures.append(what)


def free_port(family=socket.AF_INET, host="127.0.0.1"):
    with socket.socket(family) as s:
        s.bind((host, 0))
        return s.getsockname()[1]


def wait_connectable(port, proc, seconds=10):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if proc.poll() is not None:
            return False
        try:
            socket.create_connection(("127.0.0.1", port), 0.5).close()
            return True
        except OSError:
            time.sleep(0.05)
    return False


class Ser2net:
    """ser2net serving the unit's line on a free loopback port, in one mode."""

    def __init__(self, workdir, device, mode):
        self.proc = None
        for attempt in range(5):
            self.port = free_port()
            accepter = "telnet(rfc2217),tcp(nodelay=true)" if mode == "rfc2217" else "tcp(nodelay=true)"
            config = os.path.join(workdir, f"ser2net-{mode}.yaml")
            with open(config, "w") as f:
                f.write(f"""%YAML 1.1
---
connection: &unit
    accepter: {accepter},127.0.0.1,{self.port}
    enable: on
    options:
      kickolduser: true
      chardelay: false
    connector: serialdev,{device},115200n81,local
""")
            log = open(os.path.join(workdir, f"ser2net-{mode}.log"), "w")
            self.proc = subprocess.Popen(
                ["ser2net", "-n", "-u", "-P", os.path.join(workdir, f"ser2net-{mode}.pid"), "-c", config],
                stdout=log, stderr=subprocess.STDOUT)
            # A port taken by someone else in between: ser2net gives up on it.
            if wait_connectable(self.port, self.proc):
                # The probe's connection opened the device; let it go again.
                time.sleep(0.3)
                return
            self.stop()
        raise RuntimeError("ser2net did not come up")

    def stop(self):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(5)


class Proxy:
    """Forwards connections to ser2net, with a fault of its own choosing.

    mode: "pass", "bytewise" (one byte per segment both ways), "corrupt"
    (one bit of the byte number `after` of the stream flipped, from the server
    or, with a negative `after`, from the client), "reset" (RST
    to the client after `after` bytes from the server), "stall" (stops
    forwarding after `after` bytes), "negotiate" (Telnet requests among the
    server's data every few bytes). Or it plays a server: "refuse-option",
    "refuse-baud", "silent".
    """

    def __init__(self, target, mode, after=0, family=socket.AF_INET, host="127.0.0.1"):
        self.target, self.mode, self.after = target, mode, after
        self.listener = socket.socket(family)
        self.listener.bind((host, 0))
        self.listener.listen(4)
        self.port = self.listener.getsockname()[1]
        self.stopping = threading.Event()
        self.connections = 0
        self.seen = 0
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def stop(self):
        self.stopping.set()
        self.listener.close()
        self.thread.join(10)

    def serve(self):
        while not self.stopping.is_set():
            try:
                ready, _, _ = select.select([self.listener], [], [], 0.1)
                if not ready:
                    continue
                client, _ = self.listener.accept()
            except OSError:
                return
            self.connections += 1
            client.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            threading.Thread(target=self.handle, args=(client,), daemon=True).start()

    def handle(self, client):
        try:
            if self.mode in ("refuse-option", "refuse-baud", "silent"):
                self.play_server(client)
            else:
                self.forward(client)
        except OSError:
            pass
        finally:
            try:
                client.close()
            except OSError:
                pass

    def play_server(self, client):
        end = time.monotonic() + 30
        if self.mode == "refuse-option":
            client.sendall(bytes([IAC, WILL, 3, IAC, DO, 3]))
        stream = b""
        while not self.stopping.is_set() and time.monotonic() < end:
            ready, _, _ = select.select([client], [], [], 0.1)
            if not ready:
                continue
            data = client.recv(4096)
            if not data:
                return
            if self.mode == "silent":
                continue
            stream += data
            if self.mode == "refuse-option" and bytes([IAC, WILL, COM_PORT]) in stream:
                client.sendall(bytes([IAC, DONT, COM_PORT]))
                stream = b""
            if self.mode == "refuse-baud":
                if bytes([IAC, WILL, COM_PORT]) in stream:
                    client.sendall(bytes([IAC, DO, COM_PORT]))
                    stream = stream.replace(bytes([IAC, WILL, COM_PORT]), b"")
                # Every setting confirmed as asked, but the speed: always 9600.
                start = stream.find(bytes([IAC, SB, COM_PORT]))
                finish = stream.find(bytes([IAC, SE]), start + 1)
                while start >= 0 and finish > start:
                    body = stream[start + 3:finish].replace(bytes([IAC, IAC]), bytes([IAC]))
                    command, value = body[0], body[1:]
                    if command == 1:
                        value = struct.pack(">I", 9600)
                    answer = bytes([command + 100]) + value
                    client.sendall(bytes([IAC, SB, COM_PORT]) + answer.replace(bytes([IAC]), bytes([IAC, IAC]))
                                   + bytes([IAC, SE]))
                    stream = stream[finish + 2:]
                    start = stream.find(bytes([IAC, SB, COM_PORT]))
                    finish = stream.find(bytes([IAC, SE]), start + 1)

    @staticmethod
    def track(state, byte):
        """Where a Telnet stream is after byte: "data" between units."""
        if state == "data":
            return "iac" if byte == IAC else "data"
        if state == "iac":
            if byte in (WILL, WONT, DO, DONT):
                return "option"
            return "sb" if byte == SB else "data"
        if state == "option":
            return "data"
        if state == "sb":
            return "sb-iac" if byte == IAC else "sb"
        # sb-iac
        return "data" if byte == SE else "sb"

    def forward(self, client):
        server = socket.create_connection(("127.0.0.1", self.target), 5)
        server.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        from_server = 0
        stalled = False
        injected = 0
        since = 0
        telnet_state = "data"
        try:
            while not self.stopping.is_set():
                ready, _, _ = select.select([client, server], [], [], 0.1)
                if stalled:
                    # Holds both connections and forwards nothing, until the
                    # client gives up.
                    if client in ready and not client.recv(4096):
                        return
                    continue
                for source in ready:
                    data = source.recv(4096)
                    if not data:
                        return
                    sink = server if source is client else client
                    if self.mode == "corrupt":
                        # The count runs on in the direction the fault is in.
                        forward = (source is server) == (self.after >= 0)
                        at = (self.after if self.after >= 0 else -self.after - 1) - self.seen
                        if forward:
                            if 0 <= at < len(data):
                                data = data[:at] + bytes([data[at] ^ 0x10]) + data[at + 1:]
                            self.seen += len(data)
                    if source is server:
                        if self.mode in ("reset", "stall") and from_server + len(data) > self.after:
                            data = data[: self.after - from_server]
                            if data:
                                client.sendall(data)
                            if self.mode == "reset":
                                client.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER,
                                                  struct.pack("ii", 1, 0))
                                client.close()
                                return
                            stalled = True
                            break
                        from_server += len(data)
                        if self.mode == "negotiate":
                            # Requests an option never agreed, offers echo,
                            # a sub-negotiation and a NOP, about every 37
                            # bytes: in the middle of blocks, but where a
                            # server may send them, between whole Telnet
                            # units of the server's own stream.
                            out = bytearray()
                            for byte in data:
                                out.append(byte)
                                telnet_state = self.track(telnet_state, byte)
                                since += 1
                                if telnet_state == "data" and since >= 37:
                                    out += [bytes([IAC, NOP]), bytes([IAC, DO, 24]),
                                            bytes([IAC, WILL, 1]),
                                            bytes([IAC, SB, 24, 1, IAC, IAC, IAC, SE])][injected % 4]
                                    injected += 1
                                    since = 0
                            data = bytes(out)
                    if self.mode == "bytewise":
                        for i in range(len(data)):
                            sink.sendall(data[i:i + 1])
                    else:
                        sink.sendall(data)
        finally:
            server.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--velctl", required=True)
    parser.add_argument("--velunit", required=True)
    args = parser.parse_args()
    if shutil.which("ser2net") is None:
        print("SKIP: ser2net is not installed (bash scripts/setup.sh installs it)")
        return 77

    work = tempfile.mkdtemp(prefix="vellink-net-")
    keep = False
    unit = None
    servers = []
    try:
        store = os.path.join(work, "store")
        os.mkdir(store)
        link = os.path.join(work, "unit")
        # The unit's measurement file, and a file for the download: mostly
        # 0xFF, so that IAC is doubled and undone all through the blocks.
        sor = bytes(0xFF if i % 5 else i % 256 for i in range(3000))
        with open(os.path.join(work, "unit.sor"), "wb") as f:
            f.write(sor)
        ff = os.path.join(work, "ff.bin")
        with open(ff, "wb") as f:
            f.write(b"\xff" * 1500 + bytes(range(256)))
        # A waveform query answered with 0xFF data.
        wave_reply = "DAT? 0,100,1=7:" + "FF" * 180 + "00FF"
        unit = subprocess.Popen(
            [args.velunit, "--pty", "--link", link, "--sor", os.path.join(work, "unit.sor"),
             "--store", store, "--reply", wave_reply],
            stdout=subprocess.DEVNULL, stderr=open(os.path.join(work, "velunit.log"), "w"))
        end = time.monotonic() + 10
        while not os.path.exists(link) and time.monotonic() < end and unit.poll() is None:
            time.sleep(0.05)
        if not os.path.exists(link):
            print("FAIL: velunit did not come up")
            return 1

        def velctl(port, *command, timeout_ms=2000, extra=()):
            env = dict(os.environ)
            argv = [args.velctl, "--baud", "115200", "--timeout", str(timeout_ms), "--no-progress"]
            if port.startswith("/"):
                env["VELLINK_COM1"] = port
            else:
                argv += ["--port", port]
            argv += list(extra) + list(command)
            start = time.monotonic()
            done = subprocess.run(argv, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                  timeout=120)
            return done.returncode, done.stdout, done.stderr.decode(errors="replace"), \
                time.monotonic() - start

        downloads = [0]

        def session(port, tag):
            """The whole session; returns its answers and files by name."""
            out = {}
            for name, command in (("reset", ["reset"]), ("cmd", ["cmd", "MED 0"]),
                                  ("query", ["query", "EVENT?"])):
                status, stdout, stderr, _ = velctl(port, *command)
                check(status == 0, f"{tag}: {name} ({stderr.strip()})")
                out[name] = stdout
            for name, command in (("events", ["events"]), ("wave", ["wave", "0", "1500", "1"]),
                                  ("waveff", ["wave", "0", "100", "1"]), ("sor", ["fetch"])):
                path = os.path.join(work, f"{tag}.{name}")
                status, _, stderr, _ = velctl(port, *command, *(["-o", path] if name != "sor" else [path]))
                check(status == 0, f"{tag}: {name} ({stderr.strip()})")
                out[name] = open(path, "rb").read() if os.path.exists(path) else b""
            status, _, stderr, _ = velctl(port, "send", ff)
            check(status == 0, f"{tag}: download ({stderr.strip()})")
            downloads[0] += 1
            stored = os.path.join(store, "download-%03d.bin" % downloads[0])
            check(os.path.exists(stored) and open(stored, "rb").read() == open(ff, "rb").read(),
                  f"{tag}: the 0xFF file reached the unit unchanged")
            return out

        direct = session(link, "direct")
        check(direct["sor"] == sor, "direct: fetched file is the unit's")
        check(direct["waveff"].count(b"\xff") >= 180, "direct: waveform of 0xFF bytes")

        def same(tag, got):
            for name, value in direct.items():
                check(got.get(name) == value, f"{tag}: {name} byte for byte as direct")

        raw = Ser2net(work, link, "raw")
        servers.append(raw)
        same("socket", session(f"socket://127.0.0.1:{raw.port}", "socket"))
        # IPv6 to the same server, through a proxy on ::1 where there is one.
        try:
            v6 = Proxy(raw.port, "pass", family=socket.AF_INET6, host="::1")
        except OSError:
            v6 = None
            print("skip IPv6: no ::1 here")
        if v6 is not None:
            status, stdout, stderr, _ = velctl(f"socket://[::1]:{v6.port}", "query", "EVENT?")
            check(status == 0 and stdout == direct["query"], f"socket over IPv6 ({stderr.strip()})")
            v6.stop()

        # The faults, on raw TCP: each fails within its bound, and the next
        # open works.
        for mode, after in (("reset", 3000), ("stall", 3000)):
            proxy = Proxy(raw.port, mode, after)
            status, _, stderr, seconds = velctl(f"socket://127.0.0.1:{proxy.port}", "wave", "0",
                                                "20000", "1", "-o", os.path.join(work, mode),
                                                timeout_ms=500, extra=["--retries", "1"])
            check(status == 4, f"socket, {mode} mid-transfer: the link fails ({status}: {stderr.strip()})")
            # A reset ends the call at once, a stall within the reply timeout
            # and its one retry: the status above says which way it failed.
            # The ceiling (45 s against a reply timeout of 0.5 s) is a hang
            # guard only, no timing test.
            check(seconds < 45, f"socket, {mode} mid-transfer: hung ({seconds:.2f} s)")
            if mode == "reset":
                check("connection to the device server broke" in stderr,
                      f"socket, reset mid-transfer: the message names the broken connection ({stderr.strip()})")
            proxy.mode = "pass"
            time.sleep(0.5)
            status, stdout, stderr, _ = velctl(f"socket://127.0.0.1:{proxy.port}", "query", "EVENT?")
            check(status == 0 and stdout == direct["query"], f"socket, after {mode}: the next open works")
            proxy.stop()
        # A sample of the single-fault matrix's guarantee over raw TCP: one
        # damaged byte anywhere in a transfer (a frame's header, data, check,
        # an ACK; from the unit or from the host) never gives success with
        # wrong data, and the next call works.
        reference = os.path.join(work, "direct.wave")
        for after in list(range(0, 3200, 211)) + [-1, -3, -5, -9, -14]:
            proxy = Proxy(raw.port, "corrupt", after)
            path = os.path.join(work, f"corrupt{after}")
            status, _, stderr, seconds = velctl(f"socket://127.0.0.1:{proxy.port}", "wave", "0",
                                                "1500", "1", "-o", path, timeout_ms=300)
            if status == 0:
                check(open(path, "rb").read() == open(reference, "rb").read(),
                      f"socket, byte {after} damaged: success only with the right data")
            else:
                check(status == 4, f"socket, byte {after} damaged: a link failure ({stderr.strip()})")
            proxy.stop()
            time.sleep(0.3)
        status, stdout, _, _ = velctl(f"socket://127.0.0.1:{raw.port}", "query", "EVENT?")
        check(status == 0 and stdout == direct["query"], "socket, after the damaged transfers: the next call works")
        raw.stop()
        servers.remove(raw)
        time.sleep(0.3)

        telnet = Ser2net(work, link, "rfc2217")
        servers.append(telnet)
        same("rfc2217", session(f"rfc2217://127.0.0.1:{telnet.port}", "rfc2217"))
        for mode in ("bytewise", "negotiate"):
            proxy = Proxy(telnet.port, mode)
            same(f"rfc2217 {mode}", session(f"rfc2217://127.0.0.1:{proxy.port}", f"rfc2217-{mode}"))
            proxy.stop()
            time.sleep(0.3)
        proxy = Proxy(telnet.port, "reset", 2000)
        status, _, stderr, seconds = velctl(f"rfc2217://127.0.0.1:{proxy.port}", "wave", "0", "20000",
                                            "1", "-o", os.path.join(work, "reset2217"),
                                            timeout_ms=500, extra=["--retries", "1"])
        check(status == 4 and seconds < 10, f"rfc2217, reset mid-transfer: the link fails ({status})")
        check("connection to the device server broke" in stderr,
              f"rfc2217, reset mid-transfer: the message names the broken connection ({stderr.strip()})")
        proxy.mode = "pass"
        time.sleep(0.5)
        status, stdout, _, _ = velctl(f"rfc2217://127.0.0.1:{proxy.port}", "query", "EVENT?")
        check(status == 0 and stdout == direct["query"], "rfc2217, after the reset: the next open works")
        proxy.stop()
        telnet.stop()
        servers.remove(telnet)

        # Servers that will not do: the open fails with the cause, and says
        # what to do instead.
        for mode, code, says in (("refuse-option", "VEL_ERR_NET_OPTION", "socket://"),
                                 ("refuse-baud", "VEL_ERR_NET_BAUD", "socket://"),
                                 ("silent", "VEL_ERR_NET_TIMEOUT", "socket://")):
            proxy = Proxy(0, mode)
            status, _, stderr, seconds = velctl(f"rfc2217://127.0.0.1:{proxy.port}", "cmd", "MED 0",
                                                timeout_ms=1000)
            check(status == 3 and code in stderr and says in stderr and seconds < 10,
                  f"rfc2217, server {mode}: {stderr.strip()}")
            proxy.stop()
        # Nobody listening, a name that is not there, malformed names.
        closed = free_port()
        for port, code in ((f"socket://127.0.0.1:{closed}", "VEL_ERR_NET_REFUSED"),
                           (f"RFC2217://127.0.0.1:{closed}", "VEL_ERR_NET_REFUSED"),
                           ("socket://no-such-host.invalid:2000", "VEL_ERR_NET_NAME"),
                           ("socket://127.0.0.1", "VEL_ERR_NET_PORT"),
                           ("socket://127.0.0.1:65536", "VEL_ERR_NET_PORT"),
                           ("socket://:2000", "VEL_ERR_NET_URL"),
                           ("ftp://127.0.0.1:21", "VEL_ERR_PORT_NAME")):
            status, _, stderr, _ = velctl(port, "cmd", "MED 0", timeout_ms=1000)
            check(status == 3 and code in stderr, f"{port}: {code} ({stderr.strip()})")
    finally:
        for server in servers:
            server.stop()
        if unit is not None:
            unit.terminate()
            try:
                unit.wait(5)
            except subprocess.TimeoutExpired:
                unit.kill()
        if failures:
            keep = True
            print(f"logs in {work}")
        if not keep:
            shutil.rmtree(work, ignore_errors=True)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
