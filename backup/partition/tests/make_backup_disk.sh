#!/bin/bash
# The partition backup disk (MBR, sparse): a populated FAT32 volume and a
# populated NTFS volume (alternate streams, a hard link, a compressed
# folder, a sparse file), each about half full.
# Usage: make_backup_disk.sh IMAGE
set -euo pipefail
img=$1
work=$(mktemp -d)
mnt=$work/mnt
mkdir "$mnt"
cleanup() { mountpoint -q "$mnt" && umount "$mnt"; rm -rf "$work"; }
trap cleanup EXIT

rm -f "$img"
truncate -s 200M "$img"
sfdisk -q "$img" <<EOS
label: dos
start=2048, size=64MiB, type=c
size=64MiB, type=7
EOS
start() { sfdisk -d "$img" | awk -v n="$1" '/^\// { if (++i == n) { sub(/,/, "", $4); print $4 } }'; }
place() { dd if="$2" of="$img" bs=1M seek=$(( $(start "$1") * 512 / 1048576 )) conv=sparse,notrunc status=none; }

fat=$work/fat32.vol
truncate -s 64M "$fat"
mkfs.fat -F 32 -n SRCFAT32 "$fat" >/dev/null
export MTOOLS_SKIP_CHECK=1
head -c 20M /dev/urandom > "$work/random"
seq 1 1500000 > "$work/numbers"
echo "small" > "$work/small"
mmd -i "$fat" ::/Data ::/Data/Deeper
mcopy -i "$fat" "$work/random" "::/Data/random bytes.bin"
mcopy -i "$fat" "$work/numbers" ::/Data/Deeper/NUMBERS.TXT
mcopy -i "$fat" "$work/small" "::/A long file name.txt"
place 1 "$fat"
rm -f "$fat"

ntfs=$work/ntfs.vol
truncate -s 64M "$ntfs"
mkntfs -F -Q -q -L SRCNTFS "$ntfs" >/dev/null 2>&1
ntfs-3g -o streams_interface=xattr "$ntfs" "$mnt"
(
  cd "$mnt"
  mkdir -p docs/sub comp
  setfattr -n system.ntfs_attrib_be -v 0x00000810 comp
  echo "with a stream" > docs/streamed.txt
  setfattr -n user.side -v "side data" docs/streamed.txt
  head -c 12M /dev/urandom > docs/random.bin
  ln docs/random.bin docs/sub/second-name.bin
  seq 1 1000000 > comp/numbers.txt
  head -c 1M /dev/urandom > sparse.bin
  truncate -s 30M sparse.bin
  head -c 1M /dev/urandom | dd of=sparse.bin bs=1M seek=29 conv=notrunc status=none
  seq 1 800000 > plain-numbers.txt
)
umount "$mnt"
place 2 "$ntfs"
