#!/usr/bin/env bash
# Builds what the demo needs (the library, velctl and velunit: no tests, no
# test-only packages) in build-demo/ and runs a whole session of velctl
# against the emulated unit (velunit on a pseudo-terminal). Extra arguments
# go to velctl, e.g.
#   bash scripts/demo.sh --trace
# It prints how long the build took; velctl's last line gives the session's
# time. VELLINK_JOBS=N builds with N jobs (default: one a core).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh --minimal

started=$SECONDS
# Unoptimised: the build takes well under half the time of an optimised one,
# and the session's time is the line's (9600 bit/s), not the processor's.
cmake -S . -B build-demo -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVELLINK_BUILD_TESTS=OFF \
  -DVELLINK_BUILD_BENCHMARKS=OFF -DVELLINK_BUILD_SOAK=OFF -DVELLINK_BUILD_PYTHON=OFF \
  -DVELLINK_BUILD_TOOLS=ON > /dev/null
cmake --build build-demo -j "${VELLINK_JOBS:-$(nproc)}" --target velctl velunit
echo "demo: the library, velctl and velunit built in $((SECONDS - started)) s"
exec build-demo/velctl/velctl "$@" demo
