#!/bin/bash
# An NTFS volume with a file whose data stream ntfs-3g spreads over several
# records through an attribute list: 400 one-cluster appends, each followed
# by a cluster of a spacer file that is deleted afterwards, give more runs
# than one record holds. Small files made once the volume was filled and
# every other filler deleted leave $MFT in pieces too.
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
import errno, os, sys
mnt = sys.argv[1]
os.mkdir(f"{mnt}/spacers")
os.mkdir(f"{mnt}/fill")
os.mkdir(f"{mnt}/many")
with open(f"{mnt}/spread.bin", "wb") as spread, open(f"{mnt}/spacers/s.bin", "wb") as spacer:
    for i in range(400):
        spread.write(i.to_bytes(4, "little") + os.urandom(4092))
        spread.flush(); os.fsync(spread.fileno())
        spacer.write(os.urandom(4096))
        spacer.flush(); os.fsync(spacer.fileno())
os.remove(f"{mnt}/spacers/s.bin")
# The volume filled, the zone kept for $MFT too, then every other filler
# deleted: the records of the files made next grow $MFT into those holes.
chunk = os.urandom(128 * 1024)
fillers = []
try:
    while True:
        name = f"{mnt}/fill/{len(fillers):04d}"
        fillers.append(name)
        with open(name, "wb") as f:
            f.write(chunk)
            f.flush(); os.fsync(f.fileno())
except OSError as e:
    if e.errno != errno.ENOSPC:
        raise
for name in fillers[::2]:
    if os.path.exists(name):
        os.remove(name)
for i in range(2500):
    with open(f"{mnt}/many/f{i:04d}.txt", "wb") as f:
        f.write(i.to_bytes(4, "little"))
for name in fillers[1::2]:
    if os.path.exists(name):
        os.remove(name)
PY
umount "$mnt"
