#!/usr/bin/env python3
"""Builds System V, EAFS and HTFS volumes from a host tree, laid out as those
file systems lay themselves out (no formatter for them exists on this
system). OUT is a folder:
  tree/, short/     the host trees (short/ keeps to names of 14 bytes)
  NAME.img          the volumes
  NAME.blocks.json  where each file's data lies: path -> block numbers
"""
import json, os, struct, sys

MAGIC_SYSV, MAGIC_HTFS = 0xFD187E20, 0xA060492A
CLEAN = 0x7C269D38
NOW = 1700000000


def make_trees(out):
    tree, short = os.path.join(out, 'tree'), os.path.join(out, 'short')
    for root in (tree, short):
        os.makedirs(os.path.join(root, 'sub', 'deeper'), exist_ok=True)
        os.makedirs(os.path.join(root, 'many'), exist_ok=True)
        open(os.path.join(root, 'readme'), 'wb').write(b'hello, system v\n')
        open(os.path.join(root, 'empty'), 'wb').write(b'')
        open(os.path.join(root, 'fourteen_bytes'), 'wb').write(b'14\n')
        for n in (1, 1024, 10241, 300000):
            open(os.path.join(root, 'size_%d' % n), 'wb').write(os.urandom(n))
        open(os.path.join(root, 'sub', 'deeper', 'bottom'), 'wb').write(b'deep\n')
        for i in range(100):
            open(os.path.join(root, 'many', 'f%03d' % i), 'wb').write(b'%d\n' % i)
    # Names past 14 bytes take chains of slots on EAFS.
    open(os.path.join(tree, 'a name longer than fourteen bytes.txt'), 'wb').write(b'long\n')
    open(os.path.join(tree, 'sub', 'fifteen_bytes_x'), 'wb').write(b'15\n')
    return tree, short


class Volume:
    def __init__(self, bs, htfs):
        self.bs, self.htfs = bs, htfs
        self.isz = 128 if htfs else 64
        self.blocks = {}
        self.next = None
        self.inodes = {}

    def alloc(self):
        b = self.next
        self.next += 1
        return b

    def put(self, block, data):
        assert len(data) <= self.bs
        self.blocks[block] = data + bytes(self.bs - len(data))

    def map_data(self, data):
        """Writes data into new blocks; returns the 13 addresses and the data blocks."""
        a = self.bs // 4
        nblocks = (len(data) + self.bs - 1) // self.bs
        phys = []
        for i in range(nblocks):
            b = self.alloc()
            self.put(b, data[i * self.bs:(i + 1) * self.bs])
            phys.append(b)
        addrs = [0] * 13
        addrs[:min(10, nblocks)] = phys[:10]
        rest = phys[10:]
        if rest:
            ind = self.alloc()
            self.put(ind, struct.pack('<%dI' % len(rest[:a]), *rest[:a]))
            addrs[10] = ind
            rest = rest[a:]
        if rest:
            children = []
            while rest:
                c = self.alloc()
                self.put(c, struct.pack('<%dI' % len(rest[:a]), *rest[:a]))
                children.append(c)
                rest = rest[a:]
            assert len(children) <= a
            dind = self.alloc()
            self.put(dind, struct.pack('<%dI' % len(children), *children))
            addrs[11] = dind
        return addrs, phys

    def dir_bytes(self, entries):
        """entries: (name bytes, inode) -> directory contents in whole blocks."""
        bs, out, block = self.bs, [], b''
        for name, ino in entries:
            if self.htfs:
                need = (len(name) + 12) & ~3
                if len(block) + need > bs:
                    out.append(block)
                    block = b''
                block += struct.pack('<IHHB', ino, 0, need, len(name)) + name
                block += bytes(need - 9 - len(name))
            else:
                pieces = [name[i:i + 14] for i in range(0, len(name), 14)] or [b'']
                chain = b''
                for k, p in enumerate(pieces):
                    chain += struct.pack('<H', ino if k == len(pieces) - 1 else 0xFFFF) + p + bytes(14 - len(p))
                if len(block) + len(chain) > bs:
                    out.append(block + bytes(bs - len(block)))
                    block = b''
                block += chain
        if self.htfs:
            # Each block's last entry reaches to the block's end.
            blocks = out + ([block] if block else [])
            fixed = []
            for b in blocks:
                at, last = 0, 0
                while at < len(b):
                    last = at
                    at += struct.unpack_from('<H', b, at + 6)[0]
                b = bytearray(b + bytes(bs - len(b)))
                struct.pack_into('<H', b, last + 6, bs - last)
                fixed.append(bytes(b))
            return b''.join(fixed)
        out.append(block + bytes(bs - len(block)))
        return b''.join(out)


def build(tree, out, name, bs, typecode, htfs):
    v = Volume(bs, htfs)
    # Inode numbers first: root is 2.
    order, parent_of, next_ino = [], {}, [3]
    inos = {'': 2}

    def number(rel):
        for n in sorted(os.listdir(os.path.join(tree, rel))):
            p = os.path.join(rel, n)
            inos[p] = next_ino[0]
            next_ino[0] += 1
            if os.path.isdir(os.path.join(tree, p)):
                number(p)
    number('')
    ninodes = next_ino[0] + 8
    per = bs // v.isz
    first_data = 2 + (ninodes + per - 1) // per
    v.next = first_data
    records, block_lists = {}, {}

    def record(rel):
        full = os.path.join(tree, rel)
        if os.path.isdir(full):
            names = sorted(os.listdir(full))
            subdirs = sum(os.path.isdir(os.path.join(full, n)) for n in names)
            parent = inos[os.path.dirname(rel)] if rel else 2
            entries = [(b'.', inos[rel]), (b'..', parent)] + [(n.encode(), inos[os.path.join(rel, n)]) for n in names]
            data = v.dir_bytes(entries)
            addrs, _ = v.map_data(data)
            records[inos[rel]] = (0o40755, 2 + subdirs, len(data), addrs)
            for n in names:
                record(os.path.join(rel, n))
        else:
            data = open(full, 'rb').read()
            addrs, phys = v.map_data(data)
            records[inos[rel]] = (0o100644, 1, len(data), addrs)
            block_lists['/' + rel] = phys
    record('')
    total = v.next + 64
    image = bytearray(total * bs)
    for b, d in v.blocks.items():
        image[b * bs:(b + 1) * bs] = d
    for ino, (mode, links, size, addrs) in records.items():
        at = 2 * bs + (ino - 1) * v.isz
        if htfs:
            raw = struct.pack('<HH8xII', mode, links, size & 0xFFFFFFFF, size >> 32)
            raw += struct.pack('<13I', *addrs) + struct.pack('<III', NOW, NOW, NOW)
        else:
            raw = struct.pack('<HHHHI', mode, links, 0, 0, size)
            raw += b''.join(struct.pack('<I', a)[:3] for a in addrs) + b'\0' + struct.pack('<III', NOW, NOW, NOW)
        image[at:at + len(raw)] = raw
    s = bytearray(512)
    struct.pack_into('<I' if htfs else '<H', s, 0, first_data)
    struct.pack_into('<I', s, 4, total)
    struct.pack_into('<I', s, 420, NOW)
    struct.pack_into('<I', s, 432, 64)
    struct.pack_into('<H', s, 436, 8)
    s[438:444] = b'LABEL\0'
    s[444:450] = b'PACK\0\0'
    struct.pack_into('<III', s, 500, CLEAN, MAGIC_HTFS if htfs else MAGIC_SYSV, typecode)
    image[512:1024] = s
    open(os.path.join(out, name + '.img'), 'wb').write(image)
    json.dump(block_lists, open(os.path.join(out, name + '.blocks.json'), 'w'))


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    tree, short = make_trees(out)
    build(short, out, 'sysv-512', 512, 1, False)
    build(tree, out, 'eafs-1k', 1024, 2, False)
    build(tree, out, 'eafs-2k', 2048, 48, False)
    build(tree, out, 'htfs-1k', 1024, 2, True)


if __name__ == '__main__':
    main()
