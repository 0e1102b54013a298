#!/bin/bash
# Builds an NTFS image with mkntfs and fills it through an ntfs-3g mount:
# deep trees, a large folder, hard links, DOS names, alternate streams,
# sparse and compressed files, and a file whose names need an attribute list.
# Usage: make_ntfs_fixture.sh IMAGE SIZE_MB BIGDIR_FILES [CLUSTER]
set -euo pipefail
img=$1; size=$2; many=$3; cluster=${4:-4096}
mnt=$(mktemp -d)
cleanup() { mountpoint -q "$mnt" && umount "$mnt"; rmdir "$mnt"; }
trap cleanup EXIT
rm -f "$img"; truncate -s "${size}M" "$img"
mkntfs -F -Q -q -c "$cluster" -L "ZYNKTEST" "$img" >/dev/null 2>&1
ntfs-3g -o streams_interface=xattr "$img" "$mnt"
cd "$mnt"
echo "hello world" > a.txt
printf 'x%.0s' $(seq 1 700) > small.txt
head -c 300000 /dev/urandom > random.bin
# deep tree
p=deep; for i in $(seq 1 14); do p=$p/level$i; done; mkdir -p "$p"; echo deep > "$p/leaf.txt"
# one large folder
mkdir many; (cd many; for i in $(seq 1 "$many"); do echo "file $i" > "f$(printf %05d $i).dat"; done)
# hard links
echo "linked" > linked.txt; ln linked.txt link2.txt; mkdir links; ln linked.txt links/link3.txt
# a long name with a DOS name
echo dos > "Long File Name.text"; setfattr -n system.ntfs_dos_name -v "LONGFI~1.TEX" "Long File Name.text"
# Unicode names
echo s > "Ș.txt"
echo u > "café.txt"; echo w > "Ωmega Ñame.txt"; echo c > "CaseName.txt"
# alternate data streams
echo base > streams.txt; setfattr -n user.alpha -v "alpha stream data" streams.txt
head -c 50000 /dev/urandom > /tmp/zynk_stream.$$; setfattr -n user.beta -v "0s$(base64 -w0 /tmp/zynk_stream.$$)" streams.txt; rm -f /tmp/zynk_stream.$$
# sparse file: data, a hole, data, and a hole at the end
dd if=/dev/urandom of=sparse.bin bs=4096 count=3 2>/dev/null
dd if=/dev/urandom of=sparse.bin bs=4096 seek=700 count=5 conv=notrunc 2>/dev/null
truncate -s 8M sparse.bin
# compressed folder and files in it (compressible and not)
mkdir comp; setfattr -n system.ntfs_attrib_be -v 0x00000800 comp || true  # no compression above 4 KiB clusters
seq 1 200000 > comp/numbers.txt
head -c 200000 /dev/urandom > comp/random.bin
(seq 1 30000; head -c 70000 /dev/urandom; seq 1 30000) > comp/mixed.bin
dd if=/dev/zero of=comp/zeros.bin bs=65536 count=4 2>/dev/null
# many names of one file push its $FILE_NAMEs into extension records
mkdir alist; echo "many names" > alist/target.txt
for i in $(seq 1 60); do ln alist/target.txt "alist/another_rather_long_hard_link_name_number_$i.txt"; done
# many streams of one file also need an attribute list
echo s > manystreams.txt; for i in $(seq 1 40); do setfattr -n "user.stream_with_a_long_name_$i" -v "value $i $(head -c 200 /dev/zero | tr '\0' x)" manystreams.txt; done
cd /
sync
