# Shared by the shrink benchmarks (sourced, not run): how much a shrink
# moves, for the dd roof beside it.

# MiB of the used units of the volume at sector FIRST of IMAGE that lie
# past NEW sectors from its start (sleuthkit's blkls, its units sectors on
# FAT, clusters and blocks elsewhere): what a shrink to NEW
# sectors moves. ext3's group metadata there (superblock copies,
# descriptors, bitmaps, inode tables) is left out: those groups go, nothing
# of them moves.
#   moved_mib ntfs|fat|ext3 IMAGE FIRST NEW
moved_mib() {
  local fs=$1 image=$2 first=$3 new=$4 unit limit skip=/dev/null dev
  case $fs in
    fat) unit=512 ;;
    ntfs) unit=$(fsstat -o "$first" "$image" | awk '/^Cluster Size:/ { print $3 }') ;;
  esac
  if [[ $fs == ext3 ]]; then
    dev=$(losetup -f --show -o $((first * 512)) "$image")
    unit=$(dumpe2fs -h "$dev" 2>/dev/null | awk '/^Block size:/ { print $3 }')
    limit=$((new * 512 / unit))
    skip=$(mktemp)
    dumpe2fs "$dev" 2>/dev/null | awk -v lim="$limit" '
      /(superblock|descriptors|GDT blocks|bitmap|Inode table) at / {
        line = $0
        while (match(line, /at [0-9]+(-[0-9]+)?/)) {
          span = substr(line, RSTART + 3, RLENGTH - 3); line = substr(line, RSTART + RLENGTH)
          n = split(span, ab, "-"); lo = ab[1]; hi = n > 1 ? ab[2] : ab[1]
          for (b = (lo > lim ? lo : lim); b <= hi; b++) print b
        }
      }' > "$skip"
    losetup -d "$dev"
  fi
  limit=$((new * 512 / unit))
  blkls -a -l -o "$first" "$image" | awk -F'|' -v lim="$limit" -v unit="$unit" -v skip="$skip" '
    BEGIN { while ((getline b < skip) > 0) meta[b] = 1 }
    NR > 3 && $1 >= lim && !($1 in meta) { n++ }
    END { printf "%d", n * unit / 1048576 + 0.5 }'
  [[ $skip == /dev/null ]] || rm -f "$skip"
}
