#!/usr/bin/env bash
# Writes a 1 GiB file and creates 20,000 files in one folder of a fresh NTFS
# image, through the driver and through an ntfs-3g mount of the same image,
# and prints the time ratios (driver / ntfs-3g). The driver's volume is
# checked with ntfsfix and read back with ntfscat first.
set -euo pipefail
tool="$ZYNK_BUILD_DIR/bench/zynk/zynk_ntfs_tool"
[[ -x "$tool" ]] || { echo "zynk_ntfs_tool not built"; exit 1; }
work=$(mktemp -d)
mnt="$work/m"
cleanup() { mountpoint -q "$mnt" && umount "$mnt"; rm -rf "$work"; }
trap cleanup EXIT
mkdir "$mnt"
img="$work/vol.img"
head -c 1G /dev/urandom > "$work/big.bin"
fresh() { rm -f "$img"; truncate -s 1400M "$img"; mkntfs -F -Q -q "$img" >/dev/null 2>&1; }

# The best of three runs, each on a fresh volume and with a warm cache.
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
cat "$work/big.bin" >/dev/null
fresh
"$tool" "$img" put "$work/big.bin" /big.bin
"$tool" "$img" touch /many 20000
ntfsfix -n "$img" >/dev/null || { echo "ntfsfix finds errors after the driver's writes"; exit 1; }
[[ "$(ntfscat -f "$img" /big.bin | sha256sum)" == "$(sha256sum < "$work/big.bin")" ]] || { echo "content differs"; exit 1; }
listed=$(ntfsls -f -p /many "$img" | grep -c 'file_' || true)
[[ "$listed" -eq 20000 ]] || { echo "ntfsls lists $listed of 20000 files"; exit 1; }
ours_put=$(t "$tool" "$img" put "$work/big.bin" /big.bin)
theirs_put=$(t bash -c "ntfs-3g '$img' '$mnt' && cp '$work/big.bin' '$mnt/big.bin' && umount '$mnt'")
ours_touch=$(t "$tool" "$img" touch /many 20000)
theirs_touch=$(t bash -c "ntfs-3g '$img' '$mnt' && mkdir '$mnt/many' && cd '$mnt/many' && for i in \$(seq 0 19999); do : > file_\$i.txt; done && cd / && umount '$mnt'")
printf 'write 1 GiB:         driver %.2fs  ntfs-3g %.2fs  ratio %.2f\n' "$ours_put" "$theirs_put" "$(echo "$ours_put / $theirs_put" | bc -l)"
printf 'create 20,000 files: driver %.2fs  ntfs-3g %.2fs  ratio %.2f\n' "$ours_touch" "$theirs_touch" "$(echo "$ours_touch / $theirs_touch" | bc -l)"
