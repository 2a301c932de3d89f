#!/usr/bin/env bash
# Tries the release archive of a Windows cross build as an application
# developer would (scripts/build-windows.sh makes it: BUILD_DIR/
# vellink-VERSION-win32.zip or -win64.zip):
#
#   1. unpacks it and checks that it holds the DLL and its debug file (a
#      PDB or DWARF), both import libraries, the .def, the header,
#      velctl.exe, the README (which must say how to link with both
#      toolchains and how to map COM ports), the licence, the changelog and
#      the Windows document;
#   2. builds tests/windows/client.c from it twice: with mingw-w64 against
#      libvellink.dll.a, and in Microsoft mode (clang --target=...-msvc,
#      lld-link /nodefaultlib with the client's own entry point, /SAFESEH on
#      32-bit) against vellink.lib;
#   3. runs both under Wine beside the archive's DLL against velunit, reached
#      through a port above COM9: COM12 is mapped to velunit's
#      pseudo-terminal, and VELLINK_COM1=COM12 points the library's COM1 at
#      it. Each run is a whole session, down to the measurement file, which
#      must be the one velunit was given.
#
# Usage: tests/windows/package.sh x86_64|i686 BUILD_DIR VELUNIT
# Exits 0 when all checks pass, 1 when one fails, 77 (skipped) when a tool
# or Wine for the architecture is missing (a failure in CI, CI=true).
set -euo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)
source "$repo/scripts/windows-common.sh"

vel_suite_args 3 "x86_64|i686 BUILD_DIR VELUNIT" "$@"

case $arch in
x86_64) bits=64 msvc_target=x86_64-pc-windows-msvc safeseh=() ;;
i686) bits=32 msvc_target=i686-pc-windows-msvc safeseh=(/safeseh) ;;
*) echo "unknown architecture: $arch" >&2; exit 2 ;;
esac
vel_need_wine "$arch" "release archive"
for tool in clang lld-link "$arch-w64-mingw32-gcc-posix"; do
    command -v "$tool" >/dev/null || vel_cannot_run "$tool not found (apt-get install clang lld $(vel_mingw_package "$arch"))"
done
dir=$(cd "$dir" && pwd)
version=$(sed -nE 's/^#define VELLINK_VERSION "([^"]*)"/\1/p' "$repo/include/vellink.h")
name=vellink-$version-win$bits
zip=$dir/$name.zip
if [[ ! -f $zip || ! -x $dir/wine-run.sh ]]; then
    echo "FAIL: $zip (or the Wine wrapper) not built (scripts/build-windows.sh makes it)"
    exit 1
fi

failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

work=$dir/package
rm -rf "$work/unpacked" "$work/run"
mkdir -p "$work/unpacked" "$work/run"
(cd "$work/unpacked" && cmake -E tar xf "$zip")
root=$work/unpacked/$name
# The debug information: vellink.pdb from a build with clang and lld,
# vellink.dll.debug from one with GCC.
debug_file=vellink.dll.debug
[[ -f $dir/vellink.pdb ]] && debug_file=vellink.pdb
missing=()
for f in vellink.dll "$debug_file" libvellink.dll.a vellink.lib vellink.def include/vellink.h \
    docs/windows.md velctl.exe README.md LICENSE CHANGELOG.md; do
    [[ -s $root/$f ]] || missing+=("$f")
done
if ((${#missing[@]})); then
    fail "$name.zip lacks ${missing[*]}"
    exit 1
fi
echo "ok: $name.zip holds $(cd "$root" && find . -type f | sed 's|^\./||' | sort | tr '\n' ' ')"

for topic in "-lvellink" "vellink.lib" "VELLINK_COM1" "velctl"; do
    grep -qF -- "$topic" "$root/README.md" || fail "the archive's README.md does not mention $topic"
done
grep -q "Copyright (c) 2026 the vellink authors" "$root/LICENSE" || fail "LICENSE names no copyright"
grep -q "^## $version" "$root/CHANGELOG.md" || fail "CHANGELOG.md has no section for $version"

run=$work/run
cp "$root/vellink.dll" "$run/"
client=$repo/tests/windows/client.c
if "$arch-w64-mingw32-gcc-posix" -std=c99 -Wall -Wextra -Werror -O2 -I"$root/include" "$client" \
    -L"$root" -lvellink -static-libgcc -o "$run/client-mingw.exe" >"$run/mingw.log" 2>&1; then
    echo "ok: client built with mingw-w64 against libvellink.dll.a"
else
    fail "the client does not build with mingw-w64:"
    sed 's/^/  /' "$run/mingw.log"
fi
if clang --target="$msvc_target" -std=c99 -Wall -Wextra -Werror -O2 -ffreestanding \
    -fno-stack-protector -I"$root/include" -c "$client" -o "$run/client.obj" >"$run/msvc.log" 2>&1 &&
    lld-link /nologo /entry:client_main /subsystem:console /nodefaultlib "${safeseh[@]}" \
        /out:"$run/client-msvc.exe" "$run/client.obj" "$root/vellink.lib" >>"$run/msvc.log" 2>&1; then
    echo "ok: client built by clang --target=$msvc_target and lld-link /nodefaultlib ${safeseh[*]} against vellink.lib"
else
    fail "the client does not build in Microsoft mode against vellink.lib:"
    sed 's/^/  /' "$run/msvc.log"
fi

# velunit, and COM12 mapped to it.
export WINEPREFIX=$dir/wineprefix WINEDEBUG=-all
wine=$dir/wine-run.sh
link=$work/com12
head -c 3000 /dev/urandom >"$work/expected.sor"
vel_wine_map_ports "$wine" "COM12=$link"
vel_start_velunit "$velunit" "$link" /dev/null "$work/velunit.log" --sor "$work/expected.sor"

# The archive's velctl, beside the archive's DLL.
cp "$root/velctl.exe" "$run/"
said=$(cd "$run" && "$wine" velctl.exe --version 2>&1 | tr -d '\r') || true
if [[ $said == "velctl $version" ]]; then
    echo "ok: the archive's velctl.exe --version: $said"
else
    fail "the archive's velctl.exe --version says '$said'"
fi

for program in client-mingw.exe client-msvc.exe; do
    [[ -f $run/$program ]] || continue
    rm -f "$run/client.sor"
    status=0
    (cd "$run" && VELLINK_COM1=COM12 "$wine" "$program" >"$run/$program.log" 2>&1) || status=$?
    if ((status != 0)); then
        fail "$program (VELLINK_COM1=COM12) stopped at step $status (see tests/windows/client.c):"
        sed 's/^/  /' "$run/$program.log"
    elif ! cmp -s "$work/expected.sor" "$run/client.sor"; then
        fail "$program fetched a measurement file that is not velunit's"
    else
        echo "ok: $program ran its session through COM12 (VELLINK_COM1=COM12), measurement file intact"
    fi
done
# A 32-bit program that Wine cannot run exits 0 without doing anything: the
# fetched file is what shows that it ran.

if ((failures)); then
    echo "$arch release archive: $failures check(s) failed"
    exit 1
fi
echo "$arch release archive: all checks passed"
