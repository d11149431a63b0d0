#!/usr/bin/env bash
# Builds everything natively and runs the whole test suite, the preview's page in a
# headless Chromium and the farm's jobs on a one-node Slurm cluster included: it installs
# both, so that no test skips for want of a package.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh --browser --slurm
cmake --preset linux >/dev/null
cmake --build --preset linux
ctest --preset linux -j "$(nproc)"
