#!/usr/bin/env bash
# The ISO 9660 images the reader's tests read. OUT is a folder:
#   xorriso.iso, genisoimage.iso  one host tree (OUT/tree) by each tool;
#   xorriso.names, genisoimage.names  the ISO 9660 tree of each, extracted by
#                                     xorriso under the names isoinfo -l shows;
#   patched.iso  records changed in place: a file in two pieces, a second
#                version, and names that no path may carry;
#   prefix.iso   a folder beside a file whose name begins with the folder's;
#   hostile.iso  a folder record naming the root, and a size past the image.
set -euo pipefail
out=$1
mkdir -p "$out"
tree="$out/tree"
mkdir -p "$tree/sub/deeper/still/more" "$tree/many"
printf 'hello, iso\n' > "$tree/readme.txt"
head -c 5000 /dev/urandom > "$tree/sub/data.bin"
head -c 3000000 /dev/urandom > "$tree/big.bin"
: > "$tree/empty"
printf 'deep\n' > "$tree/sub/deeper/still/more/bottom.txt"
# Enough entries that the root's records fill several blocks.
for i in $(seq 1 120); do printf '%d\n' "$i" > "$tree/many/f$i.txt"; done
xorriso -as mkisofs -quiet -V 'A_LABEL_OF_THIRTY_TWO_CHARACTERS' -o "$out/xorriso.iso" "$tree" 2>/dev/null
genisoimage -quiet -V GENISO -o "$out/genisoimage.iso" "$tree"
for img in xorriso genisoimage; do
  xorriso -read_fs ecma119 -ecma119_map unmapped -indev "$out/$img.iso" -osirrox on \
    -extract / "$out/$img.names" >/dev/null 2>&1
done

p="$out/ptree"
mkdir -p "$p"
head -c 4096 /dev/urandom > "$p/part1.bin"
head -c 3000 /dev/urandom > "$p/part2.bin"
printf 'second version\n' > "$p/vers.txt"
for n in badxname nulxname ab okay; do printf '%s\n' "$n" > "$p/$n.txt"; done
genisoimage -quiet -V PATCHED -o "$out/patched.iso" "$p"
here=$(cd "$(dirname "$0")" && pwd)
export PYTHONPATH="$here"
python3 - "$out/patched.iso" <<'PY'
import sys
from iso_records import records, root_extent
path = sys.argv[1]
data = bytearray(open(path, 'rb').read())
start, length = root_extent(data)
def rename(old, new):
    for at in records(data, start, length):
        nl = data[at + 32]
        if bytes(data[at + 33:at + 33 + nl]) == old:
            # A shorter name keeps the record's length; the rest is padding.
            assert len(new) <= nl
            data[at + 32] = len(new)
            data[at + 33:at + 33 + nl] = new + bytes(nl - len(new))
            return at
    raise SystemExit('no record ' + old.decode())
first = rename(b'PART1.BIN;1', b'PART1.BIN;1')
data[first + 25] |= 0x80          # more pieces follow
rename(b'PART2.BIN;1', b'PART1.BIN;1')
rename(b'VERS.TXT;1', b'VERS.TXT;2')
rename(b'BADXNAME.TXT;1', b'BAD/NAME.TXT;1')
rename(b'NULXNAME.TXT;1', b'NUL\0NAME.TXT;1')
rename(b'AB.TXT;1', b'..;1')
open(path, 'wb').write(data)
PY

# A folder A beside a file whose name begins with A; a folder whose record
# points back at the root (a loop); a file whose size was raised past the
# end of the image, in a volume whose size was raised to hold it.
n="$out/ntree"
mkdir -p "$n/A"
printf 'in a\n' > "$n/A/inner.txt"
printf 'the longer name\n' > "$n/A_LONGER_NAME.BIN"
xorriso -as mkisofs -quiet -l -V PREFIX -o "$out/prefix.iso" "$n" 2>/dev/null
h="$out/htree"
mkdir -p "$h/LOOP/BACK" "$h/SIZE"
printf 'beside the loop\n' > "$h/LOOP/kept.txt"
head -c 6000 /dev/urandom > "$h/SIZE/raised.bin"
printf 'after\n' > "$h/SIZE/zafter.txt"
xorriso -as mkisofs -quiet -V HOSTILE -o "$out/hostile.iso" "$h" 2>/dev/null
python3 - "$out/hostile.iso" <<'PY'
import struct, sys
from iso_records import extent, records, root_extent
path = sys.argv[1]
data = bytearray(open(path, 'rb').read())
def both32(at, v):
    struct.pack_into('<I', data, at, v)
    struct.pack_into('>I', data, at + 4, v)
def find(start, length, name):
    for at in records(data, start, length):
        nl = data[at + 32]
        if bytes(data[at + 33:at + 33 + nl]).split(b';')[0] == name:
            return at
    raise SystemExit('no record ' + name.decode())
rs, rl = root_extent(data)
loop = find(rs, rl, b'LOOP')
back = find(*extent(data, loop), b'BACK')
both32(back + 2, rs)          # BACK is the root again
both32(back + 10, rl)
size = find(rs, rl, b'SIZE')
raised = find(*extent(data, size), b'RAISED.BIN')
both32(raised + 10, 0x40000000)
both32(16 * 2048 + 80, 0x100000)
open(path, 'wb').write(data)
PY
