#!/bin/bash
# Recovery images the builder starts from, made by xorriso:
#   plain.iso  a boot floppy DOS.IMG (El Torito floppy emulation) and files;
#   bm.iso     the four boot-manager files, a state file naming a kernel,
#              its command line and an initial ramdisk in the root, and files;
# the user's own files (user/), and the boot files shipped beside the
# program (bm/).
set -euo pipefail
out=$1
mkdir -p "$out"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export MTOOLS_SKIP_CHECK=1

# plain.iso
mkdir -p "$work/plain/tools"
printf '@echo off\r\n' > "$work/kvt.bat"
mkfs.fat -C -n RECOVERY "$work/plain/DOS.IMG" 1440 >/dev/null
mcopy -i "$work/plain/DOS.IMG" "$work/kvt.bat" ::/
printf 'recovery disc\n' > "$work/plain/README.TXT"
head -c 70000 /dev/urandom > "$work/plain/tools/x.bin"
mkdir -p "$work/plain/d"
printf 'one letter\n' > "$work/plain/d/in.txt"
xorriso -as mkisofs -quiet -R -V RESCUE -b DOS.IMG -o "$out/plain.iso" "$work/plain" 2>/dev/null

# bare.iso: neither a boot floppy nor a boot manager.
xorriso -as mkisofs -quiet -R -V BARE -o "$out/bare.iso" "$work/plain/d" 2>/dev/null

# noemul.iso: a DOS.IMG of no floppy size, started without emulation.
mkdir -p "$work/noemul"
head -c 6144 /dev/urandom > "$work/noemul/DOS.IMG"
printf 'no emulation\n' > "$work/noemul/README.TXT"
xorriso -as mkisofs -quiet -R -V NOEMUL -b DOS.IMG -no-emul-boot -boot-load-size 4 \
  -o "$out/noemul.iso" "$work/noemul" 2>/dev/null

# bm.iso
mkdir -p "$work/bm/boot"
head -c 2048 /dev/urandom > "$work/bm/bm_mbr"
head -c 1500 /dev/urandom > "$work/bm/BM.BIN"
head -c 512 /dev/zero > "$work/bm/bm_stat"
head -c 600 /dev/urandom > "$work/bm/bm_hide"
head -c 100000 /dev/urandom > "$work/bm/vmlinuz"
printf 'root=/dev/ram0 medialable=VANDREL quiet\n\0' > "$work/bm/cmdline"
head -c 300000 /dev/urandom > "$work/bm/initrd.gz"
head -c 5000 /dev/urandom > "$work/bm/boot/extra.bin"
xorriso -as mkisofs -quiet -R -V RECOVERY -b bm_mbr -no-emul-boot -boot-load-size 4 \
  -o "$out/bm.iso" "$work/bm" 2>/dev/null
# The state file: three entries, each naming the kernel, the command line
# and the ramdisk by their records' offsets in the root directory.
python3 - "$out/bm.iso" <<'PY'
import struct, sys
path = sys.argv[1]
img = bytearray(open(path, 'rb').read())
pvd = 0x8000
root_extent = struct.unpack_from('<I', img, pvd + 156 + 2)[0]
root_len = struct.unpack_from('<I', img, pvd + 156 + 10)[0]
records, at, base = {}, 0, root_extent * 2048
while at < root_len:
    n = img[base + at]
    if n == 0:
        at = (at // 2048 + 1) * 2048
        continue
    ident = bytes(img[base + at + 33: base + at + 33 + img[base + at + 32]]).decode('latin-1')
    records[ident.split(';')[0]] = (at, struct.unpack_from('<I', img, base + at + 2)[0])
    at += n
stat_at = records['BM_STAT.'][1] * 2048
entries = [b'Recovery', b'Safe mode', b'Console']
st = bytearray(512)
struct.pack_into('<IB', st, 0, 0xEE5517B9, len(entries))
for i, label in enumerate(entries):
    e = 8 + i * 44
    st[e:e + len(label)] = label
    struct.pack_into('<II', st, e + 19, root_extent * 4, records['VMLINUZ.'][0])
    struct.pack_into('<I', st, e + 35, records['CMDLINE.'][0] if i != 2 else 0)
    struct.pack_into('<I', st, e + 39, records['INITRD.GZ'][0])
img[stat_at:stat_at + 512] = st
open(path, 'wb').write(img)
PY

# big.iso: a file of exactly 16 MB and one of 16 MB and a byte, mostly zeros
# (the image is kept sparse).
mkdir -p "$work/big"
truncate -s 16777216 "$work/big/sixteen.bin"
truncate -s 16777217 "$work/big/over.bin"
printf 'A' | dd of="$work/big/over.bin" bs=1 seek=0 conv=notrunc status=none
printf 'Z' | dd of="$work/big/over.bin" bs=1 seek=16777216 conv=notrunc status=none
xorriso -as mkisofs -quiet -R -V BIG -o "$work/big.iso" "$work/big" 2>/dev/null
cp --sparse=always "$work/big.iso" "$out/big.iso"

# The user's own files.
mkdir -p "$out/user/folder/sub"
printf 'notes\n' > "$out/user/notes.txt"
head -c 40000 /dev/urandom > "$out/user/folder/data.bin"
printf 'deep\n' > "$out/user/folder/sub/deep.txt"
printf 'accent\n' > "$out/user/folder/caf$(printf '\xc3\xa9')-$(printf '\xe2\x82\xac').txt"

# Boot files beside the program: a boot sector whose code area ends in the
# boot signature, a boot record, the boot manager and its two tables, and
# the plug-in files.
mkdir -p "$out/bm/KX4410"
python3 - "$out/bm" <<'PY'
import os, sys
d = sys.argv[1]
fsh = bytearray(os.urandom(512)); fsh[0:3] = b'\xeb\x52\x90'; fsh[446:510] = bytes(64); fsh[510:512] = b'\x55\xaa'
open(d + '/fshboot.bin', 'wb').write(fsh)
mbr = bytearray(os.urandom(512)); mbr[446:510] = bytes(64); mbr[510:512] = b'\x55\xaa'
open(d + '/mbr.bin', 'wb').write(mbr)
open(d + '/bm.bin', 'wb').write(os.urandom(20000))
open(d + '/bm_hide', 'wb').write(os.urandom(1024))
open(d + '/bm_stat', 'wb').write(os.urandom(1024))
for n, size in (('bmp', 3000), ('cfg', 100), ('bin', 9000)):
    open(d + '/KX4410/plug_in.' + n, 'wb').write(os.urandom(size))
PY
