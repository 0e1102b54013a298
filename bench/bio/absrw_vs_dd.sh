#!/usr/bin/env bash
# Bulk AbsRW reads and writes in 4 MiB runs against dd bs=4M on the same 1 GiB
# image file; prints the times and the ratio (AbsRW time / dd time, below 1.00
# means AbsRW is faster). Both are timed from outside, process start included.
set -euo pipefail
build=${ZYNK_BUILD_DIR:?set ZYNK_BUILD_DIR to a release build}
bin=$build/bench/bio/zbio-absrw
[[ -x $bin ]] || { echo "missing $bin (build with ZYNK_BENCH=ON)"; exit 1; }
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
img=$dir/disk.img
head -c 1G /dev/urandom >"$img"
sync "$img"  # the image's own write-back must not be charged to the first writer

source "$(dirname "$0")/../timing.sh"
report() { report_ratio "$1" AbsRW "$2" dd "$3" 1024; }

# Reads: a warm-up pass each, then the measured pass (both from the page cache).
"$bin" "$img" read >/dev/null
dd if="$img" of=/dev/null bs=4M status=none
ours=$(timed "$bin" "$img" read)
dd_t=$(timed dd if="$img" of=/dev/null bs=4M)
report "read 1 GiB, 4 MiB runs" "$ours" "$dd_t"

# Writes, made durable once at the end.
ours=$(timed "$bin" "$img" write noflush)
dd_t=$(timed dd if=/dev/zero of="$img" bs=4M count=256 conv=notrunc,fdatasync)
report "write 1 GiB, one flush" "$ours" "$dd_t"

sync "$img"
# Writes, every run made durable before the next (the layer's default).
ours=$(timed "$bin" "$img" write flush)
dd_t=$(timed dd if=/dev/zero of="$img" bs=4M count=256 conv=notrunc oflag=dsync)
report "write 1 GiB, flush every run" "$ours" "$dd_t"
