#!/bin/sh
# Fails unless every dynamic symbol that the shared library defines is one of
# its Vel operations, and VelOpen is among them.
set -eu
library=$1
symbols=$(nm -D --defined-only "$library" | awk 'NF == 3 { print $3 }')
status=0
for symbol in $symbols; do
    case $symbol in
    Vel*) ;;
    *) echo "exported by mistake: $symbol"; status=1 ;;
    esac
done
if ! printf '%s\n' $symbols | grep -qx VelOpen; then
    echo "VelOpen is not exported"
    status=1
fi
exit $status
