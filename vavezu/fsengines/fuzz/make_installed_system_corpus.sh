#!/usr/bin/env bash
# Seeds of vavezu_fsengines_fuzz_system: 16 MiB system volumes as sparse
# partition images (vavezu/core/fuzz/FuzzImage.h), made by mkfs.fat and
# mcopy, and by mkntfs and ntfscp:
#   fat-nt      an NT boot sector's texts, NTLDR of NT 4 and a BOOT.INI
#   fat-dos     a DOS boot sector's texts, IO.SYS of Windows 98, COMMAND.COM
#   ntfs-2000   mkntfs's volume with its $Secure store and an ntldr of 2000
# The runs of all-0xFF sectors (the empty $LogFile) are left out: a sparse
# image reads them as zeros, which the engine takes as well.
# Usage: make_installed_system_corpus.sh OUT-FOLDER
set -euo pipefail
out=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export MTOOLS_SKIP_CHECK=1
mkdir -p "$out"

# Writes a text into a boot sector's code area (offset 0x80 on).
boot_text() { printf '%s' "$2" | dd of="$1" bs=1 seek=128 conv=notrunc status=none; }
sparse() {
  python3 - "$1" "$2" <<'PY'
import struct, sys
data = open(sys.argv[1], 'rb').read()
out, n, s = [], len(data) // 512, 0
def keep(i):
    sector = data[i * 512:(i + 1) * 512]
    return sector.strip(b'\0') and sector != b'\xff' * 512
while s < n:
    if keep(s):
        e = s
        while e < n and e - s < 64 and keep(e):
            e += 1
        out.append(struct.pack('<IH', s, e - s) + data[s * 512:e * 512])
        s = e
    else:
        s += 1
open(sys.argv[2], 'wb').write(b''.join(out))
PY
}

# A FAT16 volume with the boot sector's text and the files given.
fat() {
  local name=$1 text=$2; shift 2
  local img="$work/$name"
  mkfs.fat -C -F 16 -h 63 -n SYSTEM "$img" 16384 > /dev/null
  boot_text "$img" "$text"
  mcopy -i "$img" "$@" ::
  sparse "$img" "$out/$name"
}

{ printf 'NT loader\0'; head -c 4000 /dev/zero; printf 'NTDETECT V4.0 Checked Build\0'; } > "$work/NTLDR"
printf '[boot loader]\r\ntimeout=30\r\n' > "$work/BOOT.INI"
fat fat-nt $'Remove disks. NTLDR is missing. Disk error. Press any key to restart. BOOT' "$work/NTLDR" "$work/BOOT.INI"
{ printf 'MZ'; head -c 60000 /dev/zero; printf 'FAT32 support\0'; } > "$work/IO.SYS"
printf 'Windows Millennium command\0' > "$work/COMMAND.COM"
fat fat-dos $'IO      SYSMSDOS   SYS Invalid system disk' "$work/IO.SYS" "$work/COMMAND.COM"

img="$work/ntfs-2000"
truncate -s 16M "$img"
mkntfs -F -q -Q -s 512 -c 4096 -H 255 -S 63 -p 63 -L SYSTEM "$img" > /dev/null 2>&1
{ printf 'NT loader <Windows root>\0'; head -c 3000 /dev/zero; } > "$work/ntldr"
ntfscp -q "$img" "$work/ntldr" ntldr > /dev/null 2>&1
sparse "$img" "$out/ntfs-2000"
