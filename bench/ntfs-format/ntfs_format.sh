#!/usr/bin/env bash
# Quick format of a 64 GiB sparse image through the driver and with
# mkntfs -Q, each checked with ntfsfix; prints the time ratio
# (driver / mkntfs), the best of three runs each on a fresh image.
set -euo pipefail
source "$(dirname "$0")/../timing.sh"
tool="$ZYNK_BUILD_DIR/bench/ntfs-format/zynk_ntfs_format"
[[ -x "$tool" ]] || { echo "zynk_ntfs_format not built"; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
img="$work/vol.img"
fresh() { rm -f "$img"; truncate -s 64G "$img"; }
best() {
  local b="" d
  for _ in 1 2 3; do
    fresh
    d=$(timed "$@")
    if [[ -z "$b" ]] || awk -v d="$d" -v b="$b" 'BEGIN { exit !(d < b) }'; then b=$d; fi
  done
  echo "$b"
}
fresh
"$tool" "$img" 4096
ntfsfix -n "$img" >/dev/null || { echo "ntfsfix finds errors in the driver's format"; exit 1; }
ours=$(best "$tool" "$img" 4096)
theirs=$(best mkntfs -F -Q -q -c 4096 "$img")
awk -v a="$ours" -v b="$theirs" 'BEGIN { printf "format 64 GiB: driver %.3f s  mkntfs -Q %.3f s  ratio %.2f\n", a, b, a / b }'
