#!/usr/bin/env python3
"""Seeds of the NTFS part targets, taken from volumes mkntfs and ntfs-3g made
(make_ntfs_parts_corpus.sh):

  runs IMAGE OUT_PREFIX        the mapping pairs of the non-resident attributes
                               of many runs, sparse runs or an attribute list,
                               as zynk_ntfs_runs_fuzz reads them (u16 lowest
                               VCN, u24 highest VCN, u16 VCN to load from, a
                               budget byte, the pairs)
  lznt1 IMAGE RECORD OUT       the stored (compressed) clusters of a file's
                               first compression units
  security IMAGE OUT           the volume laid out as zynk_ntfs_security_fuzz
                               reads it: records 0-15 first, then the data of
                               $AttrDef and the streams of $Secure, each one
                               run, with the records' mapping pairs and sizes
                               rewritten to match (clusters of 4 KiB)
"""
import struct
import sys


class Volume:
    def __init__(self, path):
        self.data = bytearray(open(path, 'rb').read())
        boot = self.data[:512]
        self.sector = struct.unpack_from('<H', boot, 11)[0]
        self.cluster = self.sector * boot[13]
        self.mft_lcn = struct.unpack_from('<Q', boot, 0x30)[0]
        raw = struct.unpack_from('<b', boot, 0x40)[0]
        self.record_size = 1 << -raw if raw < 0 else raw * self.cluster

    def record(self, n):
        at = self.mft_lcn * self.cluster + n * self.record_size
        return unprotect(bytearray(self.data[at:at + self.record_size]))


def unprotect(rec):
    if rec[:4] != b'FILE':
        return rec
    usa, count = struct.unpack_from('<HH', rec, 4)
    for i in range(1, count):
        end = i * 512 - 2
        rec[end:end + 2] = rec[usa + 2 * i:usa + 2 * i + 2]
    return rec


def protect(rec):
    usa, count = struct.unpack_from('<HH', rec, 4)
    usn = rec[usa:usa + 2]
    for i in range(1, count):
        end = i * 512 - 2
        rec[usa + 2 * i:usa + 2 * i + 2] = rec[end:end + 2]
        rec[end:end + 2] = usn
    return rec


def attributes(rec):
    """(offset, type, name, non-resident) of each attribute of a record."""
    at = struct.unpack_from('<H', rec, 0x14)[0]
    while at + 16 <= len(rec):
        kind, length = struct.unpack_from('<II', rec, at)
        if kind == 0xFFFFFFFF or length == 0:
            return
        name_length, name_offset = rec[at + 9], struct.unpack_from('<H', rec, at + 10)[0]
        name = rec[at + name_offset:at + name_offset + 2 * name_length].decode('utf-16-le')
        yield at, kind, name, rec[at + 8] != 0
        at += length


def pairs_of(rec, at):
    offset = struct.unpack_from('<H', rec, at + 0x20)[0]
    length = struct.unpack_from('<I', rec, at + 4)[0]
    return rec[at + offset:at + length]


def decode(pairs):
    """[(lcn or None, clusters)] of mapping pairs."""
    runs, lcn, i = [], 0, 0
    while i < len(pairs) and pairs[i]:
        h = pairs[i]
        nl, no = h & 15, h >> 4
        count = int.from_bytes(pairs[i + 1:i + 1 + nl], 'little')
        if no:
            lcn += int.from_bytes(pairs[i + 1 + nl:i + 1 + nl + no], 'little', signed=True)
            runs.append((lcn, count))
        else:
            runs.append((None, count))
        i += 1 + nl + no
    return runs


def runs(image, prefix):
    v = Volume(image)
    n, seen = 0, set()  # one list of each shape
    count = len(v.data) // v.record_size
    for number in range(min(count, 512)):
        rec = v.record(number)
        if rec[:4] != b'FILE':
            continue
        for at, kind, name, nonresident in attributes(rec):
            if not nonresident:
                continue
            lowest, highest = struct.unpack_from('<qq', rec, at + 0x10)
            pairs = bytes(pairs_of(rec, at))
            shape = decode(pairs)
            # The lists worth a seed: many runs, sparse runs, attribute lists.
            sparse = sum(lcn is None for lcn, _ in shape)
            if (len(shape), sparse, kind) in seen or not (len(shape) >= 3 or sparse or kind == 0x20):
                continue
            seen.add((len(shape), sparse, kind))
            head = struct.pack('<H', lowest & 0xFFFF) + (highest & 0xFFFFFF).to_bytes(3, 'little')
            # Loading from the middle and a budget of a few runs, as well as all.
            for load, budget in ((0, 63), ((lowest + highest) // 2, 1)):
                with open('%s-r%d-%x-%d' % (prefix, number, kind, load), 'wb') as f:
                    f.write(head + struct.pack('<HB', load & 0xFFFF, budget) + pairs)
                n += 1
    print('%d mapping pair lists' % n)


def lznt1(image, number, out):
    v = Volume(image)
    rec = v.record(number)
    for at, kind, name, nonresident in attributes(rec):
        if kind == 0x80 and not name and nonresident:
            stored = b''
            for lcn, count in decode(pairs_of(rec, at)):
                if lcn is None:
                    break  # the first unit's compressed clusters end at its sparse tail
                stored += v.data[lcn * v.cluster:(lcn + count) * v.cluster]
            open(out, 'wb').write(stored)
            return
    sys.exit('record %d has no non-resident $DATA' % number)


def encode_one_run(lcn, count):
    def little(x, signed=False):
        n = 1
        while True:
            try:
                return x.to_bytes(n, 'little', signed=signed)
            except OverflowError:
                n += 1
    length, offset = little(count), little(lcn, True)
    return bytes([len(length) | len(offset) << 4]) + length + offset + b'\0'


def security(image, out):
    v = Volume(image)
    if v.cluster != 4096 or v.record_size != 1024:
        sys.exit('the target reads clusters of 4 KiB and records of 1 KiB')
    records = [v.record(n) for n in range(16)]
    laid = bytearray(16 * 1024)
    for n in (4, 9):
        rec = records[n]
        for at, kind, name, nonresident in list(attributes(rec)):
            if not nonresident:
                continue
            stored = b''.join(bytes(v.data[lcn * 4096:(lcn + count) * 4096])
                              for lcn, count in decode(pairs_of(rec, at)) if lcn is not None)
            # Only what holds data, and of $SDS only the first 256 KiB: the
            # descriptors' mirror copies lie past what is read.
            if name == '$SDS':
                stored = stored[:256 * 1024]
            while len(stored) > 4096 and not any(stored[-4096:]):
                stored = stored[:-4096]
            clusters = len(stored) // 4096
            lcn = len(laid) // 4096
            laid += stored
            pairs = pairs_of(rec, at)
            new = encode_one_run(lcn, clusters)
            if len(new) > len(pairs):
                sys.exit('record %d: no room for the new mapping pairs' % n)
            start = at + struct.unpack_from('<H', rec, at + 0x20)[0]
            rec[start:start + len(pairs)] = new + bytes(len(pairs) - len(new))
            size = clusters * 4096
            struct.pack_into('<q', rec, at + 0x18, clusters - 1)
            allocated, data_size, initialized = struct.unpack_from('<qqq', rec, at + 0x28)
            struct.pack_into('<qqq', rec, at + 0x28, size, min(data_size, size), min(initialized, size))
    for n, rec in enumerate(records):
        if rec[:4] == b'FILE':
            rec = protect(rec)
        laid[n * 1024:(n + 1) * 1024] = rec
    open(out, 'wb').write(laid)


if __name__ == '__main__':
    what = sys.argv[1]
    if what == 'runs':
        runs(sys.argv[2], sys.argv[3])
    elif what == 'lznt1':
        lznt1(sys.argv[2], int(sys.argv[3]), sys.argv[4])
    elif what == 'security':
        security(sys.argv[2], sys.argv[3])
    else:
        sys.exit(__doc__)
