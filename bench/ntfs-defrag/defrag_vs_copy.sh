#!/usr/bin/env bash
# Defragments NTFS volumes through the driver and prints each time beside
# the time ntfsclone takes to copy the volume's used clusters once. The
# volume: 256 MiB, 500 files of 256 KiB written through ntfs-3g with every
# other one deleted, then one file of 100 MiB written whole into the holes.
# Neither a free run nor the free space in total holds that file, so the
# driver only looks; the same volume grown by 128 MiB (ntfsresize) has the
# run, and the file is moved into it.
# Each result is checked with ntfsfix -n, ntfsresize and a read of the
# large file first.
set -euo pipefail
source "$(dirname "$0")/../timing.sh"
tool="$ZYNK_BUILD_DIR/bench/ntfs-defrag/zynk_ntfs_defrag"
[[ -x "$tool" ]] || { echo "zynk_ntfs_defrag not built"; exit 1; }
for t in mkntfs ntfs-3g ntfsclone ntfsfix ntfsresize ntfsinfo ntfscat python3; do
  command -v $t >/dev/null || { echo "missing $t"; exit 1; }
done
root=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
runs() { ntfsinfo -f -F /large.bin -v "$1" 2>/dev/null | sed -n 's/^Total runs: \([0-9]*\).*/\1/p'; }
# bench <label> <grow MiB> <runs after must be fewer: 1, or the same: 0>
bench() {
  local img="$work/volume.img"
  bash "$root/ZYNK_SDK/tests/ntfs/make_ntfs_defrag.sh" "$img" 256 500 256 1 102400 "$2"
  local before sum
  before=$(runs "$img")
  sum=$(ntfscat -f "$img" /large.bin | sha256sum)
  cp --sparse=always "$img" "$work/ours.img"
  cat "$work/ours.img" >/dev/null
  local ours after used theirs
  ours=$(timed "$tool" "$work/ours.img")
  ntfsfix -n "$work/ours.img" >/dev/null || { echo "$1: ntfsfix finds errors after the defragmentation"; return 1; }
  ntfsresize -i -f -n "$work/ours.img" >/dev/null || { echo "$1: ntfsresize finds errors after the defragmentation"; return 1; }
  [[ "$(ntfscat -f "$work/ours.img" /large.bin | sha256sum)" == "$sum" ]] || { echo "$1: the large file differs"; return 1; }
  after=$(runs "$work/ours.img")
  if (( $3 )); then
    (( after < before )) || { echo "$1: the large file is still in $after runs"; return 1; }
  else
    (( after == before )) || { echo "$1: the large file went from $before to $after runs"; return 1; }
  fi
  used=$(ntfsinfo -f -m "$img" | awk '/Volume Size in Clusters:/ { n = $NF } /Free Clusters:/ { f = $3 } /Cluster Size:/ { c = $NF } END { printf "%.1f", (n - f) * c / 1048576 }')
  theirs=$(timed ntfsclone -f --overwrite "$work/copy.img" "$img")
  awk -v n="$1" -v a="$ours" -v b="$theirs" -v r0="$before" -v r1="$after" -v mb="$used" 'BEGIN {
    printf "%-34s driver %7.3f s (large file %d -> %d runs)   copy of %s MiB used (ntfsclone) %7.3f s   ratio %.2f\n",
      n, a, r0, r1, mb, b, a / b }'
  rm -f "$img" "$work/ours.img" "$work/copy.img"
}
status=0
bench "defragment 256 MiB, no run fits" 0 0 || status=1
bench "defragment 384 MiB, file moved" 128 1 || status=1
exit $status
