#!/usr/bin/env bash
# Grow (2 GiB to 3 GiB) and shrink (2 GiB to 1.25 GiB) of a populated
# ReiserFS 3.6 volume (4 KiB blocks, 20,000 small files and 20 files of
# 20 MiB whose blocks lie at the volume's end, so a shrink moves them all):
# our engine against resize_reiserfs on copies of the same image. Prints
# the times and the ratios (our time / theirs; below 1.00 we are faster).
# Each result is checked with reiserfsck --check before its time counts.
set -euo pipefail
build=${ZYNK_BUILD_DIR:?set ZYNK_BUILD_DIR to a release build}
bin=$build/bench/reiserfs/zreiser-resize
[[ -x $bin ]] || { echo "missing $bin (build with ZYNK_BENCH=ON)"; exit 1; }
for tool in mkreiserfs reiserfsck resize_reiserfs; do
  command -v $tool >/dev/null || { echo "missing $tool (scripts/install-deps)"; exit 1; }
done
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
src=$dir/source.img
truncate -s 2G "$src"
mkreiserfs -q -f -f "$src" >/dev/null 2>&1
"$bin" populate "$src" 20000 20 20
reiserfsck --check --yes "$src" </dev/null >/dev/null 2>&1 || { echo "the populated source fails reiserfsck"; exit 1; }
source "$(dirname "$0")/../timing.sh"
check() { reiserfsck --check --yes "$1" </dev/null >/dev/null 2>&1 || { echo "$2: the result fails reiserfsck"; exit 1; }; }
run() {  # name, new size in MiB
  local ours_img=$dir/ours.img theirs_img=$dir/theirs.img
  cp --sparse=always "$src" "$ours_img"
  cp --sparse=always "$src" "$theirs_img"
  (( $2 > 2048 )) && truncate -s "$2M" "$ours_img" "$theirs_img"
  cat "$ours_img" "$theirs_img" >/dev/null
  local ours theirs
  ours=$("$bin" resize "$ours_img" $(($2 * 2048)))
  check "$ours_img" ours
  theirs=$(echo y | timed resize_reiserfs -f -s "$2M" "$theirs_img")
  check "$theirs_img" resize_reiserfs
  report_ratio "$1" ours "$ours" resize_reiserfs "$theirs" 2048
  rm -f "$ours_img" "$theirs_img"
}
run "ReiserFS grow 2 GiB to 3 GiB vs resize_reiserfs" 3072
run "ReiserFS shrink 2 GiB to 1.25 GiB vs resize_reiserfs" 1280
