#!/bin/sh
# The help of the window, quorvane, as help2man reads it to write the manual
# page quorvane(1) (packaging/manual.cmake): the program's own --help, with
# each option's description joined to the option's line, as help2man reads
# an option and its text:
#
#   window-help-for-manual.sh PROGRAM --help|--version
set -eu

program=$1
case "${2-}" in
--version) exec "$program" --version ;;
--help) ;;
*) echo "usage: $0 PROGRAM --help|--version" >&2; exit 2 ;;
esac

"$program" --help | awk '
  option != "" && /^      [^ ]/ { sub(/^ +/, ""); print option "  " $0; option = ""; next }
  option != "" { print option; option = "" }
  /^  -/ { option = $0; next }
  { print }
  END { if (option != "") print option }'
