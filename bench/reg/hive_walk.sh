#!/usr/bin/env bash
# Walks every key and value of a large hive through RegHive* and through
# hivexml on the same file, and prints the time ratio.
set -euo pipefail
build=${ZYNK_BUILD_DIR:?release build folder}
tool="$build/bench/reg/reg_hive_walk"
keys=${REG_BENCH_KEYS:-200000}
[[ -x "$tool" ]] || { echo "reg_hive_walk not built"; exit 1; }
command -v hivexml >/dev/null || { echo "hivexml missing: install libhivex-bin"; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
hive="$work/large.hive"
"$tool" make "$hive" "$keys"
echo "hive: $(stat -c %s "$hive") bytes"

source "$(dirname "$0")/../timing.sh"
best_ours="" best_hivex=""
for run in 1 2 3; do
  t0=$(now); "$tool" walk "$hive" >"$work/ours.txt"; t1=$(now)
  hivexml "$hive" >/dev/null; t2=$(now)
  best_ours=$(awk -v a="$t0" -v b="$t1" -v best="$best_ours" 'BEGIN { d = b - a; if (best == "" || d < best) best = d; print best }')
  best_hivex=$(awk -v a="$t1" -v b="$t2" -v best="$best_hivex" 'BEGIN { d = b - a; if (best == "" || d < best) best = d; print best }')
done
cat "$work/ours.txt"
awk -v o="$best_ours" -v h="$best_hivex" \
  'BEGIN { printf "RegHive* walk: %.3f s   hivexml: %.3f s   ratio hivexml/RegHive*: %.1fx\n", o, h, h / o }'
