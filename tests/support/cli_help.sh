# Reading quorvane-cli's help texts, for the tests that check the manual
# against them (sourced, not run).

# The options in help texts on stdin: "-h,--help", "--simulate [=BENCH]" and
# "--simulate[=BENCH]" give -h, --help and --simulate.
options_in_help() {
    sed -n 's/^  \(-[^ ]*\).*/\1/p' | tr ',' '\n' | sed 's/\[.*//' | sort -u
}

# The commands in the top help text on stdin: the first word of each line of
# its "Subcommands:" block.
commands_in_help() {
    awk '/^Subcommands:/ {on = 1; next} on && /^$/ {exit} on {print $1}'
}
