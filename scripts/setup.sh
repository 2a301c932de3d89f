#!/usr/bin/env bash
# Installs what building and testing vellink needs on a Debian machine.
# Safe to run again: packages already present are left alone.
set -euo pipefail

packages=(cmake ninja-build g++ libgtest-dev libgmock-dev libbenchmark-dev
          clang libclang-rt-14-dev clang-format valgrind strace python3
          pkg-config dpkg-dev ser2net socat python3-pytest python3-venv python3-pip)
# help2man makes the man pages from the programs' help; lintian checks the
# Debian packages.
packages+=(help2man lintian)
# rsvg-convert, for the test that renders velctl's trace picture.
packages+=(librsvg2-bin)
sudo=""
[[ $(id -u) == 0 ]] || sudo="sudo"
# The Windows DLLs: mingw-w64 builds them, Wine runs their suites, llvm-dlltool
# (llvm) makes the import library for Microsoft's linker, which lld-link (lld)
# and clang use in the release archive's test.
added_architecture=0
if [[ "${VELLINK_WINDOWS:-1}" == 1 ]]; then
  packages+=(g++-mingw-w64-x86-64-posix g++-mingw-w64-i686-posix binutils-mingw-w64
             wine wine64 llvm lld)
  # 32-bit Wine, for the 32-bit DLL's suites (the one a 32-bit measuring
  # application loads), comes from Debian's i386 architecture.
  if [[ $(dpkg --print-architecture) == amd64 ]]; then
    if ! dpkg --print-foreign-architectures | grep -qx i386; then
      echo "setup: adding the i386 architecture for 32-bit Wine"
      $sudo dpkg --add-architecture i386
      added_architecture=1
    fi
    packages+=(wine32:i386)
  fi
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]} || added_architecture)); then
  echo "setup: installing ${missing[*]}"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
