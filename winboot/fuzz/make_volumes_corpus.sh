#!/usr/bin/env bash
# Seeds of winboot_volumes_fuzz: disks that sfdisk, mkfs.fat and mcopy make,
# as sparse inputs (ZYNK_SDK/fuzz/make_volume_corpus.py). Three FAT12
# volumes: p1 the boot partition (NTLDR, NTDETECT.COM, a BOOT.INI whose
# line names partition 1 while XP lies on partition 2), p2 XP SP2
# Professional, p5 (logical) Vista with its BCD store and BOOTMGR. The
# files are the other targets' seeds: the hives of corpus-hive and the
# version resource of corpus-version (for Vista given version 6.0.6000).
# A third disk, dual-boot-98-2003-vista: p1 holds Windows 98 (USER.EXE 4.10)
# and Server 2003 (DCPROMO.EXE, the SYSTEM hive of three control sets)
# behind a BOOT.INI of five entries, p5 a Vista whose store has GPT and MBR
# loaders (corpus-hive's bcd-gpt-mbr-ramdisk.hive).
# Usage: make_volumes_corpus.sh OUT-FOLDER
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
out=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export MTOOLS_SKIP_CHECK=1

python3 - "$here/corpus-version/pe-xp-sp2" "$work/vista.exe" <<'PY'
import struct, sys
d = bytearray(open(sys.argv[1], 'rb').read())
i = d.find(bytes.fromhex('bd04effe'))
struct.pack_into('<II', d, i + 8, 0x00060000, 0x17704000)
open(sys.argv[2], 'wb').write(d)
PY
# The hives as the installations' own: format 1.5 (hivexregedit writes 1.6,
# which the hive library opens read-only), the header's checksum resealed.
for hive in system.hive:system bcd.hive:bcd system-three-control-sets:system3 bcd-gpt-mbr-ramdisk.hive:bcd2; do
  python3 - "$here/corpus-hive/${hive%%:*}" "$work/${hive#*:}" <<'PY'
import struct, sys
d = bytearray(open(sys.argv[1], 'rb').read())
struct.pack_into('<I', d, 0x18, 5)
x = 0
for i in range(127):
    x ^= struct.unpack_from('<I', d, 4 * i)[0]
struct.pack_into('<I', d, 508, x)
open(sys.argv[2], 'wb').write(d)
PY
done
head -c 245000 /dev/zero > "$work/NTLDR"
head -c 47000 /dev/zero > "$work/NTDETECT.COM"
printf 'x' > "$work/small"

# A FAT12 volume of 4096 sectors that starts at the given sector.
volume() {
  rm -f "$1"
  mkfs.fat -C -F 12 -s 1 -h "$2" -n "$3" "$1" 2048 > /dev/null
}
mkdirs() {
  local img=$1; shift
  for d in "$@"; do mmd -i "$img" "::$d"; done
}

disk() {
  local name=$1 bootini=$2 layout=${3:-}
  local img="$work/$name.img"
  rm -f "$img"
  truncate -s 8M "$img"
  sfdisk -q "$img" <<SF
label: dos
label-id: 0x1badcafe
start=2048, size=4096, type=1, bootable
start=6144, size=4096, type=1
start=10240, size=6144, type=5
start=12288, size=4096, type=1
SF
  printf '%s' "$bootini" > "$work/BOOT.INI"
  volume "$work/p1" 2048 BOOT
  mcopy -i "$work/p1" "$work/NTLDR" "$work/NTDETECT.COM" "$work/BOOT.INI" ::
  volume "$work/p2" 6144 XP
  local bcd=bcd
  if [[ $layout == dual ]]; then
    mkdirs "$work/p1" WINDOWS WINDOWS/SYSTEM WIN2003 WIN2003/SYSTEM32 WIN2003/SYSTEM32/CONFIG
    mcopy -i "$work/p1" "$here/corpus-version/ne-98" ::WINDOWS/SYSTEM/USER.EXE
    mcopy -i "$work/p1" "$here/corpus-version/pe-xp-sp2" ::WIN2003/SYSTEM32/NTOSKRNL.EXE
    mcopy -i "$work/p1" "$work/small" ::WIN2003/SYSTEM32/DCPROMO.EXE
    mcopy -i "$work/p1" "$work/system3" ::WIN2003/SYSTEM32/CONFIG/SYSTEM
    bcd=bcd2
  else
    mkdirs "$work/p2" WINDOWS WINDOWS/SYSTEM32 WINDOWS/SYSTEM32/CONFIG
    mcopy -i "$work/p2" "$here/corpus-version/pe-xp-sp2" ::WINDOWS/SYSTEM32/NTOSKRNL.EXE
    mcopy -i "$work/p2" "$work/small" ::WINDOWS/SYSTEM32/SECPOL.MSC
    mcopy -i "$work/p2" "$work/system" ::WINDOWS/SYSTEM32/CONFIG/SYSTEM
  fi
  volume "$work/p5" 12288 VISTA
  mkdirs "$work/p5" Windows Windows/System32 Windows/System32/config Boot
  mcopy -i "$work/p5" "$work/vista.exe" ::Windows/System32/ntoskrnl.exe
  mcopy -i "$work/p5" "$work/system" ::Windows/System32/config/SYSTEM
  mcopy -i "$work/p5" "$work/$bcd" ::Boot/BCD
  mcopy -i "$work/p5" "$work/small" ::BOOTMGR
  dd if="$work/p1" of="$img" bs=512 seek=2048 conv=notrunc status=none
  dd if="$work/p2" of="$img" bs=512 seek=6144 conv=notrunc status=none
  dd if="$work/p5" of="$img" bs=512 seek=12288 conv=notrunc status=none
  python3 "$root/ZYNK_SDK/fuzz/make_volume_corpus.py" "$img" "$out/$name"
}

moved=$'[boot loader]\r\ntimeout=30\r\ndefault=multi(0)disk(0)rdisk(0)partition(1)\\WINDOWS\r\n[operating systems]\r\nmulti(0)disk(0)rdisk(0)partition(1)\\WINDOWS="Microsoft Windows XP Professional" /fastdetect\r\nC:\\="Earlier"\r\n'
sound=$'[boot loader]\r\ntimeout=30\r\ndefault=multi(0)disk(0)rdisk(0)partition(2)\\WINDOWS\r\n[operating systems]\r\nmulti(0)disk(0)rdisk(0)partition(2)\\WINDOWS="Microsoft Windows XP Professional" /fastdetect\r\nscsi(0)disk(0)rdisk(0)partition(3)\\WIN2K="Other"\r\n'
disk xp-moved-vista-logical "$moved"
disk xp-in-place "$sound"
dual=$'[boot loader]\r\ntimeout=10\r\ndefault=multi(0)disk(0)rdisk(0)partition(1)\\WIN2003\r\n[operating systems]\r\nmulti(0)disk(0)rdisk(0)partition(1)\\WIN2003="Windows Server 2003, Standard" /fastdetect\r\nmulti(0)disk(0)rdisk(0)partition(1)\\WIN2003="Windows Server 2003 (safe)" /safeboot:minimal /sos\r\nsignature(1badcafe)disk(0)rdisk(0)partition(2)\\WINDOWS="XP by signature" /fastdetect\r\nmulti(0)disk(0)rdisk(0)partition(9)\\WINDOWS="Gone"\r\nC:\\="Microsoft Windows 98"\r\n'
disk dual-boot-98-2003-vista "$dual" dual
