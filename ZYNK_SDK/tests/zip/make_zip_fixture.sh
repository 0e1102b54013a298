#!/usr/bin/env bash
# The ZIP archives the archive volume's tests read, made by zip from one host
# tree (OUT/tree): with folder entries, without them, stored, and encrypted
# (password "secret"); and one written by Python's zipfile with names no
# path may carry.
set -euo pipefail
out=$1
mkdir -p "$out"
tree="$out/tree"
mkdir -p "$tree/a/b" "$tree/docs"
printf 'hello, zip\n' > "$tree/readme.txt"
printf 'upper\n' > "$tree/README.txt"
head -c 300000 /dev/urandom > "$tree/a/random.bin"
python3 -c "import sys; sys.stdout.write('a line that compresses well\\n' * 40000)" > "$tree/a/b/text.txt"
: > "$tree/docs/empty"
printf 'd\n' > "$tree/a/d.txt"
(cd "$tree" && zip -q -r "$out/plain.zip" .)
(cd "$tree" && zip -q -r -D "$out/nodirs.zip" .)
(cd "$tree" && zip -q -r -0 "$out/stored.zip" .)
(cd "$tree" && zip -q -r -P secret "$out/encrypted.zip" .)
python3 - "$out/hostile.zip" <<'PY'
import sys, zipfile
with zipfile.ZipFile(sys.argv[1], 'w') as z:
    for name in ['../escape.txt', '/absolute.txt', 'a/../../up.txt', 'back\\slash.txt', 'a//twice.txt',
                 'ok/fine.txt', 'ok/./dot.txt']:
        z.writestr(name, name + '\n')
PY
# Archives by zip with one size field changed in the central and the local
# header of one entry (sizes.zip: stored; sizes-deflated.zip and
# sizes-encrypted.zip: deflated), one archive per change:
#   NAME-raised.zip       the uncompressed size raised
#   NAME-lowered.zip      the uncompressed size lowered to 1000
#   NAME-past.zip         the compressed size raised to the archive's size
#                         less 10 (for the stored entry the uncompressed
#                         size with it), so the data would pass its end
s="$out/stree"
mkdir -p "$s"
head -c 5000 /dev/urandom > "$s/data.bin"
python3 -c "import sys; sys.stdout.write('a line that compresses well\\n' * 4000)" > "$s/text.txt"
printf 'after\n' > "$s/zafter.txt"
(cd "$s" && zip -q -0 "$out/sizes.zip" data.bin zafter.txt)
(cd "$s" && zip -q "$out/sizes-deflated.zip" text.txt zafter.txt)
(cd "$s" && zip -q -P secret "$out/sizes-encrypted.zip" text.txt zafter.txt)
python3 - "$out" <<'PY'
import struct, sys
out = sys.argv[1]
def patch(src, dst, name, fields, value):
    data = bytearray(open(src, 'rb').read())
    if value is None:
        value = len(data) - 10
    eocd = data.rfind(b'PK\x05\x06')
    count, _, start = struct.unpack_from('<HII', data, eocd + 10)
    at = start
    for _ in range(count):
        nl, el, cl = struct.unpack_from('<HHH', data, at + 28)
        if bytes(data[at + 46:at + 46 + nl]) == name:
            local = struct.unpack_from('<I', data, at + 42)[0]
            # central: compressed +20, uncompressed +24; local: +18, +22
            for field in fields:
                struct.pack_into('<I', data, at + (20 if field == 'compressed' else 24), value)
                struct.pack_into('<I', data, local + (18 if field == 'compressed' else 22), value)
            open(dst, 'wb').write(data)
            return
        at += 46 + nl + el + cl
    raise SystemExit('no entry ' + name.decode())
for base, name in (('sizes', b'data.bin'), ('sizes-deflated', b'text.txt'), ('sizes-encrypted', b'text.txt')):
    src = '%s/%s.zip' % (out, base)
    patch(src, '%s/%s-raised.zip' % (out, base), name, ['uncompressed'], 0x7FFF0000)
    patch(src, '%s/%s-lowered.zip' % (out, base), name, ['uncompressed'], 1000)
    past = ['compressed', 'uncompressed'] if base == 'sizes' else ['compressed']
    patch(src, '%s/%s-past.zip' % (out, base), name, past, None)
PY
