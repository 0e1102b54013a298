#!/usr/bin/env bash
# The in-place shrink of a 2 GiB NTFS partition holding 960 MiB of files to
# 70 % of its size, each side on its own copy of the same disk image, in
# paired runs: the shrink queued and applied through the whole engine
# (restart support around it, the table written after it) against
# ntfsresize plus sfdisk for the table; then the engine's job alone in fast
# mode against ntfsresize alone. Two volumes, made with mkntfs and filled
# through an ntfs-3g mount: 120 files of 8 MiB, each followed by a filler of
# 6 MiB that is removed again, so that the data lies all over the volume;
# and 15 files of 64 MiB written behind a filler that is then removed, so
# that they begin some 800 MiB into the volume and about a third of them
# lies past the new end. Each side's run is set beside dd copying the bytes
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
# make_volume scattered|behind: the disk image $img, the files' sums in
# $dir/sums.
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
  else
    # ntfs-3g keeps the first 256 MiB for $MFT: the filler takes the rest
    # up to 776 MiB.
    head -c 520M /dev/zero > "$mnt/filler.bin"
    for i in $(seq 1 15); do head -c 64M /dev/urandom > "$mnt/f$i.bin"; done
    rm "$mnt/filler.bin"
  fi
  (cd "$mnt" && sha256sum -- f*.bin) > "$dir/sums"
  umount "$mnt"
  dd if="$vol" of="$img" bs=4M seek=$((first * 512)) oflag=seek_bytes conv=notrunc,sparse status=none
  rm -f "$vol"
}
work=$dir/work.img
queue_resize $first $new > "$dir/shrink.txt"

fresh() { fresh_copy "$img" "$work"; }
# checked WHO [table]: the volume at its new size passes both checkers;
# with "table" the partition table names that size too.
checked() {
  [[ ${2:-} != table ]] || table_names "$1" "$work" $new
  loop=$(loop_of "$work" $first $new)
  local ok=1
  ntfsfix -n "$loop" >/dev/null || { echo "$1: the shrunk volume fails ntfsfix -n" >&2; ok=0; }
  ntfsresize -i -f -n "$loop" >/dev/null || { echo "$1: the shrunk volume fails ntfsresize -i" >&2; ok=0; }
  if ((ok)) && [[ $1 == ours ]]; then
    ntfs-3g -o ro "$loop" "$mnt"
    (cd "$mnt" && sha256sum -c --quiet "$dir/sums") >&2 || { echo "ours: the files differ" >&2; ok=0; }
    umount "$mnt"
  fi
  losetup -d "$loop"; loop=
  ((ok)) || exit 1
  rm -f "$work"
}
ntfsresize_loop() {
  local l
  l=$(loop_of "$work" $first $sectors)
  echo y | ntfsresize -f -s $((new * 512)) "$l" >/dev/null || { losetup -d "$l"; return 1; }
  losetup -d "$l"
}
# Its result made durable, as ours is.
theirs_alone() { ntfsresize_loop && sync "$work"; }
theirs_table() { ntfsresize_loop && echo ",$new" | sfdisk -q --no-reread --no-tell-kernel -N 1 "$work" && sync "$work"; }
ours_queued() { fresh; timed queued "$work" "$dir/shrink.txt"; checked ours table; }
theirs_queued() { fresh; timed theirs_table; checked ntfsresize table; }
ours_fast() { fresh; timed "$bin" "$work" $new $first; checked ours; }
theirs_fast() { fresh; timed theirs_alone; checked ntfsresize; }
# dd copying what lies past the new end, the bytes the shrink moves.
roof() { dd_roof "$img" $(((first + new) / 2048)) "$moved"; }
for layout in scattered behind; do
  make_volume $layout
  moved=$(moved_mib ntfs "$img" $first $new)
  label="NTFS 2 GiB -> 70 %, files spread"
  [[ $layout == scattered ]] || label="NTFS 2 GiB -> 70 %, files behind a filler"
  paired_roof "$label, queued" ours ours_queued ntfsresize theirs_queued roof "$moved"
  paired_roof "... the job alone, fast mode" ours ours_fast ntfsresize theirs_fast roof "$moved"
done
