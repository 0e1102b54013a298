#!/usr/bin/env python3
"""Seeds of zynk_arcimage_fuzz: stand-in archives as ArcImageFuzz.cpp reads
them (items of a parent byte, flags, name, size and a stream of chunks, each
a 16-bit packed and a 16-bit plain length and the zlib data).
Usage: make_arcimage_corpus.py OUT-FOLDER"""
import os, struct, sys, zlib

FOLDER, ARCHIVE, HIDDEN = 0x10, 0x08, 0x02

def chunks(data, piece):
    out = b''
    for at in range(0, len(data), piece):
        part = data[at:at + piece]
        z = zlib.compress(part)
        out += struct.pack('<HH', len(z), len(part)) + z
    return out

def item(parent, flags, name, data=b'', piece=65535):
    stream = chunks(data, piece) if data else b''
    name = name.encode()
    return bytes([parent, flags, len(name)]) + name + struct.pack('<IH', len(data), len(stream)) + stream

def pattern(n, seed):
    return bytes((i * 131 + seed * 7 + (i >> 9)) & 0xFF for i in range(n))

out = sys.argv[1]
os.makedirs(out, exist_ok=True)
# Folders are numbered as they come: 0 the root, 1 docs/, 2 docs/sub/.
tree = (item(0, ARCHIVE, 'readme.txt', b'an archive image\n') +
        item(0, FOLDER, 'docs/') +
        item(1, ARCHIVE, 'big.bin', pattern(3000, 1), 1000) +
        item(1, FOLDER, 'sub/') +
        item(2, ARCHIVE | HIDDEN, 'Caf\u00e9.txt', b'accents\n') +
        item(1, FOLDER, 'emptydir/') +
        item(0, ARCHIVE, 'empty'))
open(os.path.join(out, 'tree'), 'wb').write(tree)
# One file read in several chunks, and one whose stream ends early.
data = pattern(5000, 4)
cut = chunks(data, 2048)
open(os.path.join(out, 'chunks'), 'wb').write(item(0, ARCHIVE, 'f', data, 2048) +
                                               item(0, ARCHIVE, 'cut', b'')[:-6] +
                                               struct.pack('<IH', 5000, len(cut) - 10) + cut[:-10])
