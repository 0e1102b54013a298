#!/bin/bash
# The HFS+ volumes the driver's tests read: made by our generator (no Debian
# tool formats HFS+), in the folder given.
set -euo pipefail
out="$1"
gen="$(dirname "$0")/make_hfs_image.py"
mkdir -p "$out"
python3 "$gen" "$out/plain.img" --size-mib 40
python3 "$gen" "$out/journal.img" --size-mib 40 --journal
python3 "$gen" "$out/b512.img" --size-mib 40 --block 512 --many 2500
python3 "$gen" "$out/cs.img" --size-mib 40 --case-sensitive
python3 "$gen" "$out/tail.img" --size-mib 48 --journal --fill-tail
python3 "$gen" "$out/odd-block.img" --size-mib 8 --block-size-field 1536
python3 "$gen" "$out/narrow.img" --size-mib 40 --block 512 --catalog-node-size 512 --many 1500
python3 "$gen" "$out/journal-end.img" --size-mib 40 --journal --journal-at-end
