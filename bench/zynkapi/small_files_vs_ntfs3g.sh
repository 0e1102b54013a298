#!/usr/bin/env bash
# Makes 3,000 small files in one folder of a fresh NTFS image and deletes
# 1,500 of them, through libzynkapi (the volume mounted once, a search of
# its root held open) and through an ntfs-3g mount with sync at the end, and
# prints the time ratio (libzynkapi / ntfs-3g); the figure for a mount per
# file (nothing else held open, as the library does it then) is printed
# beside it. The library's volume is checked with ntfsfix and ntfsresize,
# its listing with ntfsls and a file's bytes with ntfscat first.
set -euo pipefail
tool="$ZYNK_BUILD_DIR/bench/zynkapi/zynkapi_small_files"
[[ -x "$tool" ]] || { echo "zynkapi_small_files not built"; exit 1; }
work=$(mktemp -d)
mnt="$work/m"
cleanup() { mountpoint -q "$mnt" && umount "$mnt"; rm -rf "$work"; }
trap cleanup EXIT
mkdir "$mnt"
img="$work/vol.img"
count=3000
fresh() { rm -f "$img"; truncate -s 256M "$img"; mkntfs -F -Q -q "$img" >/dev/null 2>&1; }

source "$(dirname "$0")/../timing.sh"
# The best of three runs, each on a fresh volume.
t() {
  local best=999999 d
  for _ in 1 2 3; do
    fresh; sync
    d=$(timed "$@")
    best=$(awk -v a="$best" -v b="$d" 'BEGIN { print (b < a ? b : a) }')
  done
  echo "$best"
}
fresh
"$tool" "$img" "$count" session
ntfsfix -n "$img" >/dev/null || { echo "ntfsfix finds errors after the library's work"; exit 1; }
ntfsresize -i -f -n "$img" >/dev/null || { echo "ntfsresize refuses the volume after the library's work"; exit 1; }
listed=$(ntfsls -f -p /many "$img" | grep -c 'file_' || true)
[[ "$listed" -eq $((count / 2)) ]] || { echo "ntfsls lists $listed of $((count / 2)) files"; exit 1; }
[[ "$(ntfscat -f "$img" /many/file_7.txt | sha256sum)" == "$("$tool" --content 7 | sha256sum)" ]] ||
  { echo "file_7.txt reads back different"; exit 1; }
ours=$(t "$tool" "$img" "$count" session)
each=$(t "$tool" "$img" "$count")
theirs=$(t bash -c "ntfs-3g '$img' '$mnt' && '$tool' --host '$mnt' $count && umount '$mnt' && sync")
printf '3,000 files made, 1,500 deleted: libzynkapi %.2fs  ntfs-3g + sync %.2fs  ratio %.2f\n' "$ours" "$theirs" \
  "$(echo "$ours / $theirs" | bc -l)"
printf '  with a mount per file (nothing held open): libzynkapi %.2fs  ratio %.2f\n' "$each" \
  "$(echo "$each / $theirs" | bc -l)"
