#!/usr/bin/env bash
# The engine's walks over a 2 GiB NTFS volume of 100,000 files against
# ntfsls on the same image: the walk over every record (each read with its
# attributes and run lists) against ntfsls -R -l, which also opens every
# file, and the walk of the directory tree through the indexes alone against
# ntfsls -R. The volume is made with mkntfs and filled through an ntfs-3g
# mount (100 folders of 1,000 files); everything is timed from outside,
# process start included, warm cache. Prints the times and the ratios (ours /
# ntfsls; below 1.00 the engine is faster).
set -euo pipefail
build=${ZYNK_BUILD_DIR:?set ZYNK_BUILD_DIR to a release build}
bin=$build/bench/ntfs/zntfs-walk
[[ -x $bin ]] || { echo "missing $bin (build with ZYNK_BENCH=ON)"; exit 1; }
for tool in mkntfs ntfs-3g ntfsls; do command -v $tool >/dev/null || { echo "missing $tool (ntfs-3g)"; exit 1; }; done
dir=$(mktemp -d)
mnt=$dir/mnt
cleanup() { mountpoint -q "$mnt" && umount "$mnt"; rm -rf "$dir"; }
trap cleanup EXIT
img=$dir/volume.img
truncate -s 2G "$img"
mkntfs -Q -F -q "$img" >/dev/null 2>&1
mkdir "$mnt"
ntfs-3g "$img" "$mnt"
for d in $(seq -w 1 100); do
  mkdir "$mnt/d$d"
  (cd "$mnt/d$d" && touch f{0001..1000} && echo "folder $d" > f0001)
done
umount "$mnt"

source "$(dirname "$0")/../timing.sh"
"$bin" "$img" >/dev/null  # warm the cache once
line() {
  awk -v what="$1" -v r="$2" -v n="$3" -v ours="$4" -v tool="$5" -v them="$6" 'BEGIN {
    printf "%-38s %7d records %7d entries   zntfs-walk %7.3f s   %-14s %7.3f s   ratio %.2f\n",
      what, r, n, ours, tool, them, ours / them }'
}
read -r records entries _ < <("$bin" "$img")
line "every record with its attributes" "$records" "$entries" "$(timed "$bin" "$img")" \
  "ntfsls -R -l" "$(timed ntfsls -R -a -l "$img")"
read -r records entries _ < <("$bin" "$img" tree)
line "the directory tree through the indexes" "$records" "$entries" "$(timed "$bin" "$img" tree)" \
  "ntfsls -R" "$(timed ntfsls -R -a "$img")"
