#!/bin/bash
# The seeds of the NTFS check target: small volumes made by mkntfs and
# filled through ntfs-3g (4 KiB and 512-byte clusters), and the first one
# with a cluster in use marked free and a cluster nothing uses marked used,
# each turned into the sparse-disk form of make_volume_corpus.py. The
# check reads neither $LogFile's data nor $UpCase's, so their clusters are
# zeroed first and the seeds stay small.
# Usage: make_ntfs_check_corpus.sh OUTPUT_FOLDER
set -euo pipefail
out=$(realpath -m "$1")
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
mnt=$work/mnt
cleanup() { mountpoint -q "$mnt" && umount "$mnt"; rm -rf "$work"; }
trap cleanup EXIT
mkdir -p "$out" "$mnt"
volume() {  # volume IMAGE CLUSTER
  truncate -s 3M "$1"
  mkntfs -F -Q -q -c "$2" -L CHECK "$1" >/dev/null 2>&1
  ntfs-3g "$1" "$mnt"
  printf 'resident\n' >"$mnt/small.txt"
  head -c 20000 /dev/urandom >"$mnt/runs.bin"
  mkdir "$mnt/folder"
  for i in $(seq 1 40); do printf '%s\n' "$i" >"$mnt/folder/entry-with-a-long-name-$i.txt"; done
  umount "$mnt"
}
volume "$work/c4k.img" 4096
volume "$work/c512.img" 512
# In $Bitmap, clear the bit of cluster 0 (the boot sector's, in use) and
# set the bit of cluster 320 (free on the new volume).
cp "$work/c4k.img" "$work/damaged.img"
lcn=$(ntfsinfo -f -i 6 -v "$work/damaged.img" | sed -n '/Runlist:/{n;p;q}' | awk '{ print $2 }')
python3 - "$work/damaged.img" "$lcn" <<'PY'
import sys
path, lcn = sys.argv[1], int(sys.argv[2], 16)
with open(path, 'r+b') as f:
    f.seek(lcn * 4096)
    b = bytearray(f.read(1))
    b[0] &= 0xFE
    f.seek(lcn * 4096)
    f.write(bytes(b))
    f.seek(lcn * 4096 + 40)
    b = bytearray(f.read(1))
    b[0] |= 0x01
    f.seek(lcn * 4096 + 40)
    f.write(bytes(b))
PY
# zero IMAGE CLUSTER RECORD: zeroes the clusters of the record's first runs.
zero() { "$here/../../tests/fixtures/ntfs/zero_record_data.sh" "$@"; }
for v in c4k:4096 c512:512 damaged:4096; do
  img=$work/${v%%:*}.img
  zero "$img" "${v#*:}" 2
  zero "$img" "${v#*:}" 10
  python3 "$here/make_volume_corpus.py" "$img" "$out/${v%%:*}.bin"
done
