#!/usr/bin/env bash
# More seeds of holvane_journal_fuzz: journals (stubact.log) the engine
# wrote, through engine_driver, over a disk sfdisk made with two primaries:
#  planned-then-applied   the planning session and apply of
#                         enginehost/tests/golden/session.txt;
#  three-starts           that session, a session of refusals and failed
#                         calls, and a restart that finds nothing to do,
#                         appended by three engine starts;
#  wipe-applied           an extended wipe of the first primary, applied.
# Usage: make_journal_corpus.sh ENGINE_DRIVER CORPUS-FOLDER
set -euo pipefail
driver=$(realpath "$1")
out=$(realpath -m "$2")
root=$(cd "$(dirname "$0")/../../../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
disk() {
  rm -f "$work/disk.img"
  truncate -s 64M "$work/disk.img"
  sfdisk -q "$work/disk.img" <<<$'label: dos\nstart=2048, size=20480, type=83\nstart=22528, size=40960, type=7\n'
}
run() {  # run ENGINE-FOLDER SCRIPT [OPTIONS...]
  local eng=$1 script=$2; shift 2
  ZDISK_IMAGES=$work/disk.img "$driver" -q -m "$eng" "$@" "$script" >/dev/null 2>&1 || true
}
golden=$root/enginehost/tests/golden/session.txt
cat >"$work/refusals.txt" <<'S'
act 302 len=160 u32@0=13 u32@8=1 u32@24=1 handle:u32@156
keep part u32@156
act 258 len=4 step:u32@0
keep step u32@0
act 86 step=$step len=457 u32@453=$part
act 87 len=457 u32@453=77777 u32@20=10000 u8@2=0x40
act 82 step=$step len=457 u32@453=$part u8@2=99 u8@53=4 str@42=A_LABEL_FAR_TOO_LONG_FOR_ANY_VOLUME
act 262 step=$step len=4
act 261 len=4 next:u32@0
act 284 len=923 version:u32@4
S
cat >"$work/wipe.txt" <<'S'
act 258 len=4 step:u32@0
keep step u32@0
act 302 step=$step len=160 u32@0=13 u32@8=0 u32@24=1 handle:u32@156
keep part u32@156
act 546 step=$step len=174 u32@0=$part u32@160=0 u32@166=1
act 262 step=$step len=4
S
printf 'start 1\nstop\n' >"$work/restart.txt"

disk; run "$work/one" "$golden"
cp "$work/one/stubact.log" "$out/planned-then-applied.stubact.log"
disk; run "$work/three" "$golden"; run "$work/three" "$work/refusals.txt"; run "$work/three" "$work/restart.txt"
cp "$work/three/stubact.log" "$out/three-starts.stubact.log"
disk; run "$work/wipe" "$work/wipe.txt"
cp "$work/wipe/stubact.log" "$out/wipe-applied.stubact.log"
