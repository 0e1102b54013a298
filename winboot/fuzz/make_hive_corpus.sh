#!/usr/bin/env bash
# More seeds of winboot_hive_edits_fuzz, merged by hivexregedit into copies
# of bcd.hive and system.hive (the stores the first seeds hold are emptied
# first):
#  bcd-gpt-mbr-ramdisk.hive   a store of GPT loaders (disk and partition
#                             GUIDs the target looks for), MBR loaders at
#                             the offsets it moves and removes, a ramdisk
#                             device, a resume object, the manager's
#                             default, display and tools orders;
#  system-three-control-sets  control sets 1-3 (Select names 3 current, 2
#                             last known good), IDE controllers in the
#                             critical device database, GPT and MBR drive
#                             letters and volume keys of both partitions;
#  sam-machine-sid.hive       the machine SID as the account hive keeps it,
#                             in a key name and in UTF-16 text.
# Usage: make_hive_corpus.sh CORPUS-FOLDER (winboot/fuzz/corpus-hive)
set -euo pipefail
out=$(realpath -m "$1")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# hex BYTES...: the .reg form of bytes given as two-digit hex words.
hex() { local IFS=,; echo "$*"; }
# device STYLE PARTITION(16 bytes) DISK(16 bytes): a partition device element.
device() {
  local style=$1 part=$2 disk=$3
  printf '%s' "hex:$(hex 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 06 00 00 00 00 00 00 00 48 00 00 00 00 00 00 00)"
  printf ',%s,00,00,00,00,0%s,00,00,00,%s' "$part" "$style" "$disk"
  printf ',%s\n' "$(hex 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00)"
}
ones=$(hex 01 01 01 01 01 01 01 01 01 01 01 01 01 01 01 01)
twos=$(hex 02 02 02 02 02 02 02 02 02 02 02 02 02 02 02 02)
# An MBR start offset (8 bytes) and signature 0x1BADCAFE, each padded to 16.
mbr() { printf '%s,00,00,00,00,00,00,00,00' "$1"; }
sig=$(hex fe ca ad 1b 00 00 00 00 00 00 00 00 00 00 00 00)
at1m=$(mbr "$(hex 00 00 10 00 00 00 00 00)")
at2m=$(mbr "$(hex 00 00 20 00 00 00 00 00)")
at3m=$(mbr "$(hex 00 00 30 00 00 00 00 00)")
# UTF-16 of a text with its zero, as hex(7)/hex(1) data.
utf16() { printf '%s' "$1" | iconv -f ascii -t utf-16le | od -An -tx1 -v | tr -s ' \n' ',' | sed 's/^,//;s/,$//'; }
names() {
  local all=""
  for n in "$@"; do all+="$(utf16 "$n"),00,00,"; done
  printf '%s00,00' "$all"
}

# hivexregedit makes a key only under one it knows: each key's parents are
# named before it (once).
with_parents() {
  python3 -c '
import sys
seen = set()
for line in sys.stdin:
    if line.startswith("[") and not line.startswith("[-"):
        parts = line.strip()[1:-1].split("\\")
        for i in range(3, len(parts)):
            key = "\\".join(parts[:i])
            if key not in seen:
                seen.add(key)
                sys.stdout.write("[%s]\n\n" % key)
        seen.add("\\".join(parts))
    sys.stdout.write(line)
'
}
obj='HKEY_LOCAL_MACHINE\BCD\Objects'
mgr='{9dea862c-5cdd-4e70-acc1-f32b344d4795}'
gpt1='{11111111-0000-0000-0000-000000000001}'
gpt2='{11111111-0000-0000-0000-000000000002}'
mbr2='{22222222-0000-0000-0000-000000000002}'
mbr3='{22222222-0000-0000-0000-000000000003}'
ram='{33333333-0000-0000-0000-000000000001}'
resume='{44444444-0000-0000-0000-000000000001}'
memtest='{b2721d73-1db4-4c62-bf78-c548a880142d}'
object() {  # object GUID TYPE DEVICE-DATA [OS-DEVICE-DATA]
  printf '[%s\\%s]\n\n[%s\\%s\\Description]\n"Type"=dword:%s\n\n[%s\\%s\\Elements]\n\n' "$obj" "$1" "$obj" "$1" "$2" "$obj" "$1"
  printf '[%s\\%s\\Elements\\11000001]\n"Element"=%s\n\n' "$obj" "$1" "$3"
  if [[ -n ${4:-} ]]; then printf '[%s\\%s\\Elements\\21000001]\n"Element"=%s\n\n' "$obj" "$1" "$4"; fi
  printf '[%s\\%s\\Elements\\12000004]\n"Element"=hex(1):%s\n\n' "$obj" "$1" "$(utf16 "Windows on $1"),00,00"
}
{
  printf 'Windows Registry Editor Version 5.00\n\n[-%s]\n\n[%s]\n\n' "$obj" "$obj"
  printf '[%s\\%s]\n\n[%s\\%s\\Description]\n"Type"=dword:10100002\n\n[%s\\%s\\Elements]\n\n' "$obj" "$mgr" "$obj" "$mgr" "$obj" "$mgr"
  printf '[%s\\%s\\Elements\\11000001]\n"Element"=%s\n\n' "$obj" "$mgr" "$(device 0 "$twos" "$ones")"
  printf '[%s\\%s\\Elements\\23000003]\n"Element"=hex(1):%s\n\n' "$obj" "$mgr" "$(utf16 "$gpt1"),00,00"
  printf '[%s\\%s\\Elements\\24000001]\n"Element"=hex(7):%s\n\n' "$obj" "$mgr" "$(names "$gpt1" "$gpt2" "$mbr2" "$mbr3" "$ram")"
  printf '[%s\\%s\\Elements\\24000010]\n"Element"=hex(7):%s\n\n' "$obj" "$mgr" "$(names "$memtest")"
  object "$gpt1" 10200003 "$(device 0 "$twos" "$ones")" "$(device 0 "$twos" "$ones")"
  object "$gpt2" 10200003 "$(device 0 "$ones" "$twos")" "$(device 0 "$twos" "$ones")"
  object "$mbr2" 10200003 "$(device 1 "$at2m" "$sig")" "$(device 1 "$at2m" "$sig")"
  object "$mbr3" 10200003 "$(device 1 "$at3m" "$sig")" "$(device 1 "$at1m" "$sig")"
  # A ramdisk: another kind of device element than a partition.
  object "$ram" 10200003 "hex:$(hex 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 04 00 00 00 05 00 00 00 58 00 00 00 00 00 00 00 03 00 00 00 00 00 00 00 $(hex 00 00 00 00 00 00 00 00) 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00)"
  object "$resume" 10200004 "$(device 1 "$at1m" "$sig")"
} | with_parents >"$work/bcd.reg"
cp "$(dirname "$0")/corpus-hive/bcd.hive" "$work/bcd.hive"
hivexregedit --merge --prefix 'HKEY_LOCAL_MACHINE\BCD' "$work/bcd.hive" "$work/bcd.reg"
cp "$work/bcd.hive" "$out/bcd-gpt-mbr-ramdisk.hive"

sys='HKEY_LOCAL_MACHINE\SYSTEM'
{
  printf 'Windows Registry Editor Version 5.00\n\n'
  printf '[%s\\Select]\n"Current"=dword:00000003\n"Default"=dword:00000003\n"LastKnownGood"=dword:00000002\n"Failed"=dword:00000001\n\n' "$sys"
  for set in ControlSet001 ControlSet003; do
    printf '[%s\\%s\\Control\\ProductOptions]\n"ProductType"="ServerNT"\n\n' "$sys" "$set"
    for id in 'pci#ven_8086&dev_7111' 'primary_ide_channel' 'secondary_ide_channel' 'pci#cc_0101'; do
      printf '[%s\\%s\\Control\\CriticalDeviceDatabase\\%s]\n"Service"="%s"\n"ClassGUID"="{4D36E96A-E325-11CE-BFC1-08002BE10318}"\n\n' \
        "$sys" "$set" "$id" "$([[ $id == pci* ]] && echo intelide || echo atapi)"
    done
    for svc in atapi intelide pciide iastor storahci; do
      printf '[%s\\%s\\Services\\%s]\n"Start"=dword:00000004\n"Group"="SCSI miniport"\n"ImagePath"="system32\\\\DRIVERS\\\\%s.sys"\n\n' "$sys" "$set" "$svc" "$svc"
    done
    printf '[%s\\%s\\Enum\\STORAGE\\Volume\\1&30a96598&0&Signature1BADCAFEOffset100000Length1000000]\n"Class"="Volume"\n\n' "$sys" "$set"
    printf '[%s\\%s\\Enum\\STORAGE\\Volume\\1&30a96598&0&Signature1BADCAFEOffset200000Length1000000]\n"Class"="Volume"\n\n' "$sys" "$set"
    printf '[%s\\%s\\Enum\\STORAGE\\Volume\\_??_USBSTOR#Disk&Ven_&Prod_&Rev_#1&0#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}]\n"Class"="Volume"\n\n' "$sys" "$set"
  done
  printf '[%s\\MountedDevices]\n' "$sys"
  printf '"\\\\DosDevices\\\\C:"=hex:%s\n' "$(hex fe ca ad 1b 00 00 10 00 00 00 00 00)"
  printf '"\\\\DosDevices\\\\D:"=hex:%s\n' "$(hex fe ca ad 1b 00 00 20 00 00 00 00 00)"
  printf '"\\\\DosDevices\\\\F:"=hex:%s\n' "$(hex 44 4d 49 4f 3a 49 44 3a) ,$twos"
  printf '"\\\\DosDevices\\\\G:"=hex:%s\n' "$(utf16 '\??\IDE#CdRomQEMU_DVD-ROM#5&1b&0&1.0.0#{53f5630d-b6bf-11d0-94f2-00a0c91efb8b}')"
  printf '"\\\\??\\\\Volume{aaaaaaaa-0000-0000-0000-000000000001}"=hex:%s\n' "$(hex fe ca ad 1b 00 00 10 00 00 00 00 00)"
  printf '"\\\\??\\\\Volume{aaaaaaaa-0000-0000-0000-000000000002}"=hex:%s\n' "$(hex fe ca ad 1b 00 00 20 00 00 00 00 00)"
  printf '"\\\\??\\\\Volume{aaaaaaaa-0000-0000-0000-000000000003}"=hex:%s,%s\n\n' "$(hex 44 4d 49 4f 3a 49 44 3a)" "$ones"
} | sed 's/ ,/,/' | with_parents >"$work/system.reg"
cp "$(dirname "$0")/corpus-hive/system.hive" "$work/system.hive"
hivexregedit --merge --prefix "$sys" "$work/system.hive" "$work/system.reg"
cp "$work/system.hive" "$out/system-three-control-sets"

sid='S-1-5-21-1844237615-1960408961-1801674531'
{
  printf 'Windows Registry Editor Version 5.00\n\n'
  printf '[%s\\SAM\\Domains\\Account]\n"V"=hex:%s\n\n' "$sys" "$(hex 00 00 00 00 01 04 00 00 00 00 00 05 15 00 00 00 2f 4b ed 6d 81 e9 d9 74 23 c5 63 6b)"
  printf '[%s\\SAM\\Domains\\Account\\Users\\Names\\Administrator]\n\n' "$sys"
  printf '[%s\\Policy\\PolAcDmS]\n@=hex(1):%s,00,00\n\n' "$sys" "$(utf16 "$sid")"
  printf '[%s\\Profiles\\%s-500]\n"ProfileImagePath"="%%SystemDrive%%\\\\Documents and Settings\\\\Administrator"\n\n' "$sys" "$sid"
} | with_parents >"$work/sam.reg"
cp "$(dirname "$0")/corpus-hive/system.hive" "$work/sam.hive"
hivexregedit --merge --prefix "$sys" "$work/sam.hive" "$work/sam.reg"
cp "$work/sam.hive" "$out/sam-machine-sid.hive"
