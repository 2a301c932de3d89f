#!/usr/bin/env bash
# Builds the whole test suite a second time with AddressSanitizer and
# UndefinedBehaviorSanitizer (VELLINK_SANITIZE=ON: -fsanitize=address,undefined
# -fno-sanitize-recover=all) and runs it under them: the suites on the simulated
# line (label sim), and the Linux suites that run the real shared library, its
# termios backend, velunit and velctl on pseudo-terminals (labels posix, e2e,
# smoke). Any out-of-bounds access, use after free, leak or undefined
# behaviour aborts the test that hit it, so the script exits non-zero on the
# first finding.
#
# Excluded: the suites labelled "windows" (and "wine"). They build the
# library for Windows with MinGW and run it under Wine, where the Linux
# sanitizer runtimes do not exist; the same library logic runs here on the
# simulated line.
#
#   scripts/sanitize.sh            configure build-asan, build, run
#   BUILD_DIR=... scripts/sanitize.sh
set -euo pipefail
cd "$(dirname "$0")/.."

# What the build needs (the Windows cross tools are not).
VELLINK_WINDOWS=0 bash scripts/setup.sh

build=${BUILD_DIR:-build-asan}
jobs=$(nproc)

# A finding must stop the run, with a stack trace that names the source line.
export ASAN_OPTIONS=${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1:check_initialization_order=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# The single-fault matrix runs whole, a fault at every byte, in the main tree
# (scripts/test.sh's first stage). Here, where each of its runs costs twenty
# times the processor, every third byte position of each fault class still
# takes every recovery path through the sanitizers, in a third of the time
# (about 11 of the sanitizer stage's 16 processor minutes were the matrix).
export VELLINK_MATRIX_STRIDE=${VELLINK_MATRIX_STRIDE:-3}

# The benchmarks are not run here, so they are not built.
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVELLINK_SANITIZE=ON -DVELLINK_WERROR=ON \
  -DVELLINK_BUILD_BENCHMARKS=OFF >/dev/null
cmake --build "$build" -j "$jobs"

# ctest -L sim must find tests: an empty selection would pass silently.
count=$(ctest --test-dir "$build" -N -L sim -LE 'windows|wine' | sed -n 's/^Total Tests: //p')
if [[ -z "$count" || "$count" -eq 0 ]]; then
  echo "sanitize: no tests on the simulated line (label sim) found in $build" >&2
  exit 1
fi
total=$(ctest --test-dir "$build" -N -LE 'windows|wine' | sed -n 's/^Total Tests: //p')
echo "sanitize: running $total tests ($count of them on the simulated line) under ASan+UBSan"
ctest --test-dir "$build" -LE 'windows|wine' --output-on-failure -j "$jobs" --timeout 300
