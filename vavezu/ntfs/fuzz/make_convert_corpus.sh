#!/bin/bash
# The seeds of vavezu_ntfs_convert_fuzz and vavezu_ntfs_cluster_fuzz: two
# choice bytes (ConvertJobs.h: the FAT type and reserved sectors, the NTFS
# cluster sizes) before a sparse image of a 33 MiB partition
# (make_sparse_image.py). File data is a few bytes a file, $LogFile's data
# is zeroed, so that the seeds stay small.
#  convert/  FAT32 of 512-byte clusters, FAT16 of 2 KiB and FAT12 of 16 KiB
#            made by mkfs.fat and filled through mtools with long, Unicode
#            and case-only names, deep folders, a folder of many files and an
#            empty file; NTFS of 512-byte and 4 KiB clusters made by mkntfs
#            and filled through ntfs-3g with the same tree; and the volume
#            of tests/fixtures/ntfs/make_ntfs_seed.sh, whose hard links,
#            compressed and sparse files FAT cannot take as they are.
#  cluster/  the NTFS volumes above, and make_ntfs_seed.sh's of 4 KiB
#            clusters, each asked for a smaller and a larger cluster size.
# Usage: make_convert_corpus.sh CORPUS_FOLDER (vavezu/ntfs/fuzz/corpus)
set -euo pipefail
out=$(realpath -m "$1")
root=$(cd "$(dirname "$0")/../../.." && pwd)
work=$(mktemp -d)
mnt=$work/mnt
cleanup() { mountpoint -q "$mnt" && umount "$mnt"; rm -rf "$work"; }
trap cleanup EXIT
mkdir -p "$out/convert" "$out/cluster" "$mnt"
export MTOOLS_SKIP_CHECK=1 LC_ALL=C.UTF-8
size=$((67584 * 512))

# The tree both file systems get.
tree=$work/tree
mkdir -p "$tree/many" "$tree/Größe" "$tree/case"
echo upper >"$tree/README.TXT"
echo lower >"$tree/readme2.txt"
echo mixed >"$tree/MixedCase.Txt"
echo blanks >"$tree/A long file name with blanks.text"
echo russian >"$tree/Größe/файл.txt"
echo japanese >"$tree/Größe/日本語.dat"
: >"$tree/empty.bin"
deep=$tree
for i in $(seq 1 20); do deep=$deep/level$i; done
mkdir -p "$deep"
echo bottom >"$deep/bottom.txt"
for i in $(seq 1 60); do echo "$i" >"$tree/many/file$i.txt"; done
for i in $(seq 1 12); do echo "$i" >"$tree/case/Long file name $i.txt"; done

# seed OUT CHOICE-A CHOICE-B IMAGE: the choice bytes, then the sparse image.
seed() {
  python3 "$root/vavezu/core/fuzz/make_sparse_image.py" "$4" "$work/sparse"
  { printf "\\x$(printf %02x "$2")\\x$(printf %02x "$3")"; cat "$work/sparse"; } >"$1"
}
# zero IMAGE CLUSTER RECORD: zeroes the clusters of the record's $DATA.
zero() { "$root/tests/fixtures/ntfs/zero_record_data.sh" "$@"; }
fat() {  # fat IMAGE MKFS-ARGS...
  local img=$1; shift
  rm -f "$img"; truncate -s "$size" "$img"
  mkfs.fat "$@" -n CONVERTME "$img" >/dev/null
  mcopy -s -i "$img" "$tree"/* ::/
  fsck.fat -n "$img" >/dev/null
}
ntfs() {  # ntfs IMAGE CLUSTER
  rm -f "$1"; truncate -s "$size" "$1"
  mkntfs -F -Q -q -c "$2" -L CONVERTME "$1" >/dev/null 2>&1
  ntfs-3g "$1" "$mnt"
  cp -r "$tree"/* "$mnt"/
  umount "$mnt"
  ntfsfix -n "$1" >/dev/null
  zero "$1" "$2" 2
}

# Choice A: the FAT type (0 FAT32, 1 FAT16, 2 FAT12). Choice B: the low
# half the NTFS cluster size, 1 << (n - 1) sectors (0: the converter's
# choice), the high half the second size of the cluster target.
fat "$work/f32.img" -F 32 -s 1
seed "$out/convert/fat32-c512-to-ntfs-and-back" 0 0 "$work/f32.img"
seed "$out/convert/fat32-c512-to-ntfs-c4k-refused" 0 4 "$work/f32.img"
fat "$work/f16.img" -F 16 -s 4
seed "$out/convert/fat16-c2k-to-ntfs-c2k-and-back" 1 3 "$work/f16.img"
fat "$work/f12.img" -F 12 -s 32
seed "$out/convert/fat12-c16k-to-ntfs-and-back" 2 0 "$work/f12.img"
ntfs "$work/n512.img" 512
seed "$out/convert/ntfs-c512-to-fat32-and-back" 0 0 "$work/n512.img"
seed "$out/cluster/ntfs-c512-to-c4k-then-c1k" 0 $((0x24)) "$work/n512.img"
ntfs "$work/n4k.img" 4096
seed "$out/convert/ntfs-c4k-to-fat16-and-back" 1 0 "$work/n4k.img"
seed "$out/cluster/ntfs-c4k-to-c512-then-c64k" 0 $((0x81)) "$work/n4k.img"
"$root/tests/fixtures/ntfs/make_ntfs_seed.sh" "$work/every.img" "$size" 4096
seed "$out/convert/ntfs-c4k-links-compressed-sparse-to-fat16" 1 0 "$work/every.img"
seed "$out/cluster/ntfs-c4k-every-kind-to-c2k-then-c32k" 0 $((0x73)) "$work/every.img"
