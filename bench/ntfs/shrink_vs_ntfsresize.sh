#!/usr/bin/env bash
# The in-place shrink of a 2 GiB NTFS volume, 60 % of it in files, to
# 1.5 GiB: the engine's resize job against ntfsresize on a copy of the same
# image. The volume is made with mkntfs and filled through an ntfs-3g mount
# (files of 8 MiB spread over the whole volume, so that the shrink moves
# data); both results are checked with ntfsfix -n before their times count.
# Prints the times and the ratio (ours / ntfsresize; below 1.00 the engine
# is faster).
set -euo pipefail
build=${ZYNK_BUILD_DIR:?set ZYNK_BUILD_DIR to a release build}
bin=$build/bench/ntfs/zntfs-shrink
[[ -x $bin ]] || { echo "missing $bin (build with ZYNK_BENCH=ON)"; exit 1; }
for tool in mkntfs ntfs-3g ntfsresize ntfsfix; do command -v $tool >/dev/null || { echo "missing $tool (ntfs-3g)"; exit 1; }; done
dir=$(mktemp -d)
mnt=$dir/mnt
cleanup() { mountpoint -q "$mnt" && umount "$mnt"; rm -rf "$dir"; }
trap cleanup EXIT
img=$dir/volume.img
truncate -s 2G "$img"
mkntfs -Q -F -q "$img" >/dev/null 2>&1
mkdir "$mnt"
ntfs-3g "$img" "$mnt"
head -c 8M /dev/urandom > "$dir/chunk"
# 1.2 GiB in 150 files of 8 MiB, each followed by a filler of 4 MiB that is
# removed again, so that the data lies all over the volume and the shrink
# has some to move.
for i in $(seq 1 150); do
  cp "$dir/chunk" "$mnt/f$i.bin"
  head -c 4M "$dir/chunk" > "$mnt/g$i.bin"
done
rm "$mnt"/g*.bin
umount "$mnt"
rm -f "$dir/chunk"
sectors=$((3 * 1024 * 1024))   # 1.5 GiB
cp --sparse=always "$img" "$dir/ours.img"
cp --sparse=always "$img" "$dir/theirs.img"
cat "$dir/ours.img" "$dir/theirs.img" >/dev/null

source "$(dirname "$0")/../timing.sh"
s=$(now); "$bin" "$dir/ours.img" $sectors >/dev/null; e=$(now)
ours=$(awk -v s="$s" -v e="$e" 'BEGIN { printf "%.3f", e - s }')
# The partition follows the volume, as a partition editor would make it.
truncate -s $((sectors * 512)) "$dir/ours.img"
ntfsfix -n "$dir/ours.img" >/dev/null || { echo "ours: the shrunk volume fails ntfsfix -n"; exit 1; }
theirs=$(timed bash -c "echo y | ntfsresize -f -s $((sectors * 512)) '$dir/theirs.img'")
truncate -s $((sectors * 512)) "$dir/theirs.img"
ntfsfix -n "$dir/theirs.img" >/dev/null || { echo "ntfsresize: the shrunk volume fails ntfsfix -n"; exit 1; }
report_ratio "shrink 2 GiB to 1.5 GiB, 60 % used" ours "$ours" ntfsresize "$theirs" 1229
