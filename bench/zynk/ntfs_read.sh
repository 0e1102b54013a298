#!/usr/bin/env bash
# Reads a 1 GiB file and walks a 50,000-file tree of one NTFS image, and a
# 20,000-file tree of a second one, through the driver and through
# ntfscat/ntfsls, and prints the time ratios (driver / ntfs-3g tools).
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
# 200 folders of 100 files with longer names.
small="$work/small.img"
truncate -s 200M "$small"
mkntfs -F -Q -q "$small" >/dev/null 2>&1
ntfs-3g "$small" "$mnt"
for d in $(seq 1 200); do
  mkdir "$mnt/folder number $d"
  for f in $(seq 1 100); do : > "$mnt/folder number $d/document number $f.dat"; done
done
umount "$mnt"

# Seconds per run of two commands, "ours" and "theirs": the best of five
# samples each, each sample `reps` runs in a row, the two taking turns so that
# both meet the same load of the machine; one slow run does not decide the
# ratio, and a walk of a few tens of milliseconds is timed over more than the
# clock's grain. The commands are the arrays `ours` and `theirs`; prints
# "ours theirs".
pair() {
  local reps=$1 best_ours="" best_theirs="" s e d i which
  for _ in 1 2 3 4 5; do
    for which in ours theirs; do
      local -n cmd=$which
      s=$(date +%s.%N)
      for ((i = 0; i < reps; ++i)); do "${cmd[@]}" >/dev/null 2>&1; done
      e=$(date +%s.%N)
      unset -n cmd
      d=$(echo "($e - $s) / $reps" | bc -l)
      if [[ $which == ours ]]; then
        if [[ -z "$best_ours" ]] || (( $(echo "$d < $best_ours" | bc -l) )); then best_ours=$d; fi
      elif [[ -z "$best_theirs" ]] || (( $(echo "$d < $best_theirs" | bc -l) )); then
        best_theirs=$d
      fi
    done
  done
  echo "$best_ours $best_theirs"
}
# Warm the page cache once so both readers see the same conditions.
cat "$img" "$small" >/dev/null
ours=("$tool" "$img" cat /big.bin) theirs=(ntfscat -f "$img" /big.bin)
read -r ours_cat theirs_cat < <(pair 1)
ours=("$tool" "$img" walk) theirs=(ntfsls -R -f "$img")
read -r ours_walk theirs_walk < <(pair 20)
ours=("$tool" "$small" walk) theirs=(ntfsls -R -f "$small")
read -r ours_small theirs_small < <(pair 20)
[[ "$("$tool" "$img" cat /big.bin | sha256sum)" == "$(ntfscat -f "$img" /big.bin | sha256sum)" ]] || { echo "content differs"; exit 1; }
entries=$("$tool" "$img" walk | wc -l)
listed=$(ntfsls -R -f "$img" | grep -c 'file_' || true)
echo "entries through the driver: $entries, files listed by ntfsls: $listed"
[[ "$entries" -ge 50050 ]] || { echo "walk incomplete"; exit 1; }
printf 'read 1 GiB:      driver %.2fs  ntfscat %.2fs  ratio %.2f\n' "$ours_cat" "$theirs_cat" "$(echo "$ours_cat / $theirs_cat" | bc -l)"
printf 'walk 50k files:  driver %.4fs  ntfsls  %.4fs  ratio %.2f\n' "$ours_walk" "$theirs_walk" "$(echo "$ours_walk / $theirs_walk" | bc -l)"
printf 'walk 20k files:  driver %.4fs  ntfsls  %.4fs  ratio %.2f\n' "$ours_small" "$theirs_small" "$(echo "$ours_small / $theirs_small" | bc -l)"
