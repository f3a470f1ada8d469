#!/usr/bin/env bash
# The manual pages against the programs they describe:
#
#   manual_test.sh PROGRAM_DIR MAN_DIR
#
# Every option that a program's --help shows (for quorvane-cli also each
# command's help) is in its page as `man` shows it, the page names the
# program's version, and groff has nothing to warn about (as lintian asks).
set -euo pipefail

bin=$1
man_dir=$2
export LC_ALL=C.UTF-8 MANWIDTH=1000

failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

# The options in help texts on stdin: "-h,--help", "--simulate [=BENCH]" and
# "--simulate[=BENCH]" give -h, --help and --simulate.
options_in_help() {
    sed -n 's/^  \(-[^ ]*\).*/\1/p' | tr ',' '\n' | sed 's/\[.*//' | sort -u
}

# check PAGE PROGRAM HELP...: HELP are the program's help texts.
check() {
    local page=$1 program=$2 shown warnings option count=0
    shift 2
    [ -f "$page" ] || { fail "$page is missing"; return; }
    shown=$(man -l -P cat "$page") || { fail "man cannot show $page"; return; }
    warnings=$(man --warnings -l -Tutf8 -Z "$page" 2>&1 >/dev/null) || true
    [ -z "$warnings" ] || fail "groff warns about $page: $warnings"
    for option in $(printf '%s\n' "$@" | options_in_help); do
        count=$((count + 1))
        grep -Eq -- "(^|[^[:alnum:]-])$option([^[:alnum:]-]|$)" <<<"$shown" ||
            fail "$(basename "$page") lacks $option, which $program --help shows"
    done
    [ "$count" -ge 4 ] || fail "only $count options read from the help of $program"
    local version
    version=$("$bin/$program" --version)
    grep -qF -- "$version" <<<"$shown" || fail "$(basename "$page") does not name \"$version\""
}

cli="$bin/quorvane-cli"
helps=("$("$cli" --help)")
for command in $("$cli" --help | awk '/^Subcommands:/ {on = 1; next} on && /^$/ {exit} on {print $1}'); do
    helps+=("$("$cli" "$command" --help)")
done
[ "${#helps[@]}" -ge 5 ] || fail "quorvane-cli --help lists fewer than four commands"
check "$man_dir/quorvane-cli.1.gz" quorvane-cli "${helps[@]}"
# Each command has its subsection.
for command in list program reset status info; do
    grep -q "^   quorvane-cli $command" <<<"$(man -l -P cat "$man_dir/quorvane-cli.1.gz")" ||
        fail "quorvane-cli.1.gz has no subsection for $command"
done

if [ -x "$bin/quorvane" ]; then
    check "$man_dir/quorvane.1.gz" quorvane "$("$bin/quorvane" --help)"
fi

if [ "$failures" -ne 0 ]; then
    echo "$failures failure(s)" >&2
    exit 1
fi
echo "the manual pages show every option of the programs' help"
