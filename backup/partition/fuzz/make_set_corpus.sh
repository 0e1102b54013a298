#!/usr/bin/env bash
# Seeds of zbackup_disk_set_restore_fuzz: disks that sfdisk, sgdisk and the
# file systems' own tools made, turned by zbackup_make_set_corpus into the
# records a whole-disk backup of them writes (MakeSetCorpus.cpp):
#  mbr-two-primaries-two-logicals   FAT12 and NTFS primaries, an extended
#                                   partition of ext2 and swap logicals;
#  mbr-two-primaries-proportional   two primaries, placed in proportion;
#  gpt-three-volumes                a GPT disk of FAT12, ext2 and swap, its
#                                   type GUIDs in the archive.
# Usage: make_set_corpus.sh MAKER CORPUS-FOLDER (backup/partition/fuzz/corpus-set)
set -euo pipefail
maker=$(realpath "$1")
out=$(realpath -m "$2")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$out"
img=$work/disk.img
put() {  # put FIRST SECTORS MKFS...: a volume the tool makes, laid at FIRST
  local first=$1 sectors=$2; shift 2
  rm -f "$work/v.img"; truncate -s $((sectors * 512)) "$work/v.img"
  "$@" "$work/v.img" >/dev/null 2>&1
  dd if="$work/v.img" of="$img" bs=512 seek="$first" conv=notrunc status=none
}
fresh() { rm -f "$img"; truncate -s 32M "$img"; }

fresh
sfdisk -q "$img" <<'S'
label: dos
label-id: 0x5e7c0de5
start=2048, size=8192, type=1, bootable
start=10240, size=16384, type=7
start=26624, size=38912, type=5
start=28672, size=16384, type=83
start=47104, size=8192, type=82
S
put 2048 8192 mkfs.fat -F 12 -n SETONE
put 10240 16384 mkntfs -F -Q -q -p 10240 -H 255 -S 63
put 28672 16384 mke2fs -q -F -b 1024
put 47104 8192 mkswap
"$maker" "$img" 0 "$out/mbr-two-primaries-two-logicals"

fresh
sfdisk -q "$img" <<'S'
label: dos
start=2048, size=16384, type=1
start=18432, size=20480, type=83
S
put 2048 16384 mkfs.fat -F 12 -n PROPORTION
put 18432 20480 mke2fs -q -F -b 1024
"$maker" "$img" 4 "$out/mbr-two-primaries-proportional"

fresh
sgdisk -o -n 1:2048:+4M -t 1:0700 -n 2:0:+8M -t 2:8300 -n 3:0:+2M -t 3:8200 "$img" >/dev/null
put 2048 8192 mkfs.fat -F 12 -n GPTFAT
put 10240 16384 mke2fs -q -F -b 1024
put 26624 4096 mkswap
"$maker" "$img" 0 "$out/gpt-three-volumes"
