#!/bin/bash
# Disc images for the checker, made by xorriso: a recovery disc with both
# markers, a data disc without them, one whose last marker runs into the
# identifier's trailing blanks, a recovery disc cut short, and a disc
# without a volume descriptor.
set -euo pipefail
out=$1
mkdir -p "$out/tree/docs"
head -c 3000000 /dev/urandom > "$out/tree/docs/payload.bin"
head -c 5000 /dev/urandom > "$out/tree/readme.txt"
mk() { xorriso -as mkisofs -quiet -R -V "$1" -A "$2" -o "$out/$3" "$out/tree" 2>/dev/null; }
mk RECOVERY "VANDREL_CD;VANDREL_BOOTABLE;" marked.iso
mk DATA "SOME DATA DISC" unmarked.iso
mk RECOVERY "VANDREL_CD;VANDREL_BOOTABLE" runon.iso
head -c 1000000 "$out/marked.iso" > "$out/truncated.iso"
head -c 400000 /dev/urandom > "$out/noiso.bin"
rm -rf "$out/tree"
