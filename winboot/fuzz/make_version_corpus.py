#!/usr/bin/env python3
"""Seeds of winboot_file_version_fuzz from real Windows executables (any PE
file a Debian system carries, such as the launchers of Python's packaging
tools): the headers and the section holding the resource directory are
kept, that section moved to follow the headers; every other section keeps
its place in memory but no bytes in the file (as a section of zeros has
none), so that a seed is small and reads as the program's own file.

The launchers t32.exe and t64.exe of pip's distlib (PE32 and PE32+) give
pe32-version-id-102 and pe32plus-version-id-102: their version resource
has id 102, not the 1 the system's own files use; setuptools' cli-64.exe
gives pe32plus-x64-no-version; pe32plus-version-id-1 is the second with
the id made 1.

Usage: make_version_corpus.py PE-FILE OUT
"""
import struct
import sys


def main():
    data = bytearray(open(sys.argv[1], 'rb').read())
    pe = struct.unpack_from('<I', data, 0x3C)[0]
    sections, optional = struct.unpack_from('<HxxxxxxxxxxxxH', data, pe + 6)
    magic = struct.unpack_from('<H', data, pe + 24)[0]
    directories = pe + 24 + (96 if magic == 0x10B else 112)
    resources = struct.unpack_from('<I', data, directories + 2 * 8)[0]
    table = pe + 24 + optional
    out = bytearray(data[:(table + 40 * sections + 511) // 512 * 512])
    for i in range(sections):
        at = table + 40 * i
        virtual_size, rva, raw_size, raw = struct.unpack_from('<IIII', data, at + 8)
        if rva <= resources < rva + max(virtual_size, raw_size):
            struct.pack_into('<II', out, at + 16, raw_size, len(out))
            out += data[raw:raw + raw_size]
        else:
            struct.pack_into('<II', out, at + 16, 0, 0)
    open(sys.argv[2], 'wb').write(out)

if __name__ == '__main__':
    main()
