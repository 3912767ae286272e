#!/bin/sh
# Writes the COMMANDS section of tidewell-ctl's manual page for help2man's
# --include: each command's own help ("tidewell-ctl COMMAND --help"), in the
# order of the program's help, kept as printed (no filling), less the line
# on the options of every command that the page's description holds.
program=$1
echo "[COMMANDS]"
"$program" --help | sed -n '/^Options of every command/q; s/^  \([a-z][a-z-]*\)  .*/\1/p' | while read -r command; do
    echo ".SS $command"
    echo ".nf"
    # roff: a backslash is written \e, and a line may not start with "." or "'".
    "$program" "$command" --help | sed -e '/^Options of every command:/d' -e 's/\\/\\e/g' -e "s/^\([.']\)/\\\\\&\1/"
    echo ".fi"
done
