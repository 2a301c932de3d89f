#!/usr/bin/env bash
# Sets up, builds and runs a whole session of velctl against the emulated
# unit (velunit on a pseudo-terminal). Extra arguments go to velctl, e.g.
#   bash scripts/demo.sh --trace
set -euo pipefail
cd "$(dirname "$0")/.."

# The demo needs no Windows cross tools; VELLINK_WINDOWS=1 installs them too.
VELLINK_WINDOWS="${VELLINK_WINDOWS:-0}" bash scripts/setup.sh

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELLINK_WERROR=ON
cmake --build build -j "$(nproc)"
exec build/tools/velctl "$@" demo
