"""The directory records of an ISO 9660 image held in a bytearray, for the
fixture script's changes in place."""
import struct


def records(data, start, length):
    # The offset of each record of the folder whose extent is given; a zero
    # length byte ends the records of a block.
    pos = 0
    while pos < length:
        at = start * 2048 + pos
        n = data[at]
        if n == 0:
            pos = (pos // 2048 + 1) * 2048
            continue
        yield at
        pos += n


def extent(data, at):
    return struct.unpack_from('<I', data, at + 2)[0], struct.unpack_from('<I', data, at + 10)[0]


def root_extent(data):
    return extent(data, 16 * 2048 + 156)
