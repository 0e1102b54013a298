#!/bin/bash
# The seeds of zynk_ntfs_defrag_fuzz: 8 MiB volumes of 512-byte and 4 KiB
# clusters (tests/fixtures/ntfs/make_ntfs_seed.sh) in the sparse-disk form
# of make_volume_corpus.py, after the two bytes of NtfsDefragFuzz.cpp (the
# jobs, the ordering): defragmented with a message and packed, defragmented
# alone with the default request codes, packed alone.
# Usage: make_ntfs_defrag_corpus.sh OUTPUT_FOLDER
set -euo pipefail
out=$(realpath -m "$1")
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$out"
seed() {  # seed NAME CLUSTER JOBS ORDERING
  "$root/tests/fixtures/ntfs/make_ntfs_seed.sh" "$work/v.img" 8M "$2"
  python3 "$here/make_volume_corpus.py" "$work/v.img" "$work/v.bin"
  { printf "\\x$3\\x$4"; cat "$work/v.bin"; } > "$out/$1"
}
seed c4096-defrag-and-pack 4096 13 10
seed c512-defrag 512 21 04
seed c4096-pack 4096 02 00
