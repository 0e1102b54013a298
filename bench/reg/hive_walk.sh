#!/usr/bin/env bash
# Walks every key and value of two large hives through RegHive* and through
# hivexml on the same file, and prints the time ratios (ours / hivexml): one
# hive built through RegHive* (three levels like a SOFTWARE hive), one built
# by hivexregedit (two levels, the layout and slack hivex writes).
set -euo pipefail
build=${ZYNK_BUILD_DIR:?release build folder}
tool="$build/bench/reg/reg_hive_walk"
keys=${REG_BENCH_KEYS:-200000}
[[ -x "$tool" ]] || { echo "reg_hive_walk not built"; exit 1; }
for t in hivexml hivexregedit; do
  command -v "$t" >/dev/null || { echo "$t missing: install libhivex-bin / libwin-hivex-perl"; exit 1; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
source "$(dirname "$0")/../timing.sh"

ours="$work/ours.hive"
"$tool" make "$ours" "$keys"
theirs="$work/hivex.hive"
"$tool" make "$theirs" 0 >/dev/null
side=$(awk -v k="$keys" 'BEGIN { n = int(sqrt(k)); if (n * n < k) ++n; print n }')
awk -v n="$side" 'BEGIN {
  print "Windows Registry Editor Version 5.00\n"
  for (a = 0; a < n; ++a) {
    printf "[\\Group %04d]\n\"Count\"=dword:%08x\n\n", a, a
    for (b = 0; b < n; ++b)
      printf "[\\Group %04d\\Item %06d]\n\"Number\"=dword:%08x\n\"Text\"=\"%060d\"\n\n", a, b, a * b, b
  }
}' > "$work/keys.reg"
hivexregedit --merge --prefix '' "$theirs" "$work/keys.reg"

# The best of three runs of each, so that one slow run does not decide.
for hive in "$ours" "$theirs"; do
  best_ours="" best_hivex=""
  for run in 1 2 3; do
    t0=$(now); "$tool" walk "$hive" >"$work/walk.txt"; t1=$(now)
    hivexml "$hive" >/dev/null; t2=$(now)
    best_ours=$(awk -v a="$t0" -v b="$t1" -v best="$best_ours" 'BEGIN { d = b - a; if (best == "" || d < best) best = d; print best }')
    best_hivex=$(awk -v a="$t1" -v b="$t2" -v best="$best_hivex" 'BEGIN { d = b - a; if (best == "" || d < best) best = d; print best }')
  done
  echo "$(basename "$hive"): $(stat -c %s "$hive") bytes; $(cat "$work/walk.txt")"
  awk -v o="$best_ours" -v h="$best_hivex" \
    'BEGIN { printf "whole-hive walk:  RegHive* %.3f s  hivexml %.3f s  ratio %.2f\n", o, h, o / h }'
done
