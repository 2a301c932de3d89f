#!/usr/bin/env bash
# A unit behind a serial device server, on this machine:
#
#   velunit --pty --link DIR/unit --baud B      the unit, on its own serial line
#   ser2net: DIR/unit <-> 127.0.0.1:PORT        the device server, serving it with
#                                               telnet(rfc2217), or as raw TCP
#   velctl --port rfc2217://127.0.0.1:PORT ...  the host, connecting to it (or
#          --port socket://127.0.0.1:PORT       to the raw server)
#
# The older form, for programs that need a local device, is kept for
# comparison: socat makes a pseudo-terminal DIR/com1 that carries the raw
# server's TCP port, and VELLINK_COM1=DIR/com1 points the host at it.
#
# Modes:
#   serial-server.sh check   [options]  a whole velctl session through the
#                                       server, rfc2217:// and socket://, its
#                                       answers compared byte for byte with the
#                                       same session made directly on the
#                                       unit's line (the CTest)
#   serial-server.sh measure [options]  a whole fetch and a waveform read, each
#                                       with its open, the first command after
#                                       an open, and CPU per block, direct and
#                                       through the server, as ratios of one
#                                       run (bench/net_bench.py)
# Options:
#   --velunit PATH --velctl PATH        the programs (default: build/...)
#   --baud B                            the paced line speed (default 115200)
#   --points N                          measure: the waveform read (default
#                                       32768 points, 65536 bytes)
#   --keep                              leave DIR (the logs) in place
# Exits 77 (skipped) when ser2net is missing; measure leaves the socat form
# out when socat is.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

mode=${1:-}
[[ $mode == check || $mode == measure ]] || {
    echo "usage: $0 check|measure [--velunit PATH] [--velctl PATH] [--baud B] [--points N] [--keep]" >&2
    exit 2
}
shift
velunit=$here/../build/emulator/velunit
velctl=$here/../build/velctl/velctl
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
for tool in ser2net python3; do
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
# for fetch to bring back (64 KiB for measure).
if [[ $mode == measure ]]; then
    head -c 65536 /dev/urandom >"$dir/unit.sor"
else
    head -c 4000 /dev/urandom >"$dir/unit.sor"
fi
"$velunit" --pty --link "$dir/unit" --baud "$baud" --sor "$dir/unit.sor" \
    --store "$dir/store" >"$dir/velunit.out" 2>"$dir/velunit.log" &
pids+=($!)
wait_for "$dir/unit" "${pids[-1]}" velunit

# ser2net serves the unit's line, opening it for each connection; "local"
# ignores the modem lines, which a pseudo-terminal does not have. It reads
# only the configuration written here: the system's own one serves
# /dev/ttyS0.
#
# telnet(rfc2217) lets the host set the line's speed and format and hear of
# its errors; raw TCP carries the bytes and nothing else (no banner either,
# which would land in the data). A block protocol waits for each answer, so
# every delay on the way adds to every exchange: "chardelay: false" has
# ser2net pass bytes on as they come (by default it waits for a pause of two
# characters, at least 1 ms), and nodelay turns off the TCP send delay
# (Nagle); the library sets it on its side.
write_config() { # port rfc2217|raw
    local tcp="tcp(nodelay=true)"
    [[ $2 == rfc2217 ]] && tcp="telnet(rfc2217),$tcp"
    cat >"$dir/ser2net.yaml" <<EOF
%YAML 1.1
---
connection: &unit
    accepter: $tcp,127.0.0.1,$1
    enable: on
    options:
      kickolduser: true
      chardelay: false
    connector: serialdev,$dir/unit,${baud}n81,local
EOF
}

server_pids=()
server_port=
stop_server() {
    local pid
    for pid in "${server_pids[@]}"; do
        kill -TERM "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    server_pids=()
}

# A free port is only free until someone takes it: ser2net is started again
# on another one when it cannot have it.
start_ser2net() { # rfc2217|raw
    local attempt
    for attempt in 1 2 3 4 5; do
        server_port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
        write_config "$server_port" "$1"
        ser2net -n -u -P "$dir/ser2net.pid" -c "$dir/ser2net.yaml" >"$dir/ser2net.log" 2>&1 &
        server_pids=($!)
        pids+=($!)
        for _ in $(seq 50); do
            if python3 -c "import socket; socket.create_connection(('127.0.0.1', $server_port), 1).close()" 2>/dev/null; then
                # The probe's connection opened the unit's line; ser2net lets
                # it go again before the host comes.
                sleep 0.3
                return 0
            fi
            kill -0 "${server_pids[0]}" 2>/dev/null || break
            sleep 0.1
        done
        echo "serial-server: ser2net did not come up on port $server_port (attempt $attempt)" >&2
        stop_server
    done
    echo "FAIL: ser2net did not come up; its log:" >&2
    cat "$dir/ser2net.log" >&2 || true
    exit 1
}

# The older form: socat makes the pseudo-terminal that COM1 names and
# carries it to the raw server; wait-slave and ignoreeof keep it up across
# the openings and closings of the port (velctl opens it for every
# subcommand).
start_socat() {
    rm -f "$dir/com1"
    socat -d pty,link="$dir/com1",rawer,wait-slave,ignoreeof tcp:127.0.0.1:"$server_port",nodelay \
        >"$dir/socat.log" 2>&1 &
    server_pids+=($!)
    pids+=($!)
    wait_for "$dir/com1" "${pids[-1]}" socat
}

direct() { VELLINK_COM1=$dir/unit "$velctl" --baud "$baud" --no-progress "$@"; }
served() { "$velctl" --port "$served_port" --baud "$baud" --no-progress "$@"; }

if [[ $mode == measure ]]; then
    bench=(python3 "$here/../bench/net_bench.py" --velctl "$velctl" --baud "$baud"
        --points "$points" --dir "$dir" --label "direct pty" --port "$dir/unit")
    start_ser2net rfc2217
    "${bench[@]}" --label "ser2net telnet(rfc2217), rfc2217://" \
        --port "rfc2217://127.0.0.1:$server_port"
    stop_server
    sleep 0.3
    start_ser2net raw
    extra=(--label "ser2net raw TCP, socket://" --port "socket://127.0.0.1:$server_port")
    if command -v socat >/dev/null; then
        start_socat
        extra+=(--label "ser2net raw TCP + socat pty (older form)" --port "$dir/com1")
    fi
    "${bench[@]}" "${extra[@]}"
    exit 0
fi

# check: the same session on each path.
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
status=0
download=1
for kind in rfc2217 raw; do
    start_ser2net "$kind"
    if [[ $kind == rfc2217 ]]; then
        served_port=rfc2217://127.0.0.1:$server_port
    else
        served_port=socket://127.0.0.1:$server_port
    fi
    session served "served-$kind"
    stop_server
    sleep 0.3
    download=$((download + 1))
    for part in reset cmd query events wave sor; do
        if ! cmp -s "$dir/direct.$part" "$dir/served-$kind.$part"; then
            echo "FAIL: $part through the server ($served_port) differs from the direct session"
            status=1
        fi
    done
    cmp -s "$dir/unit.sor" "$dir/served-$kind.sor" || {
        echo "FAIL: the measurement file fetched through $served_port is not the unit's"
        status=1
    }
    cmp -s "$dir/unit.sor" "$(printf '%s/store/download-%03d.bin' "$dir" "$download")" || {
        echo "FAIL: the file sent through $served_port did not reach the unit unchanged"
        status=1
    }
    [[ -s $dir/served-$kind.events && -s $dir/served-$kind.wave ]] || {
        echo "FAIL: empty answers through $served_port"
        status=1
    }
done
if ((status == 0)); then
    echo "serial-server: a whole velctl session through ser2net at $baud, rfc2217:// and socket://, matches the direct one"
else
    keep=1
fi
exit $status
