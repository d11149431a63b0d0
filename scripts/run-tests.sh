#!/usr/bin/env bash
# Builds everything natively and runs the whole test suite.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake --preset linux >/dev/null
cmake --build --preset linux
ctest --preset linux -j "$(nproc)"
