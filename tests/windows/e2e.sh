#!/usr/bin/env bash
# Runs the Windows end-to-end program (tests/windows/e2e_test.cpp, built by
# scripts/build-windows.sh) under Wine against the emulated unit:
#
#   velunit --pty --link BUILD_DIR/e2e/com1     the unit on a pseudo-terminal
#   COM1 -> BUILD_DIR/e2e/com1                   Wine's COM1, through the registry
#   COM2 -> BUILD_DIR/e2e/no-such-port           an absent port (never the machine's own)
#   COM3 -> BUILD_DIR/e2e/com3                   a second unit, for two sessions at once
#
# The registry maps COM1 to a fixed path, which velunit re-points at its new
# pseudo-terminal on every run; a link made by hand in the prefix's dosdevices
# would be reset at Wine's next start. Both ports stay mapped, since Wine would
# otherwise give COM1 and COM2 to the machine's /dev/ttyS0 and /dev/ttyS1.
#
# Usage: tests/windows/e2e.sh x86_64|i686 BUILD_DIR VELUNIT
# Exits 0 when the program ran and reported all its tests passed, 1 otherwise,
# 77 (skipped) when Wine cannot run the architecture's programs or the build
# has no end-to-end program (a failure in CI, CI=true).
set -euo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)
source "$repo/scripts/windows-common.sh"

vel_suite_args 3 "x86_64|i686 BUILD_DIR VELUNIT" "$@"

vel_need_wine "$arch" "end-to-end"
exe=$dir/tests/windows/vellink_e2e.exe
if [[ ! -f $exe || ! -x $dir/wine-run.sh ]]; then
    vel_cannot_run "$exe not built (scripts/build-windows.sh builds it where Wine runs it)"
fi
dir=$(cd "$dir" && pwd)
if [[ ! -x $velunit ]]; then
    echo "FAIL: velunit not found at $velunit"
    exit 1
fi

work=$dir/e2e
link=$work/com1
store=$work/store
mkdir -p "$work"
rm -rf "$store"
mkdir -p "$store"
rm -f "$link"
wine=$dir/wine-run.sh
export WINEPREFIX=$dir/wineprefix WINEDEBUG=-all

# Map the ports (the wrapper makes the prefix on first use).
started=$SECONDS
vel_wine_map_ports "$wine" "COM1=$link" "COM2=$work/no-such-port" "COM3=$work/com3"
# A second unit on COM3, for the sessions that drive two units at once.
rm -f "$work/com3"
"$velunit" --pty --link "$work/com3" >"$work/velunit3.out" 2>"$work/velunit3.log" &
second_unit=$!
vel_at_exit 'vel_stop_pid "$second_unit"'
vel_start_velunit "$velunit" "$link" "$work/velunit.out" "$work/velunit.log" --store "$store" --verbose
for _ in $(seq 100); do
    [[ -e $work/com3 ]] && break
    sleep 0.1
done
echo "windows-e2e: velunit (pid $vel_unit_pid) on $(readlink "$link"), mapped as COM1; a second (pid $second_unit) on $(readlink "$work/com3" || echo none), as COM3 ($((SECONDS - started)) s to set up)"

# The store as the Windows program sees it: Wine's Z: drive is /.
store_win="Z:${store//\//\\}"
status=0
VELLINK_E2E_STORE=$store_win "$wine" "$exe" --gtest_color=no >"$work/e2e.log" 2>&1 || status=$?
cat "$work/e2e.log"
vel_stop_velunit

# The emulated unit takes a new frame in place of an ACK it did not get (Wine
# can lose the library's ACK when it purges the output right after a one-byte
# write on a pseudo-terminal); how often that happened is worth seeing.
counters=$(grep -E '^velunit: frames ' "$work/velunit.log" | tail -n 1 || true)
if [[ -n $counters ]]; then
    lost=$(sed -nE 's/.*lost ACKs ([0-9]+).*/\1/p' <<<"$counters")
    echo "windows-e2e: unit counters: ${counters#velunit: }"
    echo "windows-e2e: blocks the unit took as acknowledged by the next frame (lost ACKs): ${lost:-?}"
fi

# Judge by what the program printed: a 32-bit program that Wine cannot run
# prints nothing and exits 0.
if ((status != 0)); then
    echo "FAIL: the end-to-end program exited with $status"
    exit 1
fi
if ! grep -qE '^\[  PASSED  \] [1-9][0-9]* tests?' "$work/e2e.log" ||
    grep -qE '^\[  FAILED  \]' "$work/e2e.log"; then
    echo "FAIL: the end-to-end program did not report its tests passed"
    exit 1
fi
echo "windows-e2e: $arch passed"
