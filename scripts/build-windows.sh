#!/usr/bin/env bash
# Cross-builds vellink.dll for Windows with Debian's mingw-w64:
#
#   build-win64/vellink.dll, libvellink.dll.a   64-bit Windows
#   build-win32/vellink.dll, libvellink.dll.a   32-bit Windows (__stdcall)
#
# and, where Wine can run them, the Windows test programs beside them (the
# unit suites on the simulated line and the end-to-end program).
#
# Usage: scripts/build-windows.sh [--root DIR] [--tests auto|on|off]
#                                 [--type BUILD_TYPE] [x86_64] [i686]
#   --root DIR   where build-win64/ and build-win32/ go (default: the
#                repository root)
#   --tests      auto (default): build the test programs for an architecture
#                when Wine can run its programs; on; off
#   --type       CMake build type (default Release)
# With no architecture named, both are built.
#
# Exits 77 when the mingw-w64 compilers are missing for every architecture
# asked for (install g++-mingw-w64-x86-64-posix g++-mingw-w64-i686-posix).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/.." && pwd)
source "$here/windows-common.sh"

root=$repo
tests=auto
type=Release
archs=()
while (($#)); do
    case $1 in
    --root) root=$2; shift 2 ;;
    --tests) tests=$2; shift 2 ;;
    --type) type=$2; shift 2 ;;
    x86_64 | i686) archs+=("$1"); shift ;;
    *)
        echo "usage: $0 [--root DIR] [--tests auto|on|off] [--type TYPE] [x86_64] [i686]" >&2
        exit 2
        ;;
    esac
done
((${#archs[@]})) || archs=(x86_64 i686)
mkdir -p "$root"
root=$(cd "$root" && pwd)

generator=()
if command -v ninja >/dev/null; then
    generator=(-G Ninja)
fi

built=0
for arch in "${archs[@]}"; do
    if ! vel_have_mingw "$arch"; then
        echo "build-windows: SKIP $arch: mingw-w64 not found (apt-get install $(vel_mingw_package "$arch"))"
        continue
    fi
    dir=$(vel_win_dir "$root" "$arch")
    case $tests in
    on) with_tests=ON ;;
    off) with_tests=OFF ;;
    auto)
        with_tests=OFF
        if vel_wine_runs "$arch" && [[ -f /usr/src/googletest/CMakeLists.txt ]]; then
            with_tests=ON
        fi
        ;;
    *)
        echo "build-windows: --tests takes auto, on or off" >&2
        exit 2
        ;;
    esac
    echo "build-windows: $arch into $dir (tests $with_tests)"
    mkdir -p "$dir"
    # One build of a directory at a time: two test runs in the same tree must
    # not build into it together.
    (
        flock 9
        cmake -S "$repo" -B "$dir" "${generator[@]}" \
            -DCMAKE_TOOLCHAIN_FILE="$repo/cmake/toolchain-mingw-$arch.cmake" \
            -DCMAKE_BUILD_TYPE="$type" -DVELLINK_BUILD_TESTS="$with_tests" >"$dir/configure.log" ||
            {
                cat "$dir/configure.log"
                exit 1
            }
        cmake --build "$dir" -j "$(nproc)"
    ) 9>"$dir/.build.lock"
    built=$((built + 1))
done

if ((built == 0)); then
    exit 77
fi
