#!/bin/bash
# An NTFS volume as a user leaves it: mkntfs, then through ntfs-3g small
# files written one after another with every other one deleted, and one
# large file written in pieces between spacer files that are deleted
# afterwards, so that it lies in many runs with a hole after each. With
# one piece the large file is written whole, and fills what the allocator
# of ntfs-3g gives it: the holes and the free end of the volume. With
# GROW_MIB the volume is then enlarged by ntfsresize, which leaves that much
# free space in one run at its end, and ntfsfix clears the mark for a check
# that ntfsresize sets.
# Usage: make_ntfs_defrag.sh IMAGE VOLUME_MIB SMALL_FILES SMALL_KIB PIECES PIECE_KIB [GROW_MIB]
set -euo pipefail
img=$(realpath -m "$1") mib=$2 small=$3 smallKib=$4 pieces=$5 pieceKib=$6 grow=${7:-0}
work=$(mktemp -d)
mnt=$work/mnt
cleanup() { mountpoint -q "$mnt" && umount "$mnt"; rm -rf "$work"; }
trap cleanup EXIT
rm -f "$img"; truncate -s "${mib}M" "$img"
mkntfs -F -Q -q -c 4096 -L DEFRAG "$img" >/dev/null 2>&1
mkdir "$mnt"
ntfs-3g "$img" "$mnt"
# One process writes everything: a tool started per file costs more than
# the file's write.
python3 - "$mnt" "$small" "$smallKib" "$pieces" "$pieceKib" <<'PY'
import os, shutil, sys
mnt, small, small_kib, pieces, piece_kib = sys.argv[1], *map(int, sys.argv[2:])
os.mkdir(f"{mnt}/small")
os.mkdir(f"{mnt}/spacers")
seed = os.urandom(small_kib * 1024)
for i in range(1, small + 1):
    with open(f"{mnt}/small/f{i}.bin", "wb") as f:
        f.write(i.to_bytes(4, "little") + seed[4:])
for i in range(2, small + 1, 2):
    os.remove(f"{mnt}/small/f{i}.bin")
piece = os.urandom(piece_kib * 1024)
with open(f"{mnt}/large.bin", "wb") as large:
    for i in range(1, pieces + 1):
        # Each piece takes its clusters before its spacer takes the next.
        large.write(i.to_bytes(4, "little") + piece[4:])
        if pieces == 1:
            break
        large.flush()
        os.fsync(large.fileno())
        with open(f"{mnt}/spacers/s{i}.bin", "wb") as f:
            f.write(piece)
shutil.rmtree(f"{mnt}/spacers")
PY
umount "$mnt"
if (( grow > 0 )); then
  truncate -s "$((mib + grow))M" "$img"
  ntfsresize -f -f -s "$(((mib + grow) << 20))" "$img" >/dev/null
  # ntfsresize leaves the volume marked for a check at the next start.
  ntfsfix -d "$img" >/dev/null
fi
