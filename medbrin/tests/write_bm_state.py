#!/usr/bin/env python3
"""Writes the boot-manager state file of a recovery image made by xorriso:
three entries, each naming the kernel (VMLINUZ), the command line (CMDLINE;
not the third entry) and the ramdisk (INITRD.GZ) of the root folder by
their records' offsets in it. Usage: write_bm_state.py IMAGE"""
import struct, sys
path = sys.argv[1]
img = bytearray(open(path, 'rb').read())
pvd = 0x8000
root_extent = struct.unpack_from('<I', img, pvd + 156 + 2)[0]
root_len = struct.unpack_from('<I', img, pvd + 156 + 10)[0]
records, at, base = {}, 0, root_extent * 2048
while at < root_len:
    n = img[base + at]
    if n == 0:
        at = (at // 2048 + 1) * 2048
        continue
    ident = bytes(img[base + at + 33: base + at + 33 + img[base + at + 32]]).decode('latin-1')
    records[ident.split(';')[0]] = (at, struct.unpack_from('<I', img, base + at + 2)[0])
    at += n
stat_at = records['BM_STAT.'][1] * 2048
entries = [b'Recovery', b'Safe mode', b'Console']
st = bytearray(512)
struct.pack_into('<IB', st, 0, 0xEE5517B9, len(entries))
for i, label in enumerate(entries):
    e = 8 + i * 44
    st[e:e + len(label)] = label
    struct.pack_into('<II', st, e + 19, root_extent * 4, records['VMLINUZ.'][0])
    struct.pack_into('<I', st, e + 35, records['CMDLINE.'][0] if i != 2 else 0)
    struct.pack_into('<I', st, e + 39, records['INITRD.GZ'][0])
img[stat_at:stat_at + 512] = st
open(path, 'wb').write(img)
