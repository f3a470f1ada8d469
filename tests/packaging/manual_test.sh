#!/usr/bin/env bash
# The manual pages against the programs they describe:
#
#   manual_test.sh PROGRAM_DIR MAN_DIR SOURCE_DIR
#
# Every option that a program's --help shows (for quorvane-cli also each
# command's help) is in its page as `man` shows it, the page names the
# program's version, and groff has nothing to warn about (as lintian asks),
# also at 80 columns. Each page has the sections a reader looks for, names
# every environment variable its programs read, carries none of the option
# parser's marks, and breaks no sentence of EXIT STATUS into two paragraphs.
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/../support/cli_help.sh"

bin=$1
man_dir=$2
source_dir=$3
export LC_ALL=C.UTF-8 MANWIDTH=1000

failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

# The names of the environment variables of our own the programs read.
variables() {
    local layer
    for layer in platform driver device engine sim usb app cli ui win32; do
        [ -d "$source_dir/$layer" ] || continue
        grep -rhoE '"QUORVANE_[A-Z_]+"' "$source_dir/$layer" --include='*.cpp' --include='*.h'
    done | tr -d '"' | sort -u
}
[ "$(variables | wc -l)" -ge 3 ] || fail "fewer than three environment variables read from $source_dir"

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
    local narrow section
    narrow=$(MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null) || true
    [ -z "$narrow" ] || fail "MANWIDTH=80 man --warnings -l $page warns: $narrow"
    for section in NAME SYNOPSIS DESCRIPTION OPTIONS "EXIT STATUS" ENVIRONMENT FILES EXAMPLES \
        "SEE ALSO"; do
        grep -qx "$section" <<<"$shown" || fail "$(basename "$page") has no section $section"
    done
    ! grep -Eq 'Excludes:|Needs:|REQUIRED' <<<"$shown" ||
        fail "$(basename "$page") shows the option parser's marks: $(grep -E 'Excludes:|Needs:|REQUIRED' <<<"$shown")"
    # A paragraph of EXIT STATUS starts with its codes or a sentence, never
    # in the middle of one.
    local broken
    broken=$(awk '
        /^EXIT STATUS$/ { inside = 1; start = 1; next }
        inside && /^[A-Z]/ { exit }
        inside && /^ *$/ { start = 1; next }
        inside && start { start = 0; if ($0 ~ /^ +[a-z(]/) print }' <<<"$shown")
    [ -z "$broken" ] || fail "$(basename "$page")'s EXIT STATUS breaks a sentence: $broken"
    # The environment variables of our own the programs read (each named in
    # the sources of a layer they are built from) are in ENVIRONMENT.
    local variable environment
    environment=$(awk '/^ENVIRONMENT$/ { on = 1; next } on && /^[A-Z]/ { exit } on' <<<"$shown")
    for variable in $(variables); do
        grep -q "$variable" <<<"$environment" ||
            fail "$(basename "$page") does not name $variable in ENVIRONMENT"
    done
    local version
    version=$("$bin/$program" --version)
    grep -qF -- "$version" <<<"$shown" || fail "$(basename "$page") does not name \"$version\""
}

cli="$bin/quorvane-cli"
helps=("$("$cli" --help)")
for command in $("$cli" --help | commands_in_help); do
    helps+=("$("$cli" "$command" --help)")
done
[ "${#helps[@]}" -ge 5 ] || fail "quorvane-cli --help lists fewer than four commands"
check "$man_dir/quorvane-cli.1.gz" quorvane-cli "${helps[@]}"
# Each command has its subsection.
for command in list program reset status info parts; do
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
