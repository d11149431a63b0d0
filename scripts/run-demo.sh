#!/usr/bin/env bash
# The main job: builds Wispfield and its command line host, then renders the five streak
# types on the built-in default images and writes them with a contact sheet.
#   scripts/run-demo.sh [OUTPUT_DIR]     (default: out/demo)
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake --preset linux >/dev/null
cmake --build --preset linux --target wispfield Wispfield
build/linux/wispfield demo "${1:-out/demo}"
