#!/usr/bin/env bash
# The in-place shrink of a 2 GiB NTFS partition holding 960 MiB of files to
# 70 % of its size, each side on its own copy of the same disk image, in
# paired runs: the shrink queued and applied through the whole engine
# (restart support around it, the table written after it) against
# ntfsresize plus sfdisk for the table; then the engine's job alone in fast
# mode against ntfsresize alone. Three volumes, made with mkntfs and filled
# through an ntfs-3g mount: 120 files of 8 MiB, each followed by a filler of
# 6 MiB that is removed again, so that the data lies all over the volume;
# 15 files of 64 MiB written behind a filler that is then removed, so that
# they begin some 800 MiB into the volume and about a third of them lies
# past the new end; and the mixed tree of a user's disk (tree.sh: about
# 220 files of 0 to 23 MiB in 8 folders) behind such a filler. Both sides
# write to a fully allocated file as to a disk: ours to a copy of the disk
# image, ntfsresize to one of the partition alone (it takes no offset), its
# table to a copy of the table; each is durable at its end, ntfsresize's by
# a sync of its files. Each side's run is set beside dd copying the bytes
# the shrink moves once (synced, into a new file), timed just before it.
# Every result is checked with ntfsfix -n and ntfsresize -i, ours also file
# by file against the files written, before its time counts. Prints the
# medians with their ranges, each side over dd and the ratio (ours /
# theirs; below 1.00 the engine is faster), whole processes timed from
# outside.
set -euo pipefail
build=${ZYNK_BUILD_DIR:?set ZYNK_BUILD_DIR to a release build}
bin=$build/bench/ntfs/zntfs-shrink
[[ -x $bin ]] || { echo "missing $bin (build with ZYNK_BENCH=ON)"; exit 1; }
for tool in mkntfs ntfs-3g ntfsresize ntfsfix sfdisk losetup blkls; do
  command -v $tool >/dev/null || { echo "missing $tool (scripts/install-deps)"; exit 1; }
done
source "$(dirname "$0")/../timing.sh"
source "$(dirname "$0")/../queued.sh"
source "$(dirname "$0")/../moved.sh"
source "$(dirname "$0")/../tree.sh"
dir=$(mktemp -d)
mnt=$dir/mnt
mkdir "$mnt"
loop=
cleanup() { mountpoint -q "$mnt" && umount "$mnt"; [[ -z $loop ]] || losetup -d "$loop" 2>/dev/null || true; rm -rf "$dir"; }
trap cleanup EXIT
first=2048
sectors=$((4 * 1024 * 1024))
new=$((sectors * 70 / 100))
img=$dir/disk.img
# make_volume scattered|behind|tree: the disk image $img, the files' sums
# in $dir/sums.
make_volume() {
  local vol=$dir/volume.img i
  rm -f "$img"
  truncate -s $(((first + sectors) * 512)) "$img"
  printf 'label: dos\nstart=%d, size=%d, type=7\n' $first $sectors | sfdisk -q "$img"
  truncate -s $((sectors * 512)) "$vol"
  mkntfs -Q -F -q -p $first -H 255 -S 63 "$vol" >/dev/null 2>&1
  ntfs-3g "$vol" "$mnt"
  if [[ $1 == scattered ]]; then
    for i in $(seq 1 120); do
      head -c 8M /dev/urandom > "$mnt/f$i.bin"
      head -c 6M /dev/zero > "$mnt/g$i.bin"
    done
    rm "$mnt"/g*.bin
    (cd "$mnt" && sha256sum -- f*.bin) > "$dir/sums"
  elif [[ $1 == behind ]]; then
    # ntfs-3g keeps the first 256 MiB for $MFT: the filler takes the rest
    # up to 776 MiB.
    head -c 520M /dev/zero > "$mnt/filler.bin"
    for i in $(seq 1 15); do head -c 64M /dev/urandom > "$mnt/f$i.bin"; done
    rm "$mnt/filler.bin"
    (cd "$mnt" && sha256sum -- f*.bin) > "$dir/sums"
  else
    # The filler takes the volume up to 800 MiB, after $MFT's 256.
    head -c 544M /dev/zero > "$mnt/filler.bin"
    mixed_tree "$dir/tree" "$dir/sums"
    cp -r "$dir/tree/." "$mnt/"
    rm -rf "$mnt/filler.bin" "$dir/tree"
  fi
  umount "$mnt"
  dd if="$vol" of="$img" bs=4M seek=$((first * 512)) oflag=seek_bytes conv=notrunc,sparse status=none
  rm -f "$vol"
}
work=$dir/work.img
# ntfsresize's partition and table.
part=$dir/part.img
table=$dir/table.img
queue_resize $first $new > "$dir/shrink.txt"

fresh() { fresh_copy "$img" "$work"; }
fresh_theirs() { fresh_part "$img" $first $sectors "$part"; table_copy "$img" "$table"; }
# checked WHO VOLUME [TABLE]: the volume at its new size passes both
# checkers; with a TABLE, that partition table names that size too.
checked() {
  [[ -z ${3:-} ]] || table_names "$1" "$3" $new
  local ok=1
  ntfsfix -n "$2" >/dev/null || { echo "$1: the shrunk volume fails ntfsfix -n" >&2; ok=0; }
  ntfsresize -i -f -n "$2" >/dev/null || { echo "$1: the shrunk volume fails ntfsresize -i" >&2; ok=0; }
  if ((ok)) && [[ $1 == ours ]]; then
    ntfs-3g -o ro "$2" "$mnt"
    (cd "$mnt" && sha256sum -c --quiet "$dir/sums") >&2 || { echo "ours: the files differ" >&2; ok=0; }
    umount "$mnt"
  fi
  ((ok)) || exit 1
}
# Ours is checked through a loop device of its partition.
checked_ours() {
  loop=$(loop_of "$work" $first $new)
  (checked ours "$loop" "$@") || { losetup -d "$loop"; exit 1; }
  losetup -d "$loop"; loop=
  rm -f "$work"
}
# ntfsfix seeks the backup boot sector at the end of the file: it is cut to
# the size the table now names, as the partition ends there.
checked_theirs() { truncate -s $((new * 512)) "$part"; checked ntfsresize "$part" "$@"; rm -f "$part" "$table"; }
# Its result made durable, as ours is.
theirs_alone() { echo y | ntfsresize -f -s $((new * 512)) "$part" && sync "$part"; }
theirs_table() { theirs_alone && echo ",$new" | sfdisk -q --no-reread --no-tell-kernel -N 1 "$table" && sync "$table"; }
ours_queued() { fresh; timed queued "$work" "$dir/shrink.txt"; checked_ours "$work"; }
theirs_queued() { fresh_theirs; timed theirs_table; checked_theirs "$table"; }
ours_fast() { fresh; timed "$bin" "$work" $new $first; checked_ours; }
theirs_fast() { fresh_theirs; timed theirs_alone; checked_theirs; }
# dd copying what lies past the new end, the bytes the shrink moves.
roof() { dd_roof "$img" $(((first + new) / 2048)) "$moved"; }
for layout in ${BENCH_LAYOUTS:-scattered behind tree}; do
  make_volume $layout
  moved=$(moved_mib ntfs "$img" $first $new)
  case $layout in
    scattered) label="NTFS 2 GiB -> 70 %, files spread" ;;
    behind) label="NTFS 2 GiB -> 70 %, files behind a filler" ;;
    *) label="NTFS 2 GiB -> 70 %, a mixed tree behind a filler" ;;
  esac
  paired_roof "$label, queued" ours ours_queued ntfsresize theirs_queued roof "$moved"
  paired_roof "... the job alone, fast mode" ours ours_fast ntfsresize theirs_fast roof "$moved"
done
