# Shared by the benchmark scripts (sourced, not run): wall-clock timing and
# the side-by-side line with the ratio.
now() { date +%s.%N; }
# Seconds a command takes, output discarded.
timed() {
  local s e
  s=$(now)
  "$@" >/dev/null 2>&1
  e=$(now)
  awk -v s="$s" -v e="$e" 'BEGIN { printf "%.4f", e - s }'
}
# report <what> <our label> <our seconds> <their label> <their seconds> <MB moved>
report_ratio() {
  awk -v n="$1" -v a="$2" -v ours="$3" -v b="$4" -v them="$5" -v mb="$6" 'BEGIN {
    printf "%-34s %s %7.3f s (%7.1f MB/s)   %s %7.3f s (%7.1f MB/s)   ratio %.2f\n",
      n, a, ours, mb / ours, b, them, mb / them, ours / them }'
}
