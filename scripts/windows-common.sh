# Helpers shared by the Windows build and test scripts (sourced, not run).

# The cross build directory of an architecture under a root directory.
vel_win_dir() { # root arch
    case $2 in
    x86_64) echo "$1/build-win64" ;;
    i686) echo "$1/build-win32" ;;
    *) return 1 ;;
    esac
}

# The Debian package that brings an architecture's mingw-w64 C++ compiler.
vel_mingw_package() { echo "g++-mingw-w64-${1/_/-}-posix"; }

# True when the mingw-w64 tools of an architecture are installed.
vel_have_mingw() { # arch
    command -v "$1-w64-mingw32-g++-posix" >/dev/null &&
        command -v "$1-w64-mingw32-objdump" >/dev/null
}

# True when Wine can run programs of an architecture: 64-bit ones need the
# wine64 loader, 32-bit ones the i386 part of Wine (Debian's wine32:i386).
# Without that part Wine runs a 32-bit program as nothing at all, printing
# nothing and exiting 0, so callers still judge the programs by their output.
vel_wine_runs() { # arch
    command -v wine >/dev/null && command -v wineboot >/dev/null || return 1
    local unix
    case $1 in
    x86_64) unix=x86_64-unix ;;
    i686) unix=i386-unix ;;
    *) return 1 ;;
    esac
    compgen -G "/usr/lib/*/wine/$unix/ntdll.so" >/dev/null ||
        compgen -G "/usr/lib/wine/$unix/ntdll.so" >/dev/null ||
        compgen -G "/opt/wine*/lib*/wine/$unix/ntdll.so" >/dev/null
}

# The reason Wine cannot run an architecture's programs, for skip messages.
vel_wine_missing() { # arch
    if ! command -v wine >/dev/null; then
        echo "Wine is not installed (apt-get install wine wine64)"
    elif [[ $1 == i686 ]]; then
        echo "Wine cannot run 32-bit programs here (needs wine32:i386: dpkg --add-architecture i386, apt-get update, apt-get install wine32:i386)"
    else
        echo "Wine cannot run 64-bit programs here (apt-get install wine64)"
    fi
}

# Ends a check that cannot run here: skipped (77) on a developer's machine, a
# failure in CI (CI=true), where set-up provides everything and a missing part
# would otherwise leave a suite untested without anyone noticing.
vel_cannot_run() { # reason
    if [[ ${CI:-} == true ]]; then
        echo "FAIL: $1 (in CI every Windows suite must run)"
        exit 1
    fi
    echo "SKIP: $1"
    exit 77
}
