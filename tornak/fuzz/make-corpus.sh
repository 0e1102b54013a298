#!/usr/bin/env bash
# Rebuilds the fuzzing seeds: small images made by xorriso and genisoimage
# (plain, Joliet, Rock Ridge, El Torito) and the boot-manager images the tests
# make. Usage: tornak/fuzz/make-corpus.sh BUILD_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
out="$here/corpus"
src=$(mktemp -d)
trap 'rm -rf "$src"' EXIT
mkdir -p "$out" "$src/t/docs/sub"
printf 'hello' > "$src/t/a.txt"
: > "$src/t/empty.dat"
printf 'deep' > "$src/t/docs/sub/deep.txt"
head -c 3000 /dev/zero | tr '\0' 'r' > "$src/t/docs/r.bin"
head -c 2048 /dev/zero | tr '\0' 'b' > "$src/t/boot.img"
xorriso -as mkisofs -no-pad -o "$out/xorriso-plain.iso" "$src/t" 2>/dev/null
xorriso -as mkisofs -no-pad -R -J -b boot.img -no-emul-boot -o "$out/xorriso-rr-joliet-boot.iso" "$src/t" 2>/dev/null
genisoimage -quiet -no-pad -J -R -o "$out/genisoimage-rr-joliet.iso" "$src/t"
genisoimage -quiet -no-pad -b boot.img -no-emul-boot -o "$out/genisoimage-boot.iso" "$src/t"
TORNAK_CORPUS_DIR="$out" "$build/tornak/tornak_tests" --gtest_filter='*EntriesNameTheFilesOfTheStateFile*' >/dev/null
ls -l "$out"
