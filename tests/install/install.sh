#!/usr/bin/env bash
# cmake --install from a build folder into a temporary prefix (with a blank in its name)
# and, under DESTDIR, into another: exactly the tool, its module, the manual page and
# the shell completions arrive, and the installed tool, run from there and through a
# link in a folder on the PATH, renders the demo with the module it finds by itself.
#   install.sh BUILD BINDIR MODULEDIR MANDIR DATADIR   (the last four relative to the prefix)
set -euo pipefail
build=$1 bindir=$2 moduledir=$3 mandir=$4 datadir=$5
work=$(mktemp -d "${TMPDIR:-/tmp}/wispfield-install.XXXXXX")
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

expected_files() {  # the files under a prefix other than /usr
  printf '%s\n' "$bindir/wispfield" "$bindir/wispfield-full" "$bindir/wispfield-imageio" "$moduledir/Wispfield.so" "$mandir/man1/wispfield.1.gz" \
    "$datadir/bash-completion/completions/wispfield" "$datadir/zsh/site-functions/_wispfield" | sort
}

renders_demo() {  # TOOL WHAT
  local out="$work/demo-$RANDOM"
  if ! "$1" demo "$out" -q >"$work/log" 2>&1; then
    fail "$2: the demo failed: $(cat "$work/log")"
  elif [ "$(ls "$out" | wc -l)" -ne 8 ] || [ ! -s "$out/contact-sheet.png" ]; then
    fail "$2: the demo wrote $(ls "$out" | tr '\n' ' ')"
  # A format the tool leaves to its image helper, which it finds beside itself.
  elif ! "$1" render "$out/source.png" -o "$out/source.tga" -q >"$work/log" 2>&1 || [ ! -s "$out/source.tga" ]; then
    fail "$2: no Targa file through the image helper: $(cat "$work/log")"
  fi
}

check_prefix() {  # ROOT (where the prefix's files are) WHAT
  local root=$1 what=$2
  local found
  found=$(cd "$root" && find . -type f -o -type l | sed 's|^\./||' | sort)
  [ "$found" = "$(expected_files)" ] || fail "$what: installed
$found
instead of
$(expected_files)"
  renders_demo "$root/$bindir/wispfield" "$what"
}

prefix="$work/a prefix"
cmake --install "$build" --prefix "$prefix" >/dev/null
check_prefix "$prefix" "--prefix '$prefix'"

# Through a link, as from ~/bin: the tool finds the module from its own location.
mkdir "$work/path"
ln -s "$prefix/$bindir/wispfield" "$work/path/wispfield"
PATH="$work/path:$PATH" renders_demo wispfield "a link on the PATH"
# man finds the page under the prefix.
MANPATH="$prefix/$mandir" man wispfield 2>&1 | grep -q 'wispfield render' ||
  fail "man does not show the installed page"

DESTDIR="$work/stage" cmake --install "$build" --prefix /opt/wispfield >/dev/null
check_prefix "$work/stage/opt/wispfield" "DESTDIR with --prefix /opt/wispfield"

[ "$failures" -eq 0 ] || { echo "$failures failures" >&2; exit 1; }
echo "installed and rendered the demo from '$prefix' and from under DESTDIR"
