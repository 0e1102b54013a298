#!/usr/bin/env bash
# Backup and restore of a half-full 4 GiB NTFS partition (1 GiB of random
# data, 1 GiB of text): the engine's partition archive (used clusters, level
# 3, that is zstd level 3) against partclone.ntfs -c piped through zstd -T0
# (level 3 too), and the restores: ours onto a fresh disk of the same
# table, theirs zstd -d piped into partclone.ntfs -r (dd puts the NTFS
# backup boot sector, which partclone leaves out, in place). Every restore
# passes ntfsfix -n and holds the source's files (a sha256 manifest of one
# read-only mount each) before its time counts. Prints each time with the
# ratio (ours / theirs; goal 0.8 or below) and the size ratio (goal 1.05
# or below).
set -euo pipefail
build=${ZYNK_BUILD_DIR:?set ZYNK_BUILD_DIR to a release build}
bin=$build/bench/partition/zpart-archive
[[ -x $bin ]] || { echo "missing $bin (build with ZYNK_BENCH=ON)"; exit 1; }
for tool in sfdisk mkntfs ntfscp ntfsfix ntfs-3g partclone.ntfs zstd losetup; do
  command -v $tool >/dev/null || { echo "missing $tool (scripts/install-deps)"; exit 1; }
done
dir=$(mktemp -d)
loops=()
mnt=$dir/mnt
mkdir "$mnt"
cleanup() {
  mountpoint -q "$mnt" && umount "$mnt"
  for l in "${loops[@]}"; do losetup -d "$l" 2>/dev/null || true; done
  rm -rf "$dir"
}
trap cleanup EXIT
mib=$((1024 * 1024))
sectors=$((4095 * 2048))
table=$(printf 'label: dos\nstart=2048, size=%d, type=7\n' $sectors)
src=$dir/source.img
truncate -s 4G "$src"
sfdisk -q "$src" <<<"$table"
truncate -s $((4095 * mib)) "$dir/ntfs.vol"
mkntfs -q -F -f -L BENCH "$dir/ntfs.vol" 2>/dev/null
dd if=/dev/urandom of="$dir/chunk" bs=1M count=256 status=none
for i in 1 2 3 4; do ntfscp -f "$dir/ntfs.vol" "$dir/chunk" "random$i.bin" >/dev/null; done
head -c $((256 * mib)) < <(seq 1 40000000) > "$dir/chunk"
for i in 1 2 3 4; do ntfscp -f "$dir/ntfs.vol" "$dir/chunk" "text$i.txt" >/dev/null; done
dd if="$dir/ntfs.vol" of="$src" bs=4M seek=$((2048 * 512)) oflag=seek_bytes conv=notrunc,sparse status=none
rm -f "$dir/ntfs.vol" "$dir/chunk"
sync "$src"
cat "$src" >/dev/null

source "$(dirname "$0")/../timing.sh"
fresh() { rm -f "$1"; truncate -s 4G "$1"; sfdisk -q "$1" <<<"$table"; }
loop() { losetup -f --show -o $((2048 * 512)) --sizelimit $((sectors * 512)) "$1"; }
# manifest IMAGE: path and sha256 of every file, from one read-only mount.
manifest() {
  local l
  l=$(loop "$1"); loops+=("$l")
  ntfs-3g -o ro "$l" "$mnt"
  (cd "$mnt" && find . -type f -print0 | sort -z | xargs -0 sha256sum)
  umount "$mnt"
  losetup -d "$l"; loops=()
}
# checked IMAGE WHO: the restored volume is clean and holds the source's files.
checked() {
  local l
  l=$(loop "$1"); loops+=("$l")
  ntfsfix -n "$l" >/dev/null || { echo "$2: the restored volume fails ntfsfix -n"; exit 1; }
  losetup -d "$l"; loops=()
  [[ $(manifest "$1") == "$want" ]] || { echo "$2: the restored files differ from the source's"; exit 1; }
}
want=$(manifest "$src")

ours_backup=$("$bin" backup "$src" 0 "$dir/ours.zqa" 3)
ours_bytes=$(cat "$dir"/ours.* | wc -c)

s1=$(loop "$src"); loops+=("$s1")
theirs_backup() { partclone.ntfs -q -c -s "$s1" -o - | zstd -q -T0 -3 -o "$dir/theirs.pc.zst"; }
theirs_backup=$(timed theirs_backup)
losetup -d "$s1"; loops=()
theirs_bytes=$(wc -c < "$dir/theirs.pc.zst")

dst=$dir/target.img
fresh "$dst"
ours_restore=$("$bin" restore "$dir/ours.zqa" "$dst" 0)
checked "$dst" ours

fresh "$dst"
d1=$(loop "$dst"); loops+=("$d1")
theirs_restore() {
  zstd -q -d -c "$dir/theirs.pc.zst" | partclone.ntfs -q -r -s - -o "$d1"
  dd if="$src" of="$d1" bs=512 skip=$((2048 + sectors - 1)) seek=$((sectors - 1)) count=1 conv=notrunc status=none
  sync
}
theirs_restore=$(timed theirs_restore)
losetup -d "$d1"; loops=()
checked "$dst" partclone

used_mb=2048
report_ratio "NTFS partition backup vs partclone|zstd" ours "$ours_backup" partclone "$theirs_backup" $used_mb
report_ratio "NTFS partition restore vs zstd|partclone" ours "$ours_restore" partclone "$theirs_restore" $used_mb
awk -v a="$ours_bytes" -v b="$theirs_bytes" 'BEGIN {
  printf "%-34s ours %.1f MB   partclone|zstd %.1f MB   size ratio %.3f\n", "archive size", a / 1e6, b / 1e6, a / b }'
