#!/usr/bin/env python3
"""Writes the seed corpora of the write and grow fuzz targets from the
volume corpora beside them (corpus/fat, ext2, hfs, sysv, reiser):
  corpus/write/     a byte choosing the file system, a script of steps
                    (see DriverWriteFuzz.cpp), then the volume;
  corpus/fat-grow/  the FAT volumes on a disk twice their size.
The HFS+ journal corpus (corpus/hfs-journal) is made from volumes whose
journal holds a transaction, each turned into an input.

Usage: make_write_corpus.py [IMAGE...]  (images: journaled HFS+ volumes for
corpus/hfs-journal, named dirtyN.img)"""
import os
import struct
import sys

from make_hfs_corpus import sparse

here = os.path.dirname(os.path.abspath(__file__))
corpus = os.path.join(here, 'corpus')

# Steps: kind (0 create and write, 1 make folder, 2 delete file, 3 delete
# folder, 4 rename, 5 new size, 6 write inside, 7 flush), a path index, and
# two bytes of amount (the first also names the rename's target).
PATHS = ['/a', '/b.txt', '/d', '/d/x', '/d/y.bin', '/d/e', '/d/e/z', '/readme.txt', '/docs', '/docs/guide.txt',
         '/many', '/many/file0001.txt', '/A', '/a long name of many characters.text', '/Zeta.dat', '/sub']
P = {p: i for i, p in enumerate(PATHS)}
SCRIPT = [
    (1, '/d', 0, 0), (0, '/d/x', 19, 136), (0, '/b.txt', 0, 100), (1, '/d/e', 0, 0), (0, '/d/e/z', 200, 0),
    (4, '/b.txt', P['/d/y.bin'], 0), (5, '/d/x', 0, 77), (2, '/readme.txt', 0, 0), (7, '/a', 0, 0),
    (6, '/Zeta.dat', 0, 40), (3, '/d/e', 0, 0), (2, '/d/e/z', 0, 0), (3, '/d/e', 0, 0),
    (0, '/a long name of many characters.text', 11, 184), (5, '/d/y.bin', 255, 255), (4, '/d', P['/sub'], 0),
]
SOURCES = [(0, 'fat/fat16.bin'), (0, 'fat/fat32.bin'), (0, 'fat/fat12.bin'), (1, 'ext2/1k.bin'), (1, 'ext2/4k.bin'),
           (2, 'hfs/plain.bin'), (2, 'hfs/journal.bin'), (3, 'sysv/sysv512.bin'), (4, 'reiser/r36-4k.bin')]


def script():
    out = bytearray([len(SCRIPT)])
    for kind, path, a, b in SCRIPT:
        out += bytes([kind, P[path], a, b])
    return bytes(out)


def main():
    os.makedirs(os.path.join(corpus, 'write'), exist_ok=True)
    os.makedirs(os.path.join(corpus, 'fat-grow'), exist_ok=True)
    os.makedirs(os.path.join(corpus, 'hfs-journal'), exist_ok=True)
    for fs, source in SOURCES:
        volume = open(os.path.join(corpus, source), 'rb').read()
        name = source.replace('/', '-')
        open(os.path.join(corpus, 'write', name), 'wb').write(bytes([fs]) + script() + volume)
        if fs == 0:
            sectors = struct.unpack_from('<I', volume)[0]
            grown = struct.pack('<I', 2 * sectors) + volume[4:]
            open(os.path.join(corpus, 'fat-grow', name), 'wb').write(grown + b'\x01')
    for image in sys.argv[1:]:
        out = os.path.join(corpus, 'hfs-journal', os.path.basename(image).replace('.img', '.bin'))
        open(out, 'wb').write(sparse(image))


if __name__ == '__main__':
    main()
