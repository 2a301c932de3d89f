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
# Pairs, one file after the other, for the comparison: a fibre against itself
# measured again, broken, with a new splice and at another wavelength.
"$velunit" --events 5 --points 120 --write-sor "$out/ref.tmp"
for change in "--noise-seed 3" "--break 1.1" "--splice 0.8:0.4" "--wavelength 1310"; do
  name=$(echo "$change" | tr -d ' -' | tr ':.' '__')
  "$velunit" --events 5 --points 120 $change --write-sor "$out/cur.tmp"
  cat "$out/ref.tmp" "$out/cur.tmp" > "$out/pair-$name.sor"
done
rm -f "$out/ref.tmp" "$out/cur.tmp"
ls -l "$out"
