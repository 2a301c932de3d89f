#!/usr/bin/env bash
# Writes the seed corpus of fuzz_sor into fuzz/corpus/fuzz_sor/: measurement
# files of the emulated unit (velunit --write-sor), small enough for the
# fuzzer's input limit. Run it again after changing the unit's writer; the
# files are committed so that a fuzz run starts from them.
#
#   fuzz/make_sor_corpus.sh [VELUNIT]    default: build/emulator/velunit
set -euo pipefail
cd "$(dirname "$0")/.."
velunit=${1:-build/emulator/velunit}
out=fuzz/corpus/fuzz_sor
mkdir -p "$out"
rm -f "$out"/*.sor
# events:points
for shape in 1:16 2:40 3:100 5:300 9:120; do
  events=${shape%:*}
  points=${shape#*:}
  "$velunit" --events "$events" --points "$points" --write-sor "$out/unit-${events}e-${points}p.sor"
done
ls -l "$out"
