#!/bin/bash
# An NTFS volume whose streams of every kind the defragmenter moves are
# fragmented by ntfs-3g: a plain file, a named stream beside a small
# unnamed one, a sparse file whose pieces lie between holes, and a folder
# whose index grows between the appends; one process appends to all of them
# in turns. Usage: make_ntfs_defrag_kinds.sh IMAGE
set -euo pipefail
img=$(realpath -m "$1")
work=$(mktemp -d)
mnt=$work/mnt
cleanup() { mountpoint -q "$mnt" && umount "$mnt"; rm -rf "$work"; }
trap cleanup EXIT
rm -f "$img"; truncate -s 24M "$img"
mkntfs -F -Q -q -c 4096 -L KINDS "$img" >/dev/null 2>&1
mkdir "$mnt"
ntfs-3g -o streams_interface=windows "$img" "$mnt"
python3 - "$mnt" <<'PY'
import os, sys
mnt = sys.argv[1]
os.mkdir(f"{mnt}/many")
with open(f"{mnt}/named.bin", "wb") as f:
    f.write(b"the unnamed data\n")
open(f"{mnt}/sparse.bin", "wb").close()
for r in range(1, 31):
    with open(f"{mnt}/plain.bin", "ab") as f:
        f.write(os.urandom(4096 + r * 37))
    with open(f"{mnt}/named.bin:side", "ab") as f:
        f.write(os.urandom(4096 + r * 53))
    with open(f"{mnt}/sparse.bin", "r+b") as f:
        f.seek(r * 5 * 4096)
        f.write(os.urandom(8192))
    for i in range(12):
        open(f"{mnt}/many/an_entry_with_a_rather_long_name_{r:02d}_{i:02d}.txt", "wb").close()
PY
umount "$mnt"
