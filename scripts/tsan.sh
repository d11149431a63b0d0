#!/usr/bin/env bash
# Builds the test suite under ThreadSanitizer (preset linux-tsan) and runs all of it:
# renders of one loaded module on many threads at once, our host's threaded iteration,
# and every other test. Any race, or any other report, fails the run.
#   scripts/tsan.sh                               builds in the preset's folder
#   WISPFIELD_TSAN_BUILD=build/x scripts/tsan.sh  builds elsewhere
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh

build=${WISPFIELD_TSAN_BUILD:-build/linux-tsan}
# ThreadSanitizer cannot map its shadow memory under the widest address randomisation of
# some kernels; without randomisation it always can. The build runs the tool too (it
# writes the manual page and the shell completions).
run=()
if command -v setarch >/dev/null 2>&1 && setarch "$(uname -m)" -R true 2>/dev/null; then
  run=(setarch "$(uname -m)" -R)
fi
cmake --preset linux-tsan -B "$build" >/dev/null
"${run[@]}" cmake --build "$build"

# A report ends the test that made it, with a status of its own. The tool's tests run
# the tool, which uses the distribution's image library (tests/tsan.supp says why its
# frames are suppressed).
export TSAN_OPTIONS="halt_on_error=1 exitcode=66 suppressions=$PWD/tests/tsan.supp ${TSAN_OPTIONS:-}"
echo "== concurrent renders under ThreadSanitizer"
"${run[@]}" "$build/tests/reliability/reliability_concurrency_test"
echo "== the rest of the suite under ThreadSanitizer"
"${run[@]}" ctest --test-dir "$build" --output-on-failure -j "$(nproc)" -E '^ConcurrentRenderTest\.'
