#!/usr/bin/env bash
# A unit behind a serial device server, on this machine:
#
#   velunit --pty --link DIR/unit --baud B      the unit, on its own serial line
#   ser2net: DIR/unit <-> tcp 127.0.0.1:PORT    the device server (raw TCP)
#   socat: DIR/com1 (a pty) <-> 127.0.0.1:PORT  the host's side of the network
#   VELLINK_COM1=DIR/com1 velctl ...            the host, as on any port
#
# Modes:
#   serial-server.sh check   [options]  a whole velctl session through the
#                                       server, its answers compared byte for
#                                       byte with the same session made
#                                       directly on the unit's line (the CTest)
#   serial-server.sh measure [options]  line efficiency of one transfer on the
#                                       direct line and through the server, in
#                                       one run, as ratios
# Options:
#   --velunit PATH --velctl PATH        the programs (default: build/...)
#   --baud B                            the paced line speed (default 115200)
#   --points N                          measure: the waveform read (default
#                                       32768 points, 65536 bytes)
#   --keep                              leave DIR (the logs) in place
# Exits 77 (skipped) when ser2net or socat is missing.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

mode=${1:-}
[[ $mode == check || $mode == measure ]] || {
    echo "usage: $0 check|measure [--velunit PATH] [--velctl PATH] [--baud B] [--points N] [--keep]" >&2
    exit 2
}
shift
velunit=$here/../build/emulator/velunit
velctl=$here/../build/tools/velctl
baud=115200
points=32768
keep=0
while (($#)); do
    case $1 in
    --velunit) velunit=$2; shift 2 ;;
    --velctl) velctl=$2; shift 2 ;;
    --baud) baud=$2; shift 2 ;;
    --points) points=$2; shift 2 ;;
    --keep) keep=1; shift ;;
    *)
        echo "$0: unknown option $1" >&2
        exit 2
        ;;
    esac
done
for tool in ser2net socat python3; do
    if ! command -v "$tool" >/dev/null; then
        echo "SKIP: $tool is not installed (bash scripts/setup.sh installs it)"
        exit 77
    fi
done

dir=$(mktemp -d "${TMPDIR:-/tmp}/vellink-serial-server.XXXXXX")
pids=()
cleanup() {
    local status=$? pid
    for pid in "${pids[@]}"; do
        kill -TERM "$pid" 2>/dev/null || true
    done
    for pid in "${pids[@]}"; do
        wait "$pid" 2>/dev/null || true
    done
    if ((keep || status != 0)); then
        echo "serial-server: logs in $dir"
    else
        rm -rf "$dir"
    fi
}
trap cleanup EXIT

# Waits until a path exists (a link, a pty) or the process behind it ended.
wait_for() { # path pid what
    for _ in $(seq 100); do
        [[ -e $1 ]] && return 0
        kill -0 "$2" 2>/dev/null || break
        sleep 0.1
    done
    echo "FAIL: $3 did not come up; its log:" >&2
    cat "$dir"/*.log >&2 || true
    exit 1
}

mkdir -p "$dir/store"
# The unit, paced at the line's byte rate, with a measurement file of its own
# for fetch to bring back.
head -c 4000 /dev/urandom >"$dir/unit.sor"
"$velunit" --pty --link "$dir/unit" --baud "$baud" --sor "$dir/unit.sor" \
    --store "$dir/store" >"$dir/velunit.out" 2>"$dir/velunit.log" &
pids+=($!)
wait_for "$dir/unit" "${pids[-1]}" velunit

# ser2net serves the unit's line as raw TCP (no telnet, no banner, which
# would land in the data), opening it for each connection; "local" ignores
# the modem lines, which a pseudo-terminal does not have. It reads only the
# configuration written here: the system's own one serves /dev/ttyS0.
#
# A block protocol waits for each answer, so every delay on the way adds to
# every exchange: "chardelay: false" has ser2net pass bytes on as they come
# (by default it waits for a pause of two characters, at least 1 ms), and
# nodelay turns off the TCP send delay (Nagle) on both sides. "defaults"
# leaves both as they are, for comparison.
write_config() { # port tuned|defaults
    local tcp=tcp options="      kickolduser: true"
    if [[ $2 == tuned ]]; then
        tcp="tcp(nodelay=true)"
        options+=$'\n      chardelay: false'
    fi
    cat >"$dir/ser2net.yaml" <<EOF
%YAML 1.1
---
connection: &unit
    accepter: $tcp,127.0.0.1,$1
    enable: on
    options:
$options
    connector: serialdev,$dir/unit,${baud}n81,local
EOF
}

# The host's side: socat makes the pseudo-terminal that COM1 names and
# carries it to the server; wait-slave and ignoreeof keep it up across the
# openings and closings of the port (velctl opens it for every subcommand).
server_pids=()
start_server() { # tuned|defaults
    local port
    port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
    write_config "$port" "$1"
    ser2net -n -u -P "$dir/ser2net.pid" -c "$dir/ser2net.yaml" >"$dir/ser2net.log" 2>&1 &
    server_pids=($!)
    pids+=($!)
    for _ in $(seq 50); do
        python3 -c "import socket; socket.create_connection(('127.0.0.1', $port), 1).close()" \
            2>/dev/null && break
        sleep 0.1
    done
    local nodelay=""
    [[ $1 == tuned ]] && nodelay=",nodelay"
    rm -f "$dir/com1"
    socat -d pty,link="$dir/com1",rawer,wait-slave,ignoreeof tcp:127.0.0.1:"$port$nodelay" \
        >"$dir/socat.log" 2>&1 &
    server_pids+=($!)
    pids+=($!)
    wait_for "$dir/com1" "${pids[-1]}" socat
}
stop_server() {
    local pid
    for pid in "${server_pids[@]}"; do
        kill -TERM "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    server_pids=()
}

direct() { VELLINK_COM1=$dir/unit "$velctl" --baud "$baud" --no-progress "$@"; }
served() { VELLINK_COM1=$dir/com1 "$velctl" --baud "$baud" --no-progress "$@"; }

# Seconds a command takes, on the wall clock (the transfer dominates: the
# start of velctl and the open of the port take milliseconds).
timed() { # out-var command...
    local var=$1
    shift
    local start end
    start=$(date +%s%N)
    "$@" >/dev/null
    end=$(date +%s%N)
    printf -v "$var" '%s' "$(((end - start) / 1000))"
}

if [[ $mode == measure ]]; then
    bytes=$((points * 2))
    timed direct_us direct wave 0 "$points" 1 -o "$dir/direct.bin"
    start_server tuned
    timed tuned_us served wave 0 "$points" 1 -o "$dir/tuned.bin"
    stop_server
    start_server defaults
    timed defaults_us served wave 0 "$points" 1 -o "$dir/defaults.bin"
    for path in tuned defaults; do
        cmp -s "$dir/direct.bin" "$dir/$path.bin" || {
            echo "FAIL: the waveform read through the server ($path) differs from the direct one" >&2
            exit 1
        }
    done
    python3 - "$baud" "$bytes" "$direct_us" "$tuned_us" "$defaults_us" <<'EOF'
import sys
baud, size, direct_us, tuned_us, defaults_us = (int(a) for a in sys.argv[1:])
line = baud / 10.0  # bytes a second on 8N1 (10 bits a byte)
print(f"line efficiency of a {size}-byte waveform read (velctl wave) at {baud} 8N1, one run:")
print("path                                         seconds    /line  /direct")
direct = size / (direct_us / 1e6) / line
for name, us in (("direct pty", direct_us),
                 ("ser2net + socat (chardelay off, nodelay)", tuned_us),
                 ("ser2net + socat (their defaults)", defaults_us)):
    eff = size / (us / 1e6) / line
    print(f"{name:42s} {us / 1e6:9.3f}  {eff:7.4f}  {eff / direct:7.4f}")
EOF
    exit 0
fi

# check: the same session on both paths.
session() { # how prefix
    local how=$1 out=$dir/$2
    "$how" reset >"$out.reset"
    "$how" cmd "MED 0" >"$out.cmd"
    "$how" query EVENT? >"$out.query"
    "$how" events -o "$out.events" >/dev/null
    "$how" wave 0 1500 1 -o "$out.wave" >/dev/null
    "$how" send "$dir/unit.sor" >/dev/null
    "$how" fetch "$out.sor" >/dev/null
}
session direct direct
start_server tuned
session served served

status=0
for part in reset cmd query events wave sor; do
    if ! cmp -s "$dir/direct.$part" "$dir/served.$part"; then
        echo "FAIL: $part through the server differs from the direct session"
        status=1
    fi
done
cmp -s "$dir/unit.sor" "$dir/served.sor" || {
    echo "FAIL: the measurement file fetched through the server is not the unit's"
    status=1
}
cmp -s "$dir/unit.sor" "$dir/store/download-002.bin" || {
    echo "FAIL: the file sent through the server did not reach the unit unchanged"
    status=1
}
[[ -s $dir/served.events && -s $dir/served.wave ]] || {
    echo "FAIL: empty answers"
    status=1
}
if ((status == 0)); then
    echo "serial-server: a whole velctl session through ser2net and socat at $baud matches the direct one"
else
    keep=1
fi
exit $status
