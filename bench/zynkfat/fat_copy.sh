#!/usr/bin/env bash
# Copies a 1 GiB tree of 5,000 files into a fresh FAT32 volume through the
# driver, with mcopy -s, and through a loop mount of the kernel's vfat, and
# prints the time ratios. The driver's copy is checked with mtools and
# fsck.fat first.
set -euo pipefail
tool="$ZYNK_BUILD_DIR/bench/zynkfat/zynk_fat_tool"
[[ -x "$tool" ]] || { echo "zynk_fat_tool not built"; exit 1; }
export MTOOLS_SKIP_CHECK=1 LC_ALL=C.UTF-8
work=$(mktemp -d)
mnt="$work/m"
cleanup() { mountpoint -q "$mnt" 2>/dev/null && umount "$mnt"; rm -rf "$work"; }
trap cleanup EXIT
tree="$work/tree"
head -c 1G /dev/urandom > "$work/blob"
# 50 folders of 100 files, sizes from 4 KiB to about 420 KiB: 1 GiB in all.
offset=0
for d in $(seq 1 50); do
  mkdir -p "$tree/folder $d"
  for f in $(seq 1 100); do
    size=$(( (d * 100 + f) * 7919 % 425000 + 4096 ))
    (( offset + size > 1073741824 )) && offset=0
    dd if="$work/blob" of="$tree/folder $d/file number $f.bin" bs=64K iflag=skip_bytes,count_bytes \
      skip="$offset" count="$size" status=none
    offset=$(( offset + size ))
  done
done
rm "$work/blob"
img="$work/vol.img"
fresh() { rm -f "$img"; mkfs.fat -F 32 -C "$img" $((1536 * 1024)) >/dev/null; }

# The best of three runs, each on a fresh volume and with a warm cache.
t() {
  local best="" s e d
  for _ in 1 2 3; do
    fresh; sync
    s=$(date +%s.%N); "$@" >/dev/null 2>&1; e=$(date +%s.%N)
    d=$(echo "$e - $s" | bc -l)
    if [[ -z "$best" ]] || (( $(echo "$d < $best" | bc -l) )); then best=$d; fi
  done
  echo "$best"
}
cat "$tree"/*/* >/dev/null
fresh
"$tool" "$img" put "$tree"
fsck.fat -n "$img" >/dev/null || { echo "fsck.fat finds errors after the driver's copy"; exit 1; }
mcopy -s -n -i "$img" ::/ "$work/back"
diff -r "$tree" "$work/back" >/dev/null || { echo "the driver's copy reads back different"; exit 1; }
rm -rf "$work/back"
ours=$(t "$tool" "$img" put "$tree")
theirs=$(t mcopy -s -i "$img" "$tree"/* ::/)
printf 'copy 1 GiB in 5,000 files:  driver %.2fs  mcopy -s %.2fs  ratio %.2f\n' "$ours" "$theirs" \
  "$(echo "$ours / $theirs" | bc -l)"
kernel() { mount -o loop "$img" "$mnt" && cp -r "$tree/." "$mnt/" && umount "$mnt"; }
mkdir -p "$mnt"
fresh
if ! mount -o loop,ro "$img" "$mnt" 2>/dev/null; then
  echo "the kernel has no vfat here: no ratio against a loop mount"
  exit 0
fi
umount "$mnt"
vfat=$(t kernel)
printf 'copy 1 GiB in 5,000 files:  driver %.2fs  kernel vfat %.2fs  ratio %.2f\n' "$ours" "$vfat" \
  "$(echo "$ours / $vfat" | bc -l)"
