#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (ASan + UBSan) and runs each for a
# bounded time, starting from the committed seed corpus.
#
#   scripts/fuzz.sh [SECONDS]     seconds per target, default 30
#
# Exits non-zero on any finding (crash, failed check, hang, leak, excessive
# memory). Findings are kept in build-fuzz/findings/<target>/; turn each into
# a regression test in tests/regress/. The corpus grown by a run stays in
# build-fuzz/corpus/<target>/ and is reused by the next run.
set -euo pipefail
cd "$(dirname "$0")/.."

# What the build needs (the Windows cross tools are not).
VELLINK_WINDOWS=0 bash scripts/setup.sh

seconds=${1:-30}
build=${BUILD_DIR:-build-fuzz}

CXX=${CXX:-clang++} cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER="${CXX:-clang++}" -DVELLINK_FUZZ=ON -DVELLINK_BUILD_TESTS=OFF -DVELLINK_WERROR=ON >/dev/null
# The targets this build has, as fuzz/CMakeLists.txt lists them.
if [[ ! -s $build/fuzz/targets.txt ]]; then
  echo "fuzz: $build has no fuzz targets (they need clang)" >&2
  exit 1
fi
mapfile -t targets <"$build/fuzz/targets.txt"
cmake --build "$build" --target "${targets[@]}"

export ASAN_OPTIONS=${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

status=0
for t in "${targets[@]}"; do
  exe=$(find "$build" -name "$t" -type f -perm -u+x | head -1)
  corpus="$build/corpus/$t"
  findings="$build/findings/$t"
  mkdir -p "$corpus" "$findings"
  log="$build/findings/$t.log"
  # A target with a dictionary of its own uses it (the measurement-file
  # reader's block names); the others share the line protocol's.
  dict=fuzz/vellink.dict
  [[ -f fuzz/$t.dict ]] && dict=fuzz/$t.dict
  echo "fuzz: $t for ${seconds}s"
  # -timeout: one input running for 10 real seconds counts as a hang;
  # the virtual-time and call-budget checks inside the targets catch the
  # rest. New inputs go to the work corpus; the seeds are only read.
  if "$exe" "$corpus" "fuzz/corpus/$t" -dict="$dict" \
      -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=2048 \
      -artifact_prefix="$findings/" -print_final_stats=1 >"$log" 2>&1; then
    echo "fuzz: $t clean: $(grep -m1 -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$') inputs"
  else
    status=1
    echo "fuzz: $t FOUND A PROBLEM; artifacts in $findings" >&2
    grep -m5 -E 'FINDING|ERROR|runtime error|SUMMARY' "$log" >&2 || true
    tail -5 "$log" >&2
  fi
done
exit $status
