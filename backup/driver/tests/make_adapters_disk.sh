#!/bin/bash
# The driver adapters' disk (MBR, sparse): a populated FAT16 volume, a
# populated NTFS volume, and empty FAT32 and NTFS volumes, each of the
# empty ones with a folder "backup".
# Usage: make_adapters_disk.sh IMAGE
set -euo pipefail
img=$1
work=$(mktemp -d)
mnt=$work/mnt
mkdir "$mnt"
cleanup() { mountpoint -q "$mnt" && umount "$mnt"; rm -rf "$work"; }
trap cleanup EXIT

rm -f "$img"
truncate -s 1000M "$img"
sfdisk -q "$img" <<EOF
label: dos
start=2048, size=160MiB, type=6
size=160MiB, type=7
size=320MiB, type=c
size=320MiB, type=7
EOF
start() { sfdisk -d "$img" | awk -v n="$1" '/^\// { if (++i == n) { sub(/,/, "", $4); print $4 } }'; }
place() { dd if="$2" of="$img" bs=1M seek=$(( $(start "$1") * 512 / 1048576 )) conv=sparse,notrunc status=none; }

# FAT16: long names (two sharing the head of their short names), a 0-byte
# and a 100 MiB file, nested folders, recycle bins in the root and a
# folder "RECYCLER" further down, attributes, a paging file in capitals.
fat=$work/fat16.vol
truncate -s 160M "$fat"
mkfs.fat -F 16 -n SRCFAT16 -i 1234ABCD "$fat" >/dev/null
echo "first long name" > "$work/one"
echo "second long name" > "$work/two"
echo "plain" > "$work/short"
: > "$work/empty"
head -c 100M /dev/urandom > "$work/hundred"
echo "deep" > "$work/leaf"
echo "bin" > "$work/bin"
echo "kept" > "$work/kept"
echo "naive" > "$work/naive"
echo "locked" > "$work/locked"
head -c 3M /dev/urandom > "$work/paging"
export MTOOLS_SKIP_CHECK=1
mmd -i "$fat" ::/Big ::/Nested ::/Nested/Deeper\ Level ::/Nested/Deeper\ Level/Deepest ::/RECYCLER \
  '::/$RECYCLE.BIN' ::/Docs ::/Docs/RECYCLER
mcopy -i "$fat" "$work/one" "::/Long File Name Number One.txt"
mcopy -i "$fat" "$work/two" "::/Long File Name Number Two.txt"
mcopy -i "$fat" "$work/short" ::/SHORT.TXT
mcopy -i "$fat" "$work/empty" ::/EMPTY.DAT
mcopy -i "$fat" "$work/hundred" "::/Big/hundred megabytes.bin"
mcopy -i "$fat" "$work/leaf" "::/Nested/Deeper Level/Deepest/leaf file.txt"
mcopy -i "$fat" "$work/bin" ::/RECYCLER/DELETED.TXT
mcopy -i "$fat" "$work/bin" '::/$RECYCLE.BIN/gone file.txt'
mcopy -i "$fat" "$work/kept" ::/Docs/RECYCLER/KEPT.TXT
mcopy -i "$fat" "$work/naive" "::/Docs/naïve café.txt"
mcopy -i "$fat" "$work/locked" ::/LOCKED.TXT
mcopy -i "$fat" "$work/paging" ::/PAGEFILE.SYS
mattrib -i "$fat" +r +h ::/LOCKED.TXT
place 1 "$fat"
rm -f "$fat"

# NTFS: alternate streams, hard links, a compressed folder, a sparse file,
# the paging and hibernation files, a folder of 2,100 entries, recycle bins.
ntfs=$work/ntfs.vol
truncate -s 160M "$ntfs"
mkntfs -F -Q -q -L SRCNTFS "$ntfs" >/dev/null 2>&1
ntfs-3g -o streams_interface=xattr "$ntfs" "$mnt"
(
  cd "$mnt"
  mkdir -p docs/sub comp many RECYCLER '$RECYCLE.BIN' docs/RECYCLER
  setfattr -n system.ntfs_attrib_be -v 0x00000810 comp
  echo "plain text" > docs/plain.txt
  : > docs/empty.txt
  echo "with a stream" > docs/streamed.txt
  setfattr -n user.side -v "side data" docs/streamed.txt
  head -c 300000 /dev/urandom > docs/linked.bin
  ln docs/linked.bin docs/sub/second-name.bin
  seq 1 200000 > comp/numbers.txt
  head -c 1M /dev/urandom > sparse.bin
  truncate -s 40M sparse.bin
  head -c 1M /dev/urandom | dd of=sparse.bin bs=1M seek=39 conv=notrunc status=none
  head -c 5M /dev/urandom > pagefile.sys
  head -c 2M /dev/urandom > hiberfil.sys
  echo gone > RECYCLER/deleted.txt
  echo gone > '$RECYCLE.BIN/deleted.txt'
  echo kept > docs/RECYCLER/kept.txt
  for i in $(seq -w 0 2099); do : > "many/entry $i"; done
  echo "deep" > "docs/sub/Ünïcode file.txt"
)
umount "$mnt"
place 2 "$ntfs"
rm -f "$ntfs"

# The empty volumes, for archives and as copy targets.
fat32=$work/fat32.vol
truncate -s 320M "$fat32"
mkfs.fat -F 32 -n ARCFAT32 "$fat32" >/dev/null
mmd -i "$fat32" ::/backup
place 3 "$fat32"
rm -f "$fat32"
ntfs2=$work/ntfs2.vol
truncate -s 320M "$ntfs2"
mkntfs -F -Q -q -L ARCNTFS "$ntfs2" >/dev/null 2>&1
ntfs-3g "$ntfs2" "$mnt"
mkdir "$mnt/backup"
umount "$mnt"
place 4 "$ntfs2"
