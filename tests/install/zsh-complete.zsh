#!/usr/bin/env zsh
# zsh-complete.zsh FOLDER LINE
# Prints, one a line, the matches zsh's completion offers at the end of LINE, with the
# completion functions in FOLDER: an interactive zsh on a pseudo-terminal, its compadd
# wrapped to print what it adds, LINE typed, then Tab, then a key that prints a mark
# once the completion is done.
emulate -L zsh
zmodload zsh/zpty
local folder=$1 line=$2
zpty z zsh -f -i
zpty -w z "PS1=''; PS2=''; fpath=(${(q)folder} \$fpath); autoload -U compinit; compinit -u -D"
# The marks are split in the text typed, so that the terminal's echo of it holds none.
zpty -w z 'compadd() { if [[ ${(j: :)@} == *-[OAD]* ]]; then builtin compadd "$@"; return; fi; local -a __m; builtin compadd -O __m "$@"; (( $#__m )) && print -rl -- "<""M>"${^__m}; builtin compadd "$@"; }'
zpty -w z "zstyle ':completion:*' list-prompt ''; zstyle ':completion:*' menu no"
zpty -w z 'done-widget() { print -r -- "<""END>" }; zle -N done-widget; bindkey "^T" done-widget; bindkey "^I" complete-word'
zpty -n -w z "$line"$'\t\x14'
local out
zpty -r z out '*<END>*'
zpty -d z
print -r -- "$out" | tr -d '\r' | sed 's/\x1b\[[0-9;?]*[a-zA-Z]//g' | grep -ao '<M>[^<]*' |
  sed 's/^<M>//; s/[[:space:]]*$//' | sort -u
