#!/usr/bin/env bash
# Every command and option of quorvane-cli's help, and of each command's
# help, is in the manual's page of the command line:
#
#   command_line_test.sh QUORVANE_CLI docs/manual/command-line.md
#
# An option counts as there when the page has it in backquotes (`--json`,
# `--simulate[=BENCH]`, `-d DESCRIPTION`), a command when the page has a
# heading for it.
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/../support/cli_help.sh"

cli=$1
page=$2
[ -f "$page" ] || { echo "FAIL: $page is missing" >&2; exit 1; }

failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

top=$("$cli" --help)
commands=$(commands_in_help <<<"$top")
[ "$(wc -w <<<"$commands")" -ge 5 ] || fail "quorvane-cli --help lists fewer than five commands"

checked=0
check_options() {
    local where=$1 option
    shift
    for option in $(printf '%s\n' "$@" | options_in_help); do
        checked=$((checked + 1))
        grep -Eq -- "\`$option([ =[]|\`)" "$page" ||
            fail "command-line.md does not show $option (from $where)"
    done
}
check_options "quorvane-cli --help" "$top"
for command in $commands; do
    grep -Eq "^#+ .*\`(quorvane-cli )?$command\`" "$page" ||
        fail "command-line.md has no heading for the command $command"
    check_options "quorvane-cli $command --help" "$("$cli" "$command" --help)"
done
[ "$checked" -ge 15 ] || fail "only $checked options read from the help texts"

if [ "$failures" -ne 0 ]; then
    echo "$failures failure(s)" >&2
    exit 1
fi
echo "command-line.md shows every command and each of the $checked options of the help"
