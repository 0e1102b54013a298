#!/bin/bash
# A small NTFS image whose view indexes hold entries: object ids on three
# files, reparse points of two tags, a folder large enough for index blocks,
# a compressed and a sparse file, and a file whose names need an attribute
# list. Usage: make_ntfs_small.sh IMAGE FILES
set -euo pipefail
img=$1; many=$2
mnt=$(mktemp -d)
cleanup() { mountpoint -q "$mnt" && umount "$mnt"; rmdir "$mnt"; }
trap cleanup EXIT
rm -f "$img"; truncate -s 16M "$img"
mkntfs -F -Q -q -L SMALL "$img" >/dev/null 2>&1
ntfs-3g "$img" "$mnt"
cd "$mnt"
oid() { printf "$1" | base64 -w0; }
echo a > a.txt; setfattr -n system.ntfs_object_id -v "0s$(oid '\x01\x00\x00\x80\x02\x00\x00\x00\x03\x00\x00\x00\x04\x00\x00\x00')" a.txt
echo b > b.txt; setfattr -n system.ntfs_object_id -v "0s$(oid '\x01\x00\x00\x00\x02\x00\x00\x00\x03\x00\x00\x00\x04\x00\x00\x00')" b.txt
echo c > c.txt; setfattr -n system.ntfs_object_id -v "0s$(oid '\x01\x00\x00\x00\x02\x00\x00\x00\x03\x00\x00\x00\x05\x00\x00\x00')" c.txt
echo r > r1.txt; setfattr -n system.ntfs_reparse_data -v "0s$(oid '\x1b\x00\x00\x80\x04\x00\x00\x00abcd')" r1.txt
echo r > r2.txt; setfattr -n system.ntfs_reparse_data -v "0s$(oid '\x05\x00\x00\x80\x04\x00\x00\x00abcd')" r2.txt
mkdir many; (cd many; for i in $(seq 1 "$many"); do : > "name_$(printf %04d $i)"; done)
mkdir comp; setfattr -n system.ntfs_attrib_be -v 0x00000800 comp; seq 1 20000 > comp/numbers.txt
dd if=/dev/urandom of=sparse.bin bs=4096 count=1 2>/dev/null; truncate -s 1M sparse.bin
mkdir alist; echo names > alist/target.txt
for i in $(seq 1 60); do ln alist/target.txt "alist/another_rather_long_hard_link_name_number_$i.txt"; done
cd /
sync
