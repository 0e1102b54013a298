#!/usr/bin/env bash
# A 600 MiB ISO image written to an emulated DVD+RW through our write
# session against `xorriso -as cdrecord` writing the same image to a
# file-backed drive (dev=stdio:FILE). Prints both times and the ratio (our
# time / theirs; below 1.00 we are faster). Both media are compared with the
# image before a time counts.
set -euo pipefail
build=${ZYNK_BUILD_DIR:?set ZYNK_BUILD_DIR to a release build}
bin=$build/bench/cdb/zcdb-burn
[[ -x $bin ]] || { echo "missing $bin (build with ZYNK_BENCH=ON)"; exit 1; }
command -v xorriso >/dev/null || { echo "missing xorriso (scripts/install-deps)"; exit 1; }
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
mkdir -p "$dir/tree"
head -c $((600 * 1024 * 1024 - 2 * 1024 * 1024)) /dev/urandom > "$dir/tree/data.bin"
xorriso -as mkisofs -quiet -R -o "$dir/image.iso" "$dir/tree" 2>/dev/null
rm -rf "$dir/tree"
size=$(stat -c %s "$dir/image.iso")
mb=$((size / 1024 / 1024))
source "$(dirname "$0")/../timing.sh"
cat "$dir/image.iso" >/dev/null
ours=$("$bin" "$dir/image.iso" "$dir/ours.medium")
cmp -n "$size" "$dir/image.iso" "$dir/ours.medium" || { echo "our medium differs from the image"; exit 1; }
rm -f "$dir/ours.medium"
theirs=$(timed xorriso -as cdrecord -v dev=stdio:"$dir/theirs.medium" "$dir/image.iso")
cmp -n "$size" "$dir/image.iso" "$dir/theirs.medium" || { echo "xorriso's medium differs from the image"; exit 1; }
report_ratio "burn $mb MiB to DVD+RW vs xorriso cdrecord" ours "$ours" xorriso "$theirs" "$mb"
