#!/bin/sh
# Writes the SUBCOMMANDS section of a help2man include file: for each
# subcommand, its description and options from its own --help (so the page
# lists what the program takes). Usage: subcommands.sh OUT SUB... -- PROGRAM...
set -eu
out=$1
shift
subs=""
while [ "$1" != "--" ]; do subs="$subs $1"; shift; done
shift
{
    echo "[SUBCOMMANDS]"
    for sub in $subs; do
        "$@" "$sub" --help | awk -v name="$sub" '
            function roff(s) { gsub(/\\/, "\\\\", s); gsub(/-/, "\\-", s); return s }
            NR == 1 { printf ".SS \"jx3\\-host %s\"\n%s\n", roff(name), roff($0); next }
            /^Usage:/ { printf ".PP\n.B %s\n", roff($0); next }
            /^  -/ {
                line = substr($0, 3)
                if (line ~ /^-h,--help/ || line ~ /^--help-all/) { skip = 1; next }
                skip = 0
                split(line, parts, /   +/)
                printf ".TP\n.B %s\n", roff(parts[1])
                rest = substr(line, length(parts[1]) + 1)
                sub(/^ +/, "", rest)
                if (rest != "") print roff(rest)
                next
            }
            /^      +[^ ]/ { if (!skip) { s = $0; sub(/^ +/, "", s); print roff(s) } }
        '
    done
} >"$out"
