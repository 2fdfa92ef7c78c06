#!/usr/bin/env bash
# Whole-program timings of zarkun and zarkun_mt on phantom sinograms, as processes:
# wall-clock seconds (median of several runs), pixel updates per second (GUPS: disc
# pixels x projections / seconds), peak resident memory (/usr/bin/time -v) against the
# buffers that the engine's state lists, and the speed-up over the same programs built
# to run the plain reference loops only (-DZARKUN_FORCE_PLAIN=ON). zarkun_mt runs with
# CBP_THREADS = 1 and 2. Everything comes from one invocation, on one machine state.
#
#   bench/run_programs.sh            all sizes
#   SIZES="512x360 2048x1440" RUNS=7 PLAIN_RUNS=1 bench/run_programs.sh
#
# RUNS (default 5) runs per measurement of the vector builds, PLAIN_RUNS (default 3)
# of the plain builds, whose largest size takes minutes per run. Builds its own trees,
# build/programs and build/programs-plain; sinograms and images go to $WORK (default
# $TMPDIR/zarkun-programs, removed at the end unless KEEP=1). The table, in Markdown,
# goes to standard output and to $WORK/../zarkun-programs.md.
set -euo pipefail
cd "$(dirname "$0")/.."

SIZES=${SIZES:-"512x360 1024x720 2048x1440 4096x2880"}
RUNS=${RUNS:-5}
PLAIN_RUNS=${PLAIN_RUNS:-3}
WORK=${WORK:-${TMPDIR:-/tmp}/zarkun-programs}
KEEP=${KEEP:-0}

if [ ! -x /usr/bin/time ]; then
  echo "run_programs.sh: /usr/bin/time is missing (Debian package 'time')" >&2
  exit 1
fi

jobs=$(nproc)
build() {  # tree, extra CMake options
  local tree=$1
  shift
  echo "building $tree" >&2
  cmake -S . -B "$tree" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZARKUN_TESTS=OFF \
        -DZARKUN_BENCH=OFF "$@" >/dev/null
  ninja -C "$tree" -j "$jobs" zarkun zarkun_mt zarkun_phantom >/dev/null
}
build build/programs -DZARKUN_FORCE_PLAIN=OFF
build build/programs-plain -DZARKUN_FORCE_PLAIN=ON
fast=build/programs/bin
plain=build/programs-plain/bin
phantom=build/programs/bin/zarkun_phantom

mkdir -p "$WORK"
trap '[ "$KEEP" = 1 ] || rm -rf "$WORK"' EXIT

# One run: "seconds kilobytes cpu" (wall clock around the process, peak resident set,
# user + system processor seconds).
measure_once() {
  local start end
  start=$EPOCHREALTIME
  /usr/bin/time -v -o "$WORK/time.log" "$@" >/dev/null
  end=$EPOCHREALTIME
  awk -v a="$start" -v b="$end" -F': ' '/User time/ { cpu += $2 } /System time/ { cpu += $2 }
      /Maximum resident set size/ { kb = $2 } END { printf "%.4f %d %.2f\n", b - a, kb, cpu }' \
      "$WORK/time.log"
}

# Over n runs: the median seconds, the largest peak and the processor seconds of the
# median run: "seconds kilobytes cpu".
measure() {
  local n=$1
  shift
  for ((r = 0; r < n; ++r)); do measure_once "$@"; done |
    sort -g | awk '{ t[NR] = $1; c[NR] = $3; if ($2 > m) m = $2 }
                   END { n = NR; h = int((n + 1) / 2); s = t[h]; if (n % 2 == 0) s = (s + t[h + 1]) / 2;
                         printf "%.4f %d %.2f\n", s, m, c[h] }'
}

# Pixels of the reconstruction disc for a centred axis.
disc_pixels() {
  awk -v N="$1" 'function ceil(x) { return x == int(x) ? x : (x > 0 ? int(x) + 1 : int(x)) }
    BEGIN { c = (N - 1) * 0.5; r0 = -c; R = c - (c + r0 < 0 ? -(c + r0) : c + r0); RR = R * R
            v1 = ceil(c - R); v2 = int(c + R); y = c - v1; total = 0
            for (i = v1; i <= v2; ++i) { w = sqrt(RR - y * y); n = int(c + w) - ceil(c - w) + 1
                                         if (n > 0) total += n; y -= 1 }
            print total }'
}

# Bytes of the buffers that each engine's state lists.
buffers() {  # program N M K
  awk -v p="$1" -v N="$2" -v M="$3" -v K="$4" 'BEGIN {
    L = 1; while (L < N) L *= 2
    if (p == "zarkun") b = 2 * M * N * 4 + N * N * 4 + 3 * 2 * L * 16 + 2 * N * 4 + (2 * M + N) * 8
    else b = K * 8 + M * 8 + M * N * 8 + 2 * L * 16 + K * 8 + K * 2 * L * 16 + 2 * L * 16 \
             + 2 * N * 4 + K * 8 + K * N * 8 + K * N * N * 8
    print b }'
}

load_start=$(cut -d' ' -f1-3 /proc/loadavg)

# A tiny sinogram: the resident set of a run on it is the process's fixed share (the
# program, the C and C++ runtime, thread stacks), beside the engine's buffers.
"$phantom" 16 8 "$WORK/tiny.dat"

table="$WORK/table.md"
{
  echo "| sinogram | program | K | plain s | s | speed-up | GUPS | CPU s | peak MiB | buffers MiB | peak over buffers | less fixed share |"
  echo "|---|---|---|---|---|---|---|---|---|---|---|---|"
} >"$table"
ratios="$WORK/ratios.txt"
: >"$ratios"

for size in $SIZES; do
  N=${size%x*}
  M=${size#*x}
  r0=$(awk -v N="$N" 'BEGIN { printf "%.1f", -(N - 1) / 2 }')
  sino="$WORK/sino-$size.dat"
  echo "sinogram $size" >&2
  "$phantom" "$N" "$M" "$sino"
  pixels=$(disc_pixels "$N")
  declare -A seconds=()
  for config in "zarkun 1" "zarkun_mt 1" "zarkun_mt 2"; do
    read -r program K <<<"$config"
    echo "  $program K=$K" >&2
    args=("$sino" 1 "$r0" 0 8 "$WORK/out.tif")
    read -r t kb cpu < <(CBP_THREADS=$K measure "$RUNS" "$fast/$program" "${args[@]}")
    read -r tp _ _ < <(CBP_THREADS=$K measure "$PLAIN_RUNS" "$plain/$program" "${args[@]}")
    seconds[$config]=$t
    bytes=$(buffers "$program" "$N" "$M" "$K")
    read -r _ fixed _ < <(CBP_THREADS=$K measure 1 "$fast/$program" "$WORK/tiny.dat" 1 -7.5 0 8 \
                          "$WORK/tiny.tif")
    awk -v size="$size" -v p="$program" -v K="$K" -v t="$t" -v tp="$tp" -v kb="$kb" \
        -v cpu="$cpu" -v b="$bytes" -v px="$pixels" -v M="$M" -v fixed="$fixed" 'BEGIN {
      printf "| %s | %s | %s | %.3f | %.3f | %.1f | %.2f | %.2f | %.1f | %.1f | %+.1f %% | %+.1f %% |\n",
             size, p, (p == "zarkun" ? "-" : K), tp, t, tp / t, px * M / t / 1e9, cpu,
             kb / 1024, b / 1048576, (kb * 1024 - b) / b * 100, ((kb - fixed) * 1024 - b) / b * 100 }' \
        >>"$table"
  done
  awk -v size="$size" -v a="${seconds[zarkun_mt 1]}" -v b="${seconds[zarkun_mt 2]}" \
      'BEGIN { printf "| %s | %.3f | %.3f | %.2f |\n", size, a, b, a / b }' >>"$ratios"
  rm -f "$sino"
done

result="$(dirname "$WORK")/zarkun-programs.md"
{
  echo "Runs: median of $RUNS (plain builds: $PLAIN_RUNS); peak: largest of the runs;"
  echo "CPU s: user + system seconds of the median run (above the wall clock: threads ran"
  echo "side by side; about equal to it with K = 2: other work held the second core)."
  echo "Machine: $(nproc) cores, $(awk -F': ' '/model name/ {print $2; exit}' /proc/cpuinfo);"
  echo "load average $load_start at the start, $(cut -d' ' -f1-3 /proc/loadavg) at the end."
  echo
  cat "$table"
  echo
  echo "zarkun_mt, wall clock with K = 1 and K = 2:"
  echo
  echo "| sinogram | K = 1 s | K = 2 s | K = 1 / K = 2 |"
  echo "|---|---|---|---|"
  cat "$ratios"
  echo
  echo "Less fixed share: the peak less that of the same program and K on a 16 x 8"
  echo "sinogram (the program, the C and C++ runtime, thread stacks: about 3.3 MiB)."
} | tee "$result"
