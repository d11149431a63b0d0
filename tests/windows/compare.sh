#!/usr/bin/env bash
# Compares two result files of the frame driver bit for bit and, when they differ, says
# where first: the section (about text, setup, UI update, or which frame), the pixel row
# and the byte, then which frames differ at all.
#   tests/windows/compare.sh NATIVE_RESULTS WINDOWS_RESULTS
# Exit status: 0 identical, 1 different, 2 a file is missing.
set -euo pipefail

if [ $# -ne 2 ]; then
  echo "usage: $0 NATIVE_RESULTS WINDOWS_RESULTS" >&2
  exit 2
fi
native=$1 windows=$2
for f in "$native" "$windows"; do
  [ -s "$f" ] || { echo "compare: $f is missing or empty" >&2; exit 2; }
done

if cmp -s "$native" "$windows"; then
  echo "compare: identical ($(grep -c '^frame ' "$native") frames)"
  exit 0
fi

awk -v other="$windows" '
  function section_of(line) { return line !~ /^  / }
  {
    if ((getline theirs < other) <= 0) {
      print "compare: the Windows results end at line " NR ", in: " section
      stop = 1
      exit 1
    }
    if (section_of($0)) { section = $0; row = -1 } else { row++ }
    if ($0 == theirs) next
    stop = 1
    print "compare: first difference at line " NR ", in: " section
    if (row >= 0) {
      n = length($0) < length(theirs) ? length($0) : length(theirs)
      for (i = 1; i <= n && substr($0, i, 1) == substr(theirs, i, 1); i++) {}
      byte = int((i - 3) / 2)
      print "  pixel row " row ", byte " byte " of the row:"
      print "    native:  " substr($0, 3 + 2 * byte, 32)
      print "    windows: " substr(theirs, 3 + 2 * byte, 32)
    } else {
      print "    native:  " substr($0, 1, 200)
      print "    windows: " substr(theirs, 1, 200)
    }
    exit 1
  }
  END {
    if (!stop && (getline theirs < other) > 0) print "compare: the Windows results go on after line " NR
  }' "$native" || true

# Frame headers carry each frame's result and hash: list the frames that differ.
diff <(grep '^frame ' "$native") <(grep '^frame ' "$windows") | sed -n 's/^< frame \([0-9]*\) \(.*\):.*/\1 (\2)/p' |
  awk '{ lines[NR] = $0 } END { print "compare: " NR " frames differ" (NR ? ":" : ""); for (i = 1; i <= NR && i <= 20; i++) print "  frame " lines[i]; if (NR > 20) print "  ..." }'
exit 1
