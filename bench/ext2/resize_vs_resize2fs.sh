#!/usr/bin/env bash
# The in-place shrink of a populated 2 GiB ext3 partition (mke2fs's defaults
# for ext3, 4 KiB blocks) to 70 % of its size, each side on its own copy of
# the same disk image, in paired runs: the shrink queued and applied
# through the whole engine (restart support around it, the table written
# after it) against resize2fs plus sfdisk for the table; then the engine's
# job alone in fast mode against resize2fs alone. Three volumes: 20,000
# small files and 880 MiB of larger ones spread over the whole volume
# (every other one of 44 files of 40 MiB is deleted again); 15 files of 64
# MiB written (debugfs) behind a filler that mke2fs put in and that is then
# deleted, so that they begin some 800 MiB into the volume and about 330
# MiB of them lie past the new end; and the mixed tree of a user's disk
# (tree.sh: about 220 files of 0 to 23 MiB in 8 folders) copied through a
# loop mount behind a filler of 800 MiB that is then deleted. Both sides
# write to a fully allocated file as to a disk: ours to a copy of the disk
# image, resize2fs to one of the partition alone, its table to a copy of
# the table; each is durable at its end, resize2fs's by a sync of its
# files. Each side's run is set beside dd copying the bytes the shrink
# moves once (synced, into a new file), timed just before it. Prints the
# medians with their ranges, each side over dd and the ratio (our time /
# theirs; below 1.00 we are faster), whole processes timed from outside.
# Each result is checked with e2fsck -fn before its time counts, ours also
# file by file. BENCH_LAYOUTS picks some of the volumes (spread behind
# tree).
set -euo pipefail
build=${ZYNK_BUILD_DIR:?set ZYNK_BUILD_DIR to a release build}
bin=$build/bench/ext2/zext2-resize
[[ -x $bin ]] || { echo "missing $bin (build with ZYNK_BENCH=ON)"; exit 1; }
for tool in mke2fs e2fsck resize2fs debugfs dumpe2fs sfdisk losetup blkls mount; do
  command -v $tool >/dev/null || { echo "missing $tool (scripts/install-deps)"; exit 1; }
done
source "$(dirname "$0")/../timing.sh"
source "$(dirname "$0")/../queued.sh"
source "$(dirname "$0")/../moved.sh"
source "$(dirname "$0")/../tree.sh"
dir=$(mktemp -d)
mnt=$dir/mnt
mkdir "$mnt"
trap 'mountpoint -q "$mnt" && umount "$mnt"; rm -rf "$dir"' EXIT
first=2048
sectors=$((4 * 1024 * 1024))
blocks=$((sectors / 8 * 70 / 100))   # 70 % in 4 KiB blocks
new=$((blocks * 8))
img=$dir/disk.img
# make_volume spread|behind|tree: the disk image $img, the files' sums in
# $dir/sums and the names of those to check in $dir/big (none: every file).
make_volume() {
  local vol=$dir/volume.img i
  rm -rf "$dir/root" "$img"
  mkdir -p "$dir/root"
  truncate -s $((sectors * 512)) "$vol"
  : > "$dir/rm.cmd"
  : > "$dir/big"
  if [[ $1 == tree ]]; then
    mke2fs -q -F -t ext3 -b 4096 "$vol"
    mount -o loop "$vol" "$mnt"
    head -c 800M /dev/zero > "$mnt/filler.bin"
    mixed_tree "$dir/tree" "$dir/sums"
    cp -r "$dir/tree/." "$mnt/"
    rm -rf "$mnt/filler.bin" "$dir/tree"
    umount "$mnt"
  elif [[ $1 == spread ]]; then
    mkdir -p "$dir/root/many" "$dir/root/big"
    for i in $(seq 1 20000); do echo "file $i" > "$dir/root/many/f$i"; done
    for i in $(seq 1 44); do head -c 40M /dev/urandom > "$dir/root/big/b$i.bin"; done
    for i in $(seq 1 2 44); do echo "/big/b$i.bin"; done > "$dir/big"
    (cd "$dir/root/big" && for i in $(seq 1 2 44); do sha256sum "b$i.bin"; done) > "$dir/sums"
    mke2fs -q -F -t ext3 -b 4096 -d "$dir/root" "$vol"
    # Spread the data: every other big file goes, so what is left reaches the end.
    for i in $(seq 2 2 44); do echo "rm /big/b$i.bin"; done > "$dir/rm.cmd"
  else
    # Not zeros: mke2fs -d leaves blocks of zeros out of a file.
    head -c 712M /dev/zero | tr '\0' '\377' > "$dir/root/filler.bin"
    mke2fs -q -F -t ext3 -b 4096 -d "$dir/root" "$vol"
    rm -f "$dir/root/filler.bin"
    : > "$dir/rm.cmd"
    for i in $(seq 1 15); do
      head -c 64M /dev/urandom > "$dir/root/f$i.bin"
      echo "write $dir/root/f$i.bin f$i.bin" >> "$dir/rm.cmd"
      echo "/f$i.bin"
    done > "$dir/big"
    (cd "$dir/root" && sha256sum f*.bin) > "$dir/sums"
    echo "rm /filler.bin" >> "$dir/rm.cmd"
  fi
  [[ ! -s $dir/rm.cmd ]] || debugfs -w -f "$dir/rm.cmd" "$vol" >/dev/null 2>&1
  rm -rf "$dir/root"
  e2fsck -fy "$vol" >/dev/null 2>&1 || true
  truncate -s $(((first + sectors) * 512)) "$img"
  printf 'label: dos\nstart=%d, size=%d, type=83\n' $first $sectors | sfdisk -q "$img"
  dd if="$vol" of="$img" bs=4M seek=$((first * 512)) oflag=seek_bytes conv=notrunc,sparse status=none
  rm -f "$vol"
}
work=$dir/work.img
# resize2fs's partition and table.
part=$dir/part.img
table=$dir/table.img
queue_resize $first $new > "$dir/shrink.txt"

fresh() { fresh_copy "$img" "$work"; }
fresh_theirs() { fresh_part "$img" $first $sectors "$part"; table_copy "$img" "$table"; }
# checked WHO VOLUME [TABLE]: the volume at its new size passes e2fsck;
# with a TABLE, that partition table names that size too.
checked() {
  [[ -z ${3:-} ]] || table_names "$1" "$3" $new
  local ok=1
  e2fsck -fn "$2" >/dev/null 2>&1 || { echo "$1: the result fails e2fsck -fn" >&2; ok=0; }
  if ((ok)) && [[ $1 == ours ]]; then
    mkdir "$dir/out"
    if [[ -s $dir/big ]]; then
      while read -r f; do echo "dump $f $dir/out/${f##*/}"; done < "$dir/big" > "$dir/dump.cmd"
      debugfs -f "$dir/dump.cmd" "$2" >/dev/null 2>&1
    else
      debugfs -R "rdump / $dir/out" "$2" >/dev/null 2>&1
    fi
    (cd "$dir/out" && sha256sum -c --quiet ../sums) >&2 || { echo "ours: the files differ" >&2; ok=0; }
    rm -rf "$dir/out"
  fi
  ((ok)) || exit 1
}
# Ours is checked through a loop device of its partition.
checked_ours() {
  local l
  l=$(loop_of "$work" $first $new)
  (checked ours "$l" "$@") || { losetup -d "$l"; exit 1; }
  losetup -d "$l"
  rm -f "$work"
}
checked_theirs() { checked resize2fs "$part" "$@"; rm -f "$part" "$table"; }
# Its result made durable, as ours is.
theirs_alone() { resize2fs "$part" $blocks >/dev/null 2>&1 && sync "$part"; }
theirs_table() { theirs_alone && echo ",$new" | sfdisk -q --no-reread --no-tell-kernel -N 1 "$table" && sync "$table"; }
ours_queued() { fresh; timed queued "$work" "$dir/shrink.txt"; checked_ours "$work"; }
theirs_queued() { fresh_theirs; timed theirs_table; checked_theirs "$table"; }
ours_fast() { fresh; timed "$bin" "$work" $new $first; checked_ours; }
theirs_fast() { fresh_theirs; timed theirs_alone; checked_theirs; }
# dd copying what lies past the new end, the bytes the shrink moves.
roof() { dd_roof "$img" $(((first + new) / 2048)) "$moved"; }
for layout in ${BENCH_LAYOUTS:-spread behind tree}; do
  make_volume $layout
  moved=$(moved_mib ext3 "$img" $first $new)
  case $layout in
    spread) label="ext3 2 GiB -> 70 %, files spread" ;;
    behind) label="ext3 2 GiB -> 70 %, files behind a filler" ;;
    *) label="ext3 2 GiB -> 70 %, a mixed tree behind a filler" ;;
  esac
  paired_roof "$label, queued" ours ours_queued resize2fs theirs_queued roof "$moved"
  paired_roof "... the job alone, fast mode" ours ours_fast resize2fs theirs_fast roof "$moved"
done
