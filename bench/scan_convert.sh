#!/usr/bin/env bash
# zarkun_sino on a scan of at least 4 GB: MB/s of input converted from the page cache,
# and peak memory against the stated bound (--memory plus at most 64 MiB).
#
#   bench/scan_convert.sh [build directory, default build/release]
#   N=2048 M=1000 ROWS=1024 PARTS=4 MEMORY=1024 bench/scan_convert.sh
#
# Writes the scan with zarkun_phantom (16-bit HDF5, N x ROWS detector, M projections,
# 10 flats, 5 darks) under $BENCH_DIR (default /tmp), reads it once so that it is in the
# page cache, then converts it in PARTS runs of ROWS / PARTS rows each (--rows), the
# sinograms going to /dev/shm and being deleted after each run, so that the disk takes
# no part. Every file is removed at the end. The figures: MB/s of input per second of
# wall-clock time (meaningful on an idle machine) and per second of processor time. Needs about 4.3 GB of disk and, in memory,
# the scan plus one part's sinograms (8 x M x N x ROWS / PARTS bytes) at a time.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}
N=${N:-2048} M=${M:-1000} ROWS=${ROWS:-1024} PARTS=${PARTS:-4} MEMORY=${MEMORY:-1024}
[ -f "$build/build.ninja" ] || cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
nice -n 10 ninja -C "$build" zarkun_sino zarkun_phantom >/dev/null
work=$(mktemp -d "${BENCH_DIR:-/tmp}/zarkun-scan-bench-XXXXXX")
out=$(mktemp -d /dev/shm/zarkun-scan-bench-XXXXXX)
trap 'rm -rf "$work" "$out"' EXIT

echo "kernel $(uname -r), $(nproc) cores, $(awk '/MemTotal/ { printf "%.1f GiB", $2 / 2^20 }' /proc/meminfo)"
start=$(date +%s.%N)
"$build/bin/zarkun_phantom" "$N" "$M" --scan "$work/scan.h5" --rows "$ROWS" --dr 0.002
bytes=$(stat -c %s "$work/scan.h5")
echo "scan: $M projections of $ROWS x $N 16-bit samples, $bytes bytes, written in $(awk "BEGIN { print $(date +%s.%N) - $start }") s"
cat "$work/scan.h5" > /dev/null   # into the page cache

per=$((ROWS / PARTS))
total_time=0
total_cpu=0
peak=0
for ((p = 0; p < PARTS; ++p)); do
  first=$((p * per)); last=$((first + per - 1))
  /usr/bin/time -f "%e %U %S %M" -o "$work/time" "$build/bin/zarkun_sino" "$work/scan.h5" "$out" \
    --rows "$first:$last" --memory "$MEMORY" > "$work/stdout" 2> "$work/stderr" \
    || { cat "$work/stderr"; exit 1; }
  read -r seconds user system kib < "$work/time"
  echo "rows $first:$last: $seconds s wall, $user s user, $system s system, peak $((kib / 1024)) MiB"
  total_time=$(awk "BEGIN { print $total_time + $seconds }")
  total_cpu=$(awk "BEGIN { print $total_cpu + $user + $system }")
  [ "$kib" -gt "$peak" ] && peak=$kib
  rm -f "$out"/*
done
sino=$((8 * M * N))
# Two slabs of half the budget each (one converted while the other is written).
slab=$(( (MEMORY * 1048576 / 2) / sino )); [ "$slab" -ge 1 ] || slab=1
bound=$(( (2 * slab * sino) / 1048576 + 64 ))
echo "converted $bytes bytes in $total_time s: $(awk "BEGIN { printf \"%.0f\", $bytes / $total_time / 1e6 }") MB/s of wall-clock time"
echo "  $total_cpu s of processor time: $(awk "BEGIN { printf \"%.0f\", $bytes / $total_cpu / 1e6 }") MB/s per processor second (holds on a shared machine)"
echo "  load average after the run: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "peak memory $((peak / 1024)) MiB; bound: 2 x $slab sinograms of $(awk "BEGIN { printf \"%.1f\", $sino / 1048576 }") MiB (--memory $MEMORY) + 64 MiB = $bound MiB"
[ $((peak / 1024)) -le "$bound" ] || { echo "peak memory above the bound"; exit 1; }
