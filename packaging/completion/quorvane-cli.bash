# bash completion for quorvane-cli: the commands, the common options and each
# command's own (as `quorvane-cli --help` and `quorvane-cli COMMAND --help`
# list them), bench files for --simulate=, `usb`, `vendor` or a library for --driver,
# .rbf files (any letter case) and folders for FILE, and for -d and -s the
# modules that `quorvane-cli list` shows (-p: their USB ports), with the --simulate or --driver
# given earlier on the line. Installed as
# share/bash-completion/completions/quorvane-cli.

# The options, as the program's help lists them.
_quorvane_cli_common_options='-h --help --version --simulate --simulate= --driver --board --pins -q --quiet -v --verbose --json'
_quorvane_cli_program_options='-d --device -s --serial -p --port --all --exact --clock --init-clocks --part --family'
_quorvane_cli_reset_options='-d --device -s --serial -p --port'
_quorvane_cli_status_options='-d --device -s --serial -p --port'
_quorvane_cli_list_options='-1 --serials'

# The word as the person means it: backslashes typed outside quotes removed
# (inside quotes bash has already handed over the text itself).
_quorvane_cli_dequote() {
    local word=$1 plain= i
    for ((i = 0; i < ${#word}; i++)); do
        if [[ ${word:i:1} == '\' ]]; then
            ((i++))
        fi
        plain+=${word:i:1}
    done
    printf '%s' "$plain"
}

# Adds to COMPREPLY the words of the list (one a line) that start with the
# prefix. The words are never expanded (a description is the module's text).
_quorvane_cli_add_matching() {
    local prefix=$1 word
    while IFS= read -r word; do
        [[ -n $word && $word == "$prefix"* ]] && COMPREPLY+=("$word")
    done
}

# Texts such as module descriptions, quoted for the line: inside the quote
# the person opened, bash quotes them itself; otherwise each is escaped here
# (blanks, quotes, $, parentheses and the like).
_quorvane_cli_add_texts() {
    local prefix=$1 raw=$2 i
    _quorvane_cli_add_matching "$prefix"
    if [[ $raw == [\"\']* ]]; then
        compopt -o filenames 2>/dev/null
    else
        for i in "${!COMPREPLY[@]}"; do
            printf -v 'COMPREPLY[i]' '%q' "${COMPREPLY[i]}"
        done
    fi
}

# Folders, and the files whose name ends in the suffix (given in lower case)
# in any letter case; every file for an empty suffix.
_quorvane_cli_files() {
    local prefix=$1 suffix=$2 name
    compopt -o filenames 2>/dev/null
    while IFS= read -r name; do
        if [[ -d $name ]]; then
            COMPREPLY+=("$name")
        elif [[ -z $suffix || ${name,,} == *"$suffix" ]]; then
            COMPREPLY+=("$name")
        fi
    done < <(compgen -f -- "$prefix")
}

# The attached modules' descriptions (field 1), serial numbers (field 2,
# every module's that has one) or USB ports (field 3, with a driver that
# knows ports), from `list` with the driver options of the line.
_quorvane_cli_modules() {
    local program=$1 field=$2 description serial port
    shift 2
    local -a runner=()
    type -P timeout >/dev/null && runner=(timeout 10)
    "${runner[@]}" "$program" "$@" list 2>/dev/null |
        while IFS=$'\t' read -r description serial port; do
            if [[ $field == 1 ]]; then
                printf '%s\n' "$description"
            elif [[ $field == 2 && -n $serial ]]; then
                printf '%s\n' "$serial"
            elif [[ $field == 3 && -n $port ]]; then
                printf '%s\n' "$port"
            fi
        done
}

_quorvane_cli() {
    local program=${1/#\~/$HOME} cur
    COMPREPLY=()
    command -v "$program" >/dev/null 2>&1 || program=quorvane-cli

    # --name=VALUE reaches here as three words: --name, = and VALUE. `option`
    # is the option whose value is being completed, if any.
    local option= i=$COMP_CWORD
    cur=$(_quorvane_cli_dequote "$2")
    if [[ ${COMP_WORDS[i]} == = ]]; then
        option=${COMP_WORDS[i - 1]}=
        cur=
    elif ((i >= 2)) && [[ ${COMP_WORDS[i - 1]} == = ]]; then
        option=${COMP_WORDS[i - 2]}=
    elif ((i >= 1)); then
        case ${COMP_WORDS[i - 1]} in
            -d | --device | -s | --serial | -p | --port | --driver | --board | --pins | --clock | --init-clocks | --part | --family) option=${COMP_WORDS[i - 1]} ;;
        esac
    fi

    # The command and the driver options given before the word.
    local command= word
    local -a driver=()
    for ((i = 1; i < COMP_CWORD; i++)); do
        word=${COMP_WORDS[i]}
        if [[ ${COMP_WORDS[i + 1]} == = ]] && ((i + 1 < COMP_CWORD)); then
            case $word in
                --simulate | --driver)
                    driver+=("$word=$(_quorvane_cli_dequote "${COMP_WORDS[i + 2]}")") ;;
            esac
            ((i += 2))
            continue
        fi
        case $word in
            --simulate) driver+=(--simulate) ;;
            --driver)
                ((i + 1 < COMP_CWORD)) && driver+=(--driver "$(_quorvane_cli_dequote "${COMP_WORDS[i + 1]}")")
                ((i++))
                ;;
            -d | --device | -s | --serial | -p | --port | --board | --pins | --clock | --init-clocks | --part | --family) ((i++)) ;;
            -*) ;;
            *) [[ -z $command ]] && command=$word ;;
        esac
    done

    case $option in
        --simulate=)
            _quorvane_cli_files "$cur" .json
            return
            ;;
        --driver | --driver=)
            _quorvane_cli_add_matching "$cur" <<<$'usb\nvendor'
            _quorvane_cli_files "$cur" ""
            return
            ;;
        -d | --device | --device=)
            _quorvane_cli_add_texts "$cur" "${COMP_WORDS[COMP_CWORD]}" \
                < <(_quorvane_cli_modules "$program" 1 "${driver[@]}")
            return
            ;;
        -s | --serial | --serial=)
            _quorvane_cli_add_texts "$cur" "${COMP_WORDS[COMP_CWORD]}" \
                < <(_quorvane_cli_modules "$program" 2 "${driver[@]}")
            return
            ;;
        -p | --port | --port=)
            _quorvane_cli_add_texts "$cur" "${COMP_WORDS[COMP_CWORD]}" \
                < <(_quorvane_cli_modules "$program" 3 "${driver[@]}")
            return
            ;;
        --board | --board=)
            _quorvane_cli_add_matching "$cur" <<<$'default\nhigh-status\ninverted-nconfig\nno-reset'
            _quorvane_cli_files "$cur" ""
            return
            ;;
        --pins | --clock | --init-clocks | --part | --family | ?*=) return ;;  # no value to offer
    esac

    if [[ $cur == -* ]]; then
        local options=$_quorvane_cli_common_options
        case $command in
            program) options+=" $_quorvane_cli_program_options" ;;
            reset) options+=" $_quorvane_cli_reset_options" ;;
            status) options+=" $_quorvane_cli_status_options" ;;
            list) options+=" $_quorvane_cli_list_options" ;;
        esac
        _quorvane_cli_add_matching "$cur" < <(printf '%s\n' $options)
        # --simulate= waits for its bench.
        if [[ ${#COMPREPLY[@]} == 1 && ${COMPREPLY[0]} == *= ]]; then
            compopt -o nospace 2>/dev/null
        fi
        return
    fi

    case $command in
        '') _quorvane_cli_add_matching "$cur" < <(printf '%s\n' list program reset status info parts) ;;
        program | info) _quorvane_cli_files "$cur" .rbf ;;
    esac
}

complete -F _quorvane_cli quorvane-cli
