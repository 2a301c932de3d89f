#!/usr/bin/env bash
# The network ports of the Windows DLL (Winsock), under Wine, against the
# same server as on Linux:
#
#   velunit --pty --link BUILD_DIR/net/unit     the unit on a pseudo-terminal
#   ser2net: that line <-> 127.0.0.1:PORT       telnet(rfc2217), then raw TCP
#   velctl.exe --port rfc2217://127.0.0.1:PORT  the Windows host, under Wine
#
# Each path: a query and the measurement file fetched, compared with the same
# made directly on the unit's line by the Linux velctl (the query's text with
# Windows line ends undone); and a port nobody serves, refused with its code.
#
# Usage: tests/windows/net.sh x86_64|i686 BUILD_DIR VELUNIT VELCTL
# Exits 0 when every check passed, 1 otherwise, 77 (skipped) when Wine
# cannot run the architecture's programs, velctl.exe was not built, or
# ser2net is missing.
set -euo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)
source "$repo/scripts/windows-common.sh"

vel_suite_args 4 "x86_64|i686 BUILD_DIR VELUNIT VELCTL" "$@"

vel_need_wine "$arch" "network ports"
exe=$dir/velctl/velctl.exe
if [[ ! -f $exe || ! -x $dir/wine-run.sh ]]; then
    vel_cannot_run "$exe not built (scripts/build-windows.sh builds it)"
fi
if ! command -v ser2net >/dev/null; then
    echo "SKIP: ser2net is not installed (bash scripts/setup.sh installs it)"
    exit 77
fi
dir=$(cd "$dir" && pwd)
# velctl.exe finds the DLL beside it.
cp "$dir/vellink.dll" "$dir/velctl/"
work=$dir/net
rm -rf "$work"
mkdir -p "$work"
wine=$dir/wine-run.sh
export WINEPREFIX=$dir/wineprefix WINEDEBUG=-all

# A measurement file with 0xFF bytes in it, which Telnet doubles.
python3 -c 'import sys; sys.stdout.buffer.write(bytes((i * 7) % 256 if i % 3 else 255 for i in range(5000)))' \
    >"$work/unit.sor"
vel_start_velunit "$velunit" "$work/unit" "$work/velunit.out" "$work/velunit.log" --sor "$work/unit.sor"
VELLINK_COM1=$work/unit "$velctl" --baud 115200 --no-progress query EVENT? >"$work/direct.query"
status=0
for kind in rfc2217 raw; do
    vel_start_ser2net "$work" "$work/unit" 115200 "$kind"
    name=socket
    [[ $kind == rfc2217 ]] && name=rfc2217
    url=$name://127.0.0.1:$vel_server_port
    rc=0
    "$wine" "$exe" --port "$url" --baud 115200 --no-progress query EVENT? >"$work/$kind.query" \
        2>"$work/$kind.err" || rc=$?
    sleep 0.3
    "$wine" "$exe" --port "$url" --baud 115200 --no-progress fetch "Z:${work//\//\\}\\$kind.sor" \
        >/dev/null 2>>"$work/$kind.err" || rc=$?
    if ((rc != 0)); then
        echo "FAIL: velctl.exe through $url: exit status $rc"
        cat "$work/$kind.err"
        status=1
    elif ! tr -d '\r' <"$work/$kind.query" | cmp -s - "$work/direct.query"; then
        echo "FAIL: the query through $url differs from the direct one"
        status=1
    elif ! cmp -s "$work/unit.sor" "$work/$kind.sor"; then
        echo "FAIL: the measurement file fetched through $url is not the unit's"
        status=1
    else
        echo "ok   velctl.exe ($arch) through ser2net with $url"
    fi
    vel_stop_ser2net
    sleep 0.3
done
closed=$(vel_free_port)
rc=0
"$wine" "$exe" --port "rfc2217://127.0.0.1:$closed" --timeout 1000 cmd "MED 0" 2>"$work/refused.err" || rc=$?
if ((rc == 3)) && grep -q VEL_ERR_NET_REFUSED "$work/refused.err"; then
    echo "ok   velctl.exe ($arch): a port nobody serves is refused with its code"
else
    echo "FAIL: a port nobody serves: exit status $rc"
    cat "$work/refused.err"
    status=1
fi
exit $status
