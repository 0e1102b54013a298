#!/usr/bin/env python3
"""Turns volume images into inputs of the volume fuzz targets: the sectors that are
not all zero, as {u32 sector, u16 length, bytes} records after the size."""
import struct, sys

def convert(image, out):
    data = open(image, 'rb').read()
    sectors = len(data) // 512
    parts = [struct.pack('<I', sectors)]
    s = 0
    while s < sectors:
        if data[s * 512:(s + 1) * 512].strip(b'\0'):
            e = s
            while e < sectors and e - s < 120 and data[e * 512:(e + 1) * 512].strip(b'\0'):
                e += 1
            parts.append(struct.pack('<IH', s, (e - s) * 512) + data[s * 512:e * 512])
            s = e
        else:
            s += 1
    open(out, 'wb').write(b''.join(parts))

if __name__ == '__main__':
    convert(sys.argv[1], sys.argv[2])
