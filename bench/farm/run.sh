#!/usr/bin/env bash
# Wall time of a 48-frame 1920x1080 sequence on a one-node Slurm cluster, submitted with
# `wispfield farm submit --wait` as 1, 3 and 5 parts, against the same sequence rendered
# by one `wispfield render` process. The node's CPUs are shared out: one process and one
# part get them all, N parts get CPUs/N each, so that what differs is the farm's own cost
# (submission, scheduling, a process and a module load per task) and how well N smaller
# renders use the node against one large one.
#
#   bench/farm/run.sh [BUILD_DIR]    default build/linux; needs root and Slurm
#                                    (scripts/setup.sh --slurm)
#
# Every run starts from an empty output folder; each figure is the best of two runs
# (WISPFIELD_BENCH_RUNS). The cluster is the test one
# (tests/farm/slurm-cluster.sh), started in a temporary folder and stopped at the end.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$root/build/linux}" && pwd)
tool=$build/wispfield
plugin=$build/Wispfield.so
[ -x "$tool" ] || { echo "run.sh: no $tool (build first)" >&2; exit 2; }

work=$(mktemp -d /tmp/wispfield-farm-bench.XXXXXX)
cluster=$work/cluster
cleanup() {
  "$root/tests/farm/slurm-cluster.sh" stop "$cluster" || true
  rm -rf "$work"
}
trap cleanup EXIT
"$root/tests/farm/slurm-cluster.sh" start "$cluster"
[ -f "$cluster/unavailable" ] && { echo "run.sh: no cluster: $(cat "$cluster/unavailable")" >&2; exit 1; }
export SLURM_CONF=$cluster/slurm.conf

cpus=$(nproc)
frames=48
cd "$work"
mkdir in
# A smooth picture with some grain, each frame its own.
for f in $(seq 1 $frames); do
  oiiotool --pattern "fill:topleft=0.1,0.2,0.8,1:topright=0.9,0.3,0.1,1:bottomleft=0.2,0.9,0.3,1:bottomright=0.7,0.7,0.2,1" \
    1920x1080 4 --pattern "noise:type=gaussian:mean=0:stddev=0.05:seed=$f" 1920x1080 4 --add -d uint8 \
    -o "$(printf 'in/in.%04d.png' "$f")"
done
values=(--amount 10@1,60@48 --angle-offset 0@1,90@48 --fps 25)

seconds() { date +%s.%N; }
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.1f", b - a }'; }
# The best of `runs` runs of a command, each from an empty output folder: on a shared
# machine the best is the one least disturbed.
runs=${WISPFIELD_BENCH_RUNS:-2}
best_of() {
  local best="" start t
  for _ in $(seq 1 "$runs"); do
    rm -rf out && mkdir out
    start=$(seconds)
    "$@" >/dev/null
    t=$(elapsed "$start" "$(seconds)")
    best=$(awk -v a="$t" -v b="${best:-$t}" 'BEGIN { printf "%.1f", (a < b ? a : b) }')
  done
  echo "$best"
}

one=$(best_of "$tool" --plugin "$plugin" render in/in.####.png -o out/o.####.png --frames 1-$frames \
  --threads "$cpus" -q "${values[@]}")
printf '%-28s %8s s\n' "one process, $cpus threads" "$one"

# The farm's fixed cost: one tiny frame, rendered in one process and as one task.
oiiotool --pattern constant:color=0.5,0.5,0.5,1 32x24 4 -d uint8 -o tiny.png
t1=$(best_of "$tool" --plugin "$plugin" render tiny.png -o out/tiny.png --amount 5 -q)
t2=$(best_of "$tool" --plugin "$plugin" farm submit --parts 1 --wait -- tiny.png -o out/tiny.####.png --frames 1 \
  --amount 5)
printf '%-28s %8s s  (one process: %s s)\n' "one 32x24 frame as a task" "$t2" "$t1"

for parts in 1 3 5; do
  per=$((cpus / parts))
  t=$(best_of "$tool" --plugin "$plugin" farm submit --parts "$parts" --cpus-per-task "$per" --wait -- \
    in/in.####.png -o out/o.####.png --frames 1-$frames "${values[@]}")
  label="$parts parts x $per CPUs"
  [ "$parts" -eq 1 ] && label="1 part x $per CPUs"
  printf '%-28s %8s s  (%s of one process)\n' "$label" "$t" \
    "$(awk -v a="$t" -v b="$one" 'BEGIN { printf "%+.0f%%", 100 * (a / b - 1) }')"
done
