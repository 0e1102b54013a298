#!/bin/bash
# The partition backup disk (MBR, sparse): a populated FAT32 volume, a
# populated NTFS volume (alternate streams, a hard link, a compressed
# folder, a sparse file), each about half full, then a populated FAT16 and
# a populated ext3 volume; a little free space at the end.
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
size=32MiB, type=6
size=32MiB, type=83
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
rm -f "$ntfs"

fat16=$work/fat16.vol
truncate -s 32M "$fat16"
mkfs.fat -F 16 -n SRCFAT16 "$fat16" >/dev/null
head -c 9M /dev/urandom > "$work/random16"
mmd -i "$fat16" ::/Sub
mcopy -i "$fat16" "$work/random16" "::/Sub/random sixteen.bin"
mcopy -i "$fat16" "$work/numbers" ::/NUMBERS.TXT
place 3 "$fat16"
rm -f "$fat16"

tree=$work/tree
mkdir -p "$tree/etc/deep" "$tree/data"
head -c 8M /dev/urandom > "$tree/data/random.bin"
seq 1 600000 > "$tree/etc/deep/numbers.txt"
ln -s ../data/random.bin "$tree/etc/link"
ext3=$work/ext3.vol
truncate -s 32M "$ext3"
mke2fs -q -F -t ext3 -L SRCEXT3 -d "$tree" "$ext3"
place 4 "$ext3"
