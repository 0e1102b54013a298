# Shared by the benchmark scripts (sourced, not run): a partition job queued
# and applied through engine_driver, the whole engine as the recovery
# program runs it (restart support around the job, the partition table
# written after it).
driver=$build/enginehost/engine_driver
[[ -x $driver ]] || { echo "missing $driver (build the target engine_driver)"; exit 1; }

# The engine_driver script that resizes the first partition of the first
# disk to SECTORS, its start kept (action 513 on a new step, then applied).
# queue_resize FIRST SECTORS
queue_resize() {
  cat <<EOF
act 524 len=4 u32@0=2
act 258 len=4 step:u32@0
expect 0
keep step u32@0
act 302 step=\$step len=160 u32@0=13 u32@8=0 u32@24=1 handle:u32@156
expect 0
keep part u32@156
act 513 step=\$step len=181 u64@4=$1 u64@12=$2 u32@20=\$part
expect 0
act 262 step=\$step len=4
expect 0
EOF
}

# Runs an engine_driver script on an image with an engine folder of its
# own; fails when an expectation did not hold.
# queued IMAGE SCRIPT
queued() {
  local folder
  folder=$(mktemp -d)
  ZDISK_IMAGES=$1 "$driver" -q -m "$folder" "$2" >/dev/null 2>&1 || { rm -rf "$folder"; return 1; }
  rm -rf "$folder"
}

# A partition of an image as a loop device (its path printed).
# loop_of IMAGE FIRST SECTORS
loop_of() { losetup -f --show -o $(($2 * 512)) --sizelimit $(($3 * 512)) "$1"; }

# A copy of IMAGE as WORK, fully allocated as a disk is, on the disk before
# a run starts, and in the page cache.
# fresh_copy IMAGE WORK
fresh_copy() { rm -f "$2"; cp --sparse=never "$1" "$2"; sync "$2"; cat "$2" >/dev/null; }

# The partition of IMAGE at FIRST, SECTORS long, as a file of its own for a
# tool that takes no offset: the same kind of target as fresh_copy's.
# fresh_part IMAGE FIRST SECTORS WORK
fresh_part() {
  rm -f "$4"
  dd if="$1" of="$4" bs=4M skip=$(($2 * 512)) count=$(($3 * 512)) iflag=skip_bytes,count_bytes status=none
  sync "$4"
  cat "$4" >/dev/null
}

# The partition table of IMAGE alone, in a file of the same size that holds
# nothing else, for a tool that writes the table of a partition resized in
# a file of its own (fresh_part).
# table_copy IMAGE TABLE
table_copy() { rm -f "$2"; head -c 512 "$1" > "$2"; truncate -s "$(stat -c %s "$1")" "$2"; }

# Fails (the message on standard error) unless the table of IMAGE passes
# sfdisk --verify and names SECTORS as its first partition's size.
# table_names WHO IMAGE SECTORS
table_names() {
  sfdisk --verify "$2" >/dev/null 2>&1 || { echo "$1: the table fails sfdisk --verify" >&2; exit 1; }
  [[ $(sfdisk -d "$2" | sed -n 's/.*size= *\([0-9]*\),.*/\1/p') == "$3" ]] ||
    { echo "$1: the table does not name the new size" >&2; exit 1; }
}
