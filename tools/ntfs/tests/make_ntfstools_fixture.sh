#!/bin/bash
# An NTFS volume for the command-line tools: named streams, hard links
# (three names of one file, one of them in another folder), a compressed
# folder, a sparse file, a deep tree, Unicode names (one beyond U+FFFF),
# a hard link deeper than 600 bytes, a file with an object id, and a few
# hundred small files.
# Usage: make_ntfstools_fixture.sh IMAGE
set -euo pipefail
img=$1
mnt=$(mktemp -d)
cleanup() { mountpoint -q "$mnt" && umount "$mnt"; rmdir "$mnt"; }
trap cleanup EXIT
rm -f "$img"; truncate -s 64M "$img"
mkntfs -F -Q -q -L TOOLS "$img" >/dev/null 2>&1
ntfs-3g -o streams_interface=xattr "$img" "$mnt"
cd "$mnt"
mkdir -p docs deep/a/b/c/d/e/f/g/h/i/j/k/l/m/n/o/p comp uni links
echo "plain text" > docs/readme.txt
printf 'streams here\n' > docs/streams.txt
setfattr -n user.summary -v "a summary of the file" docs/streams.txt
setfattr -n user.Zone.Identifier -v "[ZoneTransfer] ZoneId=3" docs/streams.txt
echo "report, not a meta-file" > docs/report.nfo
seq 1 3000 > docs/numbers.txt
echo "deep down" > deep/a/b/c/d/e/f/g/h/i/j/k/l/m/n/o/p/leaf.txt
setfattr -n system.ntfs_attrib_be -v 0x00000800 comp
seq 1 40000 > comp/squeezed.txt
head -c 70000 /dev/urandom > comp/random.bin
dd if=/dev/urandom of=sparse.bin bs=4096 count=2 2>/dev/null
truncate -s 4M sparse.bin
dd if=/dev/urandom of=sparse.bin bs=4096 count=1 seek=700 conv=notrunc 2>/dev/null
echo "Grüße, Ελληνικά" > "uni/Grüße.txt"
echo "日本語" > "uni/日本語.txt"
echo "beyond the plane" > "uni/emoji-😀.txt"
echo "linked content" > links/first.txt
ln links/first.txt links/second.txt
ln links/first.txt docs/third.txt
head -c 300000 /dev/urandom > big.bin
# A hard link whose full path is longer than 600 bytes.
long=$(printf 'a_rather_long_folder_name_%.0s' 1 2 3 4)
deeplong="longpath/$long/$long/$long/$long/$long/$long"
mkdir -p "$deeplong"; echo far > "$deeplong/far.txt"; ln "$deeplong/far.txt" longpath/near.txt
mkdir many; (cd many; for i in $(seq 1 400); do echo "$i" > "f$i.txt"; done)
oid() { printf "$1" | base64 -w0; }
echo id > docs/withid.txt
setfattr -n system.ntfs_object_id -v "0s$(oid '\x11\x00\x00\x80\x22\x00\x00\x00\x33\x00\x00\x00\x44\x00\x00\x00')" docs/withid.txt
cd /
sync
