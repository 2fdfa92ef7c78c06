#!/bin/bash
# Alternating runs of BM_BackProject from several builds of bench_engines, for
# comparisons on a shared machine whose speed drifts by 10 % and more from one run to
# the next: in each round every build runs once per level, one after the other, and the
# summary gives each build's best and median GUPS and the median over the rounds of its
# ratio to the first build's run of the same round.
#
#   bench/alternate.sh BENCH_ENGINES_A BENCH_ENGINES_B ...
#   ROUNDS=8 LEVELS="1 2" bench/alternate.sh old/bench/bench_engines new/bench/bench_engines
#
# ROUNDS (default 6) rounds; LEVELS (default "1 2") kernel levels, 1 AVX2 and 2 AVX-512.
# Every run prints a line "level build GUPS" on stderr as it ends; the summary goes to
# stdout. A level the processor lacks gives no figure.
set -euo pipefail

if [ $# -lt 1 ]; then
  echo "usage: bench/alternate.sh BENCH_ENGINES [BENCH_ENGINES ...]" >&2
  exit 1
fi
for program in "$@"; do
  if [ ! -x "$program" ]; then
    echo "alternate.sh: $program: not an executable" >&2
    exit 1
  fi
done
rounds=${ROUNDS:-6}
levels=${LEVELS:-1 2}
results=$(mktemp)
trap 'rm -f "$results"' EXIT

for ((round = 0; round < rounds; round++)); do
  for level in $levels; do
    build=0
    for program in "$@"; do
      gups=$("$program" --benchmark_filter="BM_BackProject/$level/" 2>/dev/null |
             sed -n 's/.*GUPS=\([0-9.]*\).*/\1/p')
      echo "level $level build $build ${gups:-none}" >&2
      [ -n "$gups" ] && echo "$round $level $build $gups" >> "$results"
      build=$((build + 1))
    done
  done
done

echo "level build                                     best  median  ratio to build 0"
for level in $levels; do
  build=0
  for program in "$@"; do
    awk -v level="$level" -v build="$build" -v name="$program" '
      function median(a, n,   i, j, t) {
        for (i = 1; i <= n; ++i)
          for (j = i + 1; j <= n; ++j)
            if (a[j] < a[i]) { t = a[i]; a[i] = a[j]; a[j] = t }
        return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
      }
      $2 == level && $3 == 0 { first[$1] = $4 }
      $2 == level && $3 == build { mine[$1] = $4 }
      END {
        n = 0; r = 0; best = 0
        for (k in mine) {
          g[++n] = mine[k]
          if (mine[k] > best) best = mine[k]
          if (k in first && first[k] > 0) ratio[++r] = mine[k] / first[k]
        }
        if (n == 0) { printf "%-5s %-40s  none\n", level, name; exit }
        printf "%-5s %-40s %6.2f %7.2f  %.3f\n", level, name, best, median(g, n),
               r ? median(ratio, r) : 0
      }' "$results"
    build=$((build + 1))
  done
done
