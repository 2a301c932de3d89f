#!/usr/bin/env bash
# The whole single-fault matrix (tests/matrix): every multi-block operation
# against the emulated unit with one fault at every byte of its exchange, in
# both directions (a bit flipped, the byte lost, late, doubled, a stray byte
# before it, a framing error), and every answer block late, for both
# readings of an early NAK by the unit. Prints the Markdown table of
# docs/reliability.md (under a minute on the virtual clock). Exits non-zero
# if any run reported success with wrong data.
#
#   scripts/fault-matrix.sh            every byte, every bit, every stray value
#   scripts/fault-matrix.sh --stride N every N-th byte, one bit or value each
#   scripts/fault-matrix.sh --pairs N  N sampled two-fault pairs per operation
#                                      and reading; non-zero only for a wrong
#                                      run the check character could have seen
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja -DVELLINK_WERROR=ON >/dev/null
cmake --build "$build" -j4 --target vel_fault_matrix >/dev/null
"$build/tests/matrix/vel_fault_matrix" "$@"
