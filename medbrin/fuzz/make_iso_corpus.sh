#!/usr/bin/env bash
# Seeds of the ISO 9660 readers' fuzz targets (the extraction in
# winboot/fuzz, the recovery image rebuild here, the disc boot image in
# backup/cd/fuzz): tiny images that xorriso makes, each with an El Torito
# boot image, as sparse inputs (bio/fuzz/SparseImage.h).
#   noemul     a no-emulation boot file, a text file and a folder
#   floppy     a 1.44 MB boot floppy made by mkfs.fat (floppy emulation)
#   harddisk   a hard-disk image with one partition (hard-disk emulation)
#   bootman    the boot manager's four files with a state file of entries
#              (medbrin/tests/write_bm_state.py)
# Usage: make_iso_corpus.sh OUT-FOLDER [NAME...]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
out=$1
shift
names=("$@")
[[ ${#names[@]} -gt 0 ]] || names=(noemul floppy harddisk bootman)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export MTOOLS_SKIP_CHECK=1
# Bytes that look like data but are the same each time.
bytes() { python3 -c "import sys; sys.stdout.buffer.write(bytes((i * 37 + $2) & 255 for i in range($1)))"; }
iso() { xorriso -as mkisofs -quiet -R "$@" 2>/dev/null; }

mkdir -p "$work/noemul/KVT"
bytes 2048 1 > "$work/noemul/BOOT.COM"
printf 'recovery disc\n' > "$work/noemul/README.TXT"
printf 'one file\n' > "$work/noemul/KVT/BOOT.COM"
iso -V NOEMUL -b BOOT.COM -no-emul-boot -boot-load-size 4 -o "$work/noemul.iso" "$work/noemul"

mkdir -p "$work/floppy"
mkfs.fat -C -n RECOVERY "$work/floppy/DOS.IMG" 1440 > /dev/null
printf '@echo off\r\n' > "$work/kvt.bat"
mcopy -i "$work/floppy/DOS.IMG" "$work/kvt.bat" ::/
printf 'floppy\n' > "$work/floppy/README.TXT"
iso -V FLOPPY -b DOS.IMG -o "$work/floppy.iso" "$work/floppy"

mkdir -p "$work/harddisk"
truncate -s 64K "$work/harddisk/HD.IMG"
printf 'label: dos\nstart=1, size=127, type=1, bootable\n' | sfdisk -q "$work/harddisk/HD.IMG"
iso -V HARDDISK -b HD.IMG -hard-disk-boot -o "$work/harddisk.iso" "$work/harddisk"

mkdir -p "$work/bootman"
bytes 2048 3 > "$work/bootman/bm_mbr"
bytes 700 5 > "$work/bootman/BM.BIN"
head -c 512 /dev/zero > "$work/bootman/bm_stat"
bytes 300 7 > "$work/bootman/bm_hide"
bytes 1000 9 > "$work/bootman/vmlinuz"
printf 'root=/dev/ram0 quiet\n\0' > "$work/bootman/cmdline"
bytes 900 11 > "$work/bootman/initrd.gz"
iso -V RECOVERY -b bm_mbr -no-emul-boot -boot-load-size 4 -o "$work/bootman.iso" "$work/bootman"
python3 "$root/medbrin/tests/write_bm_state.py" "$work/bootman.iso"

mkdir -p "$out"
for name in "${names[@]}"; do
  python3 "$root/ZYNK_SDK/fuzz/make_volume_corpus.py" "$work/$name.iso" "$out/$name"
done
