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
