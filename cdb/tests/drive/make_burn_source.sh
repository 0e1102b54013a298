#!/bin/bash
# A source tree of mixed file sizes and names, and its ISO 9660 image with
# Rock Ridge and Joliet made by xorriso: what the burn tests write to media.
set -euo pipefail
out=$1
mkdir -p "$out/tree/docs/deep/deeper" "$out/tree/empty dir" "$out/tree/media"
put() { head -c "$2" /dev/urandom > "$out/tree/$1"; }
put "zero.bin" 0
put "one.bin" 1
put "block-less-one.bin" 2047
put "block.bin" 2048
put "block-and-one.bin" 2049
put "docs/readme with spaces.txt" 5000
put "docs/deep/a.dat" 70000
put "docs/deep/deeper/b.dat" 123457
put "media/large.bin" 1500000
put "media/UPPER lower Mixed.name" 333
for i in $(seq 1 20); do put "docs/file-$i.txt" $((i * 997)); done
xorriso -as mkisofs -quiet -R -J -V SOURCEVOL -o "$out/source.iso" "$out/tree" 2>/dev/null
