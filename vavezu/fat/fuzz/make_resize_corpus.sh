#!/bin/bash
# The seeds of vavezu_fat_resize_fuzz: volumes made by mkfs.fat and filled
# through mtools (a file fragmented across the gaps of deleted ones, a
# folder of long names, a subfolder), each a byte choosing the partition
# of FatResizeFuzz.cpp before its sparse image. Every cluster of file data
# holds a few bytes then zeros, so the seeds stay small. Some are then
# damaged as disks damage them: the boot sector's signature lost (fsck.fat
# still takes the volume), the first sector of the FAT zeroed, the FAT32
# boot sector lost with its backup at sector 6 left.
# Usage: make_resize_corpus.sh OUTPUT_FOLDER
set -euo pipefail
out=$(realpath -m "$1")
root=$(cd "$(dirname "$0")/../../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export MTOOLS_SKIP_CHECK=1
mkdir -p "$out"
seed() {  # seed NAME PARTITION SIZE FAT-BITS CLUSTER-SECTORS [MKFS-OPTION...]
  local img=$work/v.img cluster=$(($5 * 512))
  rm -f "$img"; truncate -s "$3" "$img"
  mkfs.fat -F "$4" -s "$5" -h 63 -n RESIZE "${@:6}" "$img" >/dev/null 2>&1
  unit() { for ((k = 0; k < $2; k++)); do printf '%s%06d' "$1" "$k"; head -c $((cluster - 7)) /dev/zero; done; }
  mmd -i "$img" ::/dir ::/dir/sub ::/many
  for i in $(seq 1 24); do
    unit g 1 > "$work/f"; mcopy -i "$img" "$work/f" "::/gap$i.bin"
    unit k 1 > "$work/f"; mcopy -i "$img" "$work/f" "::/dir/keep$i.bin"
  done
  for i in $(seq 1 24); do mdel -i "$img" "::/gap$i.bin"; done
  unit f 40 > "$work/f"; mcopy -i "$img" "$work/f" "::/dir/sub/fragmented file.bin"
  for i in $(seq 1 30); do echo "$i" > "$work/f"; mcopy -i "$img" "$work/f" "::/many/a rather long name $i.txt"; done
  echo small > "$work/f"; mcopy -i "$img" "$work/f" ::/small.txt
  fsck.fat -n "$img" >/dev/null
  python3 "$root/vavezu/core/fuzz/make_sparse_image.py" "$img" "$work/v.sparse"
  { printf "\\x$2"; cat "$work/v.sparse"; } > "$out/$1"
  part=$2
}
# damaged NAME HOW: the last seed's volume damaged (signature, fat-start,
# boot-sector) as the seed NAME.
damaged() {
  cp "$work/v.img" "$work/d.img"
  python3 - "$work/d.img" "$2" <<'PY'
import struct, sys
path, how = sys.argv[1], sys.argv[2]
with open(path, "r+b") as f:
    boot = f.read(512)
    if how == "signature":
        f.seek(510); f.write(b"\0\0")
    elif how == "fat-start":
        f.seek(struct.unpack_from("<H", boot, 14)[0] * 512); f.write(bytes(512))
    elif how == "boot-sector":
        f.seek(0); f.write(bytes(512))
PY
  python3 "$root/vavezu/core/fuzz/make_sparse_image.py" "$work/d.img" "$work/d.sparse"
  { printf "\\x$part"; cat "$work/d.sparse"; } > "$out/$1"
}
seed fat12-8m 00 8M 12 4
# A volume smaller than its partition.
seed fat12-6m-in-8m 00 6M 12 4
seed fat16-32m 01 32M 16 4
damaged fat16-32m-lost-signature signature
damaged fat16-32m-zeroed-fat-start fat-start
seed fat16-32m-512-byte-clusters 01 32M 16 1
seed fat16-32m-one-fat-4k-clusters 01 32M 16 8 -f 1
seed fat32-64m 02 64M 32 1
damaged fat32-64m-lost-signature signature
damaged fat32-64m-zeroed-fat-start fat-start
damaged fat32-64m-backup-boot-sector-only boot-sector
