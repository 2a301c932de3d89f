#!/usr/bin/env bash
# Resource hygiene of the library against velunit on a pseudo-terminal:
#
# 1. One complete session (commands, event table, waveform, a file sent, the
#    measurement file fetched) under valgrind memcheck with --track-fds=yes:
#    no invalid access, no leak, and no descriptor left open, both after
#    VelClose (checked by the program itself through /proc/self/fd) and at
#    exit (valgrind's own list).
# 2. 1,000,000 VelOpen/VelClose cycles natively: the open descriptors and the
#    heap in use exactly as before, resident memory steady (so many cycles
#    that a leak of a byte a cycle would outgrow the rule); and 500 cycles
#    under valgrind, judged by valgrind's own leak report and descriptor list
#    (resident memory under valgrind is valgrind's, so it is not judged
#    there).
#
#   scripts/hygiene.sh
#
# Exits non-zero on any finding.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${BUILD_DIR:-build-hygiene}
jobs=$(nproc)
VELLINK_WINDOWS=0 bash scripts/setup.sh

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVELLINK_WERROR=ON >/dev/null
cmake --build "$build" -j "$jobs" --target velunit vel_soak

source scripts/common.sh
work=$(mktemp -d "${TMPDIR:-/tmp}/vel-hygiene-XXXXXX")
vel_at_exit 'rm -rf "$work"'

mkdir -p "$work/store"
vel_start_velunit "$build/emulator/velunit" "$work/unit" "$work/unit.out" "$work/unit.err" \
  --store "$work/store"
export VELLINK_COM1="$work/unit"

status=0
memcheck=(valgrind --tool=memcheck --leak-check=full --show-leak-kinds=definite,indirect,possible
          --errors-for-leak-kinds=definite,indirect,possible --track-fds=yes --error-exitcode=99)

# Descriptors valgrind lists at exit that the program itself opened (not
# "<inherited from parent>", such as valgrind's own log or the shell's) are
# leaks.
check_fds() {
  local log=$1 leaked
  echo "hygiene:   valgrind at exit: $(grep -m1 'FILE DESCRIPTORS:' "$log" | sed 's/^==[0-9]*== //')"
  leaked=$(awk '/Open (file|AF_UNIX socket|AF_INET socket) descriptor/ { if (fd != "" && !inh) print fd; fd = $0; inh = 0; next }
                /<inherited from parent>/ { inh = 1 }
                END { if (fd != "" && !inh) print fd }' "$log" | sed 's/^==[0-9]*== //')
  if [[ -n "$leaked" ]]; then
    echo "hygiene:   descriptors the program left open at exit:" >&2
    echo "$leaked" >&2
    return 1
  fi
  echo "hygiene:   no descriptor of the program's own left open at exit"
}

summarize() {
  local log=$1
  echo "hygiene:   $(grep -m1 'ERROR SUMMARY' "$log" | sed 's/^==[0-9]*== //')"
  grep -E 'definitely lost|indirectly lost|possibly lost|All heap blocks were freed' "$log" |
    sed 's/^==[0-9]*== */hygiene:     /' || true
}

echo "hygiene: one session under valgrind memcheck"
if "${memcheck[@]}" --log-file="$work/session.vg" "$build/soak/vel_soak" once --store "$work/store"; then
  :
else
  echo "hygiene: the session under valgrind failed" >&2
  status=1
fi
summarize "$work/session.vg"
check_fds "$work/session.vg" || status=1

echo "hygiene: 1000000 open/close cycles"
"$build/soak/vel_soak" openclose --cycles 1000000 || status=1

echo "hygiene: 500 open/close cycles under valgrind memcheck"
if ! "${memcheck[@]}" --log-file="$work/cycles.vg" "$build/soak/vel_soak" openclose --cycles 500 --under-valgrind; then
  echo "hygiene: the cycles under valgrind failed" >&2
  status=1
fi
summarize "$work/cycles.vg"
check_fds "$work/cycles.vg" || status=1

if ((status)); then
  echo "hygiene: FINDINGS (see above)" >&2
else
  echo "hygiene: clean"
fi
exit $status
