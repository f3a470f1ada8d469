# fish completion for quorvane-cli: the commands, the common options and each
# command's own (as `quorvane-cli --help` and `quorvane-cli COMMAND --help`
# list them), bench files for --simulate=, `usb`, `vendor` or a library for --driver,
# .rbf files (any letter case) and folders for FILE, and for -d and -s the
# modules that `quorvane-cli list` shows (-p: their USB ports), with the --simulate or --driver
# given earlier on the line. Installed as
# share/fish/vendor_completions.d/quorvane-cli.fish.

set -l commands list program reset status info parts

# The --simulate and --driver options on the line, one a line.
function __quorvane_cli_driver_options
    set -l tokens (commandline -opc)
    set -l i 2
    while test $i -le (count $tokens)
        switch $tokens[$i]
            case --simulate '--simulate=*' '--driver=*'
                printf '%s\n' $tokens[$i]
            case --driver
                set i (math $i + 1)
                if test $i -le (count $tokens)
                    printf '%s\n' --driver $tokens[$i]
                end
        end
        set i (math $i + 1)
    end
end

# The attached modules' descriptions (field 1), serial numbers (field 2,
# every module's that has one) or USB ports (field 3, with a driver that
# knows ports), from `list`.
function __quorvane_cli_modules --argument-names field
    set -l program (commandline -opc)[1]
    set -l runner
    command -q timeout; and set runner timeout 10
    for line in ($runner $program (__quorvane_cli_driver_options) list 2>/dev/null)
        set -l parts (string split \t -- $line)
        if set -q parts[$field]; and test -n "$parts[$field]"
            printf '%s\n' $parts[$field]
        end
    end
end

# Folders, and the files whose name ends in the suffix (any letter case),
# each with the text before them in the word.
function __quorvane_cli_files --argument-names suffix before
    set -l token (string replace -- "$before" '' (commandline -ct))
    for name in $token*
        if test -d $name
            printf '%s%s/\n' $before $name
        else if string match -qi -- "*$suffix" $name
            printf '%s%s\n' $before $name
        end
    end
end

complete -c quorvane-cli -f

# The commands.
complete -c quorvane-cli -n "not __fish_seen_subcommand_from $commands" -a list -d "Print the attached modules, one a line"
complete -c quorvane-cli -n "not __fish_seen_subcommand_from $commands" -a program -d "Load FILE into the module's FPGA"
complete -c quorvane-cli -n "not __fish_seen_subcommand_from $commands" -a reset -d "Pulse the reset line of the configured design"
complete -c quorvane-cli -n "not __fish_seen_subcommand_from $commands" -a status -d "Say whether the FPGA is configured, without touching it"
complete -c quorvane-cli -n "not __fish_seen_subcommand_from $commands" -a info -d "Say what FILE looks like"
complete -c quorvane-cli -n "not __fish_seen_subcommand_from $commands" -a parts -d "Print the FPGA families and parts known, with sizes and timing"

# The common options, before or after the command.
complete -c quorvane-cli -s h -l help -d "Print this help message and exit"
complete -c quorvane-cli -l version -d "Print the version and exit"
complete -c quorvane-cli -l simulate -d "Use the simulated module (--simulate=BENCH: the modules of a bench file)"
complete -c quorvane-cli -n 'string match -q -- "--simulate=*" (commandline -ct)' -a "(__quorvane_cli_files .json --simulate=)"
complete -c quorvane-cli -l driver -r -a "usb vendor" -d "The driver: usb, the built-in USB driver; vendor, the vendor's driver library; or a driver library's path"
complete -c quorvane-cli -l board -r -a "default high-status inverted-nconfig no-reset" -d "The board's wiring: a built-in board or a board file"
complete -c quorvane-cli -l pins -x -d "The board's wiring as KEY=PIN entries: nconfig=ADBUS2,..."
complete -c quorvane-cli -s q -l quiet -d "Print errors only (and the list)"
complete -c quorvane-cli -s v -l verbose -d "Say which driver is in use"
complete -c quorvane-cli -l json -d "Write one JSON document on stdout"

# Each command's own.
complete -c quorvane-cli -n "__fish_seen_subcommand_from list" -s 1 -l serials -d "One serial number a line, each one module's own, for -s"
complete -c quorvane-cli -n "__fish_seen_subcommand_from program reset status" -s d -l device -x -a "(__quorvane_cli_modules 1)" -d "The module's description"
complete -c quorvane-cli -n "__fish_seen_subcommand_from program reset status" -s s -l serial -x -a "(__quorvane_cli_modules 2)" -d "The module's serial number"
complete -c quorvane-cli -n "__fish_seen_subcommand_from program reset status" -s p -l port -x -a "(__quorvane_cli_modules 3)" -d "The USB port the module is plugged into"
complete -c quorvane-cli -n "__fish_seen_subcommand_from program" -l all -d "Configure every attached module, all at once"
complete -c quorvane-cli -n "__fish_seen_subcommand_from program" -l exact -d "One write per 512-byte block, each followed by two pin reads"
complete -c quorvane-cli -n "__fish_seen_subcommand_from program" -l clock -x -d "DCLK in MHz (default 6; up to 30 on a high-speed chip)"
complete -c quorvane-cli -n "__fish_seen_subcommand_from program" -l init-clocks -x -d "Clocks after CONF_DONE rises (default 16)"
complete -c quorvane-cli -n "__fish_seen_subcommand_from program" -l part -x -d "The FPGA part: its family's clocks after CONF_DONE"
complete -c quorvane-cli -n "__fish_seen_subcommand_from program" -l family -x -d "The FPGA family: its clocks after CONF_DONE"
complete -c quorvane-cli -n "__fish_seen_subcommand_from program info" -a "(__quorvane_cli_files .rbf '')"
