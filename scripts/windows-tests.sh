#!/usr/bin/env bash
# Every Windows check in one go, from a Linux machine:
#
#   1. (with --install) the Debian packages, through scripts/setup.sh: the
#      Linux build's (CMake, Ninja, g++, GoogleTest with its sources, ...)
#      and mingw-w64 and Wine;
#   2. a Linux build tree for the emulated unit (velunit) and the CTest
#      registration of the Windows checks;
#   3. ctest -L windows in it, which cross-builds both DLLs and their test
#      programs under BUILD/windows/ (windows.build), checks each DLL's
#      exports, imports and import library (windows.exports.*), runs the
#      suites on the simulated line under Wine (windows.sim.*) and the
#      end-to-end program under Wine against velunit on COM1 (windows.e2e.*).
#
# Usage: scripts/windows-tests.sh [--install] [--build DIR]
#   --build DIR  the Linux build tree (default: build)
#
# Checks that need something missing here (mingw-w64, Wine, or 32-bit Wine,
# which Debian has only as wine32:i386 on a multiarch system) are reported
# as skipped, with the reason.
set -euo pipefail
cd "$(dirname "$0")/.."

install=0
build=build
while (($#)); do
    case $1 in
    --install) install=1; shift ;;
    --build) build=$2; shift 2 ;;
    *)
        echo "usage: $0 [--install] [--build DIR]" >&2
        exit 2
        ;;
    esac
done

if ((install)); then
    # The project's own installer: the Linux build's packages and, unless
    # VELLINK_WINDOWS=0, mingw-w64 and Wine.
    bash scripts/setup.sh
fi

generator=()
if command -v ninja >/dev/null && [[ ! -f $build/CMakeCache.txt ]]; then
    generator=(-G Ninja)
fi
cmake -S . -B "$build" "${generator[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELLINK_WERROR=ON >/dev/null
# The end-to-end checks need the emulated unit; the rest do not.
if ! cmake --build "$build" -j "$(nproc)" --target velunit; then
    echo "windows-tests: velunit did not build; the end-to-end checks will fail" >&2
fi
exec ctest --test-dir "$build" -L windows --output-on-failure
