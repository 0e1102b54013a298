#!/bin/bash
# An NTFS volume with a file whose data stream ntfs-3g spreads over several
# records through an attribute list: 400 one-cluster appends, each followed
# by a cluster of a spacer file that is deleted afterwards, give more runs
# than one record holds. Thousands of small files, every other one deleted,
# written between the appends of a second file, leave $MFT in pieces too.
# Usage: make_ntfs_defrag_spread.sh IMAGE
set -euo pipefail
img=$(realpath -m "$1")
work=$(mktemp -d)
mnt=$work/mnt
cleanup() { mountpoint -q "$mnt" && umount "$mnt"; rm -rf "$work"; }
trap cleanup EXIT
rm -f "$img"; truncate -s 32M "$img"
mkntfs -F -Q -q -c 4096 -L SPREAD "$img" >/dev/null 2>&1
mkdir "$mnt"
ntfs-3g "$img" "$mnt"
python3 - "$mnt" <<'PY'
import os, sys
mnt = sys.argv[1]
os.mkdir(f"{mnt}/spacers")
os.mkdir(f"{mnt}/many")
with open(f"{mnt}/spread.bin", "wb") as spread, open(f"{mnt}/spacers/s.bin", "wb") as spacer:
    for i in range(400):
        spread.write(i.to_bytes(4, "little") + os.urandom(4092))
        spread.flush(); os.fsync(spread.fileno())
        spacer.write(os.urandom(4096))
        spacer.flush(); os.fsync(spacer.fileno())
for r in range(12):
    for i in range(250):
        with open(f"{mnt}/many/f{r:02d}_{i:03d}.txt", "wb") as f:
            f.write(os.urandom(900))
    with open(f"{mnt}/tail.bin", "ab") as f:
        f.write(os.urandom(3 * 1024 * 1024 // 12))
os.remove(f"{mnt}/spacers/s.bin")
for r in range(12):
    for i in range(0, 250, 2):
        os.remove(f"{mnt}/many/f{r:02d}_{i:03d}.txt")
PY
umount "$mnt"
