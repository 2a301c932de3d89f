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

source "$here/common.sh"

dir=$(mktemp -d "${TMPDIR:-/tmp}/vellink-serial-server.XXXXXX")
cleanup() {
    if ((keep || vel_exit_status != 0)); then
        echo "serial-server: logs in $dir"
    else
        rm -rf "$dir"
    fi
}
vel_at_exit cleanup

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
vel_start_velunit "$velunit" "$dir/unit" "$dir/velunit.out" "$dir/velunit.log" --baud "$baud" \
    --sor "$dir/unit.sor" --store "$dir/store"

# ser2net serves the unit's line (vel_start_ser2net, in common.sh, says how).
start_ser2net() { vel_start_ser2net "$dir" "$dir/unit" "$baud" "$1"; }
socat_pid=
stop_server() {
    vel_stop_ser2net
    vel_stop_pid "$socat_pid"
    socat_pid=
}
vel_at_exit stop_server

# The older form: socat makes the pseudo-terminal that COM1 names and
# carries it to the raw server; wait-slave and ignoreeof keep it up across
# the openings and closings of the port (velctl opens it for every
# subcommand).
start_socat() {
    rm -f "$dir/com1"
    socat -d pty,link="$dir/com1",rawer,wait-slave,ignoreeof tcp:127.0.0.1:"$vel_server_port",nodelay \
        >"$dir/socat.log" 2>&1 &
    socat_pid=$!
    wait_for "$dir/com1" "$socat_pid" socat
}

direct() { VELLINK_COM1=$dir/unit "$velctl" --baud "$baud" --no-progress "$@"; }
served() { "$velctl" --port "$served_port" --baud "$baud" --no-progress "$@"; }

if [[ $mode == measure ]]; then
    bench=(python3 "$here/../bench/net_bench.py" --velctl "$velctl" --baud "$baud"
        --points "$points" --dir "$dir" --label "direct pty" --port "$dir/unit")
    start_ser2net rfc2217
    "${bench[@]}" --label "ser2net telnet(rfc2217), rfc2217://" \
        --port "rfc2217://127.0.0.1:$vel_server_port"
    stop_server
    sleep 0.3
    start_ser2net raw
    extra=(--label "ser2net raw TCP, socket://" --port "socket://127.0.0.1:$vel_server_port")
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
        served_port=rfc2217://127.0.0.1:$vel_server_port
    else
        served_port=socket://127.0.0.1:$vel_server_port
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
