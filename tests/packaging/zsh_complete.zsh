#!/usr/bin/env zsh
# Prints, one a line, what zsh's completion offers for the end of a command
# line, with the completion functions of a folder loaded:
#
#   zsh_complete.zsh FUNCTIONS_DIR 'quorvane-cli program --cl'
#
# An interactive zsh in a pseudo-terminal (zpty) completes the line the way a
# person's Tab would; compadd is wrapped so that each match is printed as it
# would be inserted (quoted for the line; a file's folder, shown separately by
# zsh, left out), between two NUL lines.
emulate -L zsh
zmodload zsh/zpty || exit 2

functions_dir=$1
line=$2

setup=$(mktemp) || exit 2
trap 'rm -f $setup' EXIT
cat >$setup <<'SETUP'
PROMPT=
autoload -U compinit
# The functions are looked for once, into a dump beside the folder; later
# runs read the dump (-C).
compinit -u -C -d $QUORVANE_FUNCTIONS.zcompdump
bindkey '^I' complete-word
null-line() { echo -E - $'\0' }
compprefuncs=(null-line)
comppostfuncs=(null-line exit)
zstyle ':completion:*' list-grouped false
zstyle ':completion:*' insert-tab false
compadd() {
  # Only the calls that add matches; the others ask or describe.
  if [[ ${@[1,(i)(-|--)]} == *-(O|A|D)\ * ]]; then
    builtin compadd "$@"
    return $?
  fi
  local -a hits
  builtin compadd -A hits "$@"
  # The matches come back quoted as they would be inserted.
  local -A prefix
  zparseopts -E P:=prefix
  local i
  for i in $hits; do
    echo -E - "${prefix[-P]}$i"
  done
  builtin compadd "$@"
}
echo ready
SETUP

zpty quorvane_zsh zsh -f -i || exit 2
zpty -w quorvane_zsh "fpath=(${(q)functions_dir} \$fpath) QUORVANE_FUNCTIONS=${(q)functions_dir}; source ${(q)setup}"
local out
integer tries=0
while zpty -r quorvane_zsh out; do
  [[ $out == ready* ]] && break
  (( ++tries > 200 )) && { print -u2 "zsh did not start"; exit 2 }
done

zpty -w -n quorvane_zsh "$line"$'\t'
integer seen=0
while zpty -r quorvane_zsh out; do
  if [[ $out == *$'\0'* ]]; then
    (( seen++ )) && break
    continue
  fi
  (( seen )) && print -r -- ${out%$'\r'*}
done
zpty -d quorvane_zsh
