#!/usr/bin/env bash
# The Debian package CPack builds from the install rules: its files under /usr, its
# dependencies found by dpkg-shlibdeps, and the tool, unpacked anywhere, renders the
# demo with the module beside it in the package.
#   package.sh BUILD MODULEDIR   (MODULEDIR relative to the prefix)
set -euo pipefail
build=$1 moduledir=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/wispfield-package.XXXXXX")
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

cpack --config "$build/CPackConfig.cmake" -G DEB -B "$work/out" >"$work/log" 2>&1 ||
  { cat "$work/log" >&2; exit 1; }
debs=("$work"/out/*.deb)
[ ${#debs[@]} -eq 1 ] || { echo "FAIL: cpack wrote ${debs[*]}" >&2; exit 1; }
deb=${debs[0]}

[ "$(dpkg-deb -f "$deb" Package)" = wispfield ] || fail "package name $(dpkg-deb -f "$deb" Package)"
[ "$(basename "$deb")" = "wispfield_$(dpkg-deb -f "$deb" Version)_$(dpkg --print-architecture).deb" ] ||
  fail "file name $(basename "$deb")"
dpkg-deb -f "$deb" Depends | grep -q 'libopenimageio' || fail "Depends lacks the image library: $(dpkg-deb -f "$deb" Depends)"

files=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $6 }' | sort)
expected=$(printf '%s\n' ./usr/bin/wispfield ./usr/bin/wispfield-full ./usr/bin/wispfield-imageio "./usr/$moduledir/Wispfield.so" ./usr/share/man/man1/wispfield.1.gz \
  ./usr/share/bash-completion/completions/wispfield ./usr/share/zsh/vendor-completions/_wispfield | sort)
[ "$files" = "$expected" ] || fail "the package holds
$files
instead of
$expected"

dpkg-deb -x "$deb" "$work/root"
if ! "$work/root/usr/bin/wispfield" demo "$work/demo" -q >"$work/log" 2>&1; then
  fail "the unpacked tool failed the demo: $(cat "$work/log")"
elif [ ! -s "$work/demo/contact-sheet.png" ]; then
  fail "the unpacked tool wrote no contact sheet"
fi

[ "$failures" -eq 0 ] || { echo "$failures failures" >&2; exit 1; }
echo "$(basename "$deb"): $(echo "$files" | wc -l) files; depends on $(dpkg-deb -f "$deb" Depends)"
