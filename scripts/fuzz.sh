#!/usr/bin/env bash
# Builds the libFuzzer targets (fuzz/) with clang under AddressSanitizer and
# UndefinedBehaviorSanitizer and runs each for a bounded time from its seed corpus
# (fuzz/corpus/<target>/). Any crash, sanitizer report, broken promise, leak, time-out or
# memory blow-up fails the run; the input that caused it is kept in the output folder.
#   scripts/fuzz.sh                          60 seconds a target, all at once
#   FUZZ_SECONDS=600 scripts/fuzz.sh         longer
#   scripts/fuzz.sh wispfield_render_fuzz    one target
# WISPFIELD_FUZZ_BUILD (default build/linux-fuzz) and WISPFIELD_FUZZ_OUT (default
# out/fuzz) choose the folders.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh --fuzz

seconds=${FUZZ_SECONDS:-60}
build=${WISPFIELD_FUZZ_BUILD:-build/linux-fuzz}
out=${WISPFIELD_FUZZ_OUT:-out/fuzz}
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(wispfield_render_fuzz wispfield_pipl_fuzz wispfield_cli_parse_fuzz wispfield_file_read_fuzz wispfield_image_stream_fuzz)

CXX=clang++ cmake -S . -B "$build" -G Ninja \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DWISPFIELD_FUZZ=ON -DWISPFIELD_SANITIZE=address -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link \
  -DWISPFIELD_TESTS=OFF -DWISPFIELD_BENCH=OFF >/dev/null
cmake --build "$build" --target "${targets[@]}"

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:${ASAN_OPTIONS:-}"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:${UBSAN_OPTIONS:-}"

pids=()
for target in "${targets[@]}"; do
  work="$out/$target"
  rm -rf "$work"
  mkdir -p "$work/corpus" "$work/findings"
  # New inputs go to the working corpus; the committed seeds are only read.
  "$build/fuzz/$target" -max_total_time="$seconds" -timeout=30 -rss_limit_mb=4096 -print_final_stats=1 \
    -artifact_prefix="$work/findings/" "$work/corpus" "fuzz/corpus/$target" >"$work/log.txt" 2>&1 &
  pids+=($!)
done

failed=0
for i in "${!targets[@]}"; do
  target=${targets[$i]}
  work="$out/$target"
  status=0
  wait "${pids[$i]}" || status=$?
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/log.txt" | tail -1)
  findings=$(find "$work/findings" -type f | wc -l)
  if [ "$status" -ne 0 ] || [ "$findings" -ne 0 ]; then
    echo "$target: FINDING (exit $status), input kept in $work/findings/; the end of its log:"
    tail -40 "$work/log.txt"
    failed=1
  else
    echo "$target: ${seconds} s, ${runs:-?} inputs, no finding"
  fi
done
exit $failed
