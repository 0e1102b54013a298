#!/usr/bin/env python3
"""Writes a volume image as the sparse image the volume fuzz targets read
(FuzzImage.h): records of {u32 first sector, u16 sector count, the sectors}
for each run of sectors that are not all zeros, counted from the image's
start.

Usage: make_sparse_image.py IMAGE OUT
"""
import struct
import sys


def sparse(data):
    out = bytearray()
    n = len(data) // 512
    zero = bytes(512)
    sector = 0
    while sector < n:
        if data[sector * 512:(sector + 1) * 512] == zero:
            sector += 1
            continue
        start = sector
        while sector < n and sector - start < 0xFFFF and data[sector * 512:(sector + 1) * 512] != zero:
            sector += 1
        out += struct.pack("<IH", start, sector - start) + data[start * 512:sector * 512]
    return bytes(out)


def main():
    image, out = sys.argv[1], sys.argv[2]
    with open(image, "rb") as f:
        data = f.read()
    with open(out, "wb") as f:
        f.write(sparse(data))


if __name__ == "__main__":
    main()
