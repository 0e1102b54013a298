#!/usr/bin/env python3
"""Writes the HFS+ fuzz corpus: small volumes of the test generator
(tests/hfs/make_hfs_image.py) in the sparse-disk form of DriverFuzz.h (u32
size in sectors, then {u32 sector, u16 length, bytes} runs of the sectors
that are not zero).

Usage: make_hfs_corpus.py OUTDIR
"""
import os
import struct
import subprocess
import sys
import tempfile

here = os.path.dirname(os.path.abspath(__file__))
gen = os.path.join(here, "..", "..", "tests", "hfs", "make_hfs_image.py")
kinds = {
    "plain.bin": ["--size-mib", "2", "--many", "30"],
    "b512.bin": ["--size-mib", "2", "--block", "512", "--many", "60"],
    "journal.bin": ["--size-mib", "3", "--journal", "--many", "10"],
    "cs.bin": ["--size-mib", "2", "--case-sensitive", "--many", "5"],
}


def sparse(image):
    data = open(image, "rb").read()
    out = bytearray(struct.pack("<I", len(data) // 512))
    sector = 0
    n = len(data) // 512
    while sector < n:
        if data[sector * 512:(sector + 1) * 512].count(0) == 512:
            sector += 1
            continue
        start = sector
        while sector < n and sector - start < 127 and data[sector * 512:(sector + 1) * 512].count(0) != 512:
            sector += 1
        chunk = data[start * 512:sector * 512]
        out += struct.pack("<IH", start, len(chunk)) + chunk
    return bytes(out)


def main():
    outdir = sys.argv[1]
    os.makedirs(outdir, exist_ok=True)
    with tempfile.TemporaryDirectory() as t:
        for name, args in kinds.items():
            img = os.path.join(t, "v.img")
            subprocess.check_call([sys.executable, gen, img] + args)
            open(os.path.join(outdir, name), "wb").write(sparse(img))


if __name__ == "__main__":
    main()
