#!/usr/bin/env python3
"""Writes the HFS+ fuzz corpus: small volumes of the test generator
(tests/hfs/make_hfs_image.py) in the sparse-disk form of DriverFuzz.h (u32
size in sectors, then {u32 sector, u16 length, bytes} runs of the sectors
that are not zero).

With --shrink it writes the shrink target's seeds instead: 40 MiB volumes
with files in the blocks a shrink gives up, each after the two request
bytes of HfsShrinkFuzz.cpp (size choice, flags).

Usage: make_hfs_corpus.py OUTDIR [--shrink]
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
shrink_kinds = {
    "tail-4k.bin": (b"\x80\x04", ["--size-mib", "40", "--fill-tail", "--many", "20"]),
    "tail-512.bin": (b"\x40\x0c", ["--size-mib", "40", "--block", "512", "--fill-tail", "--many", "20"]),
    "journal-at-end.bin": (b"\x01\x04", ["--size-mib", "40", "--journal", "--journal-at-end", "--many", "10"]),
    "least.bin": (b"\x00\x00", ["--size-mib", "40", "--many", "10"]),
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
    shrink = "--shrink" in sys.argv[2:]
    os.makedirs(outdir, exist_ok=True)
    seeds = shrink_kinds if shrink else {name: (b"", args) for name, args in kinds.items()}
    with tempfile.TemporaryDirectory() as t:
        for name, (head, args) in seeds.items():
            img = os.path.join(t, "v.img")
            subprocess.check_call([sys.executable, gen, img] + args)
            open(os.path.join(outdir, name), "wb").write(head + sparse(img))


if __name__ == "__main__":
    main()
