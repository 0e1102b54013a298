#!/bin/bash
# Floppy images for the floppy writer: a 1.44 MB boot floppy made by
# mkfs.fat holding the files of a recovery floppy (kvt.bat among them), the
# blank 1.44 MB and 720 KB disks it is written to, and sources of the wrong
# size.
set -euo pipefail
out=$1
mkdir -p "$out/files"
export MTOOLS_SKIP_CHECK=1
printf '@echo off\r\nrem asks for the next disk\r\n' > "$out/files/kvt.bat"
printf 'device=himem.sys\r\n' > "$out/files/config.sys"
head -c 300000 /dev/urandom > "$out/files/loader.bin"
mkfs.fat -C -n RECOVERY "$out/source.img" 1440 >/dev/null
mcopy -i "$out/source.img" "$out/files/kvt.bat" "$out/files/config.sys" "$out/files/loader.bin" ::/
mkfs.fat -C -n BLANK "$out/blank144.img" 1440 >/dev/null
mkfs.fat -C -n BLANK "$out/blank720.img" 720 >/dev/null
# 3,000 sectors: more than the disk holds.
cp "$out/source.img" "$out/long.img"
truncate -s $((3000 * 512)) "$out/long.img"
# Not a whole number of sectors.
head -c 1000 "$out/source.img" > "$out/ragged.img"
rm -rf "$out/files"
