#!/usr/bin/env bash
# Stores a 2 GiB half-compressible image (every 4 KiB: 2 KiB of noise and
# 2 KiB of text) through the archive library at its level 3 (zstd level 3 on
# every core, each record checked) and through `zstd -T0 -3` and `gzip -6`.
# Prints the times, the throughputs, the size ratios (output / input) and the
# ratio of our throughput to zstd's (the goal: at least 0.90 at an equal
# size ratio). The image is synced and read once before, so all three read
# it from the page cache. The library syncs an archive when it closes it, so
# the other two outputs are synced (sync FILE) before their time is taken.
set -euo pipefail
build=${ZYNK_BUILD_DIR:?set ZYNK_BUILD_DIR to a release build}
bin=$build/bench/trannic/ztrannic-store
[[ -x $bin ]] || { echo "missing $bin (build with ZYNK_BENCH=ON)"; exit 1; }
for tool in zstd gzip; do
  command -v $tool >/dev/null || { echo "missing $tool (scripts/install-deps)"; exit 1; }
done
mib=${TRANNIC_BENCH_MIB:-2048}
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
img=$dir/image.img
"$bin" make "$img" "$mib"
# The image's own write-back must not fall into the first timed run.
sync "$img"
cat "$img" >/dev/null
source "$(dirname "$0")/../timing.sh"
read -r ours oursize < <("$bin" store "$img" "$dir/ours.zqa" 3)
rm -f "$dir/ours.zqa"
zs=$(timed sh -c "zstd -q -T0 -3 -f '$img' -o '$dir/image.zst' && sync '$dir/image.zst'")
zsize=$(stat -c %s "$dir/image.zst"); rm -f "$dir/image.zst"
gz=$(timed sh -c "gzip -6 -c '$img' > '$dir/image.gz' && sync '$dir/image.gz'")
gsize=$(stat -c %s "$dir/image.gz"); rm -f "$dir/image.gz"
total=$((mib * 1048576))
awk -v ours="$ours" -v zs="$zs" -v gz="$gz" -v os="$oursize" -v zsz="$zsize" -v gsz="$gsize" -v total="$total" -v mb="$mib" 'BEGIN {
  printf "store %d MiB image          ours %7.3f s (%7.1f MB/s) size ratio %.3f\n", mb, ours, mb / ours, os / total
  printf "                            zstd -T0 -3 %7.3f s (%7.1f MB/s) size ratio %.3f\n", zs, mb / zs, zsz / total
  printf "                            gzip -6     %7.3f s (%7.1f MB/s) size ratio %.3f\n", gz, mb / gz, gsz / total
  printf "throughput ours / zstd -T0: %.2f   ours / gzip: %.2f   size ours / zstd: %.3f\n", zs / ours, gz / ours, os / zsz }'
