#!/bin/bash
# The seeds of vavezu_fsengines_fuzz_ext2 damaged as disks damage them: an
# ext2 volume of 1 KiB blocks made by mke2fs and filled, its super block
# lost, the backup at the start of group 1 left (e2fsck takes that one), as
# the sparse image Ext2Fuzz.cpp reads.
# Usage: make_damaged_corpus.sh OUTPUT_FOLDER
set -euo pipefail
out=$(realpath -m "$1")
root=$(cd "$(dirname "$0")/../../../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$out" "$work/root/dir"
for i in $(seq 1 20); do printf 'file %d\n' "$i" > "$work/root/dir/f$i.txt"; done
# Each block of the large file holds a few bytes then zeros: the seed stays small.
for i in $(seq 1 300); do printf 'blk%04d' "$i"; head -c 1017 /dev/zero; done > "$work/root/big.bin"
truncate -s 16M "$work/v.img"
mke2fs -q -F -t ext2 -b 1024 -d "$work/root" "$work/v.img"
e2fsck -fn "$work/v.img" >/dev/null
python3 "$root/vavezu/core/fuzz/make_sparse_image.py" --zero 2:2 "$work/v.img" "$out/ext2-1k-backup-super-block-only"
