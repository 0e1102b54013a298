#!/usr/bin/env bash
# ext3 volumes as mke2fs makes them today, each left with transactions
# waiting in its journal. OUT is a folder:
#   data.img    one transaction rewrites the first block of /file
#   meta.img    one transaction holds every block a debugfs change wrote
#               (a folder and a file in it made), superblock included
#   revoke.img  a block logged, then revoked, then another block whose copy
#               starts with the journal's own magic number
#   kernel.img  the system's own driver committed a folder and files (each
#               synced) and was cut off before it put them in place: the
#               image is copied while the volume is still mounted
#   kernel-tree what that mount held when the copy was taken
set -euo pipefail
out=$1
mkdir -p "$out"
tree="$out/tree"
mkdir -p "$tree/dir/sub"
head -c 300000 /dev/urandom > "$tree/file"
head -c 5000 /dev/urandom > "$tree/dir/second"
printf 'deep\n' > "$tree/dir/sub/deep.txt"
base="$out/base.img"
rm -f "$base"
mke2fs -q -F -t ext3 -d "$tree" "$base" 32M
bs=1024
scratch="$out/scratch"
mkdir -p "$scratch"
block() { debugfs -R "bmap $2 $3" "$1" 2>/dev/null; }

cp --sparse=always "$base" "$out/data.img"
head -c $bs /dev/zero | tr '\0' 'J' > "$scratch/j"
debugfs -w -f - "$out/data.img" >/dev/null 2>&1 <<CMDS
jo
jw -b $(block "$base" /file 0) $scratch/j
jc
CMDS

cp --sparse=always "$base" "$out/meta.img"
cp --sparse=always "$base" "$scratch/after.img"
printf 'from the journal\n' > "$scratch/text"
debugfs -w -f - "$scratch/after.img" >/dev/null 2>&1 <<CMDS
mkdir /fromjournal
write $scratch/text /fromjournal/file
CMDS
python3 - "$base" "$scratch/after.img" "$scratch" $bs <<'PY'
import sys
a, b, scratch, bs = open(sys.argv[1], 'rb').read(), open(sys.argv[2], 'rb').read(), sys.argv[3], int(sys.argv[4])
changed = [i for i in range(len(a) // bs) if a[i * bs:(i + 1) * bs] != b[i * bs:(i + 1) * bs]]
open(scratch + '/blocks', 'w').write(','.join(map(str, changed)))
open(scratch + '/copies', 'wb').write(b''.join(b[i * bs:(i + 1) * bs] for i in changed))
PY
debugfs -w -f - "$out/meta.img" >/dev/null 2>&1 <<CMDS
jo
jw -b $(cat "$scratch/blocks") $scratch/copies
jc
CMDS

cp --sparse=always "$base" "$out/revoke.img"
printf '\xc0\x3b\x39\x98 begins with the magic' > "$scratch/m"
head -c $bs /dev/zero >> "$scratch/m"
head -c $bs "$scratch/m" > "$scratch/magic"
first=$(block "$base" /file 0)
second=$(block "$base" /file 1)
debugfs -w -f - "$out/revoke.img" >/dev/null 2>&1 <<CMDS
jo
jw -b $first $scratch/j
jc
jo
jw -r $first
jw -b $second $scratch/magic
jc
CMDS

# The kernel's own journal, where loop mounts work.
if [ "$(id -u)" = 0 ] && losetup -f >/dev/null 2>&1; then
  cp --sparse=always "$base" "$scratch/live.img"
  mnt="$scratch/mnt"
  mkdir -p "$mnt"
  dev=$(losetup -f --show "$scratch/live.img")
  trap 'umount "$mnt" 2>/dev/null || true; losetup -d "$dev" 2>/dev/null || true' EXIT
  mount -t ext3 "$dev" "$mnt"
  python3 - "$mnt" <<'PY'
import os, sys
mnt = sys.argv[1]
def put(path, data):
    fd = os.open(os.path.join(mnt, path), os.O_CREAT | os.O_WRONLY | os.O_TRUNC, 0o644)
    os.write(fd, data)
    os.fsync(fd)
    os.close(fd)
os.mkdir(os.path.join(mnt, 'kdir'))
put('kdir/made by the kernel', b'kernel data\n' * 1000)
put('kdir/small', b'x' * 5000)
os.unlink(os.path.join(mnt, 'dir/second'))
put('file', os.urandom(70000))
PY
  # The copy goes before any write-back: the changes are in the journal only.
  cp --sparse=always "$scratch/live.img" "$out/kernel.img"
  mkdir -p "$out/kernel-tree"
  (cd "$mnt" && tar -cf - .) | (cd "$out/kernel-tree" && tar -xf -)
  umount "$mnt"
  losetup -d "$dev"
  trap - EXIT
fi
rm -rf "$scratch"
