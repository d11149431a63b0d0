#!/usr/bin/env bash
# Fails, naming each file and line, when a tracked C++ file differs from what
# .clang-format makes of it. Builds nothing; a tree that passes stays as it is.
#   scripts/format-check.sh                      the version setup.sh installs
#   CLANG_FORMAT=clang-format-15 scripts/...     another one (its output may differ)
set -euo pipefail
cd "$(dirname "$0")/.."

# Versions of clang-format format the same file differently: the check uses the one
# scripts/setup.sh pins, never whatever `clang-format` happens to be.
clang_format=${CLANG_FORMAT:-clang-format-14}
if ! command -v "$clang_format" >/dev/null 2>&1; then
  echo "format-check.sh: $clang_format not found (scripts/setup.sh installs it)" >&2
  exit 2
fi

# The files to check are those git tracks: without git, or outside a checkout, say so
# rather than report the tree as misformatted.
if ! command -v git >/dev/null 2>&1; then
  echo "format-check.sh: git not found (scripts/setup.sh installs it)" >&2
  exit 2
fi
if ! git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  echo "format-check.sh: $(pwd) is not a git checkout; it checks the files git tracks" >&2
  exit 2
fi

if ! git ls-files -z -- '*.cpp' '*.h' | xargs -0 -r "$clang_format" --style=file --dry-run --Werror; then
  echo "format-check.sh: the files above differ from .clang-format; $clang_format -i FILE... formats them" >&2
  exit 1
fi
