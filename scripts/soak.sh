#!/usr/bin/env bash
# The noisy-line soak: complete sessions of the library against velunit on a
# pseudo-terminal at several noise levels, and a Monte-Carlo run of the block
# check at the same byte error rates.
#
#   scripts/soak.sh            the full run (about 17 minutes, 15 of them a
#                              download that stalls at the highest noise level)
#   scripts/soak.sh --smoke    a short run for CI (under a minute)
#
# A download waits 300000 ms for each status block the unit sends after the
# last file block. When the noise lengthens the LEN of the last one, or loses
# one of its bytes, the receiver waits for bytes that never come, three times:
# the operation then fails after 15 minutes. That is the protocol's bound, not
# a hang; at the smoke run's noise it happens in about one run in a hundred.
#
# Noise is velunit's: each byte the unit sends is lost with one chance
# (--drop) and else damaged, one bit flipped, with another (--corrupt); the
# seed is fixed. Two more levels have a clean line to a unit that answers
# every block later than the reply timeout, once for each reading of a NAK
# that comes before its block (velunit --early-nak): there every fault is a
# single one, so success with wrong data is a finding too. Prints the two
# tables (markdown) and keeps them in build-soak/soak-results.md. Exits
# non-zero on a hung operation, a crashed session, a result an operation may
# not give, anything but success on the clean line, success with wrong data
# at the slow levels, or an accepted block that the wire did not hold.
set -euo pipefail
cd "$(dirname "$0")/.."

# What the build needs (the Windows cross tools are not).
VELLINK_WINDOWS=0 bash scripts/setup.sh

smoke=0
[[ "${1:-}" == "--smoke" ]] && smoke=1
build=${BUILD_DIR:-build-soak}
jobs=$(nproc)

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELLINK_WERROR=ON >/dev/null
cmake --build "$build" -j "$jobs" --target velunit vel_soak vel_codec_mc

seed=20240601
reply=300
# corrupt:drop for the noisy levels; the first level is the clean line.
if ((smoke)); then
  sessions=3
  trials=20000
  levels=(0:0 1e-4:0 1e-3:0 1e-3:1e-4)
else
  sessions=20
  trials=200000
  levels=(0:0 1e-4:0 1e-3:0 1e-3:1e-4 1e-2:0)
fi
# A clean line to a unit that answers every block later than the reply
# timeout (turnaround in ms), with both readings of a NAK that comes before
# its block: every fault there is a single one, so no operation may report
# success with wrong data.
slow_turnaround=$((reply * 3 / 2))
slow_levels=(resend ignore)

source scripts/common.sh
work=$(mktemp -d "${TMPDIR:-/tmp}/vel-soak-run-XXXXXX")
vel_at_exit 'rm -rf "$work"'

results="$build/soak-results.md"
status=0
{
  echo "Sessions against velunit (115200 bit/s on a pseudo-terminal, reply timeout $reply ms, seed $seed):"
  echo
  echo "| noise | sessions | operations | good, right data | failed with a code | hung | crashed | reported good, data wrong | slowest operation |"
  echo "|---|---|---|---|---|---|---|---|---|"
} >"$results"

# run_level LABEL STORE-NAME [VELUNIT-OPTION...] [-- VEL_SOAK-OPTION...]
run_level() {
  local label=$1 store="$work/store-$2"
  shift 2
  local unit_opts=() soak_opts=()
  while (($#)) && [[ "$1" != -- ]]; do unit_opts+=("$1"); shift; done
  (($#)) && shift
  soak_opts=("$@")
  mkdir -p "$store"
  vel_start_velunit "$build/emulator/velunit" "$work/unit" "$work/unit.out" "$work/unit.err" \
    --baud 115200 --seed "$seed" --store "$store" "${unit_opts[@]}"
  echo "soak: $label: $sessions sessions on $(readlink "$work/unit")" >&2
  if ! VELLINK_COM1="$work/unit" "$build/soak/vel_soak" sessions --sessions "$sessions" \
      --reply-timeout "$reply" --store "$store" --label "$label" "${soak_opts[@]}" >>"$results"; then
    status=1
  fi
  vel_stop_velunit
}

for level in "${levels[@]}"; do
  corrupt=${level%%:*}
  drop=${level##*:}
  label="corrupt $corrupt, drop $drop"
  [[ "$level" == 0:0 ]] && label="clean"
  run_level "$label" "$corrupt-$drop" --corrupt "$corrupt" --drop "$drop"
done
for reading in "${slow_levels[@]}"; do
  run_level "turnaround $slow_turnaround ms, early NAK: $reading" "slow-$reading" \
    --turnaround "$slow_turnaround" --early-nak "$reading" -- --no-wrong
done

{
  echo
  echo "The block check alone: blocks through the library's receiver on the simulated line, same noise model, one attempt each:"
  echo
} >>"$results"
if ! "$build/soak/vel_codec_mc" --trials "$trials" --seed "$seed" "${levels[@]}" >>"$results"; then
  status=1
fi

cat "$results"
if ((status)); then
  echo "soak: FINDINGS (see above)" >&2
fi
exit $status
