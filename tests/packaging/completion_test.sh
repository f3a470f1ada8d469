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
{"modules": [{"description": "Rack A", "serial": "RA"}, {"description": "Rack B", "serial": "RB"},
             {"description": "Odd \$(touch ran) \`touch ran\` *", "serial": "OD"},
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
    } | sed -n 's/^  \(-[^ ]*\).*/\1/p' | tr ',' '\n' | sed 's/\[.*//' | sort -u
}

commands="list program reset status info parts"

# Each shell's SHELL_complete_line LINE prints what the shell offers for the
# end of the line, one a line; quoted TEXT... gives texts as that shell
# inserts them, option_value OPTION= TEXT... the values it offers after the
# option's "=", files NAME... names in designs/ as it shows them. Then the
# same cases for every shell.
complete_line() {
    "${shell}_complete_line" "$@"
}

check_lines() {
    local extra_option=${1-}  # bash offers --simulate= beside --simulate
    expect "program --cl" "$(complete_line 'quorvane-cli program --cl')" "--clock"
    expect "the commands" "$(complete_line 'quorvane-cli ')" "$(printf '%s\n' $commands)"
    expect "the common options" "$(complete_line 'quorvane-cli -')" "$(help_options; echo $extra_option)"
    local command
    for command in $commands; do
        expect "the options of $command" "$(complete_line "quorvane-cli $command -")" \
            "$(help_options "$command"; echo $extra_option)"
    done
    expect "-d: the bench's descriptions" \
        "$(complete_line 'quorvane-cli --simulate=bench.json program -d ')" \
        "$(quoted "Rack A" "Rack B" "$odd" Twin)"
    expect "--device= after the command and another option" \
        "$(complete_line 'quorvane-cli program -q --simulate=bench.json --device=Ra')" \
        "$(option_value --device= "Rack A" "Rack B")"
    expect "-s: every module's serial number" \
        "$(complete_line 'quorvane-cli reset --simulate=bench.json -s ')" \
        "$(printf '%s\n' RA RB OD T1 T2)"
    expect "--simulate=: bench files" "$(complete_line 'quorvane-cli --simulate=be')" \
        "$(option_value --simulate= bench.json)"
    expect "--driver: usb and files" "$(complete_line 'quorvane-cli --driver u')" "usb"
    expect "--driver: vendor" "$(complete_line 'quorvane-cli --driver v')" "vendor"
    expect "FILE: .rbf files in any letter case and folders" \
        "$(complete_line 'quorvane-cli program designs/')" "$(files top.rbf BOARD.RBF mixed.Rbf old)"
    expect "info FILE" "$(complete_line 'quorvane-cli info designs/t')" "$(files top.rbf)"
    expect "reset takes no file" "$(complete_line 'quorvane-cli reset designs/')" ""
    expect "status: -d the bench's descriptions" \
        "$(complete_line 'quorvane-cli --simulate=bench.json status -d ')" \
        "$(quoted "Rack A" "Rack B" "$odd" Twin)"
    expect "status takes no file" "$(complete_line 'quorvane-cli status designs/')" ""
}

# ---- bash ----
# The line split into words as bash hands them over ("--name=VALUE" as
# --name, = and VALUE), then the completion function called as bash calls it.
bash_complete_line() {
    local -a words=() split
    local word
    read -ra split <<<"$1"
    [[ $1 == *' ' ]] && split+=('')
    for word in "${split[@]}"; do
        if [[ $word == --*=* ]]; then
            words+=("${word%%=*}" =)
            [ -z "${word#*=}" ] || words+=("${word#*=}")
        else
            words+=("$word")
        fi
    done
    bash --norc --noprofile -c '
        source "$1"
        shift
        COMP_WORDS=("$@")
        COMP_CWORD=$(($# - 1))
        current=${COMP_WORDS[COMP_CWORD]}
        [[ $current == = ]] && current=
        # What bash gives as $2: the word without the quote the person opened.
        current=${current#[\"\x27]}
        _quorvane_cli quorvane-cli "$current" "${COMP_WORDS[COMP_CWORD - 1]}"
        printf "%s\n" "${COMPREPLY[@]}"
    ' bash "$completion_dir/quorvane-cli.bash" "${words[@]}"
}

test_bash() {
    local registered
    registered=$(bash --norc --noprofile -c 'source "$1"; complete -p quorvane-cli' bash \
        "$completion_dir/quorvane-cli.bash")
    [[ $registered == *"-F _quorvane_cli quorvane-cli"* ]] ||
        fail "complete -p quorvane-cli: $registered"
    quoted() { printf '%q\n' "$@"; }
    files() { printf 'designs/%s\n' "$@"; }
    option_value() { shift; quoted "$@"; }
    check_lines --simulate=
    expect "-d in a quote the person opened" \
        "$(complete_line 'quorvane-cli --simulate=bench.json program --device "Ra')" \
        "$(printf '%s\n' "Rack A" "Rack B")"
    expect "-d with the bench of the environment" \
        "$(QUORVANE_SIM_BENCH=bench.json complete_line 'quorvane-cli --simulate reset -d Tw')" "Twin"
}

# ---- fish ----
fish_complete_line() {
    fish --no-config -c 'source $argv[1]; complete -C $argv[2]' "$completion_dir/quorvane-cli.fish" "$1" |
        cut -f 1
}

test_fish() {
    fish --no-execute "$completion_dir/quorvane-cli.fish" || fail "fish cannot read the completion"
    quoted() { printf '%s\n' "$@"; }  # fish quotes them as it inserts them
    files() {
        local name
        for name; do
            [ -d "designs/$name" ] && echo "designs/$name/" || echo "designs/$name"
        done
    }
    option_value() { local option=$1; shift; printf -- "$option%s\n" "$@"; }  # the whole word
    check_lines
}

# ---- zsh ----
zsh_complete_line() {
    timeout 20 zsh -f "$here/zsh_complete.zsh" "$scratch/functions" "$1"
}

test_zsh() {
    zsh -n "$completion_dir/_quorvane-cli" || fail "zsh cannot read the completion"
    mkdir functions
    cp "$completion_dir/_quorvane-cli" functions/
    quoted() { printf '%q\n' "$@"; }
    files() { printf '%s\n' "$@"; }  # zsh shows the folder apart from the names
    option_value() { shift; quoted "$@"; }
    check_lines
}

"test_$shell"
[ ! -e "$scratch/ran" ] || fail "a module description was run as a command"
if [ "$failures" -ne 0 ]; then
    echo "$failures failure(s)" >&2
    exit 1
fi
echo "the $shell completion of quorvane-cli is right"
