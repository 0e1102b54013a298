#!/bin/bash
# The seeds of vavezu_ntfs_jobs_fuzz: 8 MiB volumes of 512-byte, 1 KiB and
# 4 KiB clusters (tests/fixtures/ntfs/make_ntfs_seed.sh) as sparse images,
# and the last one damaged as a disk damages it: its boot sector lost, the
# backup in its last sector left; its boot sector's signature lost.
# Usage: make_jobs_corpus.sh OUTPUT_FOLDER
set -euo pipefail
out=$(realpath -m "$1")
root=$(cd "$(dirname "$0")/../../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$out"
for cluster in 512 1024 4096; do
  "$root/tests/fixtures/ntfs/make_ntfs_seed.sh" "$work/v.img" 8M "$cluster"
  python3 "$root/vavezu/core/fuzz/make_sparse_image.py" "$work/v.img" "$out/c$cluster-fragmented"
done
python3 "$root/vavezu/core/fuzz/make_sparse_image.py" --zero 0 "$work/v.img" "$out/c4096-backup-boot-sector-only"
python3 "$root/vavezu/core/fuzz/make_sparse_image.py" --zero-bytes 510:2 "$work/v.img" "$out/c4096-lost-signature"
