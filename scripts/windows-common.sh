# Helpers shared by the Windows build and test scripts (sourced, not run).
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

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

# Maps Wine's serial ports to paths (PORT=PATH ...), through the registry
# (HKLM\Software\Wine\Ports) of $WINEPREFIX, with the build's Wine wrapper.
# Wine takes a new mapping at its next start, so the wine server is ended
# after a change; a prefix that has every mapping already is left alone.
vel_wine_map_ports() { # wrapper PORT=PATH...
    local wine=$1 mapping port path changed=0
    shift
    for mapping in "$@"; do
        port=${mapping%%=*} path=${mapping#*=}
        if [[ $(readlink "$WINEPREFIX/dosdevices/${port,,}" 2>/dev/null) != "$path" ]] ||
            ! grep -qF "\"$port\"=\"$path\"" "$WINEPREFIX/system.reg" 2>/dev/null; then
            "$wine" reg add 'HKLM\Software\Wine\Ports' /v "$port" /t REG_SZ /d "$path" /f >/dev/null
            changed=1
        fi
    done
    if ((changed)); then
        wineserver -k 2>/dev/null || true
        wineserver -w
    fi
}

# The arguments of a Windows suite in tests/windows: ARCH BUILD_DIR, then
# VELUNIT and VELCTL where the suite needs them (COUNT: how many it needs),
# into arch, dir, velunit and velctl.
vel_suite_args() { # COUNT USAGE ARG...
    local count=$1 usage=$2
    shift 2
    if (($# < count)); then
        echo "usage: $0 $usage" >&2
        exit 2
    fi
    arch=$1 dir=$2 velunit=${3:-} velctl=${4:-}
}

# Ends the script as vel_cannot_run does when Wine cannot run the programs of
# ARCH; WHAT names the check in the message.
vel_need_wine() { # arch what
    vel_wine_runs "$1" || vel_cannot_run "$1 $2 under Wine: $(vel_wine_missing "$1")"
}
