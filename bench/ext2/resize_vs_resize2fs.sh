#!/usr/bin/env bash
# The in-place shrink of a populated 2 GiB ext2 volume (4 KiB blocks,
# 20,000 small files and 800 MiB of larger ones spread over the whole volume:
# every other one of 40 files of 40 MiB is deleted again) to 1.25 GiB: our engine against resize2fs on
# copies of the same image. Prints the times and the ratio (our time /
# theirs; below 1.00 we are faster). Each result is checked with e2fsck -fn
# before its time counts.
set -euo pipefail
build=${ZYNK_BUILD_DIR:?set ZYNK_BUILD_DIR to a release build}
bin=$build/bench/ext2/zext2-resize
[[ -x $bin ]] || { echo "missing $bin (build with ZYNK_BENCH=ON)"; exit 1; }
for tool in mke2fs e2fsck resize2fs debugfs; do
  command -v $tool >/dev/null || { echo "missing $tool (scripts/install-deps)"; exit 1; }
done
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
src=$dir/source.img
mkdir -p "$dir/root/many" "$dir/root/big"
for i in $(seq 1 20000); do echo "file $i" > "$dir/root/many/f$i"; done
dd if=/dev/urandom of="$dir/chunk" bs=1M count=40 status=none
for i in $(seq 1 40); do cp "$dir/chunk" "$dir/root/big/b$i.bin"; done
truncate -s 2G "$src"
mke2fs -q -F -t ext2 -b 4096 -I 128 -O ^dir_index,^resize_inode,^ext_attr -d "$dir/root" "$src"
rm -rf "$dir/root" "$dir/chunk"
# Spread the data: every other big file goes, so what is left reaches the end.
for i in $(seq 2 2 40); do echo "rm /big/b$i.bin"; done > "$dir/rm.cmd"
debugfs -w -f "$dir/rm.cmd" "$src" >/dev/null 2>&1
e2fsck -fy "$src" >/dev/null 2>&1 || true
sectors=$((1280 * 2048))
source "$(dirname "$0")/../timing.sh"
ours_img=$dir/ours.img
theirs_img=$dir/theirs.img
cp --sparse=always "$src" "$ours_img"
cp --sparse=always "$src" "$theirs_img"
cat "$ours_img" "$theirs_img" >/dev/null
ours=$("$bin" "$ours_img" $sectors)
e2fsck -fn "$ours_img" >/dev/null || { echo "ours: the result fails e2fsck"; exit 1; }
theirs=$(timed resize2fs "$theirs_img" $((sectors / 8)))
e2fsck -fn "$theirs_img" >/dev/null || { echo "resize2fs: the result fails e2fsck"; exit 1; }
report_ratio "ext2 shrink 2 GiB to 1.25 GiB vs resize2fs" ours "$ours" resize2fs "$theirs" 2048
