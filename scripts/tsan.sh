#!/usr/bin/env bash
# Builds the tests of concurrent sessions with ThreadSanitizer
# (VELLINK_SANITIZE_THREAD=ON) and runs them: sessions on threads of their
# own on the simulated line (each on a line of its own), busy and nested
# calls, and the shared library with several units on pseudo-terminals at
# once, cancels from other threads included. Any data race the sanitizer
# reports fails the run.
#
#   scripts/tsan.sh            configure build-tsan, build, run
#   BUILD_DIR=... scripts/tsan.sh
set -euo pipefail
cd "$(dirname "$0")/.."

VELLINK_WINDOWS=0 bash scripts/setup.sh

build=${BUILD_DIR:-build-tsan}
jobs=$(nproc)

# A report must stop the run, with both stacks of the race.
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:history_size=4}

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELLINK_SANITIZE_THREAD=ON \
  -DVELLINK_BUILD_BENCHMARKS=OFF -DVELLINK_BUILD_SOAK=OFF -DVELLINK_BUILD_PYTHON=OFF >/dev/null
cmake --build "$build" -j "$jobs" --target unit_tests posix_session_tests

# The selection must find tests: an empty one would pass silently.
"$build/tests/unit/unit_tests" --gtest_filter='SessionTest.*:SameOnTheWire*.*:*SessionNames*' \
  --gtest_brief=1 | tee "$build/tsan-unit.log"
grep -q 'PASSED.* [1-9][0-9]* test' "$build/tsan-unit.log"
"$build/tests/platform/posix/posix_session_tests" --gtest_brief=1 | tee "$build/tsan-posix.log"
grep -q 'PASSED.* [1-9][0-9]* test' "$build/tsan-posix.log"
echo "tsan: no data race in the concurrent-session tests"
