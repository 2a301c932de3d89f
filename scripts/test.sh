#!/usr/bin/env bash
# Sets up, builds and runs every test suite of vellink:
#   1. the main build and its CTest suites (the tests on the simulated line,
#      the Linux backend, end to end against velunit, velctl, and the Windows
#      DLLs cross-built and run under Wine);
#   2. the same suites built with AddressSanitizer and UBSan, and the tests of
#      concurrent sessions built with ThreadSanitizer;
#   3. each fuzz target for a short bounded time on its seed corpus;
#   4. a short noisy-line soak against velunit;
#   5. memcheck and descriptor hygiene.
# Any failure or finding stops the run with a non-zero status.
#
#   scripts/test.sh            everything (what CI runs)
#   scripts/test.sh --quick    stage 1 only
set -euo pipefail
cd "$(dirname "$0")/.."

quick=0
[[ "${1:-}" == "--quick" ]] && quick=1

# Each stage's heading is preceded by how long the stage before took and the
# run so far; the last one gives the whole run's time.
minutes() { printf '%d min %02d s' $(($1 / 60)) $(($1 % 60)); }
stage_name="" stage_start=0
stage() {
  if [[ -n $stage_name ]]; then
    printf '\n(%s took %s; %s in all)\n' "$stage_name" "$(minutes $((SECONDS - stage_start)))" \
      "$(minutes $SECONDS)"
  fi
  stage_name=$* stage_start=$SECONDS
  printf '\n==== %s ====\n' "$*"
}

bash scripts/setup.sh

jobs=$(nproc)
stage "build and test"
# The main tree is a Release build (-O3): the warnings that only the highest
# optimisation brings up stop the run too. The other trees cover the rest:
# Debug (sanitizers, hygiene), RelWithDebInfo (soak, the Windows DLLs) and
# clang (fuzzing).
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELLINK_WERROR=ON
cmake --build build -j "$jobs"
ctest --test-dir build --output-on-failure -j "$jobs" --timeout 600

if ((quick)); then
  stage "main suites passed"
  exit 0
fi

stage "sanitizers"
bash scripts/sanitize.sh
stage "thread sanitizer"
bash scripts/tsan.sh
stage "fuzzing"
bash scripts/fuzz.sh "${VELLINK_FUZZ_SECONDS:-30}"
stage "noisy-line soak"
bash scripts/soak.sh --smoke
stage "resource hygiene"
bash scripts/hygiene.sh
stage "all suites passed"
