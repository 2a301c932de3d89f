#!/usr/bin/env bash
# Builds vellink.dll twice from clean, in two directories of different names,
# and checks that the two builds are the same byte for byte: the DLL, its
# debug file (vellink.dll.debug from GCC, vellink.pdb from clang and lld) and
# both import libraries. Also checks that the DLL's header carries no time
# stamp. (The two builds differ only in where they are; a time stamp, a
# build path or anything else of the moment would show.)
#
# Usage: tests/windows/reproducible.sh x86_64|i686 ROOT [gcc|clang]
# (gcc, the default: cmake/toolchain-mingw-ARCH.cmake; clang:
# cmake/toolchain-mingw-clang-ARCH.cmake.) The builds are left in
# ROOT/reproducible-[clang-]ARCH/first and .../second-build.
# Exits 0 when the builds are identical, 1 when not, 77 when mingw-w64 (or
# clang and lld) is missing (a failure in CI, CI=true).
set -euo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)
source "$repo/scripts/windows-common.sh"

arch=${1:?usage: $0 x86_64|i686 ROOT [gcc|clang]}
root=${2:?usage: $0 x86_64|i686 ROOT [gcc|clang]}
compiler=${3:-gcc}
vel_have_mingw "$arch" || vel_cannot_run "mingw-w64 for $arch not found (apt-get install $(vel_mingw_package "$arch"))"
case $compiler in
gcc) toolchain=toolchain-mingw-$arch.cmake name=reproducible-$arch debug=vellink.dll.debug ;;
clang)
    for tool in clang ld.lld llvm-pdbutil; do
        command -v "$tool" >/dev/null || vel_cannot_run "$tool not found (apt-get install clang lld llvm)"
    done
    toolchain=toolchain-mingw-clang-$arch.cmake name=reproducible-clang-$arch debug=vellink.pdb
    ;;
*)
    echo "usage: $0 x86_64|i686 ROOT [gcc|clang]" >&2
    exit 2
    ;;
esac
mkdir -p "$root"
root=$(cd "$root" && pwd)

generator=()
command -v ninja >/dev/null && generator=(-G Ninja)
dirs=("$root/$name/first" "$root/$name/second-build")
for dir in "${dirs[@]}"; do
    rm -rf "$dir"
    mkdir -p "$dir"
    if ! { cmake -S "$repo" -B "$dir" "${generator[@]}" \
        -DCMAKE_TOOLCHAIN_FILE="$repo/cmake/$toolchain" \
        -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELLINK_BUILD_TESTS=OFF -DVELLINK_BUILD_TOOLS=OFF \
        -DVELLINK_BUILD_BENCHMARKS=OFF -DVELLINK_BUILD_SOAK=OFF -DVELLINK_BUILD_PYTHON=OFF \
        -DVELLINK_WERROR=ON && cmake --build "$dir" -j 4 --target vellink; } >"$dir.log" 2>&1; then
        echo "FAIL: the build in $dir failed:"
        tail -n 30 "$dir.log"
        exit 1
    fi
done

failures=0
for f in vellink.dll "$debug" libvellink.dll.a vellink.lib; do
    a=${dirs[0]}/$f b=${dirs[1]}/$f
    if [[ ! -f $a ]]; then
        [[ $f == vellink.lib ]] && continue # made only where llvm-dlltool is
        echo "FAIL: the build made no $f"
        failures=$((failures + 1))
    elif cmp -s "$a" "$b"; then
        echo "ok: $f identical in both builds ($(stat -c %s "$a") bytes, sha256 $(sha256sum "$a" | cut -c1-16))"
    else
        echo "FAIL: $f differs between the builds: $(cmp "$a" "$b" | head -n 1)"
        failures=$((failures + 1))
    fi
done
header=$("$arch-w64-mingw32-objdump" -p "${dirs[0]}/vellink.dll")
stamp=$(awk '$1 == "Time/Date" {$1 = ""; print; exit}' <<<"$header")
if [[ $stamp == *1970* ]]; then
    echo "ok: no time stamp in the DLL's header (Time/Date:$stamp)"
else
    echo "FAIL: the DLL's header carries the time stamp$stamp"
    failures=$((failures + 1))
fi
((failures == 0)) || exit 1
echo "$arch ($compiler): two clean builds are identical"
