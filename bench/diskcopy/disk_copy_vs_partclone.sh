#!/usr/bin/env bash
# A proportional copy of a half-full 4 GiB disk (an NTFS and an ext3 volume,
# each half full of random data) onto a 5 GiB disk: the engine's disk copy
# (used blocks only, each file system grown to its scaled partition) against
# sfdisk for the table plus partclone of each partition onto a loop device
# (used blocks, no growing; dd puts the NTFS backup boot sector, which
# partclone leaves out, in place), in paired runs on fresh targets. Prints
# the medians and the ratio (our time / theirs; below 1.00 we are faster),
# whole processes timed from outside. Every copy is checked with ntfsfix -n
# and e2fsck -fn before its time counts, ours also file by file.
set -euo pipefail
build=${ZYNK_BUILD_DIR:?set ZYNK_BUILD_DIR to a release build}
bin=$build/bench/diskcopy/zdisk-copy
[[ -x $bin ]] || { echo "missing $bin (build with ZYNK_BENCH=ON)"; exit 1; }
for tool in sfdisk mkntfs ntfscp ntfsfix mke2fs debugfs e2fsck partclone.ntfs partclone.extfs losetup; do
  command -v $tool >/dev/null || { echo "missing $tool (scripts/install-deps)"; exit 1; }
done
dir=$(mktemp -d)
loops=()
cleanup() { for l in "${loops[@]}"; do losetup -d "$l" 2>/dev/null || true; done; rm -rf "$dir"; }
trap cleanup EXIT
mib=$((1024 * 1024))
src=$dir/source.img
truncate -s 4G "$src"
printf 'label: dos\nstart=2048, size=%d, type=7\nsize=%d, type=83\n' $((2047 * 2048)) $((2047 * 2048)) | sfdisk -q "$src"
# The volumes are made as files and put in place.
truncate -s $((2047 * mib)) "$dir/ntfs.vol"
mkntfs -q -F -f -L BENCH "$dir/ntfs.vol"
truncate -s $((2047 * mib)) "$dir/ext3.vol"
mke2fs -q -F -t ext3 -I 128 -O ^resize_inode,^ext_attr "$dir/ext3.vol"
for i in 1 2 3 4; do
  head -c 256M /dev/urandom > "$dir/chunk"
  echo "$(sha256sum < "$dir/chunk" | cut -d' ' -f1) f$i.bin" >> "$dir/sums"
  ntfscp -f "$dir/ntfs.vol" "$dir/chunk" "f$i.bin" >/dev/null
  debugfs -w -R "write $dir/chunk f$i.bin" "$dir/ext3.vol" >/dev/null 2>&1
done
dd if="$dir/ntfs.vol" of="$src" bs=4M seek=$((2048 * 512)) oflag=seek_bytes conv=notrunc,sparse status=none
dd if="$dir/ext3.vol" of="$src" bs=4M seek=$(((2048 + 2047 * 2048) * 512)) oflag=seek_bytes conv=notrunc,sparse status=none
rm -f "$dir/ntfs.vol" "$dir/ext3.vol" "$dir/chunk"
sync "$src"
cat "$src" >/dev/null

source "$(dirname "$0")/../timing.sh"
fresh() { rm -f "$1"; truncate -s 5G "$1"; }
# checked IMAGE WHO: each volume of the copy passes its checker; ours
# also holds every file as it was written. (Each side runs in a subshell of
# its own: a failing check detaches its loop devices itself.)
bad() { losetup -d "$l1" "$l2" 2>/dev/null || true; echo "$1" >&2; exit 1; }
checked() {
  local l1 l2 starts i
  mapfile -t starts < <(sfdisk -d "$1" | sed -n 's/.*start= *\([0-9]*\), size= *\([0-9]*\).*/\1:\2/p')
  l1=$(losetup -f --show -o $((${starts[0]%%:*} * 512)) --sizelimit $((${starts[0]##*:} * 512)) "$1"); loops+=("$l1")
  l2=$(losetup -f --show -o $((${starts[1]%%:*} * 512)) --sizelimit $((${starts[1]##*:} * 512)) "$1"); loops+=("$l2")
  ntfsfix -n "$l1" >/dev/null || bad "$2: the NTFS copy fails ntfsfix -n"
  e2fsck -fn "$l2" >/dev/null 2>&1 || bad "$2: the ext3 copy fails e2fsck -fn"
  if [[ $2 == ours ]]; then
    for i in 1 2 3 4; do
      [[ "$(ntfscat "$l1" "f$i.bin" | sha256sum | cut -d' ' -f1) f$i.bin" == "$(sed -n ${i}p "$dir/sums")" ]] ||
        bad "ours: f$i.bin differs on the NTFS copy"
      [[ "$(debugfs -R "cat f$i.bin" "$l2" 2>/dev/null | sha256sum | cut -d' ' -f1) f$i.bin" == "$(sed -n ${i}p "$dir/sums")" ]] ||
        bad "ours: f$i.bin differs on the ext3 copy"
    done
  fi
  losetup -d "$l1" "$l2"; loops=()
}

dst=$dir/target.img
ours() { fresh "$dst"; timed "$bin" "$src" "$dst" proportional; checked "$dst" ours; rm -f "$dst"; }
theirs_copy() {
  sfdisk -d "$src" | sed '/^label-id/d' | sfdisk -q --no-reread --no-tell-kernel "$dst"
  local s1 s2 d1 d2
  s1=$(losetup -f --show -o $((2048 * 512)) --sizelimit $((2047 * mib)) "$src"); loops+=("$s1")
  s2=$(losetup -f --show -o $(((2048 + 2047 * 2048) * 512)) --sizelimit $((2047 * mib)) "$src"); loops+=("$s2")
  d1=$(losetup -f --show -o $((2048 * 512)) --sizelimit $((2047 * mib)) "$dst"); loops+=("$d1")
  d2=$(losetup -f --show -o $(((2048 + 2047 * 2048) * 512)) --sizelimit $((2047 * mib)) "$dst"); loops+=("$d2")
  partclone.ntfs -q -b -s "$s1" -o "$d1" -L "$dir/pc1.log"
  # partclone leaves out the NTFS backup boot sector behind the volume.
  dd if="$s1" of="$d1" bs=512 skip=$((2047 * 2048 - 1)) seek=$((2047 * 2048 - 1)) count=1 conv=notrunc status=none
  partclone.extfs -q -b -s "$s2" -o "$d2" -L "$dir/pc2.log"
  # Durable as ours is: the copies, not the rest of the machine's writes.
  sync "$d1" "$d2" "$dst"
  losetup -d "$s1" "$s2" "$d1" "$d2"; loops=()
}
theirs() { fresh "$dst"; timed theirs_copy; checked "$dst" partclone; rm -f "$dst"; }
paired "proportional disk copy, 2 GiB used" ours ours partclone theirs 2048
