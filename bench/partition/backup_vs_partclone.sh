#!/usr/bin/env bash
# Backup and restore of a half-full 4 GiB NTFS partition (1 GiB of random
# data, 1 GiB of text): the engine's partition archive (used clusters, level
# 3, that is zstd level 3) against partclone.ntfs -c piped through zstd -T0
# (level 3 too), and the restores: ours onto a fresh disk of the same
# table, theirs zstd -d piped into partclone.ntfs -r (dd puts the NTFS
# backup boot sector, which partclone leaves out, in place), each archive
# and each restored volume durable on the disk before its time ends. Paired runs, the sides taking turns,
# whole processes timed from outside. Every restore passes ntfsfix -n and
# holds the source's files (a sha256 manifest of one read-only mount each)
# before its time counts; each restore round restores the archive the
# backup rounds wrote last, so every backup is judged by what it restores.
# Prints the medians with the ratio (ours / theirs) and the size ratio.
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
  ntfs-3g -o ro "$l" "$mnt" || { losetup -d "$l"; loops=(); echo "ntfs-3g does not mount $1" >&2; return 1; }
  (cd "$mnt" && find . -type f -print0 | sort -z | xargs -0 sha256sum)
  umount "$mnt"
  losetup -d "$l"; loops=()
}
# checked IMAGE WHO: the restored volume is clean and holds the source's
# files. (Each side runs in a subshell of its own: a failing check detaches
# its loop device itself.)
checked() {
  local l
  l=$(loop "$1")
  ntfsfix -n "$l" >/dev/null || { losetup -d "$l"; echo "$2: the restored volume fails ntfsfix -n" >&2; exit 1; }
  losetup -d "$l"
  [[ $(manifest "$1") == "$want" ]] || { echo "$2: the restored files differ from the source's" >&2; exit 1; }
}
want=$(manifest "$src")

archive_bytes() { cat "$@" | wc -c; }

# The backups: each round writes its archive anew.
ours_backup() { rm -f "$dir"/ours.*; timed "$bin" backup "$src" 0 "$dir/ours.zqa" 3; }
theirs_backup_job() {
  local s1
  s1=$(loop "$src")
  local rc=0
  partclone.ntfs -q -c -s "$s1" -o - | zstd -q -f -T0 -3 -o "$dir/theirs.pc.zst" || rc=$?
  # Durable as ours is before it counts as done.
  sync "$dir/theirs.pc.zst"
  losetup -d "$s1"
  return $rc
}
theirs_backup() { rm -f "$dir/theirs.pc.zst"; timed theirs_backup_job; }
paired "NTFS partition backup vs partclone|zstd" ours ours_backup partclone theirs_backup 2048
ours_bytes=$(archive_bytes "$dir"/ours.*)
theirs_bytes=$(archive_bytes "$dir/theirs.pc.zst")

# The restores, each onto a fresh disk of the source's table and checked.
dst=$dir/target.img
ours_restore() { fresh "$dst"; timed "$bin" restore "$dir/ours.zqa" "$dst" 0; checked "$dst" ours; }
theirs_restore_job() {
  local d1
  local rc=0
  d1=$(loop "$dst")
  zstd -q -d -c "$dir/theirs.pc.zst" | partclone.ntfs -q -r -s - -o "$d1" || rc=$?
  dd if="$src" of="$d1" bs=512 skip=$((2048 + sectors - 1)) seek=$((sectors - 1)) count=1 conv=notrunc status=none
  # Durable as ours is: the restored volume, not the rest of the machine's writes.
  sync "$d1" "$dst"
  losetup -d "$d1"
  return $rc
}
theirs_restore() { fresh "$dst"; timed theirs_restore_job; checked "$dst" partclone; }
paired "NTFS partition restore vs zstd|partclone" ours ours_restore partclone theirs_restore 2048
rm -f "$dst"
awk -v a="$ours_bytes" -v b="$theirs_bytes" 'BEGIN {
  printf "%-34s ours %.1f MB   partclone|zstd %.1f MB   size ratio %.3f\n", "archive size", a / 1e6, b / 1e6, a / b }'
