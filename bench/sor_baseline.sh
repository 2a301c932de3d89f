#!/usr/bin/env bash
# Builds velctl of an earlier revision (default: the parent of the first
# commit that made the reader faster) into DIR, for bench/sor_read_bench.py.
#
#   bench/sor_baseline.sh REVISION DIR      prints the velctl built
set -euo pipefail
cd "$(dirname "$0")/.."
rev=${1:?usage: bench/sor_baseline.sh REVISION DIR}
dir=${2:?usage: bench/sor_baseline.sh REVISION DIR}
mkdir -p "$dir/src"
git archive "$rev" | tar -x -C "$dir/src"
cmake -S "$dir/src" -B "$dir/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVELLINK_BUILD_TESTS=OFF >/dev/null
cmake --build "$dir/build" --target velctl >/dev/null
# velctl/ was tools/ in revisions before the folder was named after the tool.
for built in "$dir/build/velctl/velctl" "$dir/build/tools/velctl"; do
  if [[ -x $built && ! -d $built ]]; then
    echo "$built"
    exit 0
  fi
done
echo "bench/sor_baseline.sh: no velctl built in $dir/build" >&2
exit 1
