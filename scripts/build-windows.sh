#!/usr/bin/env bash
# Cross-builds vellink.dll for Windows with Debian's mingw-w64:
#
#   build-win64/vellink.dll, libvellink.dll.a   64-bit Windows
#   build-win32/vellink.dll, libvellink.dll.a   32-bit Windows (__stdcall)
#
# and, where Wine can run them, the Windows test programs beside them (the
# suites on the simulated line and the end-to-end program).
#
# Usage: scripts/build-windows.sh [--root DIR] [--tests auto|on|off]
#                                 [--type BUILD_TYPE] [--compiler gcc|clang]
#                                 [--jobs N] [x86_64] [i686]
#   --root DIR   where build-win64/ and build-win32/ go (default: the
#                repository root)
#   --tests      auto (default): build the test programs for an architecture
#                when Wine can run its programs; on; off
#   --type       CMake build type (default RelWithDebInfo, as the Linux
#                build: the same optimisation gives the same warnings)
#   --compiler   gcc (default): mingw-w64's GCC, debug information as DWARF
#                in vellink.dll.debug (for gdb); clang: clang and lld
#                against the same mingw-w64 run time, debug information as
#                vellink.pdb (for Microsoft's debuggers). Give each its own
#                --root.
#   --jobs N     compile jobs at once (default: one per processor)
# With no architecture named, both are built.
#
# The DLLs must build; the test programs are built after them, going on past
# the ones that fail to compile for Windows. Those are listed at the end and
# in BUILD_DIR/test-programs.failed, which tests/windows/sim.sh reports as
# a failure, so one suite that does not build here does not hide the others.
#
# Exits 0 when the DLLs were built (1 when one was not), 77 when the mingw-w64
# compilers are missing for every architecture asked for (install
# g++-mingw-w64-x86-64-posix g++-mingw-w64-i686-posix).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/.." && pwd)
source "$here/windows-common.sh"

root=$repo
tests=auto
type=RelWithDebInfo
compiler=gcc
jobs=$(nproc)
archs=()
while (($#)); do
    case $1 in
    --root) root=$2; shift 2 ;;
    --tests) tests=$2; shift 2 ;;
    --type) type=$2; shift 2 ;;
    --compiler) compiler=$2; shift 2 ;;
    --jobs) jobs=$2; shift 2 ;;
    x86_64 | i686) archs+=("$1"); shift ;;
    *)
        echo "usage: $0 [--root DIR] [--tests auto|on|off] [--type TYPE] [--compiler gcc|clang] [--jobs N] [x86_64] [i686]" >&2
        exit 2
        ;;
    esac
done
((${#archs[@]})) || archs=(x86_64 i686)
case $compiler in
gcc) toolchain=toolchain-mingw ;;
clang) toolchain=toolchain-mingw-clang ;;
*)
    echo "build-windows: --compiler takes gcc or clang" >&2
    exit 2
    ;;
esac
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
            -DCMAKE_TOOLCHAIN_FILE="$repo/cmake/$toolchain-$arch.cmake" \
            -DCMAKE_BUILD_TYPE="$type" -DVELLINK_BUILD_TESTS="$with_tests" -DVELLINK_WERROR=ON >"$dir/configure.log" ||
            {
                cat "$dir/configure.log"
                exit 1
            }
        cmake --build "$dir" -j "$jobs" --target vellink zip
        rm -f "$dir/test-programs.failed"
        if [[ $with_tests == ON ]]; then
            # Ninja's -k 0 (make's -k): build every program that can be built.
            keep_going=(-k)
            [[ ${generator[*]} == *Ninja* ]] && keep_going=(-k 0)
            if ! cmake --build "$dir" -j "$jobs" -- "${keep_going[@]}" >"$dir/test-programs.log" 2>&1; then
                grep -E '^FAILED: ' "$dir/test-programs.log" | sed 's/^FAILED: //' >"$dir/test-programs.failed" || true
                [[ -s $dir/test-programs.failed ]] || echo "(see test-programs.log)" >"$dir/test-programs.failed"
                echo "build-windows: $arch: some test programs do not build for Windows:"
                grep -E '(error|FAILED)' "$dir/test-programs.log" | head -n 40
            fi
        fi
    ) 9>"$dir/.build.lock"
    built=$((built + 1))
done

if ((built == 0)); then
    # In CI set-up installs mingw-w64, so its absence is a failure there.
    [[ ${CI:-} == true ]] && exit 1
    exit 77
fi
