#!/usr/bin/env bash
# The wipe engine against shred and dd on the same image file: one random
# pass (method 6 / shred -n 1), one zero pass (pattern 0x00 / dd from
# /dev/zero) and a random pass followed by zeros (method 6 then 0x00 /
# shred -n 1 -z). Every run ends with the data synced. Prints the times and
# the ratio (our time / theirs; below 1.00 we are faster), each the best of
# three runs, and the engine's estimate for the random pass.
set -euo pipefail
build=${ZYNK_BUILD_DIR:?set ZYNK_BUILD_DIR to a release build}
bin=$build/bench/wipe/zwipe
[[ -x $bin ]] || { echo "missing $bin (build with ZYNK_BENCH=ON)"; exit 1; }
mb=${WIPE_BENCH_MB:-1024}
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
img=$dir/disk.img
# Written once, so neither side pays for allocating the file's blocks.
dd if=/dev/zero of="$img" bs=1M count="$mb" conv=fdatasync status=none

source "$(dirname "$0")/../timing.sh"
# Each timed run starts from the same contents on a settled device (writing
# zeros over zeros costs less than over data on some storage).
zero_dd() { dd if=/dev/zero of="$img" bs=4M count=$((mb / 4)) conv=notrunc,fdatasync status=none; }
from_zeros() { zero_dd; sync; sleep 1; }
from_random() { shred -n 1 "$img"; sync; sleep 1; }
random_then_zero() { "$bin" "$img" 6 && "$bin" "$img" 0x00; }
# best <prepare> <command...>: the shortest of three runs, each prepared the
# same way (shared storage is noisy).
best() {
  local prep=$1 t b=
  shift
  for _ in 1 2 3; do
    $prep
    t=$(timed "$@")
    b=$(awk -v a="$t" -v b="$b" 'BEGIN { print (b == "" || a < b) ? a : b }')
  done
  echo "$b"
}

estimate=$("$bin" "$img" 6 0 estimate)
ours=$(best from_zeros "$bin" "$img" 6)
theirs=$(best from_zeros shred -n 1 "$img")
echo "estimate for one random pass: $estimate s, best run $ours s"
report_ratio "one random pass" zwipe "$ours" shred "$theirs" "$mb"
ours=$(best from_random "$bin" "$img" 0x00)
theirs=$(best from_random zero_dd)
report_ratio "one zero pass" zwipe "$ours" dd "$theirs" "$mb"
ours=$(best from_zeros random_then_zero)
theirs=$(best from_zeros shred -n 1 -z "$img")
report_ratio "random, then zeros" zwipe "$ours" "shred -z" "$theirs" $((2 * mb))
# The last pass of ours is zeros everywhere.
"$bin" "$img" 0x00 && cmp -n $((mb * 1048576)) "$img" /dev/zero && echo "image is zero after the wipe"
