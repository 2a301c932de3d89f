#!/usr/bin/env bash
# A longer run of velunit_line_fuzz: random and damaged host bytes at a live
# velunit on its pseudo-terminal, each burst followed by a query the unit must
# answer. CTest runs it briefly with fixed seeds; this runs it for a while,
# with a new seed per run and on the unpaced line, a paced one and a unit that
# ignores early NAKs and answers late.
#
#   scripts/velunit-fuzz.sh [SECONDS]    seconds per configuration, default 300
#
# Exits non-zero at the first round the unit did not answer; the seed and
# round are printed and the round's bytes kept in build-velunit-fuzz/.
set -euo pipefail
cd "$(dirname "$0")/.."

# What the build needs (the Windows cross tools are not).
VELLINK_WINDOWS=0 bash scripts/setup.sh

seconds=${1:-300}
build=${BUILD_DIR:-build-velunit-fuzz}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target velunit velunit_line_fuzz

fuzz="$build/tests/emulator/velunit_line_fuzz"
unit="$build/emulator/velunit"
seed=${VELUNIT_FUZZ_SEED:-$(date +%s)}
configs=("" "--baud 38400" "--early-nak ignore --turnaround 5")
for config in "${configs[@]}"; do
  seed=$((seed + 1))
  echo "velunit options: ${config:-(defaults)}; seed $seed"
  # shellcheck disable=SC2086
  "$fuzz" --velunit "$unit" --seed "$seed" --seconds "$seconds" \
    --save "$build/failed-$seed.txt" -- $config
done
