#!/bin/bash
# Seeds of the NTFS part targets from volumes mkntfs and ntfs-3g made
# (make_ntfs_parts_corpus.py does the cutting):
#  runs/       the mapping pairs of the attributes of many or sparse runs of volumes
#              of 512-byte and 4 KiB clusters (tests/fixtures/ntfs/
#              make_ntfs_seed.sh: fragmented, compressed and sparse files);
#  lznt1/      the stored clusters of compressed files: numbers, a program's
#              code, text with long and short repeats;
#  security/   a volume whose 100 files each have an owner of their own, so
#              that $Secure holds 100 descriptors and its $SII index several
#              blocks.
# Usage: make_ntfs_parts_corpus.sh CORPUS_FOLDER (ZYNK_SDK/fuzz/corpus)
set -euo pipefail
out=$(realpath -m "$1")
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
work=$(mktemp -d)
mnt=$work/mnt
cleanup() { mountpoint -q "$mnt" && umount "$mnt"; rm -rf "$work"; }
trap cleanup EXIT
mkdir -p "$out/runs" "$out/lznt1" "$out/security" "$mnt"
cut() { python3 "$here/make_ntfs_parts_corpus.py" "$@"; }
inode() { ntfsinfo -f -F "$2" "$1" | sed -n 's/^Dumping Inode \([0-9]*\).*/\1/p'; }

for cluster in 512 4096; do
  "$root/tests/fixtures/ntfs/make_ntfs_seed.sh" "$work/c$cluster.img" 3M "$cluster"
  cut runs "$work/c$cluster.img" "$out/runs/c$cluster"
  cut lznt1 "$work/c$cluster.img" "$(inode "$work/c$cluster.img" /comp/numbers.txt)" "$out/lznt1/numbers-c$cluster"
done

img=$work/comp.img
truncate -s 3M "$img"
mkntfs -F -Q -q -c 4096 "$img" >/dev/null 2>&1
ntfs-3g "$img" "$mnt"
mkdir "$mnt/comp"
setfattr -n system.ntfs_attrib_be -v 0x00000800 "$mnt/comp"
head -c 65536 "$(command -v sgdisk)" >"$mnt/comp/program.bin"
for i in $(seq 1 400); do printf 'entry %d: the same words again, and %s\n' "$i" "$(printf '%*s' $((i % 37)) '' | tr ' ' x)"; done |
  head -c 65536 >"$mnt/comp/text.txt"
umount "$mnt"
cut lznt1 "$img" "$(inode "$img" /comp/program.bin)" "$out/lznt1/program-code"
cut lznt1 "$img" "$(inode "$img" /comp/text.txt)" "$out/lznt1/text-repeats"

img=$work/owners.img
truncate -s 3M "$img"
mkntfs -F -Q -q -c 4096 "$img" >/dev/null 2>&1
ntfs-3g -o permissions "$img" "$mnt"
for i in $(seq 1 100); do
  : >"$mnt/f$i"
  chown $((2000 + i)):$((3000 + i % 7)) "$mnt/f$i"
  chmod "$(printf '%o' $(((i * 37) % 512)))" "$mnt/f$i"
done
umount "$mnt"
ntfsfix -n "$img" >/dev/null
cut security "$img" "$out/security/a-hundred-owners"
