#!/bin/sh
# Runs PROGRAM ARGS... for help2man and gives its usage lines the shape
# help2man reads as a synopsis: "Usage: PROG ..." first and "  or: PROG ..."
# for each further form, a form wrapped over several lines joined into one.
# The programs print "usage:" with the further forms aligned under the
# first, as their mistakes are told; only this copy for the manual changes.
program=$1
shift
"$program" "$@" | awk '
    NR == 1 && /^usage: / { sub(/^usage:/, "Usage:"); name = $2; block = 1; form = $0; next }
    block && /^ +[^ ]/ {
        text = $0
        sub(/^ +/, "", text)
        if (index(text, name " ") == 1 || text == name) { print form; form = "  or: " text }
        else form = form " " text
        next
    }
    block { print form; block = 0 }
    { print }
    END { if (block) print form }'
