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
#               image is copied while the volume is still mounted, then
#               every block the journal holds gets back at its home the
#               content it had before the mount, so that whatever the
#               kernel's write-back managed before the copy is undone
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
  # noatime: reading the tree afterwards starts no transaction of its own.
  mount -t ext3 -o noatime "$dev" "$mnt"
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
  # Every change is committed to the journal now; the kernel may write any
  # of the logged blocks back to their homes at any moment (the flusher, a
  # sync elsewhere on the machine), but it moves the journal's tail only at
  # a later commit, checkpoint or unmount, none of which comes.
  cp --sparse=always "$scratch/live.img" "$out/kernel.img"
  mkdir -p "$out/kernel-tree"
  (cd "$mnt" && tar -cf - .) | (cd "$out/kernel-tree" && tar -xf -)
  umount "$mnt"
  losetup -d "$dev"
  trap - EXIT
  # The cut before write-back: each block the journal logs (and no later
  # transaction revokes) gets back its content from before the mount, and
  # the superblock is the old one marked as needing recovery. File data
  # went home before their commits and are not in the journal: they stay.
  debugfs -R "logdump -a" "$out/kernel.img" > "$scratch/logdump" 2>/dev/null
  python3 - "$base" "$out/kernel.img" "$scratch/logdump" $bs <<'PY'
import re, sys
base, image, dump, bs = sys.argv[1], sys.argv[2], open(sys.argv[3]).read(), int(sys.argv[4])
logged = {int(b) for b in re.findall(r'FS block (\d+) logged at', dump)}
revoked = {int(b) for b in re.findall(r'Revoke FS block (\d+)', dump)}
if not logged:
    sys.exit('kernel.img: the journal holds no transaction')
with open(base, 'rb') as old, open(image, 'r+b') as new:
    for block in sorted(logged - revoked):
        old.seek(block * bs)
        new.seek(block * bs)
        new.write(old.read(bs))
    old.seek(1024)
    sb = bytearray(old.read(1024))
    sb[0x60] |= 0x04  # incompat needs_recovery
    new.seek(1024)
    new.write(sb)
PY
  # What the tests rely on: a transaction waits, and e2fsck's own replay of
  # it gives a clean volume holding what the mount held.
  header=$(dumpe2fs -h "$out/kernel.img" 2>/dev/null)
  if ! grep -q needs_recovery <<<"$header" || grep -q '^Journal start: *0$' <<<"$header"; then
    echo "kernel.img: no transaction waits in its journal" >&2
    exit 1
  fi
  cp --sparse=always "$out/kernel.img" "$scratch/replayed.img"
  e2fsck -fy "$scratch/replayed.img" >/dev/null 2>&1 || [ $? -le 1 ]
  if ! e2fsck -fn "$scratch/replayed.img" >/dev/null 2>&1; then
    echo "kernel.img: its journal does not replay to a clean volume" >&2
    exit 1
  fi
fi
rm -rf "$scratch"
