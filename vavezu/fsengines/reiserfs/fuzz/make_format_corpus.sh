#!/usr/bin/env bash
# Seeds of vavezu_fsengines_fuzz_reiser that mkreiserfs makes, beside the
# first two: a format 3.5 volume with the tea hash and a journal of 600
# blocks, and a format 3.6 one with the r5 hash and a journal of 1000, both
# of 4 KiB blocks on the target's 24 MiB partition, as sparse images.
# (No kernel here mounts ReiserFS to fill them.)
# Usage: make_format_corpus.sh OUT-FOLDER
set -euo pipefail
out=$(realpath -m "$1")
root=$(cd "$(dirname "$0")/../../../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for recipe in "v35-4k-tea-small-journal:--format 3.5 -h tea -s 600" "v36-4k-r5-journal-1000:-h r5 -s 1000"; do
  name=${recipe%%:*}
  truncate -s 24M "$work/$name.img"
  # shellcheck disable=SC2086
  mkreiserfs -q -f ${recipe#*:} "$work/$name.img" >/dev/null 2>&1
  reiserfsck --check --yes "$work/$name.img" >/dev/null 2>&1
  python3 "$root/vavezu/core/fuzz/make_sparse_image.py" "$work/$name.img" "$out/$name"
done
