#!/usr/bin/env bash
# The used-blocks copy of a half-full 2 GiB FAT32 volume onto another image:
# the sector mover with the file-system core against partclone.fat32's
# device-to-device copy (onto a loop device) and dd bs=4M of the whole volume. Prints the times,
# the ratios (our time / theirs; below 1.00 we are faster) and the sectors
# we wrote. Every copy is checked with fsck.fat before its time counts.
set -euo pipefail
build=${ZYNK_BUILD_DIR:?set ZYNK_BUILD_DIR to a release build}
bin=$build/bench/fscore/zfs-copy
[[ -x $bin ]] || { echo "missing $bin (build with ZYNK_BENCH=ON)"; exit 1; }
for tool in mkfs.fat mcopy fsck.fat partclone.fat32 losetup; do
  command -v $tool >/dev/null || { echo "missing $tool (scripts/install-deps)"; exit 1; }
done
dir=$(mktemp -d)
loop=
trap '[[ -n $loop ]] && losetup -d "$loop"; rm -rf "$dir"' EXIT
src=$dir/source.img
sectors=$((2048 * 2048))
truncate -s 2G "$src"
mkfs.fat -F 32 -n BENCH "$src" >/dev/null
# Half of it in files of random data.
dd if=/dev/urandom of="$dir/chunk" bs=1M count=64 status=none
files=()
for i in $(seq 1 16); do ln "$dir/chunk" "$dir/f$i.bin" 2>/dev/null || cp "$dir/chunk" "$dir/f$i.bin"; files+=("$dir/f$i.bin"); done
MTOOLS_SKIP_CHECK=1 mcopy -i "$src" "${files[@]}" ::/
rm -f "$dir"/f*.bin "$dir/chunk"
sync "$src"
# Every copy starts with the source in the page cache.
cat "$src" >/dev/null

source "$(dirname "$0")/../timing.sh"
fresh() { rm -f "$1"; truncate -s 2G "$1"; }
checked() { fsck.fat -n "$1" >/dev/null || { echo "$2: copy fails fsck.fat"; exit 1; }; }

dst=$dir/ours.img
fresh "$dst"
s=$(now); read -r _ written < <("$bin" "$src" "$dst" $sectors); e=$(now)
ours=$(awk -v s="$s" -v e="$e" 'BEGIN { printf "%.3f", e - s }')
checked "$dst" ours
fresh "$dst"
# partclone copies device to device only onto a block device.
loop=$(losetup -f --show "$dst")
pc=$(timed partclone.fat32 -q -b -s "$src" -o "$loop" -L "$dir/partclone.log")
losetup -d "$loop"
loop=
checked "$dst" partclone
fresh "$dst"
dd_s=$(timed dd if="$src" of="$dst" bs=4M conv=notrunc,fdatasync status=none)
checked "$dst" dd
report_ratio "used blocks vs partclone.fat32 -b" ours "$ours" partclone "$pc" 2048
report_ratio "used blocks vs dd bs=4M" ours "$ours" dd "$dd_s" 2048
echo "sectors written by ours: $written of $sectors"
