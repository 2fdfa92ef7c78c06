#!/usr/bin/env bash
# zarkun_sino on one scan stored four ways: the /exchange layout (contiguous), NXtomo
# contiguous, NXtomo gzip-compressed in chunks of one frame (zarkun_phantom --compress
# gzip, as detectors write), NXtomo LZ4-compressed in chunks of one frame, and NXtomo
# gzip in chunks of 8 frames x 32 rows (the last two written by h5py from the first
# NXtomo file; skipped without h5py or the LZ4 plugin).
#
#   bench/scan_chunks.sh [build directory, default build/release]
#   N=1024 M=400 ROWS=256 MEMORY=1024 bench/scan_chunks.sh
#
# Each file is read once into the page cache, then converted whole (all rows) with the
# sinograms going to /dev/shm, deleted after each run. Prints the file size, the wall
# and processor time of the best of RUNS runs (default 2). Needs the scan's size on disk
# four or five times over, and 8 x M x N x ROWS bytes in /dev/shm.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}
N=${N:-1024} M=${M:-400} ROWS=${ROWS:-256} MEMORY=${MEMORY:-1024} RUNS=${RUNS:-2}
[ -f "$build/build.ninja" ] || cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
nice -n 10 ninja -C "$build" zarkun_sino zarkun_phantom >/dev/null
work=$(mktemp -d "${BENCH_DIR:-/tmp}/zarkun-chunk-bench-XXXXXX")
out=$(mktemp -d /dev/shm/zarkun-chunk-bench-XXXXXX)
trap 'rm -rf "$work" "$out"' EXIT

echo "kernel $(uname -r), $(nproc) cores; scan: $M projections of $ROWS x $N 16-bit samples, 10 flats, 5 darks"
phantom=("$build/bin/zarkun_phantom" "$N" "$M" --rows "$ROWS" --dr 0.002)
"${phantom[@]}" --scan "$work/exchange.h5"
"${phantom[@]}" --scan "$work/nxtomo.h5" --format nxtomo
"${phantom[@]}" --scan "$work/gzip.h5" --format nxtomo --compress gzip
if /usr/bin/python3 -c 'import h5py' 2>/dev/null; then
  /usr/bin/python3 - "$work" <<'EOF'
import sys, h5py
work = sys.argv[1]
with h5py.File(work + "/nxtomo.h5", "r") as src:
    frames = src["entry/instrument/detector/data"]
    for name, options in (("lz4", {"compression": 32004, "chunks": (1,) + frames.shape[1:]}),
                          ("gzip-8x32", {"compression": "gzip", "compression_opts": 4,
                                         "chunks": (8, 32, frames.shape[2])})):
        if name == "lz4" and not h5py.h5z.filter_avail(32004):
            continue
        with h5py.File(f"{work}/{name}.h5", "w") as dst:
            for key in ("entry", "entry/instrument", "entry/instrument/detector", "entry/sample"):
                dst.require_group(key)
            dst["entry/definition"] = "NXtomo"
            dst.create_dataset("entry/instrument/detector/data", data=frames[()], **options)
            dst["entry/instrument/detector/image_key"] = src["entry/instrument/detector/image_key"][()]
            angles = src["entry/sample/rotation_angle"]
            dst["entry/sample/rotation_angle"] = angles[()]
            dst["entry/sample/rotation_angle"].attrs["units"] = angles.attrs["units"]
EOF
fi

printf "%-12s %10s %10s %10s\n" layout MB "wall s" "cpu s"
for name in exchange nxtomo gzip lz4 gzip-8x32; do
  [ -f "$work/$name.h5" ] || continue
  cat "$work/$name.h5" > /dev/null
  best_wall=""; best_cpu=""
  for ((r = 0; r < RUNS; ++r)); do
    /usr/bin/time -f "%e %U %S" -o "$work/time" "$build/bin/zarkun_sino" "$work/$name.h5" "$out" \
      --memory "$MEMORY" > /dev/null 2> "$work/stderr" || { cat "$work/stderr"; exit 1; }
    read -r wall user sys < "$work/time"
    cpu=$(awk "BEGIN { print $user + $sys }")
    if [ -z "$best_wall" ] || awk "BEGIN { exit !($wall < $best_wall) }"; then
      best_wall=$wall; best_cpu=$cpu
    fi
    rm -f "$out"/*.dat
  done
  printf "%-12s %10.1f %10s %10s\n" "$name" "$(awk "BEGIN { print $(stat -c %s "$work/$name.h5") / 1e6 }")" \
    "$best_wall" "$best_cpu"
done
