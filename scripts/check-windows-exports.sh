#!/usr/bin/env bash
# Checks a cross-built vellink.dll against include/vellink.h:
#
#   1. its export table holds exactly the operations the header declares with
#      VEL_API, under their plain names (no __stdcall @n decoration), each
#      by name (no ordinal-only entries), and nothing else;
#   2. it imports from KERNEL32 and the C runtime only, so it loads on a bare
#      Windows (no mingw runtime DLLs beside it);
#   3. a C client that refers to every operation links against the import
#      library, and the program it makes imports exactly those plain names
#      from vellink.dll (on 32-bit Windows this is what proves the import
#      library maps the decorated names the compiler emits to the exports).
#
# Usage: check-windows-exports.sh x86_64|i686 BUILD_DIR [HEADER]
# Exits 0 when all checks pass, 1 when one fails, 77 when the mingw-w64 tools
# for the architecture are not installed.
set -euo pipefail

arch=${1:?usage: $0 x86_64|i686 BUILD_DIR [HEADER]}
build=${2:?usage: $0 x86_64|i686 BUILD_DIR [HEADER]}
here=$(cd "$(dirname "$0")" && pwd)
header=${3:-$here/../include/vellink.h}

case $arch in
x86_64 | i686) triplet=$arch-w64-mingw32 ;;
*)
    echo "unknown architecture: $arch" >&2
    exit 2
    ;;
esac
objdump=$triplet-objdump
cc=$triplet-gcc-posix
for tool in "$objdump" "$cc"; do
    if ! command -v "$tool" >/dev/null; then
        echo "SKIP: $tool not found (install g++-mingw-w64-${arch/_/-}-posix)"
        exit 77
    fi
done

dll=$build/vellink.dll
implib=$build/libvellink.dll.a
for f in "$dll" "$implib"; do
    if [[ ! -f $f ]]; then
        echo "FAIL: $f not found (build it with scripts/build-windows.sh)"
        exit 1
    fi
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The operations: every declaration that carries VEL_API, whatever its line
# breaks, once comments and preprocessor lines are gone.
perl -0777 -ne '
    s{/\*.*?\*/}{ }gs; s{//[^\n]*}{}g; s{^\s*#[^\n]*(\\\n[^\n]*)*}{}mg;
    for my $decl (split /;/) {
        next unless $decl =~ /\bVEL_API\b/;
        print "$1\n" if $decl =~ /([A-Za-z_]\w*)\s*\(/;
    }' "$header" | sort >"$work/declared"
declared_count=$(wc -l <"$work/declared")
if ((declared_count == 0)); then
    echo "FAIL: no VEL_API declarations found in $header"
    exit 1
fi

failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

# Compares two sorted name lists; prints what is missing and what is extra.
same_names() { # what expected actual
    local what=$1 expected=$2 actual=$3 missing extra
    missing=$(comm -23 "$expected" "$actual")
    extra=$(comm -13 "$expected" "$actual")
    if [[ -n $missing || -n $extra ]]; then
        fail "$what differs from the header"
        [[ -z $missing ]] || echo "  missing: $(echo $missing)"
        [[ -z $extra ]] || echo "  extra:   $(echo $extra)"
        return 1
    fi
}

"$objdump" -p "$dll" >"$work/dll.txt"

# 1. Exports.
sed -n '/^\[Ordinal\/Name Pointer\] Table/,/^$/p' "$work/dll.txt" |
    sed -nE 's/^[[:space:]]*\[[[:space:]]*[0-9]+\][[:space:]]+([^[:space:]]+).*/\1/p' |
    sort >"$work/exported"
address_count=$(sed -n '/^Export Address Table -- /,/^$/p' "$work/dll.txt" | grep -c 'Export RVA' || true)
if same_names "export table of $dll" "$work/declared" "$work/exported"; then
    echo "ok: $dll exports the $declared_count operations of $(basename "$header")"
fi
if grep -q '@' "$work/exported"; then
    fail "decorated export names: $(grep '@' "$work/exported" | tr '\n' ' ')"
fi
if ((address_count != $(wc -l <"$work/exported"))); then
    fail "$address_count export addresses but $(wc -l <"$work/exported") names (ordinal-only exports?)"
fi

# 2. Imports of the DLL itself.
grep -E '^[[:space:]]*DLL Name:' "$work/dll.txt" | awk '{print $3}' | sort -u >"$work/needs"
unexpected=$(grep -viE '^(kernel32|msvcrt)\.dll$' "$work/needs" || true)
if [[ -n $unexpected ]]; then
    fail "$dll needs $(echo $unexpected) besides KERNEL32 and the C runtime"
else
    echo "ok: $dll needs only $(echo $(cat "$work/needs"))"
fi

# 3. A client of every operation, linked against the import library.
{
    echo '#include "vellink.h"'
    echo 'void *const vel_operations[] = {'
    sed 's/.*/    (void *)\&&,/' "$work/declared"
    echo '};'
    echo 'int main(void) { return vel_operations[0] == 0; }'
} >"$work/client.c"
if "$cc" -std=c11 -Wall -Wextra -Werror -Wno-pedantic -I"$(dirname "$header")" \
    "$work/client.c" -L"$build" -lvellink -o "$work/client.exe" 2>"$work/client.log"; then
    "$objdump" -p "$work/client.exe" |
        awk '/^[[:space:]]*DLL Name:/ {inlib = (tolower($3) == "vellink.dll"); next}
             inlib && /^[[:space:]]*[0-9a-f]+[[:space:]]+[0-9]+[[:space:]]+[^[:space:]]+$/ {print $3}
             /^$/ {inlib = 0}' |
        sort >"$work/imported"
    if same_names "names a client imports through $implib" "$work/declared" "$work/imported"; then
        echo "ok: a client linked against $(basename "$implib") imports the $declared_count plain names"
    fi
else
    fail "a client of every operation does not link against $implib:"
    sed 's/^/  /' "$work/client.log"
fi

if ((failures)); then
    echo "$arch exports: $failures check(s) failed"
    exit 1
fi
echo "$arch exports: all checks passed"
