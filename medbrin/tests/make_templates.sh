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
python3 "$(dirname "$0")/write_bm_state.py" "$out/bm.iso"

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
