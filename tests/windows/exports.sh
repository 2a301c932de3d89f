#!/usr/bin/env bash
# Checks a cross-built vellink.dll against include/vellink.h:
#
#   1. its export table holds exactly the operations the header declares with
#      VEL_API, under their plain names (no __stdcall @n decoration), each
#      by name (no ordinal-only entries) and with the ordinal vellink.def
#      gives it, and nothing else; its header states Windows 6.0, it has a
#      version resource of the library's version, and (but for a Debug
#      build) it is stripped, with its debug information beside it;
#   2. it imports from KERNEL32, WS2_32 (Winsock, for the network ports) and
#      the C runtime only, so it loads on a bare Windows (no mingw runtime
#      DLLs beside it);
#   3. a C client that refers to every operation links against the import
#      library, and the program it makes imports exactly those plain names
#      from vellink.dll (on 32-bit Windows this is what proves the import
#      library maps the decorated names the compiler emits to the exports).
#
# Usage: tests/windows/exports.sh x86_64|i686 BUILD_DIR [HEADER]
# Exits 0 when all checks pass, 1 when one fails, 77 when the mingw-w64 tools
# for the architecture are not installed.
set -euo pipefail

arch=${1:?usage: $0 x86_64|i686 BUILD_DIR [HEADER]}
build=${2:?usage: $0 x86_64|i686 BUILD_DIR [HEADER]}
repo=$(cd "$(dirname "$0")/../.." && pwd)
header=${3:-$repo/include/vellink.h}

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

# Each export has the ordinal that vellink.def gives it.
def=$repo/src/platform/win32/vellink.def
base=$(sed -nE 's/^Export Address Table -- Ordinal Base ([0-9]+).*/\1/p' "$work/dll.txt")
sed -n '/^\[Ordinal\/Name Pointer\] Table/,/^$/p' "$work/dll.txt" |
    sed -nE 's/^[[:space:]]*\[[[:space:]]*([0-9]+)\][[:space:]]+([^[:space:]]+).*/\2 \1/p' |
    awk -v base="${base:-1}" '{print $1, $2 + base}' | sort >"$work/ordinals"
sed -nE 's/^[[:space:]]+([A-Za-z_][A-Za-z0-9_]*)(@[0-9]+)?[[:space:]]+@([0-9]+).*/\1 \3/p' "$def" |
    sort >"$work/def-ordinals"
if [[ ! -s $work/def-ordinals ]]; then
    fail "$def gives no ordinals"
elif ! cmp -s "$work/def-ordinals" "$work/ordinals"; then
    fail "export ordinals differ from $def:"
    diff "$work/def-ordinals" "$work/ordinals" | sed 's/^/  /'
elif [[ -n $(awk '{print $2}' "$work/def-ordinals" | sort | uniq -d) ]]; then
    fail "$def gives an ordinal twice"
else
    echo "ok: every export has its ordinal from $(basename "$def")"
fi

# The header states the Windows the DLL needs (Vista, 6.0, for
# GetTickCount64) and the image version is the library's.
version=$(sed -nE 's/^#define VELLINK_VERSION "([^"]*)"/\1/p' "$header")
header_field() { awk -v f="$1" '$1 == f {print $2}' "$work/dll.txt"; }
os="$(header_field MajorOSystemVersion).$(header_field MinorOSystemVersion)"
subsystem="$(header_field MajorSubsystemVersion).$(header_field MinorSubsystemVersion)"
image="$(header_field MajorImageVersion).$(header_field MinorImageVersion)"
if [[ $os == 6.0 && $subsystem == 6.0 && $image == "${version%.*}" ]]; then
    echo "ok: the header needs Windows $os (subsystem $subsystem), image version $image"
else
    fail "header versions: operating system $os, subsystem $subsystem (want 6.0), image $image (want ${version%.*})"
fi

# A version resource with the library's version, in numbers and in words.
if python3 - "$dll" "$version" <<'PY'; then
import struct, sys
data = open(sys.argv[1], "rb").read()
want = sys.argv[2]
major, minor, patch = (int(x) for x in want.split("."))
at = data.find(struct.pack("<I", 0xFEEF04BD))
if at < 0:
    sys.exit("no VERSIONINFO resource")
fields = struct.unpack_from("<13I", data, at)
file_ms, file_ls, prod_ms, prod_ls = fields[2:6]
numbers = (major << 16 | minor, patch << 16)
if (file_ms, file_ls) != numbers or (prod_ms, prod_ls) != numbers:
    sys.exit("VERSIONINFO numbers %x.%x / %x.%x" % (file_ms, file_ls, prod_ms, prod_ls))
for key in ("FileVersion", "ProductVersion", "ProductName", "FileDescription", "InternalName",
            "OriginalFilename"):
    if key.encode("utf-16-le") not in data:
        sys.exit("VERSIONINFO has no " + key)
# The owner and the terms, as Explorer's Details show them.
for key, value in (("CompanyName", "the vellink authors"),
                   ("LegalCopyright", "Copyright (c) 2026 the vellink authors")):
    at = data.find(key.encode("utf-16-le"))
    if at < 0 or value.encode("utf-16-le") not in data[at:at + 200]:
        sys.exit("VERSIONINFO has no %s naming %s" % (key, value))
if want.encode("utf-16-le") not in data:
    sys.exit("VERSIONINFO does not name version " + want)
PY
    echo "ok: the version resource states $version"
else
    fail "the version resource of $dll is missing or wrong"
fi

# No time stamp in the header (reproducible builds), and on 32-bit the
# NO_SEH flag: the DLL has no SEH handlers, and says so.
stamp=$(awk '$1 == "Time/Date" {$1 = ""; print; exit}' "$work/dll.txt")
[[ $stamp == *1970* ]] && echo "ok: no time stamp in the header" ||
    fail "the header carries the time stamp$stamp"
if [[ $arch == i686 ]]; then
    if awk '/^DllCharacteristics/ {on = 1; next} on && /^[A-Z]/ {exit} on {print $1}' "$work/dll.txt" |
        grep -qx NO_SEH; then
        echo "ok: the 32-bit DLL says it has no SEH handlers (NO_SEH)"
    else
        fail "the 32-bit DLL has neither NO_SEH nor a SafeSEH table"
    fi
fi

# Stripped, with the debug information in vellink.dll.debug beside it (a
# build of type Debug keeps it inside); a build with clang and lld in
# vellink.pdb instead, which the DLL's CodeView record names without a
# directory and with the PDB's own signature (a debugger takes a PDB only
# when both agree), holding the library's functions and their lines.
if [[ -f $build/vellink.pdb ]]; then
    pdb=$build/vellink.pdb
    record=$(grep -o 'format RSDS signature [0-9a-f]* age [0-9]* pdb [^)]*' "$work/dll.txt" || true)
    summary=$(llvm-pdbutil dump -summary "$pdb" 2>&1 || true)
    guid=$(sed -nE 's/^ *GUID: \{(.*)\}$/\1/p' <<<"$summary" | tr -d - | tr 'A-F' 'a-f')
    age=$(sed -nE 's/^ *Age: ([0-9]+)$/\1/p' <<<"$summary")
    sections=$("$objdump" -h "$dll" | awk '$2 ~ /^\./ {print $2}')
    if grep -q '^\.debug_' <<<"$sections"; then
        fail "$dll is not stripped: $(grep '^\.debug_' <<<"$sections" | tr '\n' ' ')"
    elif [[ -z $guid || $record != "format RSDS signature $guid age $age pdb vellink.pdb" ]]; then
        fail "$dll's debug record ('$record') does not name vellink.pdb with its signature ($guid age $age)"
    elif ! grep -q 'S_GPROC32 .* `VelOpen`$' <<<"$(llvm-pdbutil dump -symbols "$pdb")" ||
        ! grep -qF 'C:\vellink\src\port\session.cpp' <<<"$(llvm-pdbutil dump -l "$pdb")"; then
        fail "$pdb holds no function VelOpen or no lines of the library's sources (at C:\\vellink)"
    else
        echo "ok: $(basename "$dll") stripped ($(stat -c %s "$dll") bytes), debug information in vellink.pdb, which it names with its signature"
    fi
elif grep -qs '^CMAKE_BUILD_TYPE:STRING=Debug$' "$build/CMakeCache.txt"; then
    echo "ok: a Debug build keeps its debug information in the DLL"
else
    sections=$("$objdump" -h "$dll" | awk '$2 ~ /^\./ {print $2}')
    if grep -q '^\.debug_' <<<"$sections"; then
        fail "$dll is not stripped: $(grep '^\.debug_' <<<"$sections" | tr '\n' ' ')"
    elif ! grep -qx '\.gnu_debuglink' <<<"$sections" || [[ ! -s $dll.debug ]] ||
        ! "$objdump" -h "$dll.debug" | grep -q '\.debug_info'; then
        fail "$dll has no debug link, or $dll.debug holds no debug information"
    else
        echo "ok: $(basename "$dll") stripped ($(stat -c %s "$dll") bytes), debug information in $(basename "$dll").debug"
    fi
fi

# 2. Imports of the DLL itself.
grep -E '^[[:space:]]*DLL Name:' "$work/dll.txt" | awk '{print $3}' | sort -u >"$work/needs"
unexpected=$(grep -viE '^(kernel32|ws2_32|msvcrt)\.dll$' "$work/needs" || true)
if [[ -n $unexpected ]]; then
    fail "$dll needs $(echo $unexpected) besides KERNEL32, WS2_32 and the C runtime"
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
