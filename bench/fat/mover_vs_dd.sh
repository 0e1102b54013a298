#!/usr/bin/env bash
# The sector mover against dd on the same image: 512 MiB of random data moved
# by 600 MiB (no overlap), once as a plain copy (one flush at the end, as dd
# conv=fdatasync) and once restartable (dd oflag=dsync: every request
# durable); then restartable by 1 MiB towards the disk's start, where every
# chunk overlaps the source of the one before. Prints the medians of paired
# runs and the ratio (mover time / dd time; below 1.00 the mover is faster).
# Both are timed from outside, process start included; after each run of the
# mover the target must equal the source.
set -euo pipefail
build=${ZYNK_BUILD_DIR:?set ZYNK_BUILD_DIR to a release build}
bin=$build/bench/fat/zfat-move
[[ -x $bin ]] || { echo "missing $bin (build with ZYNK_BENCH=ON)"; exit 1; }
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
img=$dir/disk.img
truncate -s 1200M "$img"
# A table on the image, so restart support has a master boot record to keep.
printf 'label: dos\nstart=2048, size=1048576, type=83\n' | sfdisk -q "$img"
dd if=/dev/urandom of="$dir/data" bs=1M count=512 status=none
dd if="$dir/data" of="$img" bs=1M seek=1 conv=notrunc status=none
sync "$img"
from=2048 to=$((2048 + 600 * 2048)) count=$((512 * 2048))

source "$(dirname "$0")/../timing.sh"

# dd in requests of the mover's chunk (4,064 sectors).
dd_copy() {
  dd if="$img" of="$img" bs=2080768 iflag=skip_bytes,count_bytes oflag="seek_bytes$1" skip=$(($2 * 512)) \
     seek=$(($3 * 512)) count=$((count * 512)) conv=notrunc,fdatasync status=none
}
# The first, middle and last sector of the target are spoilt before the
# mover runs, so a mover that did nothing cannot pass the check.
spoil() {
  local at
  for at in $1 $(($1 + count / 2)) $(($1 + count - 1)); do
    dd if=/dev/zero of="$img" bs=512 seek=$at count=1 conv=notrunc status=none
  done
  sync "$img"
}
# The target must hold the data, and the table must be back in sector 0.
check() {
  cmp -s "$dir/data" <(dd if="$img" bs=512 skip=$1 count=$count status=none) ||
    { echo "mover: the target differs from the source" >&2; exit 1; }
  sfdisk --verify "$img" >/dev/null 2>&1 || { echo "mover: the table fails sfdisk --verify" >&2; exit 1; }
}
ours_copy() { spoil $to; timed "$bin" "$img" $from $to $count; check $to; }
ours_restart() { spoil $to; timed "$bin" "$img" $from $to $count restart; check $to; }
dd_fdatasync() { timed dd_copy "" $from $to; }
dd_dsync() { timed dd_copy ",dsync" $from $to; }
# A warm-up pass: the target's blocks are written once before anything is timed.
dd_copy "" $from $to
paired "copy, one flush" mover ours_copy dd dd_fdatasync 512
paired "restartable / dsync" mover ours_restart dd dd_dsync 512

# Overlapping: the data moves 1 MiB down (chunks of 2,048 sectors) and back
# up again, so each round starts from the same place.
near=$((from + 2048))
ours_overlap() {
  local s
  s=$(timed "$bin" "$img" $near $from $count restart)
  check $from
  timed "$bin" "$img" $from $near $count restart >/dev/null
  echo "$s"
}
dd_overlap() { timed dd if="$img" of="$img" bs=1048576 skip=$((near / 2048)) seek=$((from / 2048)) count=512 \
               conv=notrunc oflag=dsync status=none; }
# dd cannot copy an overlapping range upwards: its round only goes down, and
# the data is put back for the next round untimed, synced as the mover's
# move back is: what it left unwritten would land in the next run's syncs.
put_back() { dd if="$dir/data" of="$img" bs=1M seek=$((near / 2048)) conv=notrunc,fsync status=none; }
dd_overlap_round() {
  local s
  s=$(dd_overlap)
  put_back
  echo "$s"
}
put_back
paired "restartable, overlapping by 1 MiB" mover ours_overlap dd dd_overlap_round 512
