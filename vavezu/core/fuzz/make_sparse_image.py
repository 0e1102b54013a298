#!/usr/bin/env python3
"""Writes a volume image as the sparse image the volume fuzz targets read
(FuzzImage.h): records of {u32 first sector, u16 sector count, the sectors}
for each run of sectors that are not all zeros, counted from the image's
start.

With --zero FIRST[:COUNT] (repeatable) those sectors are written as zeros,
as a disk that lost them reads: a damaged seed from a sound volume; with
--zero-bytes OFFSET:COUNT (repeatable) those bytes (a lost boot signature:
510:2).

Usage: make_sparse_image.py [--zero FIRST[:COUNT]]... [--zero-bytes OFFSET:COUNT]... IMAGE OUT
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
    args = sys.argv[1:]
    lost = []
    while args and args[0] in ("--zero", "--zero-bytes"):
        first, _, count = args[1].partition(":")
        unit = 512 if args[0] == "--zero" else 1
        lost.append((int(first) * unit, int(count or 1) * unit))
        args = args[2:]
    image, out = args
    with open(image, "rb") as f:
        data = bytearray(f.read())
    for first, count in lost:
        data[first:first + count] = bytes(min(count, max(0, len(data) - first)))
    with open(out, "wb") as f:
        f.write(sparse(data))


if __name__ == "__main__":
    main()
