#!/bin/bash
# The seeds of engine_model_fuzz_table and engine_model_fuzz_gpt, made by
# sfdisk and sgdisk. table/: the first sectors of MBR disks (primaries of
# several types, extended chains of small logicals holding volumes the real
# tools made, and such a chain made to loop); gpt/: 16 MiB GPT disks as the
# target reads them, the first sectors then the last ones, in equal halves
# (many named partitions with attributes, a larger entry table, a hybrid
# MBR, a primary header or entry array that lost its checksum).
# Usage: make_table_corpus.sh CORPUS_FOLDER (engine/model/fuzz/corpus)
set -euo pipefail
out=$(realpath -m "$1")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$out/table" "$out/gpt"

# The table target's disk has 64 cylinders of 255/63.
disk=$work/disk.img
fresh() { rm -f "$disk"; truncate -s $((64 * 16065 * 512)) "$disk"; }
# head IMAGE SECTORS OUT: the first sectors, without the zero sectors at their end.
head_of() {
  python3 - "$1" "$2" "$3" <<'PY'
import sys
data = open(sys.argv[1], 'rb').read(int(sys.argv[2]) * 512)
end = len(data)
while end >= 512 and not any(data[end - 512:end]):
    end -= 512
open(sys.argv[3], 'wb').write(data[:end])
PY
}
# put FIRST SECTORS MKFS...: the first 16 sectors of a volume of SECTORS
# the real tool makes, laid at sector FIRST. The partitions are smaller than
# their volumes (16 sectors, or 32), so that the seeds stay small: the
# volumes' own sizes run past their partitions', which the model must bear.
put() {
  local first=$1 sectors=$2; shift 2
  rm -f "$work/v.img"; truncate -s $((sectors * 512)) "$work/v.img"
  "$@" "$work/v.img" >/dev/null 2>&1
  dd if="$work/v.img" of="$disk" bs=512 seek="$first" count=16 conv=notrunc status=none
}

# Four primaries of four types, the first active, from sector 63 on.
fresh
sfdisk -q -X dos "$disk" <<'EOF'
start=63, size=16, type=6, bootable
start=79, size=16, type=83
start=95, size=16, type=82
start=111, size=4096, type=7
EOF
put 63 128 mkfs.fat -F 12 -n PRIMARY
put 79 256 mke2fs -q -F -b 1024
put 95 128 mkswap -L swap
put 111 4096 mkntfs -F -Q -q -s 512 -c 512 -p 111 -H 255 -S 63
head_of "$disk" 2048 "$out/table/four-primaries-volumes"

# An extended partition (0x0F) of six small logicals, each with the start
# of a volume a real tool made, then a primary after it.
fresh
sfdisk -q -X dos "$disk" <<'EOF'
start=63, size=16, type=c
start=80, size=200, type=f
start=280, size=16, type=83
EOF
sfdisk -q -X dos -a "$disk" <<'EOF'
start=82, size=16, type=1
start=114, size=16, type=83
start=146, size=16, type=e
start=178, size=16, type=b
start=210, size=16, type=4
start=242, size=16, type=82
EOF
put 63 65536 mkfs.fat -F 32 -n FAT32
put 82 128 mkfs.fat -F 12 -n LOGICAL1
put 114 256 mke2fs -q -F -b 1024
put 146 32768 mkfs.fat -F 16 -n LOGICAL3
put 178 65536 mkfs.fat -F 32 -n LOGICAL4
put 210 128 mkfs.fat -F 12 -n LOGICAL5
put 242 128 mkswap
put 280 256 mke2fs -q -F -b 1024 -t ext3
head_of "$disk" 2048 "$out/table/six-logicals-volumes"
# The same chain with the last link pointing back at the second logical's
# boot record: a loop the reader must leave.
cp "$disk" "$work/loop.img"
python3 - "$work/loop.img" <<'PY'
import struct, sys
f = open(sys.argv[1], 'r+b')
ext = 80
def link(ebr):
    f.seek(ebr * 512 + 446 + 16)
    return f.read(16)
second = struct.unpack_from('<I', link(ext), 8)[0]
ebr = ext
while link(ebr)[4]:
    ebr = ext + struct.unpack_from('<I', link(ebr), 8)[0]
entry = bytearray(16)
entry[4] = 0x05
struct.pack_into('<II', entry, 8, second, 32)
f.seek(ebr * 512 + 446 + 16)
f.write(entry)
PY
head_of "$work/loop.img" 2048 "$out/table/logical-chain-loop"

# DOS-era types: a primary marked hidden FAT (0x16), active, and an
# extended partition of type 0x05 holding a FAT16 logical (0x06) and one
# whose type says NTFS over a FAT12 volume.
fresh
sfdisk -q -X dos "$disk" <<'EOF'
start=63, size=16, type=16, bootable
start=79, size=100, type=5
EOF
sfdisk -q -X dos -a "$disk" <<'EOF'
start=81, size=16, type=6
start=113, size=16, type=7
EOF
put 63 32768 mkfs.fat -F 16 -n HIDDEN
put 81 32768 mkfs.fat -F 16 -n DOSDATA
put 113 128 mkfs.fat -F 12 -n NOTNTFS
head_of "$disk" 2048 "$out/table/dos-hidden-and-extended"

# ---- GPT: a 16 MiB disk ----
gdisk_img=$work/gpt.img
gfresh() { rm -f "$gdisk_img"; truncate -s 16M "$gdisk_img"; }
# halves IMAGE SECTORS OUT: the first and the last SECTORS sectors.
halves() {
  python3 - "$1" "$2" "$3" <<'PY'
import sys
data = open(sys.argv[1], 'rb').read()
n = int(sys.argv[2]) * 512
open(sys.argv[3], 'wb').write(data[:n] + data[-n:])
PY
}
gfresh
sgdisk -o -a 8 \
  -n 1:34:+1M -t 1:ef00 -c 1:"EFI system partition" \
  -n 2:0:+128K -t 2:0c01 -c 2:"Microsoft reserved partition" \
  -n 3:0:+2M -t 3:0700 -c 3:"Basic data partition" -A 3:set:63 -A 3:set:60 \
  -n 4:0:+1M -t 4:8300 -c 4:"linux root" -A 4:set:2 \
  -n 5:0:+1M -t 5:8200 -c 5:swap \
  -n 6:0:+1M -t 6:fd00 -c 6:raid \
  -n 7:0:+512K -t 7:a504 -c 7:"freebsd ufs" \
  -n 8:0:+512K -t 8:af00 -c 8:"hfs plus" \
  -n 9:0:+512K -t 9:4201 -c 9:"LDM metadata partition" \
  -n 10:0:+1M -t 10:4200 -c 10:"LDM data partition" \
  -n 20:0:+256K -t 20:ef02 -c 20:"BIOS boot partition" \
  -n 128:0:0 -t 128:8e00 -c 128:"the last entry of the table, a name of thirty-six" \
  "$gdisk_img" >/dev/null
halves "$gdisk_img" 34 "$out/gpt/twelve-named-with-attributes"
# The primary header's checksum broken: the backup takes over.
cp "$gdisk_img" "$work/bad.img"
printf '\xff' | dd of="$work/bad.img" bs=1 seek=$((512 + 16)) conv=notrunc status=none
halves "$work/bad.img" 34 "$out/gpt/primary-header-checksum-broken"
# The primary entry array changed under its checksum.
cp "$gdisk_img" "$work/bad.img"
printf 'X' | dd of="$work/bad.img" bs=1 seek=$((1024 + 128 + 56)) conv=notrunc status=none
halves "$work/bad.img" 34 "$out/gpt/primary-entries-checksum-broken"

# A table of 256 entries (64 sectors) and a hybrid MBR naming two of them.
gfresh
sgdisk -o -S 256 -n 1:0:+2M -t 1:0700 -n 2:0:+4M -t 2:8300 -n 200:0:+1M -t 200:0700 "$gdisk_img" >/dev/null
sgdisk -h 1:2 "$gdisk_img" >/dev/null
halves "$gdisk_img" 66 "$out/gpt/large-table-hybrid-mbr"
