#!/usr/bin/env bash
# Writes the man page of velctl or velunit from the program's own help, with
# help2man: the page says what --help says, so the two cannot drift apart.
# For velctl each subcommand's help (velctl help SUBCOMMAND) follows as a
# section of its own, so the page holds every subcommand's options as well.
#
# Usage: manpage.sh PROGRAM NAME-LINE SEE-ALSO OUTPUT.1
set -euo pipefail

program=${1:?usage: $0 PROGRAM NAME-LINE SEE-ALSO OUTPUT.1}
name_line=${2:?}
see_also=${3:?}
out=${4:?}
tool=$(basename "$program")

include=$out.h2m
{
    # roff: a backslash is \e, and a line may not start with . or '.
    escape() { sed -e 's/\\/\\e/g' -e "s/^\\([.']\\)/\\\\\\&\\1/"; }
    if [[ $tool == velctl ]]; then
        echo "[SUBCOMMANDS]"
        echo "Each subcommand's own help, as \\fBvelctl help\\fR \\fISUBCOMMAND\\fR prints it."
        # The first word of each line under "Subcommands:" in the help.
        # The help is read whole first: awk stops at the end of the list, and
        # a program still writing into the closed pipe would fail the page.
        help=$("$program" --help)
        printf '%s\n' "$help" | awk '/^Subcommands:/ {on = 1; next} on && /^$/ {exit}
                                    on && /^  [a-z]/ {print $1}' |
            while read -r sub; do
                [[ $sub == help ]] && continue
                echo ".SS $sub"
                echo ".nf"
                "$program" help "$sub" | escape
                echo ".fi"
            done
    fi
    cat <<TEXT
[AUTHOR]
Written by the vellink authors.
[COPYRIGHT]
Copyright (c) 2026 the vellink authors. MIT licence: this is free software,
you may change and redistribute it; there is NO WARRANTY.
[SEE ALSO]
$see_also
TEXT
} >"$include"

# A fixed date, so that the page is the same whoever builds it when
# (reproducible packages); SOURCE_DATE_EPOCH wins when it is set.
export SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-1798156800}
help2man --no-info --section 1 --source "vellink" --name "$name_line" --include "$include" \
    --output "$out.tmp" "$program"
mv "$out.tmp" "$out"
rm -f "$include"
