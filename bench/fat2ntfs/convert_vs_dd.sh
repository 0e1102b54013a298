#!/usr/bin/env bash
# FAT32 to NTFS in place of a half-full 2 GiB volume, and the NTFS volume
# back into FAT32: the MB/s of data the conversion moves (sectors read plus
# written, as the disk layer counts them) against dd reading and writing as
# much on the same image (the roof). Prints the times, MB/s and the ratio
# (our MB/s / dd's; the goal is 0.5 or more). Every result is checked with
# ntfsfix or fsck.fat before its time counts.
set -euo pipefail
build=${ZYNK_BUILD_DIR:?set ZYNK_BUILD_DIR to a release build}
bin=$build/bench/fat2ntfs/zfs-convert
[[ -x $bin ]] || { echo "missing $bin (build with ZYNK_BENCH=ON)"; exit 1; }
for tool in mkfs.fat mcopy ntfsfix fsck.fat sfdisk; do
  command -v $tool >/dev/null || { echo "missing $tool (scripts/install-deps)"; exit 1; }
done
dir=$(mktemp -d)
loop=
trap '[[ -n $loop ]] && losetup -d "$loop"; rm -rf "$dir"' EXIT
img=$dir/disk.img
first=2048
sectors=$((2048 * 2048))
truncate -s $(( (first + sectors + 2048) * 512 )) "$img"
printf 'label: dos\nstart=%d, size=%d, type=c\n' $first $sectors | sfdisk -q "$img"
vol=$dir/vol.img
truncate -s $((sectors * 512)) "$vol"
mkfs.fat -F 32 -s 8 -n BENCH "$vol" >/dev/null
# Half of it in files of random data, in folders of many small files too.
dd if=/dev/urandom of="$dir/chunk" bs=1M count=64 status=none
mkdir -p "$dir/tree/small"
for i in $(seq 1 15); do cp "$dir/chunk" "$dir/tree/f$i.bin"; done
for i in $(seq 1 2000); do head -c $((i * 37 % 20000 + 1)) "$dir/chunk" > "$dir/tree/small/s$i.dat"; done
MTOOLS_SKIP_CHECK=1 mcopy -s -i "$vol" "$dir/tree/"* ::/
rm -rf "$dir/tree" "$dir/chunk"
dd if="$vol" of="$img" bs=4M seek=$((first * 512)) oflag=seek_bytes conv=notrunc,sparse status=none
rm -f "$vol"
source "$(dirname "$0")/../timing.sh"
# A conversion takes some milliseconds: each time is the median of `reps`
# runs, every one from the same volume, on the disk and in the page cache
# before the clock starts (the conversion's first sync point must not
# write out the fixture). Each conversion run is followed by a dd run, so
# that both see the machine in the same state.
reps=${ZYNK_BENCH_REPS:-7}
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
fresh() { cp --sparse=always "$1" "$img"; sync "$img"; cat "$img" >/dev/null; }
extract() { dd if="$img" of="$dir/check.img" bs=4M skip=$((first * 512)) iflag=skip_bytes count=$((sectors * 512)) iflag=count_bytes,skip_bytes status=none; }
# dd moving `n` sectors on the same image: read them from one place and
# write them at another, through the page cache as the conversion does,
# and on the disk when it ends, as the conversion's writes are when it
# returns (it syncs at every step it records). On a copy of the
# converted image, so that the image stays whole.
roof_once() {
  fresh "$dir/result.img"
  timed dd if="$img" of="$img" bs=1M count=$(($1 * 512)) skip=$((first * 512)) seek=$(((first + sectors / 2) * 512)) \
    iflag=count_bytes,skip_bytes oflag=seek_bytes conv=notrunc,fsync status=none
}
# convert <source image> <target>: the median seconds of the conversion
# and of dd moving as much; the sectors read and written. The first
# result, checked, is left in result.img.
convert() {
  local from=$1 target=$2 secs rd wr ours=() theirs=()
  for i in $(seq "$reps"); do
    fresh "$from"
    read -r secs rd wr < <("$bin" "$img" $first $sectors $target)
    ours+=("$secs")
    if [[ $i == 1 ]]; then
      sync "$img"
      extract
      if [[ $target == ntfs ]]; then ntfsfix -n "$dir/check.img" >/dev/null || { echo "ntfs: result fails ntfsfix" >&2; return 1; }
      else fsck.fat -n "$dir/check.img" >/dev/null || { echo "fat32: result fails fsck.fat" >&2; return 1; }; fi
      rm -f "$dir/check.img"
      cp --sparse=always "$img" "$dir/result.img"
    fi
    theirs+=("$(roof_once $(( (rd + wr) / 2 )))")
  done
  echo "$(printf '%s\n' "${ours[@]}" | median) $(printf '%s\n' "${theirs[@]}" | median) $rd $wr"
}
cp --sparse=always "$img" "$dir/fat.img"
from=$dir/fat.img
for target in ntfs fat32; do
  read -r secs theirs rd wr < <(convert "$from" $target) || exit 1
  moved=$(( (rd + wr) / 2 ))
  mb=$(awk -v n=$moved 'BEGIN { printf "%.1f", n * 512 / 1048576 }')
  what=$([[ $target == ntfs ]] && echo "FAT32 to NTFS in place" || echo "NTFS to FAT32 in place")
  report_ratio "$what" ours "$secs" dd "$theirs" "$mb"
  awk -v a="$secs" -v b="$theirs" -v w="$what" 'BEGIN { printf "%-34s share of the dd roof %.2f (goal 0.50)\n", w, b / a }'
  cp --sparse=always "$dir/result.img" "$dir/round.img"
  from=$dir/round.img
done
rm -f "$dir/fat.img"

# FAT32 to NTFS once more, of the FAT32 volume the round trip left, on a
# block device (a loop device over the image), which the disk layer writes
# through synchronously as it does a real disk; dd's roof writes
# synchronously too. Needs root.
if [[ $EUID -eq 0 ]] && command -v losetup >/dev/null; then
  ours=() theirs=()
  for i in $(seq "$reps"); do
    fresh "$dir/round.img"
    loop=$(losetup -f --show "$img")
    read -r secs rd wr < <("$bin" "$loop" $first $sectors ntfs)
    losetup -d "$loop"
    loop=
    ours+=("$secs")
    moved=$(( (rd + wr) / 2 ))
    if [[ $i == 1 ]]; then
      extract
      ntfsfix -n "$dir/check.img" >/dev/null || { echo "ntfs on a device: result fails ntfsfix"; exit 1; }
      rm -f "$dir/check.img"
      cp --sparse=always "$img" "$dir/result.img"
    fi
    fresh "$dir/result.img"
    loop=$(losetup -f --show "$img")
    theirs+=("$(timed dd if="$loop" of="$loop" bs=1M count=$((moved * 512)) skip=$((first * 512)) \
      seek=$(((first + sectors / 2) * 512)) iflag=count_bytes,skip_bytes oflag=seek_bytes,sync conv=notrunc status=none)")
    losetup -d "$loop"
    loop=
  done
  secs=$(printf '%s\n' "${ours[@]}" | median)
  theirs=$(printf '%s\n' "${theirs[@]}" | median)
  mb=$(awk -v n=$moved 'BEGIN { printf "%.1f", n * 512 / 1048576 }')
  what="FAT32 to NTFS on a device"
  report_ratio "$what" ours "$secs" dd "$theirs" "$mb"
  awk -v a="$secs" -v b="$theirs" -v w="$what" 'BEGIN { printf "%-34s share of the dd roof %.2f (goal 0.50)\n", w, b / a }'
fi
