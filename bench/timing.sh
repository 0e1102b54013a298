# Shared by the benchmark scripts (sourced, not run): wall-clock timing and
# the side-by-side line with the ratio.
now() { date +%s.%N; }
# Seconds a command takes, output discarded; the command's own status, so
# that a job that failed does not pass for a fast one.
timed() {
  local s e rc=0
  s=$(now)
  "$@" >/dev/null 2>&1 || rc=$?
  e=$(now)
  awk -v s="$s" -v e="$e" 'BEGIN { printf "%.4f", e - s }'
  ((rc == 0)) || echo "failed ($rc): $*" >&2
  return $rc
}
# report <what> <our label> <our seconds> <their label> <their seconds> <MB moved>
report_ratio() {
  awk -v n="$1" -v a="$2" -v ours="$3" -v b="$4" -v them="$5" -v mb="$6" 'BEGIN {
    printf "%-34s %s %7.3f s (%7.1f MB/s)   %s %7.3f s (%7.1f MB/s)   ratio %.2f\n",
      n, a, ours, mb / ours, b, them, mb / them, ours / them }'
}

# Paired runs on a loaded machine: BENCH_ROUNDS rounds (default 3, at least
# 3), each running both sides in turn, the order swapped every other round.
# A side is a shell command (usually a function) that prepares its own copy
# of the image, prints the seconds its job took, timed from outside, and
# checks the result with the real checker, failing the script when it does
# not pass (messages on standard error). Prints the median of each side
# with its range and the median of the pair ratios (ours / theirs) with
# their range: one slow or lucky run moves none of them.
#
#   paired <what> <our label> <our command> <their label> <their command> <MB moved>
paired() {
  local what=$1 a=$2 fa=$3 b=$4 fb=$5 mb=$6 rounds=${BENCH_ROUNDS:-3} i ta tb as="" bs=""
  ((rounds >= 3)) || rounds=3
  for ((i = 0; i < rounds; i++)); do
    if ((i % 2 == 0)); then
      ta=$($fa)
      tb=$($fb)
    else
      tb=$($fb)
      ta=$($fa)
    fi
    as+=" $ta" bs+=" $tb"
  done
  awk -v n="$what" -v a="$a" -v as="$as" -v b="$b" -v bs="$bs" -v mb="$mb" '
    function med(v, k,   i, j, t) {
      for (i = 2; i <= k; i++) for (j = i; j > 1 && v[j - 1] > v[j]; j--) { t = v[j]; v[j] = v[j - 1]; v[j - 1] = t }
      return k % 2 ? v[(k + 1) / 2] : (v[k / 2] + v[k / 2 + 1]) / 2
    }
    BEGIN {
      k = split(as, x, " "); split(bs, y, " ")
      for (i = 1; i <= k; i++) r[i] = x[i] / y[i]
      mx = med(x, k); my = med(y, k); mr = med(r, k)
      printf "%-34s %s %7.3f s (%7.1f MB/s; %.2f-%.2f)   %s %7.3f s (%7.1f MB/s; %.2f-%.2f)   ratio %.2f (%.2f-%.2f, %d pairs)\n",
        n, a, mx, mb / mx, x[1], x[k], b, my, mb / my, y[1], y[k], mr, r[1], r[k], k }'
}

# The roof of a job that moves data: seconds dd takes to copy MIB MiB out of
# IMAGE once, from SKIP MiB on, into a new file, synced. Timed just before
# each run that it is set beside (the machine's speed drifts).
#   dd_roof IMAGE SKIP_MIB MIB
dd_roof() {
  local copy s e
  copy=$(mktemp "$(dirname "$1")/roof.XXXXXX")
  s=$(now)
  dd if="$1" of="$copy" bs=1M skip="$2" count="$3" conv=fsync status=none
  e=$(now)
  rm -f "$copy"
  awk -v s="$s" -v e="$e" 'BEGIN { printf "%.4f", e - s }'
}

# Paired runs as paired does, each side's run preceded by its own roof run:
# prints each side's median beside the median of its times over the roof's
# (with their ranges) and the median of the pair ratios (ours / theirs).
# A side prints its seconds as paired's do; the roof command prints the
# roof's seconds.
#   paired_roof <what> <our label> <our command> <their label> <their command> <roof command> <MB moved>
paired_roof() {
  local what=$1 a=$2 fa=$3 b=$4 fb=$5 froof=$6 mb=$7 rounds=${BENCH_ROUNDS:-3} i ta tb ra rb
  local as="" bs="" ras="" rbs=""
  ((rounds >= 3)) || rounds=3
  for ((i = 0; i < rounds; i++)); do
    if ((i % 2 == 0)); then
      ra=$($froof); ta=$($fa)
      rb=$($froof); tb=$($fb)
    else
      rb=$($froof); tb=$($fb)
      ra=$($froof); ta=$($fa)
    fi
    as+=" $ta" bs+=" $tb" ras+=" $ra" rbs+=" $rb"
  done
  awk -v n="$what" -v a="$a" -v as="$as" -v b="$b" -v bs="$bs" -v ras="$ras" -v rbs="$rbs" -v mb="$mb" '
    function med(v, k,   i, j, t) {
      for (i = 2; i <= k; i++) for (j = i; j > 1 && v[j - 1] > v[j]; j--) { t = v[j]; v[j] = v[j - 1]; v[j - 1] = t }
      return k % 2 ? v[(k + 1) / 2] : (v[k / 2] + v[k / 2 + 1]) / 2
    }
    BEGIN {
      k = split(as, x, " "); split(bs, y, " "); split(ras, p, " "); split(rbs, q, " ")
      for (i = 1; i <= k; i++) { r[i] = x[i] / y[i]; xr[i] = x[i] / p[i]; yr[i] = y[i] / q[i]; d[i] = p[i]; d[k + i] = q[i] }
      mx = med(x, k); my = med(y, k); mr = med(r, k); mxr = med(xr, k); myr = med(yr, k); md = med(d, 2 * k)
      printf "%s (%.0f MiB moved; dd %.3f s, %.3f-%.3f)\n", n, mb, md, d[1], d[2 * k]
      printf "  %-10s %7.3f s (%.3f-%.3f)  %.2f x dd (%.2f-%.2f)\n", a, mx, x[1], x[k], mxr, xr[1], xr[k]
      printf "  %-10s %7.3f s (%.3f-%.3f)  %.2f x dd (%.2f-%.2f)\n", b, my, y[1], y[k], myr, yr[1], yr[k]
      printf "  %s / %s %.2f (%.2f-%.2f, %d pairs)\n", a, b, mr, r[1], r[k], k }'
}
