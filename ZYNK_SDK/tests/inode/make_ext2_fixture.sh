#!/usr/bin/env bash
# The ext2/ext3 volumes the inode driver's tests read: made by mke2fs from
# one host tree, plus volumes whose features or state the driver must not
# write to. OUT is a folder; the tree the volumes hold is OUT/tree.
set -euo pipefail
out=$1
mkdir -p "$out"
tree="$out/tree"
mkdir -p "$tree/deep/er/still/deeper" "$tree/many" "$tree/Mixed Case"
printf 'hello, ext2\n' > "$tree/readme"
printf 'HELLO, EXT2\n' > "$tree/README"
: > "$tree/empty"
for n in 1 1023 1024 1025 12289 300000 2000000; do
  head -c "$n" /dev/urandom > "$tree/size_$n"
done
# A file with a hole between its two pieces of data.
head -c 5000 /dev/urandom > "$tree/sparse"
truncate -s 3M "$tree/sparse"
head -c 7000 /dev/urandom >> "$tree/sparse"
printf 'at the bottom\n' > "$tree/deep/er/still/deeper/bottom.txt"
printf 'x' > "$tree/Mixed Case/na\xc3\xafve caf\xc3\xa9 \xe2\x80\x93 \xe2\x82\xac.txt"
for i in $(seq 1 400); do printf '%d\n' "$i" > "$tree/many/file number $i.txt"; done

mk() { local img=$1 size=$2; shift 2; rm -f "$img"; mke2fs -q -F -I 128 "$@" "$img" "$size"; }
mk "$out/ext2-1k.img" 24M -t ext2 -b 1024 -d "$tree"
mk "$out/ext2-4k.img" 32M -t ext2 -b 4096 -d "$tree"
mk "$out/ext3.img" 24M -t ext3 -b 1024 -d "$tree"
# Volumes this driver reads at most: extents, a journal that needs its
# recovery, a read-only-compatible feature it does not keep, an unclean state.
mk "$out/ext4.img" 24M -t ext4 -O ^metadata_csum,^64bit -d "$tree"
mk "$out/recover.img" 24M -t ext3 -b 1024 -d "$tree"
debugfs -w -R "feature needs_recovery" "$out/recover.img" >/dev/null 2>&1
mk "$out/hugefile.img" 24M -t ext2 -b 1024 -O huge_file -d "$tree"
mk "$out/unclean.img" 24M -t ext2 -b 1024 -d "$tree"
debugfs -w -R "ssv state 0" "$out/unclean.img" >/dev/null 2>&1
for img in ext2-1k ext2-4k ext3; do e2fsck -fn "$out/$img.img" >/dev/null; done
