#!/usr/bin/env bash
# Shrinks the same populated 2 GiB FAT32 partition (960 MiB in large files,
# a folder of 2,000 small ones) to 70 % of its size with our engine and with
# fatresize (which also writes the table), each on its own fully allocated
# copy of the disk image (as a disk is), in paired runs: the shrink queued
# and applied through the whole engine (restart support around it, the
# table written after it), and the job alone in fast mode; both with the
# files at the volume's start (nothing to move), and with them written
# behind a filler of 800 MiB that is then deleted (what lies past the new
# end, some 330 MiB, moves); then the mixed tree of a user's disk (tree.sh:
# about 220 files of 0 to 23 MiB in 8 folders, written with mtools) behind
# the same filler. Where data moves, each side's run is set beside dd
# copying the bytes the shrink moves once (synced, into a new file), timed
# just before it. Prints the medians with their ranges (and each side over
# dd) and the ratio (our time / theirs; below 1.00 we are faster), whole
# processes timed from outside, fatresize's result synced as ours is. Each
# result is checked with fsck.fat before its time counts, ours also file by
# file. BENCH_LAYOUTS picks some of the volumes (start behind tree).
set -euo pipefail
build=${ZYNK_BUILD_DIR:?set ZYNK_BUILD_DIR to a release build}
bin=$build/bench/fateng/zfat-resize
[[ -x $bin ]] || { echo "missing $bin (build with ZYNK_BENCH=ON)"; exit 1; }
for tool in mkfs.fat mcopy mdel fsck.fat fatresize sfdisk losetup blkls; do
  command -v $tool >/dev/null || { echo "missing $tool (scripts/install-deps)"; exit 1; }
done
source "$(dirname "$0")/../timing.sh"
source "$(dirname "$0")/../queued.sh"
source "$(dirname "$0")/../moved.sh"
source "$(dirname "$0")/../tree.sh"
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
src=$dir/source.img
first=2048
sectors=$((2048 * 2048))
new=$((sectors * 70 / 100))
export MTOOLS_SKIP_CHECK=1

# make_source FILLER_MIB [tree]: the populated volume at sector 2048 of
# $src, its files (with "tree", the mixed tree) written after a filler of
# that size that is then deleted; their sums in $dir/sums.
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
  local files=() i
  if [[ ${2:-} == tree ]]; then
    mixed_tree "$dir/tree" "$dir/sums"
    mcopy -s -i "$vol" "$dir"/tree/* ::/
    rm -rf "$dir/tree"
  else
    for i in $(seq 1 15); do head -c 64M /dev/urandom > "$dir/f$i.bin"; files+=("$dir/f$i.bin"); done
    mkdir "$dir/SMALL"
    for i in $(seq 1 2000); do echo "$i" > "$dir/SMALL/S$i.TXT"; done
    (cd "$dir" && sha256sum -- f*.bin) > "$dir/sums"
    mcopy -s -i "$vol" "${files[@]}" "$dir/SMALL" ::/
    rm -rf "$dir"/f*.bin "$dir/SMALL"
  fi
  if ((filler > 0)); then mdel -i "$vol" ::/FILLER.BIN; fi
  dd if="$vol" of="$src" bs=4M seek=$((first * 512)) oflag=seek_bytes conv=notrunc,sparse status=none
  rm -f "$vol"
}

# fatresize rounds the size it is given: the volume is checked at the size
# its boot sector gives, inside the partition the table names.
# checked WHO
checked() {
  local total size l ok=1 i
  total=$(od -An -t u4 -j $((first * 512 + 32)) -N 4 "$work" | tr -d ' ')
  size=$(sfdisk -d "$work" | sed -n 's/.*size= *\([0-9]*\),.*/\1/p')
  sfdisk --verify "$work" >/dev/null 2>&1 || { echo "$1: the table fails sfdisk --verify" >&2; exit 1; }
  ((total <= size)) || { echo "$1: the volume is larger than its partition" >&2; exit 1; }
  l=$(loop_of "$work" $first $total)
  fsck.fat -n "$l" >/dev/null || { echo "$1: result fails fsck.fat" >&2; ok=0; }
  losetup -d "$l"
  ((ok)) || exit 1
  if [[ $1 == ours ]]; then
    # Every file, out through mtools; the sums name those to compare.
    mkdir "$dir/out"
    mcopy -s -n -i "$work@@$((first * 512))" '::*' "$dir/out/"
    (cd "$dir/out" && sha256sum -c --quiet ../sums) >&2 || { echo "ours: the files differ" >&2; exit 1; }
    rm -rf "$dir/out"
  fi
  rm -f "$work"
}

work=$dir/work.img
queue_resize $first $new > "$dir/shrink.txt"
fresh() { fresh_copy "$src" "$work"; }
ours_queued() { fresh; timed queued "$work" "$dir/shrink.txt"; checked ours; }
ours_fast() { fresh; timed "$bin" "$work" $first $new c; checked ours; }
fatresize_synced() { fatresize -q -n 1 -s $((new * 512)) "$work" && sync "$work"; }
theirs() { fresh; timed fatresize_synced; checked fatresize; }
# dd copying what lies past the new end, the bytes the shrink moves.
roof() { dd_roof "$src" $(((first + new) / 2048)) "$moved"; }

for layout in ${BENCH_LAYOUTS:-start behind tree}; do
  case $layout in
    start)
      make_source 0
      paired "FAT32 2 GiB -> 70 %, queued" ours ours_queued fatresize theirs 960
      paired "... the job alone, fast mode" ours ours_fast fatresize theirs 960
      continue ;;
    behind)
      make_source 800
      label="FAT32 2 GiB -> 70 %, files behind an 800 MiB filler" ;;
    *)
      make_source 800 tree
      label="FAT32 2 GiB -> 70 %, a mixed tree behind an 800 MiB filler" ;;
  esac
  moved=$(moved_mib fat "$src" $first $new)
  paired_roof "$label, queued" ours ours_queued fatresize theirs roof "$moved"
  paired_roof "... the job alone, fast mode" ours ours_fast fatresize theirs roof "$moved"
done
