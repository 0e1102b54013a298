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

now() { date +%s.%N; }
best_ours=999999 best_hivex=999999
for run in 1 2 3; do
  t0=$(now); "$tool" walk "$hive" >"$work/ours.txt"; t1=$(now)
  hivexml "$hive" >/dev/null; t2=$(now)
  ours=$(echo "$t1 - $t0" | bc -l); hx=$(echo "$t2 - $t1" | bc -l)
  (( $(echo "$ours < $best_ours" | bc -l) )) && best_ours=$ours
  (( $(echo "$hx < $best_hivex" | bc -l) )) && best_hivex=$hx
done
cat "$work/ours.txt"
printf 'RegHive* walk: %.3f s   hivexml: %.3f s   ratio hivexml/RegHive*: %.1fx\n' \
  "$best_ours" "$best_hivex" "$(echo "$best_hivex / $best_ours" | bc -l)"
