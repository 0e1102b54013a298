#!/bin/bash
# Times the engine's merge of two NTFS volumes whose distance is an odd
# number of sectors (so every used cluster of the higher one is copied into
# free space) against dd copying as many bytes on the same image, and prints
# MB/s and the ratio.
#
#   bench/ntfsmerge/merge_vs_dd.sh BUILD_DIR [PARTITION_MiB]
#
# Both volumes are made by mkntfs; the higher one is filled to about 40 %
# through ntfs-3g. Needs mkntfs, ntfs-3g (FUSE), sfdisk, dd and bc.
set -euo pipefail
build=${1:?usage: $0 BUILD_DIR [PARTITION_MiB]}
mib=${2:-1024}
tool=$build/bench/ntfsmerge/zntfs-merge
[ -x "$tool" ] || { echo "build the target zntfs-merge first (-DZYNK_BENCH=ON)" >&2; exit 2; }
work=$(mktemp -d /tmp/ntfsmerge.XXXXXX)
cleanup() { mountpoint -q "$work/mnt" 2>/dev/null && umount "$work/mnt"; rm -rf "$work"; }
trap cleanup EXIT
img=$work/disk.img
first=2048
sectors=$(( mib * 2048 ))
second=$(( first + sectors + 3 ))
truncate -s $(( (second + sectors + 2048) * 512 )) "$img"
printf 'label: dos\nstart=%d, size=%d, type=7\nstart=%d, size=%d, type=7\n' $first $sectors $second $sectors |
  sfdisk -q --no-reread --no-tell-kernel "$img"
mkdir "$work/mnt"
for part in $first $second; do
  vol=$work/volume
  truncate -s $(( sectors * 512 )) "$vol"
  mkntfs -Q -F -q -s 512 -p $part -H 255 -S 63 "$vol"
  if [ $part = $second ]; then
    ntfs-3g "$vol" "$work/mnt"
    for i in $(seq 1 $(( mib * 40 / 100 / 16 ))); do
      head -c 16M /dev/urandom > "$work/mnt/f$i.bin"
    done
    umount "$work/mnt"
  fi
  dd if="$vol" of="$img" bs=512 seek=$part conv=notrunc,sparse status=none
  rm -f "$vol"
done
sync
moved=$(( mib * 40 / 100 / 16 * 16 ))
start=$(date +%s.%N)
"$tool" "$img" $first $sectors $second $sectors Joined >/dev/null
sync "$img"
merge=$(echo "$(date +%s.%N) - $start" | bc)
start=$(date +%s.%N)
dd if="$img" of="$img" bs=1M skip=$(( mib / 8 )) seek=$(( mib / 2 )) count=$moved conv=notrunc,fsync status=none
roof=$(echo "$(date +%s.%N) - $start" | bc)
echo "merge: $moved MiB copied in ${merge}s: $(echo "scale=1; $moved / $merge" | bc) MiB/s;" \
     "dd: $(echo "scale=1; $moved / $roof" | bc) MiB/s; ratio $(echo "scale=2; $roof / $merge" | bc)"
