#!/usr/bin/env bash
# The library as its users get it, tried as they would try it:
#
#   install     cmake --install into a temporary prefix; check the layout
#               (soname and links, header, tools, man pages, pkg-config and
#               CMake files); build tests/package/consumer once through
#               find_package(vellink) and once through pkg-config; run both,
#               and the installed velctl
#   absolute    the library configured with absolute install directories
#               outside its prefix (as Nix and Guix do), installed, and both
#               consumers built against it and run
#   subproject  an application that builds vellink with add_subdirectory,
#               where looking for GoogleTest or Google Benchmark is an error,
#               and compiling with -Werror would be one
#   lintian     the Debian packages built (cmake/debian/build.sh) and checked
#               with lintian: no error and no warning
#   deb         the Debian packages built, installed with apt-get, both
#               consumers built against them as a system library, run, the
#               man pages and completion in place, and the packages removed
#               again. It changes the machine, so it runs only as root and in
#               CI (CI=true) or when VELLINK_TEST_DEB=1.
#
# Each consumer run is a whole session against velunit on a pseudo-terminal:
# open, a command, the measurement file (compared with the one velunit was
# given), close.
#
# Usage: package_test.sh install|absolute|subproject|lintian|deb BUILD_DIR SOURCE_DIR VELUNIT
# Exits 0 when every check passed, 1 when one failed, 77 when skipped.
set -euo pipefail

mode=${1:?usage: $0 install|absolute|subproject|lintian|deb BUILD_DIR SOURCE_DIR VELUNIT}
build=$(cd "${2:?}" && pwd)
source_dir=$(cd "${3:?}" && pwd)
velunit=${4:?}
here=$source_dir/tests/package
version=$(sed -nE 's/^#define VELLINK_VERSION "([^"]*)"/\1/p' "$source_dir/include/vellink.h")
cc=${CC:-cc}

if [[ $mode == deb ]]; then
    if [[ $(id -u) != 0 ]]; then
        echo "SKIP: the Debian package test installs the package, which needs root"
        exit 77
    fi
    if [[ ${CI:-} != true && ${VELLINK_TEST_DEB:-} != 1 ]]; then
        echo "SKIP: the Debian package test installs into the system; it runs in CI (CI=true) or with VELLINK_TEST_DEB=1"
        exit 77
    fi
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/vellink-package.XXXXXX")
unit_pid=
deb_installed=0
deb_packages=(libvellink0 libvellink-dev vellink-tools libvellink-sor0)
cleanup() {
    if [[ -n $unit_pid ]]; then
        kill -TERM "$unit_pid" 2>/dev/null || true
        wait "$unit_pid" 2>/dev/null || true
    fi
    if ((deb_installed)); then
        DEBIAN_FRONTEND=noninteractive apt-get remove -y -qq --purge "${deb_packages[@]}" \
            >/dev/null 2>&1 || echo "FAIL: the packages could not be removed again"
    fi
    rm -rf "$work"
}
trap cleanup EXIT

failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}
ok() { echo "ok: $*"; }

# velunit with a measurement file of our own (several blocks long), for
# every consumer run.
head -c 3000 /dev/urandom >"$work/expected.sor"
"$velunit" --pty --link "$work/com1" --sor "$work/expected.sor" >/dev/null 2>"$work/velunit.log" &
unit_pid=$!
for _ in $(seq 100); do
    [[ -e $work/com1 ]] && break
    sleep 0.05
done
if [[ ! -e $work/com1 ]]; then
    echo "FAIL: velunit made no pseudo-terminal"
    cat "$work/velunit.log"
    exit 1
fi

# run_consumer WHAT PROGRAM [ENV...]: one session, judged by its exit status
# and by the file it fetched.
run_consumer() {
    local what=$1 program=$2
    shift 2
    rm -f "$work/got.sor"
    if env "$@" VELLINK_COM1="$work/com1" "$program" "$work/got.sor" >"$work/run.log" 2>&1 &&
        cmp -s "$work/expected.sor" "$work/got.sor"; then
        ok "$what: $(cat "$work/run.log")"
    else
        fail "$what did not run its session:"
        sed 's/^/  /' "$work/run.log"
    fi
}

# build_with_cmake WHAT DIR [cmake args...]: configure and build the
# find_package consumer; prints the configure log on failure.
build_with_cmake() {
    local what=$1 dir=$2
    shift 2
    if cmake -S "$here/consumer" -B "$dir" "$@" >"$dir.log" 2>&1 &&
        cmake --build "$dir" >>"$dir.log" 2>&1; then
        return 0
    fi
    fail "$what: the find_package consumer does not build:"
    sed 's/^/  /' "$dir.log"
    return 1
}

build_with_pkg_config() { # what output [env...]
    local what=$1 out=$2 flags
    shift 2
    if flags=$(env "$@" pkg-config --cflags --libs vellink) &&
        $cc -std=c99 -Wall -Wextra -Werror "$here/consumer/consumer.c" $flags -o "$out" \
            >"$out.log" 2>&1; then
        return 0
    fi
    fail "$what: the pkg-config consumer does not build (flags: ${flags:-none}):"
    sed 's/^/  /' "$out.log" 2>/dev/null || true
    return 1
}

# build_debs: the three packages into $work/deb, from a tree kept in the
# build directory between runs; the packages' file names in debs.
build_debs() {
    if ! bash "$source_dir/cmake/debian/build.sh" "$source_dir" "$build/deb-test" "$work/deb" \
        -DVELLINK_WERROR=ON >"$work/debs.log" 2>&1; then
        fail "cmake/debian/build.sh did not make the packages:"
        sed 's/^/  /' "$work/debs.log"
        exit 1
    fi
    debs=()
    for pkg in "${deb_packages[@]}"; do
        deb=$(compgen -G "$work/deb/${pkg}_${version}-*_*.deb" || true)
        if [[ -z $deb ]]; then
            fail "no ${pkg}_${version}-*.deb made"
            ls "$work/deb" | sed 's/^/  /'
            exit 1
        fi
        debs+=("$deb")
    done
    ok "made $(for d in "${debs[@]}"; do basename "$d"; done | tr '\n' ' ')"
}

case $mode in
install)
    prefix=$work/prefix
    cmake --install "$build" --prefix "$prefix" >"$work/install.log"
    lib=$prefix/lib
    [[ -d $prefix/lib64 && ! -d $prefix/lib ]] && lib=$prefix/lib64
    real=$lib/libvellink.so.$version
    if [[ -f $real && $(readlink "$lib/libvellink.so.${version%%.*}") == libvellink.so.$version &&
        $(readlink "$lib/libvellink.so") == libvellink.so.${version%%.*} ]]; then
        ok "libvellink.so -> libvellink.so.${version%%.*} -> libvellink.so.$version"
    else
        fail "the library and its links are not as expected:"
        ls -l "$lib" | sed 's/^/  /'
    fi
    soname=$(objdump -p "$real" 2>/dev/null | awk '$1 == "SONAME" {print $2}')
    [[ $soname == "libvellink.so.${version%%.*}" ]] && ok "soname $soname" ||
        fail "soname is '$soname'"
    for f in include/vellink.h bin/velctl bin/velunit "${lib#$prefix/}/pkgconfig/vellink.pc" \
        share/man/man1/velctl.1 share/man/man1/velunit.1 share/bash-completion/completions/velctl \
        "${lib#$prefix/}/cmake/vellink/vellinkConfig.cmake" \
        "${lib#$prefix/}/cmake/vellink/vellinkConfigVersion.cmake" \
        "${lib#$prefix/}/cmake/vellink/vellinkTargets.cmake"; do
        [[ -e $prefix/$f ]] || fail "$f is not installed"
    done
    # The installed tools find the installed library by themselves.
    for tool in velctl velunit; do
        said=$(env -u LD_LIBRARY_PATH "$prefix/bin/$tool" --version 2>&1) || true
        [[ $said == "$tool $version" ]] && ok "installed $tool --version: $said" ||
            fail "installed $tool --version says '$said'"
    done
    if VELLINK_COM1=$work/com1 "$prefix/bin/velctl" --no-progress cmd "MED 0" >"$work/velctl.log" 2>&1; then
        ok "the installed velctl talks to velunit"
    else
        fail "the installed velctl does not talk to velunit:"
        sed 's/^/  /' "$work/velctl.log"
    fi

    if build_with_cmake "find_package" "$work/cmake-consumer" -DCMAKE_PREFIX_PATH="$prefix"; then
        run_consumer "find_package(vellink) consumer" "$work/cmake-consumer/consumer"
    fi
    # The version file takes the same major version only.
    if cmake -S "$here/consumer" -B "$work/cmake-major" -DCMAKE_PREFIX_PATH="$prefix" \
        -DVELLINK_WANT="$((${version%%.*} + 1)).0" >"$work/cmake-major.log" 2>&1; then
        fail "find_package(vellink $((${version%%.*} + 1)).0) took version $version"
    else
        ok "find_package(vellink $((${version%%.*} + 1)).0) refuses $version"
    fi

    pc=(PKG_CONFIG_PATH="$lib/pkgconfig")
    modversion=$(env "${pc[@]}" pkg-config --modversion vellink || true)
    [[ $modversion == "$version" ]] && ok "pkg-config --modversion vellink: $modversion" ||
        fail "pkg-config --modversion vellink says '$modversion'"
    if build_with_pkg_config "pkg-config" "$work/pc-consumer" "${pc[@]}"; then
        run_consumer "pkg-config consumer" "$work/pc-consumer" LD_LIBRARY_PATH="$lib"
    fi
    ;;
absolute)
    # Three places, none under another: the prefix, the library's and the
    # header's, as a store gives each output its own.
    prefix=$work/out libdir=$work/lib-out/lib includedir=$work/dev-out/include
    if cmake -S "$source_dir" -B "$work/tree" -DCMAKE_BUILD_TYPE=Release \
        -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_INSTALL_LIBDIR="$libdir" \
        -DCMAKE_INSTALL_INCLUDEDIR="$includedir" -DVELLINK_BUILD_TESTS=OFF \
        -DVELLINK_BUILD_TOOLS=OFF -DVELLINK_BUILD_BENCHMARKS=OFF -DVELLINK_BUILD_SOAK=OFF \
        -DVELLINK_BUILD_PYTHON=OFF >"$work/tree.log" 2>&1 &&
        cmake --build "$work/tree" -j 4 >>"$work/tree.log" 2>&1 &&
        cmake --install "$work/tree" >>"$work/tree.log" 2>&1; then
        ok "configured with absolute CMAKE_INSTALL_LIBDIR and CMAKE_INSTALL_INCLUDEDIR, installed"
    else
        fail "the library does not build or install with absolute install directories:"
        tail -n 30 "$work/tree.log" | sed 's/^/  /'
        exit 1
    fi
    pcfile=$libdir/pkgconfig/vellink.pc
    if [[ ! -f $pcfile ]]; then
        fail "no vellink.pc in $libdir/pkgconfig; what was installed:"
        (cd "$work" && find . -name '*.pc' -o -name '*.cmake' | sed 's/^/  /')
        exit 1
    fi
    pc=(PKG_CONFIG_PATH="$libdir/pkgconfig")
    for var in libdir includedir; do
        said=$(env "${pc[@]}" pkg-config --variable=$var vellink || true)
        want=$libdir
        [[ $var == includedir ]] && want=$includedir
        [[ $said == "$want" ]] && ok "pkg-config --variable=$var vellink: $said" ||
            fail "pkg-config --variable=$var vellink says '$said', not $want"
    done
    if build_with_pkg_config "pkg-config (absolute directories)" "$work/pc-consumer" "${pc[@]}"; then
        run_consumer "pkg-config consumer (absolute directories)" "$work/pc-consumer" \
            LD_LIBRARY_PATH="$libdir"
    fi
    if build_with_cmake "find_package (absolute directories)" "$work/cmake-consumer" \
        -Dvellink_DIR="$libdir/cmake/vellink"; then
        run_consumer "find_package(vellink) consumer (absolute directories)" \
            "$work/cmake-consumer/consumer"
    fi
    ;;
lintian)
    if ! command -v lintian >/dev/null; then
        [[ ${CI:-} == true ]] && { fail "lintian is not installed (scripts/setup.sh installs it)"; exit 1; }
        echo "SKIP: lintian is not installed (apt-get install lintian)"
        exit 77
    fi
    build_debs
    # Every tag lintian shows by default (errors and warnings) fails the test.
    if lintian --tag-display-limit 0 "${debs[@]}" >"$work/lintian.log" 2>&1 &&
        ! grep -E '^[EW]: ' "$work/lintian.log" >/dev/null; then
        ok "lintian: no error and no warning on ${deb_packages[*]}"
    else
        fail "lintian reports:"
        sed 's/^/  /' "$work/lintian.log"
    fi
    # What the packages depend on, and what the library's package provides.
    dev_depends=$(dpkg-deb -f "${debs[1]}" Depends)
    [[ $dev_depends == "libvellink0 (= $(dpkg-deb -f "${debs[0]}" Version))" ]] &&
        ok "libvellink-dev depends on $dev_depends" ||
        fail "libvellink-dev depends on '$dev_depends'"
    [[ $(dpkg-deb -f "${debs[2]}" Depends) == *"libvellink0 (>= $version)"* ]] &&
        ok "vellink-tools depends on libvellink0 (>= $version)" ||
        fail "vellink-tools depends on '$(dpkg-deb -f "${debs[2]}" Depends)'"
    # The hardening of dpkg-buildflags in what was built: immediate binding
    # and read-only relocations, the stack protector, fortified calls.
    mkdir -p "$work/x"
    for deb in "${debs[0]}" "${debs[2]}"; do dpkg-deb -x "$deb" "$work/x"; done
    for bin in "$work"/x/usr/lib/*/libvellink.so.*.* "$work/x/usr/bin/velctl" "$work/x/usr/bin/velunit"; do
        what=$(basename "$bin")
        dynamic=$(readelf -d "$bin") symbols=$(readelf --dyn-syms -W "$bin")
        if [[ $dynamic == *BIND_NOW* ]] && readelf -l "$bin" | grep -q GNU_RELRO &&
            [[ $symbols == *__stack_chk_fail* && $symbols == *_chk@* ]]; then
            ok "$what: relro, now, stack protector, fortify"
        else
            fail "$what lacks hardening: $(grep -o 'BIND_NOW' <<<"$dynamic" || echo 'no BIND_NOW'), $(grep -c '_chk@' <<<"$symbols") fortified calls"
        fi
    done
    multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
    libs=$(dpkg-deb -c "${debs[0]}" | awk '{print $6}' | grep 'libvellink\.so' | tr '\n' ' ')
    [[ $libs == *"./usr/lib/$multiarch/libvellink.so.$version"* ]] &&
        ok "the library in /usr/lib/$multiarch" || fail "the library is at $libs"
    ;;
subproject)
    # A package that vellink looked for when it is a subproject would stop
    # the configure step here.
    if cmake -S "$here/parent" -B "$work/parent" -DVELLINK_SOURCE_DIR="$source_dir" \
        -DCMAKE_BUILD_TYPE=Release -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON \
        -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON -DCMAKE_DISABLE_FIND_PACKAGE_Threads=ON \
        -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >"$work/parent.log" 2>&1 &&
        cmake --build "$work/parent" -j 4 >>"$work/parent.log" 2>&1; then
        ok "a parent project builds vellink as a subproject, without GoogleTest or Google Benchmark"
        built=$(cd "$work/parent" && ls vellink 2>/dev/null | tr '\n' ' ')
        for extra in velctl emulator bench soak tests; do
            [[ -d $work/parent/vellink/$extra ]] && fail "the subproject built $extra too ($built)"
        done
        # Warnings stay warnings in a user's build: another compiler may
        # warn where ours does not.
        if grep -q -- '-Werror' "$work/parent/compile_commands.json"; then
            fail "the subproject compiles with -Werror: $(grep -o -- '-Werror[^ ]*' "$work/parent/compile_commands.json" | sort -u | tr '\n' ' ')"
        elif grep -qF "$source_dir/src/" "$work/parent/compile_commands.json"; then
            ok "the subproject's library is compiled without -Werror"
        else
            fail "compile_commands.json of the parent names no vellink source"
        fi
        run_consumer "subproject consumer" "$work/parent/consumer"
    else
        fail "a parent project cannot build vellink as a subproject:"
        tail -n 30 "$work/parent.log" | sed 's/^/  /'
    fi
    ;;
deb)
    build_debs
    for pkg in "${deb_packages[@]}"; do
        if dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
            fail "$pkg is installed already; the test leaves it alone"
            exit 1
        fi
    done
    deb_installed=1
    if ! DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${debs[@]}" >"$work/apt.log" 2>&1; then
        fail "apt-get install of the packages failed:"
        sed 's/^/  /' "$work/apt.log"
        exit 1
    fi
    ok "apt-get install ./libvellink0 ./libvellink-dev ./vellink-tools"
    said=$(velctl --version 2>&1 || true)
    [[ $said == "velctl $version" ]] && ok "velctl --version from the package: $said" ||
        fail "velctl --version from the package says '$said'"
    for f in /usr/share/man/man1/velctl.1.gz /usr/share/man/man1/velunit.1.gz \
        /usr/share/bash-completion/completions/velctl /usr/share/doc/libvellink0/copyright; do
        [[ -s $f ]] || fail "$f is not installed by the packages"
    done
    if build_with_cmake "find_package (package)" "$work/cmake-consumer"; then
        run_consumer "find_package(vellink) consumer of the package" "$work/cmake-consumer/consumer"
    fi
    if build_with_pkg_config "pkg-config (package)" "$work/pc-consumer"; then
        run_consumer "pkg-config consumer of the package" "$work/pc-consumer"
    fi
    # Removing the library's package takes the ones that need it along.
    if DEBIAN_FRONTEND=noninteractive apt-get remove -y -qq --purge libvellink0 >"$work/apt.log" 2>&1 &&
        ! dpkg-query -W -f='${Status}' libvellink-dev vellink-tools 2>/dev/null | grep -q "ok installed"; then
        ok "apt-get remove libvellink0 removes libvellink-dev and vellink-tools with it"
        # The reader's library stands alone: nothing of the driver needs it.
        DEBIAN_FRONTEND=noninteractive apt-get remove -y -qq --purge libvellink-sor0 \
            >"$work/apt.log" 2>&1 && deb_installed=0 ||
            fail "libvellink-sor0 could not be removed"
    else
        fail "the packages were not removed together:"
        sed 's/^/  /' "$work/apt.log"
    fi
    ;;
*)
    echo "unknown mode $mode" >&2
    exit 2
    ;;
esac

if ((failures)); then
    echo "package $mode: $failures check(s) failed"
    exit 1
fi
echo "package $mode: all checks passed"
