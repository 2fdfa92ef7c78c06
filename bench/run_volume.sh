#!/usr/bin/env bash
# zarkun_volume on a stack of phantom sinograms, one and two slices at a time: wall-clock
# seconds for the whole stack (median of several runs), slices per second, processor
# seconds per slice (user + system of every zarkun process), and the ratio of the
# slices per second with two at a time to those with one; then the stages of one slice's
# run (bench_stages). machine_check runs before and after, so that the figures can be
# read against the state of the shared machine.
#
#   bench/run_volume.sh
#   SIZE=1024x720 SLICES=16 RUNS=5 bench/run_volume.sh
#
# SIZE (default 2048x1440) N x M of every sinogram, SLICES (default 8) slices in the
# stack, RUNS (default 3) runs of each; the runs of one and two at a time alternate, so a
# change in the machine's load touches both. Builds its own tree, build/volume; the
# sinograms and tomograms go to $WORK (default $TMPDIR/zarkun-volume, removed at the end
# unless KEEP=1). The table, in Markdown, goes to standard output.
set -euo pipefail
cd "$(dirname "$0")/.."

SIZE=${SIZE:-2048x1440}
SLICES=${SLICES:-8}
RUNS=${RUNS:-3}
WORK=${WORK:-${TMPDIR:-/tmp}/zarkun-volume}
KEEP=${KEEP:-0}

if [ ! -x /usr/bin/time ]; then
  echo "run_volume.sh: /usr/bin/time is missing (Debian package 'time')" >&2
  exit 1
fi

tree=build/volume
echo "building $tree" >&2
cmake -S . -B "$tree" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZARKUN_TESTS=OFF \
      -DZARKUN_BENCH=ON >/dev/null
ninja -C "$tree" zarkun zarkun_volume zarkun_phantom machine_check bench_stages >/dev/null
zarkun=$tree/bin/zarkun
volume=$tree/bin/zarkun_volume
phantom=$tree/bin/zarkun_phantom

mkdir -p "$WORK"
trap '[ "$KEEP" = 1 ] || rm -rf "$WORK"' EXIT

N=${SIZE%x*}
M=${SIZE#*x}
r0=$(awk -v N="$N" 'BEGIN { printf "%.1f", -(N - 1) / 2 }')
args=(1 "$r0" 0 16)

check_before=$("$tree/bench/machine_check")
load_start=$(cut -d' ' -f1-3 /proc/loadavg)

# The stack: a noisy phantom turned by a few degrees from slice to slice, so that no two
# slices are the same file.
echo "writing $SLICES sinograms of $SIZE" >&2
mkdir -p "$WORK/stack"
for ((s = 0; s < SLICES; ++s)); do
  "$phantom" "$N" "$M" "$WORK/stack/sino_$(printf %04d "$s").dat" --t0 "$((3 * s))" \
    --photons 100000 --seed "$s"
done
cat "$WORK"/stack/*.dat >/dev/null  # in the page cache, as a stack just written is

# One run of the stack with j slices at a time: "seconds cpu-seconds".
run_stack() {
  local j=$1 start end
  rm -rf "$WORK/out$j"
  start=$EPOCHREALTIME
  /usr/bin/time -f "%U %S" -o "$WORK/time.log" "$volume" --program "$zarkun" -j "$j" \
    "$WORK/stack/sino_%04d.dat" "${args[@]}" "$WORK/out$j" >/dev/null 2>"$WORK/volume.log"
  end=$EPOCHREALTIME
  awk -v a="$start" -v b="$end" '{ printf "%.4f %.3f\n", b - a, $1 + $2 }' "$WORK/time.log"
}

median() { sort -g | awk '{ v[NR] = $1 } END { h = int((NR + 1) / 2); m = v[h]; if (NR % 2 == 0) m = (m + v[h + 1]) / 2; print m }'; }

# One zarkun process on one slice, for the time of a slice on its own.
single=()
for ((r = 0; r < RUNS; ++r)); do
  start=$EPOCHREALTIME
  "$zarkun" "$WORK/stack/sino_0000.dat" "${args[@]}" "$WORK/single.tif" >/dev/null
  end=$EPOCHREALTIME
  single+=("$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.4f", b - a }')")
done

: >"$WORK/runs1"
: >"$WORK/runs2"
for ((r = 0; r < RUNS; ++r)); do
  for j in 1 2; do
    echo "run $((r + 1)) of $RUNS, $j at a time" >&2
    run_stack "$j" >>"$WORK/runs$j"
  done
done
# Both ways write the same files.
for f in "$WORK"/out1/*.tif; do
  cmp -s "$f" "$WORK/out2/$(basename "$f")" || { echo "run_volume.sh: $f differs" >&2; exit 1; }
done

# Where the time of one slice goes, stage by stage, at the stack's bits per sample and
# at 8 bits (those of bench/run_programs.sh).
stages16=$("$tree/bench/bench_stages" "$WORK/stack/sino_0000.dat" "${args[3]}" "$RUNS")
stages8=$("$tree/bench/bench_stages" "$WORK/stack/sino_0000.dat" 8 "$RUNS")

check_after=$("$tree/bench/machine_check")
t1=$(cut -d' ' -f1 "$WORK/runs1" | median)
t2=$(cut -d' ' -f1 "$WORK/runs2" | median)
c1=$(cut -d' ' -f2 "$WORK/runs1" | median)
c2=$(cut -d' ' -f2 "$WORK/runs2" | median)
ts=$(printf '%s\n' "${single[@]}" | median)

echo "Stack of $SLICES sinograms of $SIZE (noisy phantom), zarkun at 16 bits; median of $RUNS runs."
echo "Machine: $(nproc) cores, $(awk -F': ' '/model name/ {print $2; exit}' /proc/cpuinfo);"
echo "load average $load_start at the start, $(cut -d' ' -f1-3 /proc/loadavg) at the end."
echo "machine_check before: $check_before"
echo "machine_check after:  $check_after"
echo
echo "| slices at a time | stack s | slices per s | CPU s per slice | s per slice alone |"
echo "|---|---|---|---|---|"
awk -v t="$t1" -v c="$c1" -v n="$SLICES" -v s="$ts" \
    'BEGIN { printf "| 1 | %.2f | %.3f | %.3f | %.3f |\n", t, n / t, c / n, s }'
awk -v t="$t2" -v c="$c2" -v n="$SLICES" \
    'BEGIN { printf "| 2 | %.2f | %.3f | %.3f | |\n", t, n / t, c / n }'
echo
awk -v a="$t1" -v b="$t2" 'BEGIN { printf "Two at a time: %.2f times the slices per second of one.\n", a / b }'
echo
echo "$stages16"
echo
echo "$stages8"
