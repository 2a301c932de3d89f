#!/usr/bin/env bash
# Runs the suites labelled sim of a Windows cross build (the library's logic
# on the simulated line, and the pure code beside it, built for Windows)
# under Wine, through that build's CTest.
#
# Usage: tests/windows/sim.sh x86_64|i686 BUILD_DIR
# Exits 77 (skipped) when Wine cannot run the architecture's programs or the
# build has no test programs; in CI (CI=true) that is a failure.
set -euo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)
source "$repo/scripts/windows-common.sh"

vel_suite_args 2 "x86_64|i686 BUILD_DIR" "$@"

vel_need_wine "$arch" "suites on the simulated line"
if ! grep -qs '^VELLINK_BUILD_TESTS:BOOL=ON' "$dir/CMakeCache.txt"; then
    vel_cannot_run "$dir has no test programs (scripts/build-windows.sh builds them where Wine runs them)"
fi
# The single-fault matrix runs whole in the Linux tree; built for Windows,
# where it is the same logic under another compiler and ABI, every third
# byte position of each fault class takes every recovery path in a third of
# the time (it was half of these suites' time).
export VELLINK_MATRIX_STRIDE=${VELLINK_MATRIX_STRIDE:-3}
status=0
if [[ -s $dir/test-programs.failed ]]; then
    echo "FAIL: these test programs do not build for Windows (details in $dir/test-programs.log):"
    sed 's/^/  /' "$dir/test-programs.failed"
    echo "The suites that did build run all the same:"
    status=1
fi
# --no-tests=error: a 32-bit program that Wine cannot run prints nothing and
# exits 0, which test discovery would take for a suite without tests.
# Only what did not pass is shown, with the summary; the whole run is in
# the build's Testing/Temporary/LastTest.log.
set -o pipefail
ctest --test-dir "$dir" -L sim --no-tests=error --output-on-failure \
    -j "$(nproc)" --timeout 300 2>&1 | grep -vE '^ +Start +[0-9]+: |^ *[0-9]+/[0-9]+ Test +#[0-9]+: .* Passed +[0-9.]+ sec$' ||
    status=1
exit $status
