#!/usr/bin/env bash
# Builds what the demo needs (the library, velctl and velunit: no tests, no
# test-only packages) in build-demo/ and runs a whole session of velctl
# against the emulated unit (velunit on a pseudo-terminal). Extra arguments
# go to velctl, e.g.
#   bash scripts/demo.sh --trace
# It prints how long the build took; velctl's last line gives the session's
# time.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh --minimal

started=$SECONDS
cmake -S . -B build-demo -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELLINK_BUILD_TESTS=OFF \
  -DVELLINK_BUILD_BENCHMARKS=OFF -DVELLINK_BUILD_SOAK=OFF -DVELLINK_BUILD_PYTHON=OFF \
  -DVELLINK_BUILD_TOOLS=ON > /dev/null
cmake --build build-demo -j "$(nproc)" --target velctl velunit
echo "demo: the library, velctl and velunit built in $((SECONDS - started)) s"
exec build-demo/velctl/velctl "$@" demo
