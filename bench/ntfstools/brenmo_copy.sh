#!/usr/bin/env bash
# brenmo copying a tree of about 1 GiB (one large file, a few thousand
# small ones, named streams) out of an NTFS image, against a read-only
# ntfs-3g mount and cp -a of the same tree; prints the time ratio
# (brenmo / ntfs-3g + cp), best of three runs each. BRENMO_BENCH_MB sets
# the size of the large file (default 900).
set -euo pipefail
source "$(dirname "$0")/../timing.sh"
tool="$ZYNK_BUILD_DIR/tools/ntfs/brenmo"
[[ -x "$tool" ]] || { echo "brenmo not built"; exit 1; }
command -v ntfs-3g >/dev/null || { echo "ntfs-3g missing (package ntfs-3g)"; exit 1; }
mb=${BRENMO_BENCH_MB:-900}
work=$(mktemp -d)
mnt="$work/mnt"; mkdir "$mnt"
cleanup() { mountpoint -q "$mnt" && umount "$mnt"; rm -rf "$work"; }
trap cleanup EXIT
img="$work/vol.img"
truncate -s $((mb * 2 + 512))M "$img"
mkntfs -F -Q -q "$img" >/dev/null 2>&1
ntfs-3g -o streams_interface=xattr "$img" "$mnt"
head -c $((mb * 1024 * 1024)) /dev/urandom > "$mnt/large.bin"
for d in $(seq 1 20); do
  mkdir "$mnt/dir$d"
  for f in $(seq 1 200); do head -c $((f * 97)) /dev/urandom > "$mnt/dir$d/file$f.dat"; done
  setfattr -n user.note -v "folder $d" "$mnt/dir$d/file1.dat"
done
umount "$mnt"
total=$(( mb + 20 * 200 * 100 * 97 / 2 / 1024 / 1024 ))
ours_run() { rm -rf "$work/out"; mkdir "$work/out"; "$tool" -r "$img/" "$work/out/tree"; }
theirs_run() {
  rm -rf "$work/out"; mkdir "$work/out"
  ntfs-3g -o ro "$img" "$mnt" && cp -a "$mnt/." "$work/out/tree"; local rc=$?
  umount "$mnt"; return $rc
}
best() {
  local b="" d
  for _ in 1 2 3; do
    sync; d=$(timed "$@")
    if [[ -z "$b" ]] || awk -v d="$d" -v b="$b" 'BEGIN { exit !(d < b) }'; then b=$d; fi
  done
  echo "$b"
}
ours_run >/dev/null || { echo "brenmo failed"; exit 1; }
ours=$(best ours_run)
theirs=$(best theirs_run)
report_ratio "brenmo copy ${total} MB out of NTFS" brenmo "$ours" "ntfs-3g+cp -a" "$theirs" "$total"
