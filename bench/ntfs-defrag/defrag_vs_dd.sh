#!/usr/bin/env bash
# Defragments a fragmented NTFS volume of 2 GiB with each defragmenter that
# the engine's defragmentation request (519) offers, the driver's (no
# flags) and the engine's (0x800), queued and applied through engine_driver
# with restart support as a user's request runs, and prints each time beside
# dd copying the volume's used bytes once (synced), timed just before it.
#
#   bench/ntfs-defrag/defrag_vs_dd.sh [VOLUME_MiB]   (ZYNK_BUILD_DIR: the build)
#
# The volume (tests/fixtures/ntfs/make_ntfs_scattered.sh, mkntfs and
# ntfs-3g) holds files of 256 KiB over a quarter of it, a large file of
# 30 % written a piece at a time between spacers, so that it lies in many
# runs and no free run holds it, and two files of 0.8 % in many runs. Each
# result is checked before its time is shown: ntfsfix -n, ntfsresize -i -f
# -n, the large file in at most two runs, every file as before (one
# read-only ntfs-3g mount).
set -euo pipefail
source "$(dirname "$0")/../timing.sh"
build=${ZYNK_BUILD_DIR:?set ZYNK_BUILD_DIR to the build folder}
mib=${1:-2048}
driver=$build/enginehost/engine_driver
[[ -x "$driver" ]] || { echo "engine_driver not built"; exit 1; }
for t in mkntfs ntfs-3g ntfsfix ntfsresize ntfsinfo sfdisk python3 dd sha256sum; do
  command -v $t >/dev/null || { echo "missing $t"; exit 1; }
done
root=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
cleanup() { mountpoint -q "$work/mnt" 2>/dev/null && umount "$work/mnt"; rm -rf "$work"; }
trap cleanup EXIT
mkdir "$work/mnt"
small=$(( mib ))            # files of 256 KiB over a quarter of the volume
large=$(( mib * 30 / 100 ))
medium=$(( mib * 8 ))       # KiB each: 0.8 % of the volume
bash "$root/tests/fixtures/ntfs/make_ntfs_scattered.sh" "$work/fragmented.img" "$mib" "$small" 256 "$large" \
  "$medium" 64 64
img=$work/disk.img
# The partition alone, for the checkers and the mount.
extract() { dd if="$img" of="$work/check.vol" bs=1M skip=1 count="$mib" conv=sparse status=none; }
files() {
  ntfs-3g -o ro "$work/check.vol" "$work/mnt"
  (cd "$work/mnt" && find . -type f -print0 | sort -z | xargs -0 sha256sum)
  umount "$work/mnt"
}
runs() { ntfsinfo -f -F /large.bin -v "$work/check.vol" 2>/dev/null | grep -c $'^\t\t\t0x' || true; }
cp --sparse=always "$work/fragmented.img" "$img"
extract
sums=$(files)
before=$(runs)
used=$(ntfsinfo -f -m "$work/check.vol" | awk '/Volume Size in Clusters:/ { n = $NF } /Free Clusters:/ { f = $3 }
  /Cluster Size:/ { c = $NF } END { printf "%d", (n - f) * c / 1048576 }')
rm -f "$work/check.vol"
# The roof: dd copying the used bytes once out of the same image, synced,
# just before each defragmenter's run on it (the machine's speed drifts).
roof() { dd_roof "$img" 1 "$used"; }
status=0
for request in "driver 0" "engine 0x800"; do
  set -- $request
  cat > "$work/defrag.txt" <<EOF
act 524 len=4 u32@0=2
act 258 len=4 step:u32@0
expect 0
keep step u32@0
act 302 step=\$step len=160 u32@0=13 u32@8=0 u32@24=1 handle:u32@156
expect 0
keep part u32@156
act 519 step=\$step len=168 u32@156=\$part u32@160=$2
expect 0
act 262 step=\$step len=4
expect 0
EOF
  cp --sparse=always "$work/fragmented.img" "$img"
  sync "$img"
  roof=$(roof)
  rm -rf "$work/eng"
  ours=$(timed env ZDISK_IMAGES="$img" "$driver" -m "$work/eng" "$work/defrag.txt")
  extract
  label="defragment $mib MiB, $1's"
  if ! ntfsfix -n "$work/check.vol" >/dev/null || ! ntfsresize -i -f -n "$work/check.vol" >/dev/null; then
    echo "$label: the checkers find errors"; status=1; continue
  fi
  after=$(runs)
  (( after <= 2 )) || { echo "$label: the large file is in $after runs"; status=1; continue; }
  [[ "$(files)" == "$sums" ]] || { echo "$label: the files differ"; status=1; continue; }
  rm -f "$work/check.vol"
  echo "$label: the large file from $before runs to $after"
  report_ratio "$label" "ours" "$ours" "dd copy of $used MiB used" "$roof" "$used"
done
exit $status
