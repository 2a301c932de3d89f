#!/usr/bin/env bash
# Starts the processes of the sim suites of a Windows cross build under Wine
# over and over, the way its CTest runs them (one process per test, through the
# build's wine-run.sh), and counts the starts that did not end cleanly. It is
# how a rare crash of a Wine process (at start or at exit) is made to show,
# and how its absence is measured; it is not part of CI (20,000 starts take
# about ten minutes at 6 at a time on a quiet machine, half an hour under
# heavy load).
#
# Usage: windows-start-loop.sh x86_64|i686 BUILD_DIR [STARTS] [JOBS]
#   STARTS   process starts in all (default 20000), the suites' tests taken
#            in turn
#   JOBS     processes at once (default 6)
#
# Each process runs in a folder of its own with core dumps allowed (the
# kernel's core_pattern must write "core" into the working folder); a process
# that ends on a signal is a crash, its output and core kept under
# BUILD_DIR/start-loop/. A test that fails (exit status 1), and a start that
# printed no test summary (Wine ran nothing), are counted apart.
# WINEDEBUG is passed through (e.g. WINEDEBUG=+seh,+process for a trace).
# The whole fault matrix's tests (minutes each under Wine) are left out, as
# is any test VELLINK_LOOP_EXCLUDE (an extended regular expression) matches;
# VELLINK_LOOP_ONLY keeps only the tests it matches (e.g. the ones that skip
# under Wine, which were the ones that crashed: see docs/windows.md).
# Prints one line of figures; exits 1 when any start crashed or failed.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/windows-common.sh"

arch=${1:?usage: $0 x86_64|i686 BUILD_DIR [STARTS] [JOBS]}
dir=$(cd "${2:?usage: $0 x86_64|i686 BUILD_DIR [STARTS] [JOBS]}" && pwd)
starts=${3:-20000}
jobs=${4:-6}

vel_wine_runs "$arch" || vel_cannot_run "$(vel_wine_missing "$arch")"
[[ -x $dir/wine-run.sh ]] || {
    echo "$dir has no wine-run.sh (a cross build with its test programs, see scripts/build-windows.sh)" >&2
    exit 2
}

work=$dir/start-loop
rm -rf "$work"
mkdir -p "$work/runs"
# The suites' test commands as CTest has them, one a line (the GoogleTest
# ones: they are the hundreds of short processes; velctl --version needs the
# DLL from CTest's working folder).
ctest --test-dir "$dir" -N -V -L sim | sed -n 's/^[0-9]*: Test command: //p' |
    grep -e '--gtest_filter=' | grep -vE -e "${VELLINK_LOOP_EXCLUDE:-FaultMatrix\.}" |
    grep -E -e "${VELLINK_LOOP_ONLY:-.}" >"$work/commands"
count=$(wc -l <"$work/commands")
((count > 0)) || {
    echo "no tests labelled sim in $dir" >&2
    exit 2
}
echo "start-loop: $arch: $starts starts of $count test processes, $jobs at a time"

# One start: runs command number N (of the list) in folder runs/I; prints
# "I STATUS"; keeps the folder only when the start did not end with 0.
cat >"$work/one.sh" <<'EOF'
#!/usr/bin/env bash
work=$1 i=$2 count=$3
line=$(sed -n "$((i % count + 1))p" "$work/commands")
run=$work/runs/$i
mkdir -p "$run"
cd "$run"
ulimit -c unlimited
eval "set -- $line"
# Output through a pipe, as CTest takes it.
"$@" </dev/null 2>&1 | cat >out
status=${PIPESTATUS[0]}
# A program that Wine did not run at all prints nothing and exits 0.
if ((status == 0)) && ! grep -q '^\[==========\] .* ran\.' out; then
    status=silent
fi
echo "$i $status"
if [[ $status == 0 ]]; then
    cd "$work" && rm -rf "$run"
else
    printf '%s\n' "$line" >command
fi
EOF
chmod +x "$work/one.sh"

# Keeps one wine server up through the run, as a CTest run does.
"$dir/wine-run.sh" cmd /c exit 0 >/dev/null 2>&1 || true

began=$(date +%s)
seq 0 $((starts - 1)) | xargs -P "$jobs" -I{} "$work/one.sh" "$work" {} "$count" >"$work/results" || true
took=$(($(date +%s) - began))

done_count=$(wc -l <"$work/results")
crashed=$(awk '$2 ~ /^[0-9]+$/ && $2 >= 128' "$work/results" | wc -l)
silent=$(awk '$2 == "silent"' "$work/results" | wc -l)
failed=$(awk '$2 ~ /^[0-9]+$/ && $2 != 0 && $2 < 128' "$work/results" | wc -l)
echo "start-loop: $arch: $done_count starts in ${took}s: $crashed crashed (ended on a signal), $failed failed otherwise, $silent ran nothing"
if ((crashed + failed + silent)); then
    awk '$2 != "0" { print $1 }' "$work/results" | head -n 20 | while read -r i; do
        echo "  start $i (status $(awk -v i="$i" '$1 == i { print $2 }' "$work/results")): $(cat "$work/runs/$i/command")"
        tail -n 5 "$work/runs/$i/out" | sed 's/^/    /'
        ls "$work/runs/$i" | grep -q '^core' && echo "    core dump: $work/runs/$i/core"
    done
    exit 1
fi
((done_count == starts)) || {
    echo "start-loop: only $done_count of $starts starts ran" >&2
    exit 1
}
