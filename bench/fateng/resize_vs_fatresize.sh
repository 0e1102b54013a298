#!/usr/bin/env bash
# Shrinks the same populated 2 GiB FAT32 volume (1 GiB in large files, a
# folder of 2,000 small ones) to 1.5 GiB with our engine and with
# fatresize, twice: with the files at the volume's start (nothing to move),
# and with them behind 900 MiB of free space (what lies past the new end
# moves). Prints both times and the ratio (our time / theirs; below 1.00 we
# are faster). Each result is checked with fsck.fat before its time counts.
set -euo pipefail
build=${ZYNK_BUILD_DIR:?set ZYNK_BUILD_DIR to a release build}
bin=$build/bench/fateng/zfat-resize
[[ -x $bin ]] || { echo "missing $bin (build with ZYNK_BENCH=ON)"; exit 1; }
for tool in mkfs.fat mcopy mdel fsck.fat fatresize sfdisk; do
  command -v $tool >/dev/null || { echo "missing $tool (scripts/install-deps)"; exit 1; }
done
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
src=$dir/source.img
first=2048
sectors=$((2048 * 2048))
new=$((3 * 1024 * 1024))
export MTOOLS_SKIP_CHECK=1

# make_source FILLER_MIB: the populated volume at sector 2048 of $src, its
# files written after a filler of that size that is then deleted.
make_source() {
  local filler=$1 vol=$dir/volume.img
  rm -f "$src"
  truncate -s $(((first + sectors) * 512)) "$src"
  echo "label: dos
start=$first, size=$sectors, type=c" | sfdisk -q "$src"
  truncate -s $((sectors * 512)) "$vol"
  # No label: fatresize drops the boot sector's copy, which fsck.fat then reports.
  mkfs.fat -F 32 "$vol" >/dev/null
  if ((filler > 0)); then
    truncate -s $((filler * 1024 * 1024)) "$dir/FILLER.BIN"
    mcopy -i "$vol" "$dir/FILLER.BIN" ::/
    rm -f "$dir/FILLER.BIN"
  fi
  dd if=/dev/urandom of="$dir/chunk" bs=1M count=64 status=none
  local files=() i
  for i in $(seq 1 16); do cp "$dir/chunk" "$dir/f$i.bin"; files+=("$dir/f$i.bin"); done
  mkdir "$dir/SMALL"
  for i in $(seq 1 2000); do echo "$i" > "$dir/SMALL/S$i.TXT"; done
  mcopy -s -i "$vol" "${files[@]}" "$dir/SMALL" ::/
  rm -rf "$dir"/f*.bin "$dir/chunk" "$dir/SMALL"
  if ((filler > 0)); then mdel -i "$vol" ::/FILLER.BIN; fi
  dd if="$vol" of="$src" bs=4M seek=$((first * 512)) oflag=seek_bytes conv=notrunc,sparse status=none
  rm -f "$vol"
}

source "$(dirname "$0")/../timing.sh"
# fatresize rounds the size it is given: the volume is checked at the size
# its boot sector gives.
checked() {
  local img=$1 what=$2 out=$dir/check.img total
  total=$(od -An -t u4 -j $((first * 512 + 32)) -N 4 "$img" | tr -d ' ')
  dd if="$img" of="$out" bs=4M skip=$((first * 512)) iflag=skip_bytes count=$((total * 512)) iflag=count_bytes,skip_bytes status=none
  fsck.fat -n "$out" >/dev/null || { echo "$what: result fails fsck.fat"; exit 1; }
  rm -f "$out"
}

# compare WHAT: both tools on copies of $src.
compare() {
  local ours_img=$dir/ours.img theirs_img=$dir/theirs.img ours theirs
  cp --sparse=always "$src" "$ours_img"
  cat "$ours_img" >/dev/null
  ours=$("$bin" "$ours_img" $first $new c)
  checked "$ours_img" ours
  rm -f "$ours_img"
  cp --sparse=always "$src" "$theirs_img"
  cat "$theirs_img" >/dev/null
  theirs=$(timed fatresize -q -n 1 -s $((new * 512)) "$theirs_img")
  checked "$theirs_img" fatresize
  rm -f "$theirs_img"
  report_ratio "$1" ours "$ours" fatresize "$theirs" 1024
}

make_source 0
compare "FAT32 2 GiB -> 1.5 GiB vs fatresize"
make_source 900
compare "... files behind 900 MiB free space"
