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
