#!/usr/bin/env bash
# The ReiserFS volumes the reader's tests read. OUT is a folder:
#   r36.img   a 3.6 volume by mkreiserfs with a small tree put into its root
#             leaf (OUT/tree holds the same tree), checked by reiserfsck;
#   hostile.img  a 3.6 volume with a file whose size lies and a folder loop;
#   r35.img   an empty volume of the 3.5 format.
set -euo pipefail
out=$1
mkdir -p "$out"
here=$(cd "$(dirname "$0")" && pwd)
truncate -s 40M "$out/r36.img"
mkreiserfs -q -f -l MYLABEL "$out/r36.img" >/dev/null 2>&1
python3 "$here/fill_reiser.py" "$out/r36.img" "$out/tree"
reiserfsck --check --yes "$out/r36.img" >/dev/null 2>&1
# The same volume with a tree damaged on purpose (see fill_reiser.py).
truncate -s 40M "$out/hostile.img"
mkreiserfs -q -f "$out/hostile.img" >/dev/null 2>&1
python3 "$here/fill_reiser.py" "$out/hostile.img" "$out/htree" hostile
truncate -s 40M "$out/r35.img"
mkreiserfs -q -f --format 3.5 -l OLDLABEL "$out/r35.img" >/dev/null 2>&1
reiserfsck --check --yes "$out/r35.img" >/dev/null 2>&1
