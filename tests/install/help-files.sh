#!/usr/bin/env bash
# The manual page and the shell completions that the build wrote from the tool's own
# option definitions: every command and option that --help shows is in the page and is
# offered by bash and zsh, the page is clean roff, and both shells complete the values
# and arguments a user types at a few points of a command line.
#   help-files.sh TOOL FOLDER     FOLDER holds wispfield.1, wispfield.bash and _wispfield
set -euo pipefail
tool=$(realpath "$1") folder=$(realpath "$2")
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/wispfield-help.XXXXXX")
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

# The matches each shell offers at the end of a command line, sorted, one a line; run
# in $work, where the file names completed are.
bash_complete() {
  (cd "$work" && bash -c '
    source "$1"
    line=${2//=/ = }  # bash splits words at "=", as COMP_WORDBREAKS says
    read -ra COMP_WORDS <<<"$line"
    [[ $2 == *" " || $2 == *"=" ]] && COMP_WORDS+=("")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    _wispfield
    printf "%s\n" "${COMPREPLY[@]}"' _ "$folder/wispfield.bash" "$1") | sed '/^$/d' | sort -u
}
zsh_complete() { (cd "$work" && timeout 60 zsh "$here/zsh-complete.zsh" "$folder" "$1"); }

# Every command (nested ones as "farm submit") and, per command, the option names its
# --help lists.
commands_below() {  # COMMAND...
  "$tool" "$@" --help | awk '/^Subcommands:/ { on = 1; next } on && /^  [a-z]/ { print $1 } on && /^$/ { on = 0 }'
}
options_of() {  # COMMAND...
  "$tool" "$@" --help | awk '/^(Options|Positionals):/ { on = $1; next } /^[A-Z]/ { on = "" }
    on == "Options:" && /^  +-/ { n = split($1, names, ","); for (i = 1; i <= n; i++) print names[i] }'
}
all_commands=()
walk() {  # COMMAND...
  local sub
  for sub in $(commands_below "$@"); do
    all_commands+=("$* $sub")
    walk "$@" "$sub"
  done
}
walk
[ ${#all_commands[@]} -ge 5 ] || fail "only ${#all_commands[@]} commands found in --help"

roff() { sed 's/-/\\-/g' <<<"$1"; }
check_command() {  # "" or " render"
  local path=${1# } option
  local -a words=()
  [ -n "$path" ] && read -ra words <<<"$path"
  local offered_bash offered_zsh
  offered_bash=$(bash_complete "wispfield ${path:+$path }-")
  offered_zsh=$(zsh_complete "wispfield ${path:+$path }-")
  if [ -n "$path" ] && ! grep -qF ".SS \"$(roff "$path")\"" "$folder/wispfield.1"; then
    fail "man page: no section for '$path'"
  fi
  for option in $(options_of "${words[@]}"); do
    grep -qF "\\fB$(roff "$option")\\fR" "$folder/wispfield.1" || fail "man page: '$path' option $option missing"
    grep -qxF -- "$option" <<<"$offered_bash" || fail "bash: 'wispfield $path -' does not offer $option"
    grep -qxF -- "$option" <<<"$offered_zsh" || fail "zsh: 'wispfield $path -' does not offer $option"
  done
}
check_command ""
for command in "${all_commands[@]}"; do check_command "$command"; done

# What the build ran is what the tool prints now; another shell is a usage error.
cmp -s <("$tool" --help-man) "$folder/wispfield.1" || fail "the man page differs from wispfield --help-man"
for shell in bash zsh; do
  file=$folder/wispfield.bash
  [ $shell = zsh ] && file=$folder/_wispfield
  cmp -s <("$tool" --completion $shell) "$file" || fail "$file differs from wispfield --completion $shell"
done
status=0
message=$("$tool" --completion fish 2>&1 >/dev/null) || status=$?
[ "$status" -eq 2 ] && [ "$message" = "wispfield: --completion: fish is not bash or zsh (see --help)" ] ||
  fail "--completion fish: status $status, '$message'"

warnings=$(groff -man -ww -z "$folder/wispfield.1" 2>&1) || fail "groff failed on the man page"
[ -z "$warnings" ] || fail "groff warns about the man page: $warnings"

# Values and arguments: LINE, then what both shells offer (words joined by blanks).
touch "$work/a.png" "$work/b.exr"
mkdir "$work/shots"
cases=(
  "wispfield ren|render"
  "wispfield |about demo farm params pipl preview render"
  "wispfield farm |status submit"
  "wispfield render --ty|--type"
  "wispfield render --type d|direction-center direction-fading"
  "wispfield render --type=d|direction-center direction-fading"
  "wispfield --plugin x.so render a.png --property s|saturation"
  "wispfield render a.png -o |a.png b.exr shots"
  "wispfield render --map a|a.png"
  "wispfield demo |shots"
  "wispfield render --amount |"
)
for entry in "${cases[@]}"; do
  line=${entry%%|*} want=${entry#*|}
  got=$(bash_complete "$line" | tr '\n' ' ' | sed 's/ $//')
  [ "$got" = "$want" ] || fail "bash: '$line' offers '$got', not '$want'"
  got=$(zsh_complete "$line" | sed 's:/$::' | tr '\n' ' ' | sed 's/ $//')
  [ "$got" = "$want" ] || fail "zsh: '$line' offers '$got', not '$want'"
done

[ "$failures" -eq 0 ] || { echo "$failures failures" >&2; exit 1; }
echo "the man page and both completions follow the tool's ${#all_commands[@]} commands and their options"
