#!/bin/bash
# Times the engine's NTFS defragmentation of a fragmented volume, and its
# cluster-size change 4 KiB -> 64 KiB of the defragmented one, against dd
# copying as many bytes on the same image (the roof), and prints each with
# MB/s and the ratio (our time / dd's; below 1.00 we are faster).
#
#   ZYNK_BUILD_DIR=build/release bench/ntfseng/defrag_vs_dd.sh [DISK_MiB]
#
# The volume is made by mkntfs and filled through ntfs-3g: files written in
# 64 KiB pieces in turn, half of them deleted afterwards. Every result is
# checked (ntfsfix -n, ntfsresize -i, the kept files' contents, and each
# of them in one run after the defragmentation) before its time is shown.
# Needs mkntfs, ntfs-3g (FUSE), ntfsfix, ntfsresize, ntfsinfo, sfdisk,
# python3 and dd.
set -euo pipefail
build=${ZYNK_BUILD_DIR:?set ZYNK_BUILD_DIR to a release build}
mib=${1:-2048}
tool=$build/bench/ntfseng/zntfs-engine
[[ -x $tool ]] || { echo "missing $tool (build with ZYNK_BENCH=ON)"; exit 1; }
work=$(mktemp -d /tmp/ntfseng.XXXXXX)
cleanup() { mountpoint -q "$work/mnt" 2>/dev/null && umount "$work/mnt"; rm -rf "$work"; }
trap cleanup EXIT
img=$work/disk.img
first=2048
sectors=$(( mib * 2048 - first ))
truncate -s "${mib}M" "$img"
printf 'label: dos\nstart=%d, size=%d, type=7\n' $first $sectors | sfdisk -q --no-reread --no-tell-kernel "$img"
vol=$work/volume
truncate -s $(( sectors * 512 )) "$vol"
mkntfs -Q -F -q -c 4096 -s 512 -p $first -H 255 -S 63 "$vol"
mkdir "$work/mnt"
ntfs-3g "$vol" "$work/mnt"
# Kept files take 40 % of the volume, the deleted ones 20 %, in turn.
kept_mib=$(( mib * 40 / 100 ))
moved=$(python3 - "$work/mnt" "$kept_mib" <<'PY'
import os, sys
root, kept_mib = sys.argv[1], int(sys.argv[2])
files = 24
each = kept_mib * 1024 * 1024 // files // 65536 * 65536
os.makedirs(root + "/KEEP"); os.makedirs(root + "/GONE")
keep = [open(f"{root}/KEEP/k{i:02d}.bin", "wb", buffering=0) for i in range(files)]
gone = [open(f"{root}/GONE/g{i:02d}.bin", "wb", buffering=0) for i in range(files)]
piece = os.urandom(65536)
for n in range(each // 65536):
    for i in range(files):
        keep[i].write(piece)
        if n % 2 == 0:
            gone[i].write(piece)
for f in keep + gone:
    f.close()
for i in range(files):
    os.remove(f"{root}/GONE/g{i:02d}.bin")
print(each * files)
PY
)
umount "$work/mnt"
dd if="$vol" of="$img" bs=1M seek=1 conv=notrunc,sparse status=none
rm -f "$vol"
sync
cp --sparse=always "$img" "$work/fragmented.img"

# What each result is checked against: the kept files' contents and how
# many runs each is in (ntfsinfo), all read through one read-only mount.
extract() { dd if="$img" of="$work/check" bs=1M skip=1 count=$(( sectors / 2048 )) conv=sparse status=none; }
files_state() {
  extract
  ntfs-3g -o ro "$work/check" "$work/mnt"
  (cd "$work/mnt/KEEP" && sha256sum -- *.bin)
  umount "$work/mnt"
}
runs_of() {
  for i in $(seq -w 0 23); do
    ntfsinfo -f -F "/KEEP/k$i.bin" -v "$work/check" 2>/dev/null | sed -n 's/^Total runs: \([0-9]*\).*/\1/p' | head -1
  done | sort -n | tail -1
}
sums=$(files_state)
before=$(runs_of)
rm -f "$work/check"
check() {
  extract
  ntfsfix -n "$work/check" >/dev/null || { echo "$1: ntfsfix finds errors" >&2; exit 1; }
  ntfsresize -i -f -n "$work/check" >/dev/null || { echo "$1: ntfsresize finds errors" >&2; exit 1; }
  [[ "$(files_state)" == "$sums" ]] || { echo "$1: the files differ" >&2; exit 1; }
}

source "$(dirname "$0")/../timing.sh"
# Each job's time includes writing the image back (sync), as dd's does.
timed_job() {
  local start; start=$(date +%s.%N)
  "$tool" "$img" $first $sectors "$@" >/dev/null
  sync "$img"
  echo "$(date +%s.%N) - $start" | bc
}
# The defragmentation as a queued job runs it (its restart record kept on
# the disk, every move synced), then in fast mode; then the cluster-size
# change of the defragmented volume, which moves whatever does not start
# on a 64 KiB cluster.
cp --sparse=always "$work/fragmented.img" "$img"; sync "$img"
safe=$(timed_job defrag safe)
check "defragmentation (restart record)"
after=$(runs_of)
[[ $after == 1 ]] || { echo "defragmentation: a kept file is still in $after runs" >&2; exit 1; }
cp --sparse=always "$work/fragmented.img" "$img"; sync "$img"
rm -f "$work/fragmented.img" "$work/check"
defrag=$(timed_job defrag)
check "defragmentation (fast)"
rm -f "$work/check"
clusters=$(timed_job clusters 128)
check "cluster size 64 KiB"
rm -f "$work/check"
mb=$(( moved / 1000000 ))
# The roof: dd reading and writing as many bytes within the same image
# (last: it writes over the volume).
start=$(date +%s.%N)
dd if="$img" of="$img" bs=1M skip=$(( mib / 8 )) seek=$(( mib / 2 )) count=$(( moved / 1048576 )) conv=notrunc,fsync status=none
roof=$(echo "$(date +%s.%N) - $start" | bc)
echo "kept files in at most $before runs each before, $after after"
report_ratio "defragmentation, restart record" ours "$safe" dd "$roof" $mb
report_ratio "defragmentation, fast mode" ours "$defrag" dd "$roof" $mb
report_ratio "cluster size 4 KiB -> 64 KiB" ours "$clusters" dd "$roof" $mb
