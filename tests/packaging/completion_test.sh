#!/usr/bin/env bash
# The shell completion of quorvane-cli, loaded into the shell it is for:
#
#   completion_test.sh bash|zsh|fish PROGRAM_DIR COMPLETION_DIR
#
# The commands, every option that `quorvane-cli --help` and each command's
# help list (and no other), the
# modules of a simulated bench for -d and -s (descriptions with blanks and
# shell characters, quoted and never run), bench files, `usb` and .rbf files
# in any letter case. Each shell completes real command lines: bash through
# the completion function with the words bash would hand it, fish with
# `complete -C`, zsh in a pseudo-terminal as a Tab would (zsh_complete.zsh).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
shell=$1
program_dir=$(cd "$2" && pwd)
completion_dir=$(cd "$3" && pwd)
export PATH="$program_dir:$PATH"

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cd "$scratch"
mkdir designs designs/old
touch designs/top.rbf designs/BOARD.RBF designs/mixed.Rbf designs/notes.txt
cat >bench.json <<EOF
{"modules": [{"description": "Rack A"}, {"description": "Rack B"},
             {"description": "Odd \$(touch ran) \`touch ran\` *"},
             {"description": "Twin", "serial": "T1"}, {"description": "Twin", "serial": "T2"}]}
EOF
odd='Odd $(touch ran) `touch ran` *'  # run, it would leave the file "ran" here

failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

# expect NAME GOT WANT: both lists one a line, compared as sorted sets.
expect() {
    local got want
    got=$(printf '%s\n' "$2" | sed '/^$/d' | sort -u)
    want=$(printf '%s\n' "$3" | sed '/^$/d' | sort -u)
    if [ "$got" != "$want" ]; then
        fail "$1"
        diff <(echo "$want") <(echo "$got") | sed 's/^/    /' >&2 || true
    fi
}

# The options the program's help lists: the common ones, or a command's
# (its own and the common ones, which it takes too).
help_options() {
    {
        quorvane-cli --help
        [ -z "${1-}" ] || quorvane-cli "$1" --help
    } | sed -n 's/^  \(-[^ ]*\).*/\1/p' | tr ',' '\n' | sort -u
}

commands="list program reset info"

# ---- bash ----
# Completes the words as bash hands them over (the word being completed as
# the last one, "--name=VALUE" split at the "=") and prints COMPREPLY.
bash_complete() {
    bash --norc --noprofile -c '
        source "$1"
        shift
        COMP_WORDS=("$@")
        COMP_CWORD=$(($# - 1))
        current=${COMP_WORDS[COMP_CWORD]}
        # What bash gives as $2: the word without the quote the person opened.
        current=${current#[\"\x27]}
        _quorvane_cli quorvane-cli "$current" "${COMP_WORDS[COMP_CWORD - 1]}"
        printf "%s\n" "${COMPREPLY[@]}"
    ' bash "$completion_dir/quorvane-cli.bash" "$@"
}

test_bash() {
    local file=$completion_dir/quorvane-cli.bash
    spec=$(bash --norc --noprofile -c 'source "$1"; complete -p quorvane-cli' bash "$file")
    [[ $spec == *"-F _quorvane_cli quorvane-cli"* ]] || fail "complete -p quorvane-cli: $spec"

    expect "program --cl" "$(bash_complete quorvane-cli program --cl)" "--clock"
    expect "the commands" "$(bash_complete quorvane-cli '')" "$(printf '%s\n' $commands)"
    expect "the common options" "$(bash_complete quorvane-cli -)" \
        "$(help_options; echo --simulate=)"
    local command
    for command in $commands; do
        expect "the options of $command" "$(bash_complete quorvane-cli "$command" -)" \
            "$(help_options "$command"; echo --simulate=)"
    done

    expect "-d: the bench's descriptions, escaped" \
        "$(bash_complete quorvane-cli --simulate = bench.json program -d '')" \
        "$(printf '%q\n' "Rack A" "Rack B" "$odd" Twin)"
    expect "-d after the command, in a quote the person opened" \
        "$(bash_complete quorvane-cli program --simulate = bench.json --device '"Ra')" \
        "$(printf '%s\n' "Rack A" "Rack B")"
    expect "-d with the bench of the environment" \
        "$(QUORVANE_SIM_BENCH=bench.json bash_complete quorvane-cli --simulate reset -d Tw)" "Twin"
    expect "-s: the serial numbers shown" \
        "$(bash_complete quorvane-cli --simulate = bench.json reset -s '')" "$(printf '%s\n' T1 T2)"
    expect "--simulate=: bench files" "$(bash_complete quorvane-cli --simulate = be)" "bench.json"
    expect "--driver: usb and files" "$(bash_complete quorvane-cli --driver u)" "usb"
    expect "FILE: .rbf files in any letter case and folders" \
        "$(bash_complete quorvane-cli program designs/)" \
        "$(printf '%s\n' designs/top.rbf designs/BOARD.RBF designs/mixed.Rbf designs/old)"
    expect "info FILE" "$(bash_complete quorvane-cli info designs/t)" "designs/top.rbf"
    expect "reset takes no file" "$(bash_complete quorvane-cli reset designs/)" ""
}

# ---- fish ----
fish_complete() {
    fish --no-config -c 'source $argv[1]; complete -C $argv[2]' "$completion_dir/quorvane-cli.fish" "$1" |
        cut -f 1
}

test_fish() {
    fish --no-execute "$completion_dir/quorvane-cli.fish" || fail "fish cannot read the completion"
    expect "program --cl" "$(fish_complete 'quorvane-cli program --cl')" "--clock"
    expect "the commands" "$(fish_complete 'quorvane-cli ')" "$(printf '%s\n' $commands)"
    expect "the common options" "$(fish_complete 'quorvane-cli -')" "$(help_options)"
    local command
    for command in $commands; do
        expect "the options of $command" "$(fish_complete "quorvane-cli $command -")" \
            "$(help_options "$command")"
    done
    expect "-d: the bench's descriptions" \
        "$(fish_complete 'quorvane-cli --simulate=bench.json program -d ')" \
        "$(printf '%s\n' "Rack A" "Rack B" "$odd" Twin)"
    expect "-s: the serial numbers shown" \
        "$(fish_complete 'quorvane-cli reset --simulate=bench.json -s ')" "$(printf '%s\n' T1 T2)"
    expect "--simulate=: bench files" "$(fish_complete 'quorvane-cli --simulate=be')" \
        "--simulate=bench.json"
    expect "FILE: .rbf files in any letter case and folders" \
        "$(fish_complete 'quorvane-cli program designs/')" \
        "$(printf '%s\n' designs/top.rbf designs/BOARD.RBF designs/mixed.Rbf designs/old/)"
}

# ---- zsh ----
zsh_complete() {
    timeout 20 zsh -f "$here/zsh_complete.zsh" "$scratch/functions" "$1"
}

test_zsh() {
    zsh -n "$completion_dir/_quorvane-cli" || fail "zsh cannot read the completion"
    mkdir functions
    cp "$completion_dir/_quorvane-cli" functions/
    expect "program --cl" "$(zsh_complete 'quorvane-cli program --cl')" "--clock"
    expect "the commands" "$(zsh_complete 'quorvane-cli ')" "$(printf '%s\n' $commands)"
    expect "the common options" "$(zsh_complete 'quorvane-cli -')" "$(help_options)"
    local command
    for command in $commands; do
        expect "the options of $command" "$(zsh_complete "quorvane-cli $command -")" \
            "$(help_options "$command")"
    done
    expect "-d: the bench's descriptions, escaped" \
        "$(zsh_complete 'quorvane-cli --simulate=bench.json program -d ')" \
        "$(printf '%q\n' "Rack A" "Rack B" "$odd" Twin)"
    expect "--device= after the command and another option" \
        "$(zsh_complete 'quorvane-cli program -q --simulate=bench.json --device=Ra')" \
        "$(printf '%q\n' "Rack A" "Rack B")"
    expect "-s: the serial numbers shown" \
        "$(zsh_complete 'quorvane-cli reset --simulate=bench.json -s ')" "$(printf '%s\n' T1 T2)"
    expect "--simulate=: bench files" "$(zsh_complete 'quorvane-cli --simulate=be')" "bench.json"
    expect "--driver: usb and files" "$(zsh_complete 'quorvane-cli --driver u')" "usb"
    # (zsh shows the folder apart from the names.)
    expect "FILE: .rbf files in any letter case and folders" \
        "$(zsh_complete 'quorvane-cli program designs/')" \
        "$(printf '%s\n' top.rbf BOARD.RBF mixed.Rbf old)"
}

"test_$shell"
[ ! -e "$scratch/ran" ] || fail "a module description was run as a command"
if [ "$failures" -ne 0 ]; then
    echo "$failures failure(s)" >&2
    exit 1
fi
echo "the $shell completion of quorvane-cli is right"
