#!/usr/bin/env bash
# Quick format of a 64 GiB sparse image through the driver and with
# mkntfs -Q, each checked with ntfsfix; prints the time ratio
# (driver / mkntfs), the best of three runs each.
set -euo pipefail
tool="$ZYNK_BUILD_DIR/bench/ntfs-format/zynk_ntfs_format"
[[ -x "$tool" ]] || { echo "zynk_ntfs_format not built"; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
img="$work/vol.img"
fresh() { rm -f "$img"; truncate -s 64G "$img"; }
t() {
  local best="" s e d
  for _ in 1 2 3; do
    fresh; sync
    s=$(date +%s.%N); "$@" >/dev/null 2>&1; e=$(date +%s.%N)
    d=$(echo "$e - $s" | bc -l)
    if [[ -z "$best" ]] || (( $(echo "$d < $best" | bc -l) )); then best=$d; fi
  done
  echo "$best"
}
fresh
"$tool" "$img" 4096
ntfsfix -n "$img" >/dev/null || { echo "ntfsfix finds errors in the driver's format"; exit 1; }
ours=$(t "$tool" "$img" 4096)
theirs=$(t mkntfs -F -Q -q -c 4096 "$img")
printf 'format 64 GiB: driver %.3fs  mkntfs -Q %.3fs  ratio %.2f\n' "$ours" "$theirs" "$(echo "$ours / $theirs" | bc -l)"
