#!/usr/bin/env bash
# Checks the Windows module: builds Wispfield.aex (preset "windows") and the native
# module, checks the .aex's exports, imports and property list, then renders the same
# fixed set of frames with both — the .aex under Wine — and compares the results bit for
# bit. Runs every check and exits non-zero if any failed.
#   scripts/windows-check.sh
# Environment: WINDOWS_BUILD_DIR (default build/windows), NATIVE_BUILD_DIR (default
# build/linux), RESULTS_DIR (default $WINDOWS_BUILD_DIR/windows-check), JOBS.
# Needs: cmake, ninja, g++, the mingw-w64 cross compiler and binutils, Wine (64-bit);
# scripts/setup.sh --windows installs them. No display is needed.
set -euo pipefail
cd "$(dirname "$0")/.."

win=${WINDOWS_BUILD_DIR:-build/windows}
native=${NATIVE_BUILD_DIR:-build/linux}
results=${RESULTS_DIR:-$win/windows-check}
jobs=${JOBS:-$(nproc)}
objdump=x86_64-w64-mingw32-objdump

failures=()
fail() { echo "FAIL: $*" >&2; failures+=("$*"); }
pass() { echo "ok:   $*"; }
section() { printf '\n== %s\n' "$*"; }

wine=""
for candidate in wine64 /usr/lib/wine/wine64 /usr/lib64/wine/wine64 wine; do
  if command -v "$candidate" >/dev/null 2>&1; then wine=$(command -v "$candidate"); break; fi
done
for tool in cmake "$objdump"; do
  command -v "$tool" >/dev/null 2>&1 || { echo "windows-check: $tool not found (scripts/setup.sh --windows)" >&2; exit 1; }
done
[ -n "$wine" ] || { echo "windows-check: wine not found (scripts/setup.sh --windows)" >&2; exit 1; }

section "Building the Windows module ($win) and the native one ($native)"
cmake --preset windows -B "$win" >/dev/null
cmake --build "$win" -j "$jobs"
cmake --preset linux -B "$native" >/dev/null
cmake --build "$native" -j "$jobs" --target Wispfield wispfield-frames wispfield-pipl

aex=$win/Wispfield.aex
driver_exe=$win/tests/windows/wispfield-frames.exe
so=$native/Wispfield.so
driver=$native/tests/windows/wispfield-frames
pipl=$native/piplreader/wispfield-pipl
mkdir -p "$results"

section "The module file"
if "$objdump" -f "$aex" | grep -q 'file format pei-x86-64'; then
  pass "Wispfield.aex is a 64-bit x86-64 PE file"
else
  fail "Wispfield.aex is not a 64-bit x86-64 PE file"
fi
"$objdump" -p "$aex" >"$results/objdump-aex.txt"

# The export table: the names after "[Ordinal/Name Pointer] Table".
exports=$(awk '/^\[Ordinal\/Name Pointer\] Table/ { on = 1; next } on && /^\t\[ *[0-9]+\]/ { print $NF; next } on { on = 0 }' \
  "$results/objdump-aex.txt" | sort -u | tr '\n' ' ')
if [ "$exports" = "MainEntry " ]; then
  pass "exports: MainEntry alone"
else
  fail "exports: expected MainEntry alone, found: ${exports:-nothing}"
fi

# The imports: system DLLs only, no runtime of the compiler.
check_imports() {
  local file=$1 name=$2 dlls bad=""
  dlls=$("$objdump" -p "$file" | sed -n 's/^\tDLL Name: //p' | tr -d '\r')
  for dll in $dlls; do
    case "${dll,,}" in
      kernel32.dll | msvcrt.dll) ;;
      *) bad="$bad $dll" ;;
    esac
  done
  if [ -z "$bad" ] && [ -n "$dlls" ]; then
    pass "$name imports: $(echo $dlls)"
  else
    fail "$name imports more than KERNEL32 and msvcrt:${bad:- (none found)}"
  fi
}
check_imports "$aex" Wispfield.aex
check_imports "$driver_exe" wispfield-frames.exe

# The property list, found in the PE resource tree by our reader: the same list the
# native module carries in its section.
if "$pipl" "$aex" >"$results/pipl-aex.txt" 2>&1 && "$pipl" "$so" >"$results/pipl-so.txt" 2>&1; then
  if cmp -s <(tail -n +2 "$results/pipl-aex.txt") <(tail -n +2 "$results/pipl-so.txt"); then
    pass "property list: $(head -n 1 "$results/pipl-aex.txt")"
  else
    fail "property list of Wispfield.aex differs from Wispfield.so's"
    diff "$results/pipl-so.txt" "$results/pipl-aex.txt" >&2 || true
  fi
else
  fail "property list: $(cat "$results/pipl-aex.txt" "$results/pipl-so.txt" | grep wispfield-pipl: | head -n 2)"
fi

section "Rendering the frames natively"
if "$driver" "$so" "$results/frames-native.txt"; then
  pass "native driver"
else
  fail "native driver (exit $?)"
fi

section "Rendering the frames under Wine ($wine)"
# A fresh prefix of its own, removed afterwards; no display, no prompts for the .NET or
# browser components a new prefix would offer.
prefix=$(mktemp -d "${TMPDIR:-/tmp}/wispfield-wine.XXXXXX")
wineserver=$(dirname "$wine")/wineserver
[ -x "$wineserver" ] || wineserver=$(command -v wineserver || true)
cleanup() {
  if [ -n "$wineserver" ]; then WINEPREFIX=$prefix "$wineserver" -k >/dev/null 2>&1 || true; fi
  rm -rf "$prefix"
}
trap cleanup EXIT
windows_path() { local p; p=$(realpath -m "$1"); printf 'Z:%s' "${p//\//\\}"; }
set +e
WINEPREFIX=$prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" DISPLAY= \
  "$wine" "$driver_exe" "$(windows_path "$aex")" "$(windows_path "$results/frames-windows.txt")" \
  >"$results/wine-stdout.txt" 2>"$results/wine-stderr.txt" </dev/null
rc=$?
set -e
tr -d '\r' <"$results/wine-stdout.txt"
if [ $rc -eq 0 ]; then
  pass "Windows driver under Wine"
else
  fail "Windows driver under Wine (exit $rc)"
  grep -v -e '^wine: ' -e 'wine32 is missing' -e 'multiarch' -e 'dpkg --add-architecture' -e 'apt-get install wine32' \
    "$results/wine-stderr.txt" >&2 || true
fi

section "Comparing the two result files"
if tests/windows/compare.sh "$results/frames-native.txt" "$results/frames-windows.txt"; then
  pass "the Windows module's results equal the native module's, bit for bit"
else
  fail "the Windows module's results differ from the native module's (files in $results)"
fi

echo
if [ ${#failures[@]} -eq 0 ]; then
  echo "windows-check: all checks passed"
  exit 0
fi
echo "windows-check: ${#failures[@]} check(s) failed:" >&2
printf '  %s\n' "${failures[@]}" >&2
exit 1
