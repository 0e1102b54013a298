#!/usr/bin/env bash
# The sector mover against dd on the same image: 512 MiB of random data moved
# by 600 MiB (no overlap), once as a plain copy and once restartable. Prints
# the times and the ratio (mover time / dd time; below 1.00 the mover is
# faster). Both are timed from outside, process start included.
set -euo pipefail
build=${ZYNK_BUILD_DIR:?set ZYNK_BUILD_DIR to a release build}
bin=$build/bench/fat/zfat-move
[[ -x $bin ]] || { echo "missing $bin (build with ZYNK_BENCH=ON)"; exit 1; }
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
img=$dir/disk.img
truncate -s 1200M "$img"
# A table on the image, so restart support has a master boot record to keep.
printf 'label: dos\nstart=2048, size=1048576, type=83\n' | sfdisk -q "$img"
dd if=/dev/urandom of="$img" bs=1M seek=1 count=512 conv=notrunc status=none
sync "$img"
from=2048 to=$((2048 + 600 * 2048)) count=$((512 * 2048))

source "$(dirname "$0")/../timing.sh"
report() { report_ratio "$1" mover "$2" dd "$3" 512; }

# dd in requests of the mover's chunk (4,064 sectors).
dd_copy() {
  dd if="$img" of="$img" bs=2080768 iflag=skip_bytes,count_bytes oflag="seek_bytes$1" skip=$((from * 512)) \
     seek=$((to * 512)) count=$((count * 512)) conv=notrunc,fdatasync status=none
}
# A warm-up pass: the target's blocks are written once before anything is timed.
dd_copy "" >/dev/null
ours=$(timed "$bin" "$img" $from $to $count)
theirs=$(timed dd_copy "")
report "copy, one flush" "$ours" "$theirs"
ours=$(timed "$bin" "$img" $from $to $count restart)
theirs=$(timed dd_copy ",dsync")
report "restartable / dsync" "$ours" "$theirs"
cmp <(dd if="$img" bs=1M skip=1 count=512 status=none) <(dd if="$img" bs=512 skip=$to count=$count status=none) \
  && echo "target equals source"
