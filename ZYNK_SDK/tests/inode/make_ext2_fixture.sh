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

# A volume damaged on purpose, one structure in each place: a file whose
# size lies past the format's limit, one whose size lies within it (a sparse
# file), a folder entry naming an ancestor, a block map pointing outside the
# volume, a folder entry whose name runs past its record and a folder record
# that runs past its block.
h="$out/htree"
mkdir -p "$h/a/b/c" "$h/names" "$h/recs"
head -c 3000 /dev/urandom > "$h/big"
head -c 3000 /dev/urandom > "$h/sparse_ok"
head -c 20000 /dev/urandom > "$h/bmap"
printf 'deep\n' > "$h/a/b/c/deep.txt"
for n in n1 n2 n3 n4 n5; do printf '%s\n' "$n" > "$h/names/$n"; done
for n in r1 r2 r3 r4 r5; do printf '%s\n' "$n" > "$h/recs/$n"; done
mk "$out/hostile.img" 8M -t ext2 -b 1024 -O ^dir_index -d "$h"
debugfs -w -f - "$out/hostile.img" >/dev/null 2>&1 <<'CMDS'
sif /big size 0x4000000000000000
sif /sparse_ok size 5368709120
link /a /a/b/c/up
sif /bmap block[0] 0x7ffffff0
CMDS
names=$(debugfs -R "bmap /names 0" "$out/hostile.img" 2>/dev/null)
recs=$(debugfs -R "bmap /recs 0" "$out/hostile.img" 2>/dev/null)
python3 - "$out/hostile.img" "$names" "$recs" <<'PY'
import struct, sys
path, names, recs = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
data = bytearray(open(path, 'rb').read())
bs = 1024
def entry(block, name, listed):
    # The entry of that name, and the names a listing gives before it into
    # the file `listed`.
    at = block * bs
    before = []
    while at < (block + 1) * bs:
        rec, nl = struct.unpack_from('<H', data, at + 4)[0], data[at + 6]
        n = bytes(data[at + 8:at + 8 + nl])
        if n == name:
            open(listed, 'w').write(''.join(b.decode() + '\n' for b in before))
            return at, rec
        if n not in (b'.', b'..'):
            before.append(n)
        at += rec
    raise SystemExit('no entry ' + name.decode())
at, rec = entry(names, b'n3', path + '.names')
data[at + 6] = rec            # the name runs past its record
at, rec = entry(recs, b'r3', path + '.recs')
struct.pack_into('<H', data, at + 4, bs)   # the record runs past its block
open(path, 'wb').write(data)
PY
