#!/bin/sh
# heavy-dependencies.sh LIBRARY [MIN]
#
# Prints, one path a line, the shared libraries that LIBRARY loads (its whole dependency
# closure, as the dynamic loader finds it) which carry at least MIN (default 500)
# relocations against symbols, the most first; the C and C++ runtimes are left out.
#
# Why: at start-up the loader binds every symbol relocation of every loaded library by
# searching the libraries in load order until one defines the symbol. A C++ library
# binds most of its relocations to its own symbols, so its cost grows with how far down
# the load order it sits. A program that loads a library with hundreds of dependencies
# can name the heaviest of them right after its runtimes, so that their own symbols are
# found near the front. Prints nothing when ldd or readelf is missing.
set -eu

library=$1
min=${2:-500}
command -v ldd >/dev/null 2>&1 || exit 0
command -v readelf >/dev/null 2>&1 || exit 0

ldd "$library" 2>/dev/null |
  awk '$2 == "=>" && $3 ~ /^\// { print $3 }' |
  grep -v -E '/(libc|libm|libstdc\+\+|libgcc_s|libdl|libpthread|librt|ld-linux[^/]*)\.so' |
  xargs -r -n 8 -P "$(nproc 2>/dev/null || echo 4)" sh -c '
    for dependency; do
      count=$(readelf -W -r "$dependency" 2>/dev/null |
        awk "/R_X86_64_|R_AARCH64_|R_386_/ && !/RELATIVE/ { n++ } END { print n + 0 }")
      if [ "$count" -ge "$0" ]; then printf "%s %s\n" "$count" "$dependency"; fi
    done' "$min" |
  sort -k1,1nr -k2 |
  awk '{ print $2 }'
