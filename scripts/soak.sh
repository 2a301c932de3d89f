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
# seed is fixed. Prints the two tables (markdown) and keeps them in
# build-soak/soak-results.md. Exits non-zero on a hung operation, a crashed
# session, a result an operation may not give, anything but success on the
# clean line, or an accepted block that the wire did not hold.
set -euo pipefail
cd "$(dirname "$0")/.."

# What the build needs (the Windows cross tools are not).
VELLINK_WINDOWS=0 bash scripts/setup.sh

smoke=0
[[ "${1:-}" == "--smoke" ]] && smoke=1
build=${BUILD_DIR:-build-soak}
jobs=$(nproc)

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$jobs" --target velunit vel_soak vel_codec_mc

seed=20240601
# corrupt:drop; the first level is the clean line.
if ((smoke)); then
  sessions=3
  trials=20000
  levels=(0:0 1e-4:0 1e-3:0 1e-3:1e-4)
else
  sessions=20
  trials=200000
  levels=(0:0 1e-4:0 1e-3:0 1e-3:1e-4 1e-2:0)
fi

work=$(mktemp -d /tmp/vel-soak-run-XXXXXX)
unit_pid=""
cleanup() {
  if [[ -n "$unit_pid" ]]; then kill "$unit_pid" 2>/dev/null || true; wait "$unit_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

results="$build/soak-results.md"
status=0
{
  echo "Sessions against velunit (115200 bit/s on a pseudo-terminal, reply timeout 300 ms, seed $seed):"
  echo
  echo "| noise | sessions | operations | good, right data | failed with a code | hung | crashed | reported good, data wrong | slowest operation |"
  echo "|---|---|---|---|---|---|---|---|---|"
} >"$results"

for level in "${levels[@]}"; do
  corrupt=${level%%:*}
  drop=${level##*:}
  label="corrupt $corrupt, drop $drop"
  [[ "$level" == 0:0 ]] && label="clean"
  store="$work/store-$corrupt-$drop"
  mkdir -p "$store"
  "$build/emulator/velunit" --pty --baud 115200 --corrupt "$corrupt" --drop "$drop" \
    --seed "$seed" --store "$store" >"$work/unit.out" 2>"$work/unit.err" &
  unit_pid=$!
  for _ in $(seq 50); do [[ -s "$work/unit.out" ]] && break; sleep 0.1; done
  pty=$(head -1 "$work/unit.out")
  if [[ -z "$pty" ]]; then
    echo "soak: velunit did not start: $(cat "$work/unit.err")" >&2
    exit 1
  fi
  echo "soak: $label: $sessions sessions on $pty" >&2
  if ! VELLINK_COM1="$pty" "$build/soak/vel_soak" sessions --sessions "$sessions" \
      --reply-timeout 300 --store "$store" --label "$label" >>"$results"; then
    status=1
  fi
  kill "$unit_pid" 2>/dev/null || true
  wait "$unit_pid" 2>/dev/null || true
  unit_pid=""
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
