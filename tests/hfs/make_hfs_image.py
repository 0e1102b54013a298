#!/usr/bin/env python3
"""Writes HFS+ volume images for the driver's tests.

Debian has no HFS+ formatter, so the tests make their volumes here from the
published on-disk layout: volume header and its alternate copy, allocation
file, extents overflow and catalog B-trees (several levels when the catalog
is large), hard links through the private-data folder, a file whose extents
continue in the overflow tree and, on request, a journal (info block and an
empty circular journal). The result is then read by independent readers
(sleuthkit, libfshfs, hfsplus), never only by our driver.

Usage: make_hfs_image.py OUT [--size-mib N] [--block N] [--journal]
                             [--many N] [--case-sensitive] [--fill-tail]
"""
import argparse
import struct
import sys

HFS_EPOCH_NOW = 0xE0000000  # a fixed date (2023) so images are reproducible

# ---------------------------------------------------------------- names


def fold(u):
    # The names this generator uses are ASCII plus combining marks, whose
    # case-folding is plain ASCII lower-casing; NUL sorts after everything
    # (the private-data folder's name starts with four of them).
    if u == 0:
        return 0xFFFF
    return u + 0x20 if 0x41 <= u <= 0x5A else u


def name_units(s):
    return [ord(c) for c in s]


def cat_sort_key(parent, units, binary):
    return (parent, tuple(units) if binary else tuple(fold(u) for u in units))


# ---------------------------------------------------------------- records


def cat_key(parent, units):
    return struct.pack(">HIH", 6 + 2 * len(units), parent, len(units)) + b"".join(
        struct.pack(">H", u) for u in units)


def perms(mode):
    return struct.pack(">IIBBHI", 0, 0, 0, 0, mode, 0)


def folder_record(cnid, valence, flags=0, finder_flags=0, date=HFS_EPOCH_NOW):
    r = struct.pack(">hHII", 1, flags, valence, cnid)
    r += struct.pack(">5I", date, date, date, date, 0)
    r += perms(0o40755)
    r += b"\0" * 8 + struct.pack(">H", finder_flags) + b"\0" * 6  # user info (frFlags at 8)
    r += b"\0" * 16 + struct.pack(">II", 0, 0)
    assert len(r) == 88
    return r


def fork_data(size, extents, block):
    total = sum(c for _, c in extents)
    r = struct.pack(">QII", size, block, total)
    ex = list(extents[:8]) + [(0, 0)] * (8 - min(8, len(extents)))
    r += b"".join(struct.pack(">II", s, c) for s, c in ex)
    return r


def file_record(cnid, data_fork, rsrc_fork, ftype=0, creator=0, special=0, date=HFS_EPOCH_NOW,
                finder_flags=0, flags=2):
    r = struct.pack(">hHII", 2, flags, 0, cnid)
    r += struct.pack(">5I", date, date, date, date, 0)
    r += struct.pack(">IIBBHI", 0, 0, 0, 0, 0o100644, special)
    r += struct.pack(">IIH", ftype, creator, finder_flags) + b"\0" * 6
    r += b"\0" * 16 + struct.pack(">II", 0, 0)
    r += data_fork + rsrc_fork
    assert len(r) == 248
    return r


def thread_record(kind, parent, units):
    return struct.pack(">hhIH", kind, 0, parent, len(units)) + b"".join(struct.pack(">H", u) for u in units)


# ---------------------------------------------------------------- B-trees


def node_bytes(node_size, flink, blink, kind, height, records):
    body = bytearray(node_size)
    struct.pack_into(">IIbBHH", body, 0, flink, blink, kind, height, len(records), 0)
    off = 14
    offsets = []
    for r in records:
        offsets.append(off)
        body[off:off + len(r)] = r
        off += len(r)
    offsets.append(off)
    assert off + 2 * len(offsets) <= node_size, "records overflow a node"
    for i, o in enumerate(offsets):
        struct.pack_into(">H", body, node_size - 2 * (i + 1), o)
    return bytes(body)


def pad_even(b):
    return b + b"\0" if len(b) % 2 else b


def build_btree(records, node_size, max_key_len, variable_index, total_nodes, btree_type=0, compare=0,
                attributes=None):
    """records: sorted list of (key bytes, data bytes). Returns the tree file bytes."""
    nodes = {}  # number -> (flink, blink, kind, height, [records])
    next_node = [1]

    def alloc():
        n = next_node[0]
        next_node[0] += 1
        return n

    def pack_level(items, kind, height):
        # items: list of (first key, record bytes); returns list of (node, first key)
        out = []
        cur, cur_first, used = [], None, 14 + 2
        for first, rec in items:
            need = len(rec) + 2
            if cur and used + need > node_size:
                out.append((cur_first, cur))
                cur, used = [], 14 + 2
            if not cur:
                cur_first = first
            cur.append(rec)
            used += need
        if cur:
            out.append((cur_first, cur))
        result = []
        numbers = [alloc() for _ in out]
        for i, (first, recs) in enumerate(out):
            flink = numbers[i + 1] if i + 1 < len(numbers) else 0
            blink = numbers[i - 1] if i > 0 else 0
            nodes[numbers[i]] = (flink, blink, kind, height, recs)
            result.append((numbers[i], first))
        return result

    depth, root, first_leaf, last_leaf = 0, 0, 0, 0
    if records:
        level = pack_level([(k, pad_even(k) + d) for k, d in records], -1, 1)
        first_leaf, last_leaf = level[0][0], level[-1][0]
        depth = 1
        while len(level) > 1:
            depth += 1
            items = []
            for n, first in level:
                if variable_index:
                    key = first
                else:
                    key = struct.pack(">H", max_key_len) + first[2:] + b"\0" * (max_key_len + 2 - len(first))
                items.append((key, pad_even(key) + struct.pack(">I", n)))
            level = pack_level(items, 0, depth)
        root = level[0][0]
    used = next_node[0]
    assert used <= total_nodes, "tree file too small"
    map_bits = (node_size - 256) * 8
    assert total_nodes <= map_bits, "map nodes not needed by these images"
    if attributes is None:
        attributes = 2 | (4 if variable_index else 0)
    header = struct.pack(">HIIIIHHII", depth, root, len(records), first_leaf, last_leaf, node_size, max_key_len,
                         total_nodes, total_nodes - used)
    header += struct.pack(">HIBBI", 0, 0, btree_type, compare, attributes) + b"\0" * 64
    assert len(header) == 106
    bitmap = bytearray(node_size - 256)
    for n in range(used):
        bitmap[n // 8] |= 0x80 >> (n % 8)
    out = bytearray(node_size * total_nodes)
    out[0:node_size] = node_bytes(node_size, 0, 0, 1, 0, [header, b"\0" * 128, bytes(bitmap)])
    for n, (fl, bl, kind, height, recs) in nodes.items():
        out[n * node_size:(n + 1) * node_size] = node_bytes(node_size, fl, bl, kind, height, recs)
    return bytes(out)


def btree_nodes_needed(records, node_size):
    # A rough bound: leaves packed as build_btree does, plus index levels.
    total = sum(len(pad_even(k)) + len(d) + 2 for k, d in records)
    leaves = total // (node_size - 16) + 2
    return leaves + leaves // 8 + 4


# ---------------------------------------------------------------- volume


class Volume:
    def __init__(self, size, block):
        self.block = block
        self.total = size // block
        self.used = bytearray((self.total + 7) // 8)
        self.image = bytearray()  # filled at the end; data kept by block
        self.data = {}
        head = (1536 + block - 1) // block
        for b in range(head):
            self.mark(b)
        tail = 2 if block == 512 else 1
        for b in range(self.total - tail, self.total):
            self.mark(b)
        self.next_free = head

    def mark(self, b):
        self.used[b // 8] |= 0x80 >> (b % 8)

    def is_used(self, b):
        return self.used[b // 8] & (0x80 >> (b % 8))

    def alloc(self, count, gap=0):
        b = self.next_free
        while any(self.is_used(x) for x in range(b, b + count)):
            b += 1
        for x in range(b, b + count):
            self.mark(x)
        self.next_free = b + count + gap
        return b

    def put(self, start, payload):
        self.data[start] = payload


def pattern(n, seed):
    out = bytearray(n)
    x = (seed * 2654435761 + 12345) & 0xFFFFFFFF
    for i in range(n):
        x = (x * 1103515245 + 12345) & 0xFFFFFFFF
        out[i] = (x >> 16) & 0xFF
    return bytes(out)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("out")
    ap.add_argument("--size-mib", type=int, default=40)
    ap.add_argument("--block", type=int, default=4096)
    ap.add_argument("--journal", action="store_true")
    ap.add_argument("--many", type=int, default=300)
    ap.add_argument("--case-sensitive", action="store_true")
    ap.add_argument("--fill-tail", action="store_true", help="place a file in the last megabytes")
    ap.add_argument("--block-size-field", type=int, default=0, help="write this block size into the header")
    ap.add_argument("--catalog-node-size", type=int, default=0, help="node size of the catalog tree")
    ap.add_argument("--journal-at-end", action="store_true", help="journal and its info block in the last blocks")
    a = ap.parse_args()

    block = a.block
    vol = Volume(a.size_mib << 20, block)
    binary = a.case_sensitive
    node_size = 4096 if block <= 4096 else block
    cat_node_size = a.catalog_node_size or node_size

    # Tree of the volume: (path, kind, payload). Folders end with "/".
    entries = [
        ("readme.txt", b"HFS+ test volume\n"),
        ("empty", b""),
        ("Zeta.dat", pattern(5000, 1)),
        ("alpha.bin", pattern(3 * block + 17, 2)),
        ("Beta", pattern(block, 3)),
        ("Cafe\u0301.txt", b"decomposed name\n"),
        ("docs/", None),
        ("docs/guide.txt", pattern(700, 4)),
        ("docs/deep/", None),
        ("docs/deep/a/", None),
        ("docs/deep/a/b/", None),
        ("docs/deep/a/b/leaf.txt", b"deep leaf\n"),
        ("many/", None),
    ]
    for i in range(a.many):
        entries.append(("many/file%04d.txt" % i, pattern(i % 97 + 1, 100 + i)))
    if binary:
        entries.append(("Case", b"upper\n"))
        entries.append(("case", b"lower\n"))

    next_cnid = [16]

    def new_cnid():
        c = next_cnid[0]
        next_cnid[0] += 1
        return c

    records = []  # (sort key, key bytes, data bytes)
    folders = {"": 2}
    valence = {2: 0}
    file_count = 0
    folder_count = 0
    tail_file = None

    def add(parent, units, data):
        records.append((cat_sort_key(parent, units, binary), cat_key(parent, units), data))

    vol_name = name_units("ZynkHFS")

    def add_file(parent, units, content, cnid=None, **kw):
        cnid = cnid or new_cnid()
        nblocks = (len(content) + block - 1) // block
        extents = []
        if nblocks:
            start = vol.alloc(nblocks)
            vol.put(start, content)
            extents = [(start, nblocks)]
        add(parent, units, file_record(cnid, fork_data(len(content), extents, block), fork_data(0, [], block), **kw))
        add(cnid, [], thread_record(4, parent, units))
        valence[parent] = valence.get(parent, 0) + 1
        return cnid

    def add_folder(parent, units, flags=0, finder_flags=0):
        cnid = new_cnid()
        valence[cnid] = 0
        records.append(None)  # placeholder filled later with the valence
        idx = len(records) - 1
        add(cnid, [], thread_record(3, parent, units))
        valence[parent] = valence.get(parent, 0) + 1
        return cnid, idx

    folder_slots = []

    journal_files = []
    if a.journal:
        # Journal info block and the journal itself, reachable as two files.
        jsize = 1 << 20
        if a.journal_at_end:
            # Right before the reserved tail, so that a shrink must move it.
            jstart = vol.total - (2 if block == 512 else 1) - jsize // block
            jib = jstart - 1
            for b in range(jib, jstart + jsize // block):
                assert not vol.is_used(b)
                vol.mark(b)
        else:
            jib = vol.alloc(1)
            jstart = vol.alloc(jsize // block)
        journal_files = [(".journal_info_block", jib, 1, block), (".journal", jstart, jsize // block, jsize)]
        info = bytearray(block)
        struct.pack_into(">I", info, 0, 1)
        struct.pack_into(">QQ", info, 36, jstart * block, jsize)
        vol.put(jib, bytes(info))
        sector = 512
        hdr = bytearray(sector)
        struct.pack_into("<IIQQQII I I", hdr, 0, 0x4A4E4C78, 0x12345678, sector, sector, jsize, 4096 // 1, 0,
                         sector, 0)
        struct.pack_into("<I", hdr, 36, journal_checksum(bytes(hdr[:44])))
        vol.put(jstart, bytes(hdr))

    # Private-data folder of hard links.
    priv_units = [0, 0, 0, 0] + name_units("HFS+ Private Data")
    priv_cnid, priv_idx = add_folder(2, priv_units, finder_flags=0x4000)
    folder_slots.append((priv_idx, 2, priv_units, priv_cnid, 0, 0x4000))
    folder_count += 1

    for path, content in entries:
        parts = path.rstrip("/").split("/")
        parent = folders["/".join(parts[:-1])]
        units = name_units(parts[-1])
        if content is None:
            cnid, idx = add_folder(parent, units)
            folders[path.rstrip("/")] = cnid
            folder_slots.append((idx, parent, units, cnid, 0, 0))
            folder_count += 1
        else:
            add_file(parent, units, content)
            file_count += 1

    # A file whose twelve extents continue in the extents overflow tree.
    frag_cnid = new_cnid()
    frag_content = pattern(12 * block - 100, 7)
    frag_extents = []
    for i in range(12):
        s = vol.alloc(1, gap=1)
        vol.put(s, frag_content[i * block:(i + 1) * block])
        frag_extents.append((s, 1))
    frag_fork = struct.pack(">QII", len(frag_content), block, 12) + b"".join(
        struct.pack(">II", s, c) for s, c in frag_extents[:8])
    add(2, name_units("fragmented.bin"), file_record(frag_cnid, frag_fork, fork_data(0, [], block)))
    add(frag_cnid, [], thread_record(4, 2, name_units("fragmented.bin")))
    valence[2] += 1
    file_count += 1
    ext_key = struct.pack(">HBBII", 10, 0, 0, frag_cnid, 8)
    ext_data = b"".join(struct.pack(">II", s, c) for s, c in frag_extents[8:]) + b"\0" * 32
    extent_records = [(ext_key, ext_data)]

    # A file with both forks.
    rsrc_cnid = new_cnid()
    rdata = pattern(2 * block + 5, 8)
    ddata = b"data fork of a file with a resource fork\n"
    rs = vol.alloc(3)
    vol.put(rs, rdata)
    ds = vol.alloc(1)
    vol.put(ds, ddata)
    add(2, name_units("forks.rsrc"), file_record(rsrc_cnid, fork_data(len(ddata), [(ds, 1)], block),
                                                 fork_data(len(rdata), [(rs, 3)], block)))
    add(rsrc_cnid, [], thread_record(4, 2, name_units("forks.rsrc")))
    valence[2] += 1
    file_count += 1

    # Hard links: one target in the private folder, two links.
    inode_cnid = new_cnid()
    inode_name = name_units("iNode%d" % inode_cnid)
    add_file(priv_cnid, inode_name, pattern(1234, 9), cnid=inode_cnid, special=2)
    file_count += 1
    add_file(2, name_units("link-one"), b"", ftype=0x686C6E6B, creator=0x6866732B, special=inode_cnid,
             date=HFS_EPOCH_NOW)
    add_file(folders["docs"], name_units("link-two"), b"", ftype=0x686C6E6B, creator=0x6866732B,
             special=inode_cnid, date=HFS_EPOCH_NOW)
    file_count += 2

    for name, start, count, size in journal_files:
        cnid = new_cnid()
        add(2, name_units(name), file_record(cnid, fork_data(size, [(start, count)], block), fork_data(0, [], block),
                                             finder_flags=0x5000, flags=3))
        add(cnid, [], thread_record(4, 2, name_units(name)))
        valence[2] += 1
        file_count += 1

    if a.fill_tail:
        # A file in the volume's last megabytes, for shrinking tests.
        content = pattern(3 * block + 1, 11)
        n = (len(content) + block - 1) // block
        tail = 2 if block == 512 else 1
        start = vol.total - tail - n - (1 << 20) // block
        for x in range(start, start + n):
            vol.mark(x)
        vol.put(start, content)
        cnid = new_cnid()
        add(2, name_units("tail.bin"), file_record(cnid, fork_data(len(content), [(start, n)], block),
                                                   fork_data(0, [], block)))
        add(cnid, [], thread_record(4, 2, name_units("tail.bin")))
        valence[2] += 1
        file_count += 1

    # Root folder and its thread.
    root_rec = ("root",)
    for idx, parent, units, cnid, flags, ff in folder_slots:
        records[idx] = (cat_sort_key(parent, units, binary), cat_key(parent, units),
                        folder_record(cnid, valence[cnid], flags, ff))
    records.append((cat_sort_key(1, vol_name, binary), cat_key(1, vol_name), folder_record(2, valence[2])))
    records.append((cat_sort_key(2, [], binary), cat_key(2, []), thread_record(3, 1, vol_name)))
    records.sort(key=lambda r: r[0])
    cat_records = [(k, d) for _, k, d in records]

    # Special files.
    cat_nodes = btree_nodes_needed(cat_records, cat_node_size) + 32
    if a.catalog_node_size:
        # As many nodes as the header node's map covers: growing the tree
        # then needs map nodes.
        cat_nodes = (cat_node_size - 256) * 8
    cat_blocks = (cat_nodes * cat_node_size + block - 1) // block
    cat_start = vol.alloc(cat_blocks)
    ext_nodes = 16
    ext_blocks = ext_nodes * node_size // block
    ext_start = vol.alloc(ext_blocks)
    attr_nodes = 8
    attr_blocks = attr_nodes * node_size // block
    attr_start = vol.alloc(attr_blocks)
    alloc_bytes = (vol.total + 7) // 8
    alloc_blocks = (alloc_bytes + block - 1) // block
    alloc_start = vol.alloc(alloc_blocks)

    cat_file = build_btree(cat_records, cat_node_size, 516, True, cat_nodes, compare=0xBC if binary else 0xCF)
    ext_file = build_btree(extent_records, node_size, 10, False, ext_nodes)
    vol.put(cat_start, cat_file)
    vol.put(ext_start, ext_file)
    attr_file = build_btree([], node_size, 266, True, attr_nodes)
    vol.put(attr_start, attr_file)

    free_blocks = sum(1 for b in range(vol.total) if not vol.is_used(b))
    bitmap = bytes(vol.used) + b"\0" * (alloc_blocks * block - len(vol.used))
    vol.put(alloc_start, bitmap)

    attributes = 0x100 | (0x2000 if a.journal else 0)
    hdr = struct.pack(">2sHI4sI", b"HX" if binary else b"H+", 5 if binary else 4, attributes,
                      b"HFSJ" if a.journal else b"10.0", journal_files[0][1] if a.journal else 0)
    hdr += struct.pack(">IIII", HFS_EPOCH_NOW, HFS_EPOCH_NOW, 0, HFS_EPOCH_NOW)
    hdr += struct.pack(">II", file_count, folder_count)
    hdr += struct.pack(">IIIIIII", a.block_size_field or block, vol.total, free_blocks, vol.next_free, block, block,
                       next_cnid[0])
    hdr += struct.pack(">IQ", 1, 1)
    hdr += struct.pack(">8I", 0, 0, 0, 0, 0, 0, 0x5A594E4B, 0x48465321)
    hdr += fork_data(alloc_blocks * block, [(alloc_start, alloc_blocks)], block)
    hdr += fork_data(len(ext_file), [(ext_start, ext_blocks)], node_size)
    hdr += fork_data(len(cat_file), [(cat_start, cat_blocks)], node_size)
    hdr += fork_data(len(attr_file), [(attr_start, attr_blocks)], node_size)
    hdr += fork_data(0, [], block)
    assert len(hdr) == 512, len(hdr)

    size = vol.total * block
    with open(a.out, "wb") as f:
        f.truncate(size)
        for start, payload in sorted(vol.data.items()):
            f.seek(start * block)
            f.write(payload)
        f.seek(1024)
        f.write(hdr)
        f.seek(size - 1024)
        f.write(hdr)
    return 0


def journal_checksum(data):
    c = 0
    for b in data:
        c = ((c << 8) ^ (c + b)) & 0xFFFFFFFF
    return (~c) & 0xFFFFFFFF


if __name__ == "__main__":
    sys.exit(main())
