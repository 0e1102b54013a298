#!/usr/bin/env bash
# Reads a 1 GiB file and walks a 50,000-file tree of one NTFS image through
# the driver and through ntfscat/ntfsls, and prints the time ratios.
set -euo pipefail
tool="$ZYNK_BUILD_DIR/bench/zynk/zynk_ntfs_tool"
[[ -x "$tool" ]] || { echo "zynk_ntfs_tool not built"; exit 1; }
work=$(mktemp -d)
mnt="$work/m"
cleanup() { mountpoint -q "$mnt" && umount "$mnt"; rm -rf "$work"; }
trap cleanup EXIT
img="$work/vol.img"
truncate -s 1400M "$img"
mkntfs -F -Q -q "$img" >/dev/null 2>&1
mkdir "$mnt"
ntfs-3g "$img" "$mnt"
head -c 1G /dev/urandom > "$mnt/big.bin"
for d in $(seq 1 50); do
  mkdir "$mnt/d$d"
  for f in $(seq 1 1000); do : > "$mnt/d$d/file_$f.txt"; done
done
umount "$mnt"

# The best of three runs, so that one slow run does not decide the ratio.
t() {
  local best="" s e d
  for _ in 1 2 3; do
    s=$(date +%s.%N); "$@" >/dev/null 2>&1; e=$(date +%s.%N)
    d=$(echo "$e - $s" | bc -l)
    if [[ -z "$best" ]] || (( $(echo "$d < $best" | bc -l) )); then best=$d; fi
  done
  echo "$best"
}
# Warm the page cache once so both readers see the same conditions.
cat "$img" >/dev/null
ours_cat=$(t "$tool" "$img" cat /big.bin)
theirs_cat=$(t ntfscat -f "$img" /big.bin)
ours_walk=$(t "$tool" "$img" walk)
theirs_walk=$(t ntfsls -R -f "$img")
[[ "$("$tool" "$img" cat /big.bin | sha256sum)" == "$(ntfscat -f "$img" /big.bin | sha256sum)" ]] || { echo "content differs"; exit 1; }
entries=$("$tool" "$img" walk | wc -l)
listed=$(ntfsls -R -f "$img" | grep -c 'file_' || true)
echo "entries through the driver: $entries, files listed by ntfsls: $listed"
[[ "$entries" -ge 50050 ]] || { echo "walk incomplete"; exit 1; }
printf 'read 1 GiB:      driver %.2fs  ntfscat %.2fs  ratio %.2f\n' "$ours_cat" "$theirs_cat" "$(echo "$ours_cat / $theirs_cat" | bc -l)"
printf 'walk 50k files:  driver %.2fs  ntfsls  %.2fs  ratio %.2f\n' "$ours_walk" "$theirs_walk" "$(echo "$ours_walk / $theirs_walk" | bc -l)"
