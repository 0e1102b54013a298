# Shared by the shrink benchmarks (sourced, not run): a tree of files as a
# user's disk holds them.

# Writes the mixed tree into the new folder ROOT: about 220 files of 0 to
# 23 MiB (most of them small, a few large, one in twenty empty) in 8
# folders, 960 MiB in all, of random data; the same names and sizes every
# time. Their sums, relative to ROOT, go to SUMS.
#   mixed_tree ROOT SUMS
mixed_tree() {
  local root=$1 path size
  mkdir -p "$root"
  awk 'BEGIN {
    srand(41); mib = 1048576; total = 960 * mib
    split("Documents Documents/Letters Pictures Pictures/2019 Music Projects Projects/src Downloads", dirs, " ")
    for (n = 1; held < total; n++) {
      size = n % 20 == 0 ? 0 : int(rand() ^ 3.3 * 23 * mib)
      if (size > total - held) size = total - held
      held += size
      print dirs[n % 8 + 1] "/file" n ".bin", size
    }
  }' | while read -r path size; do
    mkdir -p "$root/${path%/*}"
    head -c "$size" /dev/urandom > "$root/$path"
  done
  (cd "$root" && find . -type f -print0 | sort -z | xargs -0 sha256sum) > "$2"
}
