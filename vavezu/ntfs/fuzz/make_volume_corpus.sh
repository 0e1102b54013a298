#!/bin/bash
# The seeds of vavezu_ntfs_record_fuzz and vavezu_ntfs_index_fuzz, as sparse
# images (make_sparse_image.py): volumes of 512-byte and 4 KiB clusters made
# by tests/fixtures/ntfs/make_ntfs_seed.sh (fragmented, compressed, sparse
# and resident files, streams, a file of many names with an attribute
# list, a folder of deleted entries), and one of 1 KiB clusters whose
# folder of 200 long names has an index three levels deep and whose folders
# nest twelve deep. $UpCase's data is zeroed (the seed made from the
# volume of the first commit keeps it), so that the seeds stay small.
# With "driver", the same volumes in the form the driver's volume targets
# read (ZYNK_SDK/fuzz/make_volume_corpus.py), for zynk_ntfs_volume_fuzz.
# Usage: make_volume_corpus.sh OUTPUT_FOLDER [driver]
set -euo pipefail
out=$(realpath -m "$1")
root=$(cd "$(dirname "$0")/../../.." && pwd)
work=$(mktemp -d)
mnt=$work/mnt
cleanup() { mountpoint -q "$mnt" && umount "$mnt"; rm -rf "$work"; }
trap cleanup EXIT
mkdir -p "$out" "$mnt"
# zero IMAGE CLUSTER RECORD: zeroes the clusters of the record's $DATA.
zero() { "$root/tests/fixtures/ntfs/zero_record_data.sh" "$@"; }
if [[ ${2:-} == driver ]]; then
  sparse() { python3 "$root/ZYNK_SDK/fuzz/make_volume_corpus.py" "$1" "$2"; }
else
  sparse() { python3 "$root/vavezu/core/fuzz/make_sparse_image.py" "$1" "$2"; }
fi

"$root/tests/fixtures/ntfs/make_ntfs_seed.sh" "$work/c512.img" 3M 512
zero "$work/c512.img" 512 10
sparse "$work/c512.img" "$out/c512-every-kind"
"$root/tests/fixtures/ntfs/make_ntfs_seed.sh" "$work/c4096.img" 3M 4096
zero "$work/c4096.img" 4096 10
sparse "$work/c4096.img" "$out/c4096-every-kind"

img=$work/c1024.img
truncate -s 3M "$img"
mkntfs -F -Q -q -c 1024 -L FOLDERS "$img" >/dev/null 2>&1
ntfs-3g "$img" "$mnt"
mkdir "$mnt/big"
long=$(printf 'a file name long enough to fill index blocks quickly%.0s' 1 2)
for i in $(seq 1 200); do : >"$mnt/big/$long, number $i.txt"; done
deep=$mnt
for i in $(seq 1 12); do deep=$deep/level-$i; done
mkdir -p "$deep"
echo bottom >"$deep/a.txt"
umount "$mnt"
ntfsfix -n "$img" >/dev/null
zero "$img" 1024 2
zero "$img" 1024 10
sparse "$img" "$out/c1024-large-and-deep-folders"
