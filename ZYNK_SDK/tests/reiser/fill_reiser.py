#!/usr/bin/env python3
"""Puts a small tree into the root leaf of a ReiserFS 3.6 volume that
mkreiserfs just made (no kernel here mounts ReiserFS to copy files in):
stat data, directory, direct and indirect items laid out as the format
lays them out, data blocks taken from the bitmap, object ids from the map.
  fill_reiser.py IMAGE TREE_OUT [hostile]
TREE_OUT receives the same tree as host files. "hostile" puts in a tree
damaged on purpose instead: a file whose stat data claims 2^62 bytes, and a
folder entry naming the root (a loop)."""
import os, struct, sys

NOW = 1700000000


def r5(name):
    a = 0
    for c in name:
        c = c - 256 if c > 127 else c  # the format hashes signed chars
        a = (a + (c << 4)) & 0xFFFFFFFF
        a = (a + (c >> 4)) & 0xFFFFFFFF
        a = (a * 11) & 0xFFFFFFFF
    return a


def key36(dirid, oid, offset, kind):
    return struct.pack('<IIQ', dirid, oid, (kind << 60) | offset)


def key35(dirid, oid, offset, uniq):
    return struct.pack('<IIII', dirid, oid, offset, uniq)


def main():
    img, tree_out = sys.argv[1], sys.argv[2]
    data = bytearray(open(img, 'rb').read())
    sb = 65536
    bs = struct.unpack_from('<H', data, sb + 44)[0]
    root = struct.unpack_from('<I', data, sb + 8)[0]
    assert data[sb + 52:sb + 61] == b'ReIsEr2Fs' and struct.unpack_from('<I', data, sb + 64)[0] == 3  # r5
    bitmap = sb // bs + 1

    def block(n):
        return data[n * bs:(n + 1) * bs]

    free_block = [root + 1]

    def take_block(content):
        while data[bitmap * bs + free_block[0] // 8] & (1 << (free_block[0] % 8)):
            free_block[0] += 1
        b = free_block[0]
        data[bitmap * bs + b // 8] |= 1 << (b % 8)
        data[b * bs:(b + 1) * bs] = content + bytes(bs - len(content))
        free = struct.unpack_from('<I', data, sb + 4)[0]
        struct.pack_into('<I', data, sb + 4, free - 1)
        return b

    # The tree: name -> bytes (files) or dict (folders); None is a hole of a block.
    files = {
        'readme': b'hello, reiserfs\n',
        'empty': b'',
        'big.bin': os.urandom(5 * bs + 1000),
        'holey': [os.urandom(bs), None, os.urandom(bs)],
        'Sub': {'inner.txt': b'inside\n' * 20, 'README': b'upper\n'},
    }
    hostile = len(sys.argv) > 3 and sys.argv[3] == 'hostile'
    if hostile:
        files = {
            'readme': b'hello, reiserfs\n',
            'lies.bin': ('size', os.urandom(3 * bs), 1 << 62),
            'fits.bin': ('size', os.urandom(2 * bs), 2 * bs - 100),
            'Loop': {'kept.txt': b'kept\n', 'up': ('link', 1, 2)},
        }
    next_oid = [3]
    items = []  # (key bytes for sorting, key, version, count, body)

    def sd(dirid, oid, mode, links, size, blocks):
        body = struct.pack('<HHIQIIIIIII', mode, 0, links, size, 0, 0, NOW, NOW, NOW, blocks, 0)
        items.append(((dirid, oid, 0, 0), key36(dirid, oid, 0, 0), 1, 0, body))

    def dir_item(dirid, oid, entries):
        # entries: (name, dirid, objid) in hash order; names padded to 8.
        heads, names, loc_end = b'', [], 16 * len(entries)
        total = sum((len(n) + 7) & ~7 for n, _, _ in entries)
        loc = loc_end + total
        for n, d, o in entries:
            padded = n + bytes(((len(n) + 7) & ~7) - len(n))
            loc -= len(padded)
            off = 1 if n == b'.' else 2 if n == b'..' else ((r5(n) & 0x7FFFFF80) or 128)
            heads += struct.pack('<IIIHH', off, d, o, loc, 4)
            names.append(padded)
        body = heads + b''.join(reversed(names))
        items.append(((dirid, oid, 1, 3), key35(dirid, oid, 1, 500), 0, len(entries), body))
        return sum(16 + len(p) for p in names)

    def add_dir(dirid, oid, parent_key, content, out):
        os.makedirs(out, exist_ok=True)
        children = []
        subdirs = 0
        for name in sorted(content, key=lambda n: (r5(n.encode()) & 0x7FFFFF80) or 128):
            value = content[name]
            if isinstance(value, tuple) and value[0] == 'link':
                # An entry naming an object that has other names already.
                children.append((name.encode(), value[1], value[2]))
                continue
            claimed = None
            if isinstance(value, tuple) and value[0] == 'size':
                _, value, claimed = value
            coid = next_oid[0]
            next_oid[0] += 1
            children.append((name.encode(), oid, coid))
            path = os.path.join(out, name)
            if isinstance(value, dict):
                subdirs += 1
                add_dir(oid, coid, (dirid, oid), value, path)
                continue
            if isinstance(value, list):
                pieces = value
                raw = b''.join(p if p is not None else bytes(bs) for p in pieces)
            else:
                raw = value
                pieces = None
            if claimed is None:
                open(path, 'wb').write(raw)
            if pieces is None and len(raw) < bs // 2:
                if raw:
                    body = raw + bytes(((len(raw) + 7) & ~7) - len(raw))
                    items.append(((oid, coid, 1, 2), key36(oid, coid, 1, 2), 1, 0xFFFF, body))
                # A tail counts as the whole block it would take.
                sd(oid, coid, 0o100644, 1, len(raw), bs // 512 if raw else 0)
            else:
                if pieces is None:
                    pieces = [raw[i:i + bs] for i in range(0, len(raw), bs)]
                blocks = [take_block(p) if p is not None else 0 for p in pieces]
                body = struct.pack('<%dI' % len(blocks), *blocks)
                items.append(((oid, coid, 1, 1), key36(oid, coid, 1, 1), 1, 0, body))
                sd(oid, coid, 0o100644, 1, len(raw) if claimed is None else claimed,
                   sum(1 for b in blocks if b) * (bs // 512))
        entries = [(b'.', dirid, oid), (b'..',) + parent_key] + children
        size = dir_item(dirid, oid, entries)
        sd(dirid, oid, 0o40755, (3 if oid == 2 else 2) + subdirs, size, 1)

    # The root's own items are rebuilt with the rest.
    add_dir(1, 2, (0, 1), files, tree_out)
    items.sort(key=lambda i: i[0])
    leaf = bytearray(bs)
    end = bs
    for n, (_, key, version, count, body) in enumerate(items):
        end -= len(body)
        leaf[end:end + len(body)] = body
        struct.pack_into('<16sHHHH', leaf, 24 + 24 * n, key, count, len(body), end, version)
    free = end - 24 - 24 * len(items)
    assert free >= 0
    struct.pack_into('<HHHH', leaf, 0, 1, len(items), free, 0)
    data[root * bs:(root + 1) * bs] = leaf
    # Object ids up to the last one given are in use.
    struct.pack_into('<I', data, sb + 204 + 4, next_oid[0])
    open(img, 'wb').write(data)


if __name__ == '__main__':
    main()
