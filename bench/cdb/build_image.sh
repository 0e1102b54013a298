#!/usr/bin/env bash
# Image building speed: the same 2 GiB tree built into a Rock Ridge + Joliet
# image by our builder and by `xorriso -as mkisofs -R -J`; prints both times
# and their ratio. The tree is made here in a temporary folder: 1.5 GiB in
# sparse files, 512 MiB of random data in 2,048 files across 32 folders.
set -euo pipefail
build=${ZYNK_BUILD_DIR:?set ZYNK_BUILD_DIR to a release build}
tool=$build/cdb/cdbmkimage
[[ -x $tool ]] || { echo "cdbmkimage is not built in $build"; exit 1; }
command -v xorriso >/dev/null || { echo "xorriso is missing (Debian package xorriso)"; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
src=$work/tree
mkdir -p "$src/sparse"
for i in 1 2 3 4 5 6; do truncate -s 256M "$src/sparse/big$i.img"; done
for d in $(seq -w 0 31); do
  mkdir -p "$src/data/d$d"
  head -c 16M /dev/urandom | split -b 256K -a 2 - "$src/data/d$d/file-"
done
# Both builders start from a warm page cache.
find "$src" -type f -exec cat {} + >/dev/null

source "$(dirname "$0")/../timing.sh"
t0=$(now)
xorriso -as mkisofs -quiet -R -J -V BENCH -o "$work/xorriso.iso" "$src"
t1=$(now)
rm -f "$work/xorriso.iso"
t2=$(now)
"$tool" -k jrr -V BENCH -o "$work/ours.iso" "$src" >/dev/null
t3=$(now)
listing() { xorriso -indev "$1" -find / 2>/dev/null | sort; }
count=$(listing "$work/ours.iso" | wc -l)
awk -v x="$t0" -v y="$t1" -v a="$t2" -v b="$t3" -v n="$count" 'BEGIN {
  tx = y - x; to = b - a;
  printf "xorriso -R -J : %.2f s\n", tx;
  printf "cdbmkimage    : %.2f s (%d entries)\n", to, n;
  printf "time ratio (ours / xorriso): %.2f\n", (tx > 0 ? to / tx : 0);
}'
