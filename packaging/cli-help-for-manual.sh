#!/bin/sh
# The help of quorvane-cli as help2man reads it to write the manual page
# quorvane-cli(1) (packaging/manual.cmake): the program's own --help, with
# each command's usage, arguments and options after it, so the page says what
# the program says and nothing else.
#
#   cli-help-for-manual.sh PROGRAM --help|--version
#
# The layout help2man turns into sections: the usage lines of the commands
# (SYNOPSIS), the description, the common options (OPTIONS), the commands with
# their own options (COMMANDS, one subsection each) and the exit codes (EXIT
# STATUS). Only the arrangement changes: every line of text is the program's.
set -eu

program=$1
case "${2-}" in
--version) exec "$program" --version ;;
--help) ;;
*) echo "usage: $0 PROGRAM --help|--version" >&2; exit 2 ;;
esac

top=$("$program" --help)
# The commands: the first word of each line of the "Subcommands:" block.
commands=$(printf '%s\n' "$top" | awk '
  /^Subcommands:/ { inside = 1; next }
  inside && /^$/ { exit }
  inside { print $1 }')
[ -n "$commands" ] || { echo "$0: no commands in $program --help" >&2; exit 1; }

# The usage lines of the commands.
first=yes
for command in $commands; do
  usage=$("$program" "$command" --help | sed -n 's/^Usage: //p')
  if [ $first = yes ]; then
    printf 'Usage: %s\n' "$usage"
    first=no
  else
    printf '  or:  %s\n' "$usage"
  fi
done

# The description (the lines before "Usage:"), the common options and the
# footer's first paragraph (where the options may stand).
printf '%s\n' "$top" | awk '
  /^Usage:/ { exit }
  { print }'
echo
printf '%s\n' "$top" | awk '
  /^Options:/ { inside = 1 }
  inside && /^$/ { exit }
  inside { print }'
echo
printf '%s\n' "$top" | awk '
  seen && /^$/ { exit }
  seen { print; next }
  /^Subcommands:/ { block = 1; next }
  block && /^$/ { block = 0; after = 1; next }
  after && !/^$/ { seen = 1; print }'
echo

# The commands: the list, then each one's usage, arguments and options (the
# help option is among the common ones). CLI11's "TEXT REQUIRED" after an
# argument's name says nothing a reader of the usage line does not know.
echo '*Commands*'
printf '%s\n' "$top" | awk '
  /^Subcommands:/ { inside = 1; next }
  inside && /^$/ { exit }
  inside { print }'
echo
for command in $commands; do
  "$program" "$command" --help | awk '
    NR == 1 { description = $0; next }
    /^Usage: / { sub(/^Usage: /, ""); print $0 ":"; print "  " description; print ""; body = 1; next }
    body && /^(Positionals|Options):$/ { block = 1; next }
    block && /^$/ { block = 0; next }
    block && /^  -h,--help / { next }
    block { sub(/ TEXT REQUIRED/, ""); print }
    body && !block && !/^$/ { exit }'
  echo
done

# The exit codes, to the paragraph's end (the lines after it point to this
# very page), each code's meaning joined into one line after its codes so
# that help2man makes one paragraph of it, whatever its line breaks.
echo '*Exit status*'
printf '%s\n' "$top" | awk '
  function flush() { if (entry != "") print entry; entry = "" }
  inside && /^$/ { exit }
  inside && /^  [0-9]/ { flush(); entry = $0; next }
  inside && /^     / && entry != "" {
    sub(/^ +/, ""); entry = entry (entry ~ /[0-9]$/ ? "  " : " ") $0; next }
  inside { flush(); print }
  /^Exit codes:$/ { inside = 1 }
  END { flush() }'
