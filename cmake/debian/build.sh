#!/usr/bin/env bash
# Builds the Debian packages libvellink0, libvellink-dev and vellink-tools
# (the `deb` target runs this; so does tests/package/package_test.sh):
#
#   1. configures a tree of its own for /usr with the multiarch library
#      directory (lib/x86_64-linux-gnu), build type None and the compiler and
#      linker flags of dpkg-buildflags (hardening: stack protector, fortify,
#      read-only relocations, immediate binding), builds the library and
#      the tools;
#   2. installs each CMake component (runtime, development, tools) into its
#      package's directory under WORK/debian/, as debhelper lays it out,
#      strips the binaries, compresses the man pages, adds the copyright and
#      the changelogs;
#   3. writes each package's control data with dpkg's own tools: the symbols
#      file checked against the library's exports (dpkg-gensymbols -c4: an
#      export added or gone without the file saying so stops the build),
#      shlibs, the ldconfig trigger, the dependencies (dpkg-shlibdeps),
#      md5sums, and builds the .debs (dpkg-deb, files owned by root).
#
# The control file, the changelog, the copyright and the symbols file are in
# this directory; the Debian revision is the changelog's.
#
# Usage: build.sh SOURCE_DIR WORK_DIR OUT_DIR [-DVAR=VALUE...]
# (the extra arguments go to the configure step, e.g. -DVELLINK_WERROR=ON).
set -euo pipefail

source_dir=$(cd "${1:?usage: $0 SOURCE_DIR WORK_DIR OUT_DIR [cmake args...]}" && pwd)
mkdir -p "${2:?}" "${3:?}"
work=$(cd "$2" && pwd)
out=$(cd "$3" && pwd)
shift 3
here=$source_dir/cmake/debian

for tool in dpkg-buildflags dpkg-architecture dpkg-gencontrol dpkg-gensymbols dpkg-shlibdeps \
    dpkg-deb help2man; do
    command -v "$tool" >/dev/null || {
        echo "build.sh: $tool not found (apt-get install dpkg-dev help2man)" >&2
        exit 1
    }
done

version=$(sed -nE 's/^#define VELLINK_VERSION "([^"]*)"/\1/p' "$source_dir/include/vellink.h")
deb_version=$(dpkg-parsechangelog -l "$here/changelog" -S Version)
if [[ ${deb_version%-*} != "$version" ]]; then
    echo "build.sh: cmake/debian/changelog is at $deb_version, the library at $version:" \
        "add an entry for $version" >&2
    exit 1
fi
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)

# The flags as a Debian package build gets them, with every hardening
# feature; dpkg-buildflags maps the source directory out of the debug
# information (-ffile-prefix-map) when run from it.
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
cd "$source_dir"
cppflags=$(dpkg-buildflags --get CPPFLAGS)
cxxflags=$(dpkg-buildflags --get CXXFLAGS)
ldflags=$(dpkg-buildflags --get LDFLAGS)

tree=$work/tree
generator=()
command -v ninja >/dev/null && generator=(-G Ninja)
cmake -S "$source_dir" -B "$tree" "${generator[@]}" -DCMAKE_BUILD_TYPE=None \
    -DCMAKE_INSTALL_PREFIX=/usr -DCMAKE_INSTALL_LIBDIR="lib/$multiarch" \
    -DCMAKE_CXX_FLAGS="$cppflags $cxxflags" -DCMAKE_SHARED_LINKER_FLAGS="$ldflags" \
    -DCMAKE_EXE_LINKER_FLAGS="$ldflags" -DVELLINK_BUILD_TESTS=OFF \
    -DVELLINK_BUILD_BENCHMARKS=OFF -DVELLINK_BUILD_SOAK=OFF -DVELLINK_BUILD_PYTHON=OFF \
    -DVELLINK_BUILD_TOOLS=ON "$@" >"$work/configure.log" || {
    cat "$work/configure.log"
    exit 1
}
cmake --build "$tree" -j "${VELLINK_DEB_JOBS:-6}" >"$work/build.log" || {
    tail -n 40 "$work/build.log"
    exit 1
}

# debhelper's layout: debian/control and debian/changelog for dpkg's tools,
# debian/PACKAGE/ the root of each package.
pkgs=$work/pkg
rm -rf "$pkgs"
mkdir -p "$pkgs/debian"
cp "$here/control" "$here/changelog" "$here/libvellink0.symbols" "$pkgs/debian/"
declare -A component=([libvellink0]=runtime [libvellink-dev]=development [vellink-tools]=tools)
for pkg in libvellink0 libvellink-dev vellink-tools; do
    root=$pkgs/debian/$pkg
    DESTDIR=$root cmake --install "$tree" --component "${component[$pkg]}" >/dev/null
    doc=$root/usr/share/doc/$pkg
    install -d -m 755 "$doc"
    install -m 644 "$here/copyright" "$doc/copyright"
    gzip -9nc "$here/changelog" >"$doc/changelog.Debian.gz"
    gzip -9nc "$source_dir/CHANGELOG.md" >"$doc/changelog.gz"
    chmod 644 "$doc"/*.gz
done
# As dh_strip does: no debug information, no compiler notes.
find "$pkgs/debian/libvellink0" -type f -name 'libvellink.so.*' \
    -exec strip --remove-section=.comment --remove-section=.note --strip-unneeded {} +
find "$pkgs/debian/vellink-tools/usr/bin" -type f \
    -exec strip --remove-section=.comment --remove-section=.note {} +
find "$pkgs/debian" -path '*/share/man/*' -type f -name '*.[0-9]' -exec gzip -9n {} +

cd "$pkgs"
lib=debian/libvellink0
install -d -m 755 debian/{libvellink0,libvellink-dev,vellink-tools}/DEBIAN
# The symbols the library exports, against debian/libvellink0.symbols.
dpkg-gensymbols -plibvellink0 -P"$lib" -c4 -q
printf 'libvellink %s libvellink0 (>= %s)\n' "${version%%.*}" "$version" >"$lib/DEBIAN/shlibs"
echo "activate-noawait ldconfig" >"$lib/DEBIAN/triggers"
dpkg-shlibdeps -Tdebian/libvellink0.substvars "$lib"/usr/lib/"$multiarch"/libvellink.so.*.*
# -S: the library velctl links is the one in the package being built.
dpkg-shlibdeps -Tdebian/vellink-tools.substvars -S"$lib" debian/vellink-tools/usr/bin/*

for pkg in libvellink0 libvellink-dev vellink-tools; do
    root=debian/$pkg
    subst=()
    [[ -f debian/$pkg.substvars ]] && subst=(-Tdebian/"$pkg".substvars)
    dpkg-gencontrol -p"$pkg" -P"$root" "${subst[@]}"
    (cd "$root" && find . -path ./DEBIAN -prune -o -type f -printf '%P\0' | LC_ALL=C sort -z |
        xargs -0r md5sum >DEBIAN/md5sums)
    chmod 644 "$root"/DEBIAN/*
    dpkg-deb --root-owner-group -Zxz --build "$root" "$out" >/dev/null
done
ls "$out"/*_"$deb_version"_*.deb
