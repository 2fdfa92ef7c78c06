#!/usr/bin/env bash
# The rotation-axis search on phantom sinograms, as processes:
#  - accuracy: zarkun_center against the true axis for N = 256 .. 4096 (M = 0.7 N, or
#    M_PERCENT per cent of N; a case where no axis is found counts as error 999), axes
#    at whole, half and fractional positions inside and outside the detector's middle
#    third, clean and with Poisson noise of 10^4 photons per sample, the phantom inside
#    the reconstruction disc (size 0.95) and wider than it (1.3 and 1.6); the worst error
#    per N and per kind of case;
#  - with SCAN=1, raw scans (zarkun_phantom --scan, Poisson counts, flat levels 1000 to
#    60000) through zarkun_volume's r0/dr auto, which reads the sinograms of rows picked
#    from the scan and hands them to the same search;
#  - speed at 2048 x 1440: zarkun_center against one zarkun reconstruction of the same
#    sinogram (median of RUNS runs each, reading the file included in both): wall clock,
#    and processor time (user + system), which a machine shared with other work does not
#    inflate.
#
#   bench/center.sh                       everything
#   SIZES="256 512" RUNS=3 bench/center.sh
#   AXES="0.5,0 0.2,0.5" bench/center.sh  axes at (N-1) x 0.5 and int((N-1) x 0.2) + 0.5 only
#   M_PERCENT=100 SIZES="64 128" bench/center.sh   M = N: coarse angular steps
#   TEXTURE=1 bench/center.sh             also textured samples (bench/texture_sinogram.py,
#                                         which needs python3 with numpy: PYTHON=...)
#   SCAN=1 bench/center.sh                also raw scans through zarkun_volume's auto, flat
#                                         levels 1000 to 60000 counts, phantom size 0.95
#                                         and 1.3 (SCAN_SIZES=...)
#   SPEED=0 bench/center.sh               no speed table
#
# Builds build/center-bench (Release); sinograms go to $WORK (default
# $TMPDIR/zarkun-center, removed at the end unless KEEP=1). The tables, in Markdown, go
# to standard output.
set -euo pipefail
cd "$(dirname "$0")/.."

SIZES=${SIZES:-"256 512 1024 2048 4096"}
M_PERCENT=${M_PERCENT:-70}  # projections per 100 detector samples
# Axis positions: fraction of the detector, then the fractional part added to the whole
# sample there (whole, half and other positions, inside and outside the middle third).
RUNS=${RUNS:-5}
WORK=${WORK:-${TMPDIR:-/tmp}/zarkun-center}
KEEP=${KEEP:-0}
tree=build/center-bench
cmake -S . -B "$tree" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZARKUN_TESTS=OFF \
      -DZARKUN_BENCH=OFF >/dev/null
ninja -C "$tree" zarkun zarkun_phantom zarkun_center zarkun_volume >/dev/null
zarkun=$tree/bin/zarkun
phantom=$tree/bin/zarkun_phantom
center=$tree/bin/zarkun_center
volume=$tree/bin/zarkun_volume
mkdir -p "$WORK"
trap '[ "$KEEP" = 1 ] || rm -rf "$WORK"' EXIT

# The detector position int((N - 1) f) + d of axis "f,d" (two decimals).
axis_position() {
  set -- "$1" ${2/,/ }
  awk -v n="$1" -v f="$2" -v d="$3" 'BEGIN { printf "%.2f", int((n - 1) * f) + d }'
}
# zarkun_center on $WORK/sino.dat against the true axis c: |estimate - c|, or 999 (and
# the message on standard error, after the label) when no axis is found.
error_of() {
  local c=$1 label=$2 estimate
  estimate=$("$center" "$WORK/sino.dat" 2>"$WORK/err" || true)
  if [ -z "$estimate" ]; then
    echo "$label: $(cat "$WORK/err")" >&2
    echo 999
  else
    awk -v e="$estimate" -v c="$c" 'BEGIN { d = e + c; printf "%.3f", d < 0 ? -d : d }'
  fi
}
larger() { awk -v a="$1" -v b="$2" 'BEGIN { print (b > a ? b : a) }'; }

echo "machine: $(uname -srm), $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //')"
echo
echo "## Accuracy (error = |estimate - truth| in detector intervals)"
echo
echo "| N | M | cases | worst, clean | worst, 10^4 photons | worst, 1.3 times the disc | worst, 1.6 times the disc | worst |"
echo "|---|---|---|---|---|---|---|---|"
for N in $SIZES; do
  M=$((N * M_PERCENT / 100))
  worst_clean=0 worst_noisy=0 worst_wide13=0 worst_wide16=0 count=0
  # Axis positions as fractions of the detector, with whole, half and other fractions.
  for axis in ${AXES:-0.5,0 0.5,0.5 0.45,0.25 0.6,0.37 0.2,0.5 0.25,0.81 0.8,0 0.72,0.13}; do
    c=$(axis_position "$N" "$axis")
    for kind in clean noisy wide1.3 wide1.6; do
      case $kind in
        clean) options="" ;;
        noisy) options="--photons 1e4 --seed $((count + 1))" ;;
        wide1.3) options="--size 1.3 --photons 1e4 --seed $((count + 1))" ;;
        wide1.6) options="--size 1.6 --photons 1e4 --seed $((count + 1))" ;;
      esac
      "$phantom" "$N" "$M" "$WORK/sino.dat" --offset "-$c" $options
      error=$(error_of "$c" "N $N c $c $kind")
      count=$((count + 1))
      case $kind in
        clean) worst_clean=$(larger "$worst_clean" "$error") ;;
        noisy) worst_noisy=$(larger "$worst_noisy" "$error") ;;
        wide1.3) worst_wide13=$(larger "$worst_wide13" "$error") ;;
        wide1.6) worst_wide16=$(larger "$worst_wide16" "$error") ;;
      esac
    done
  done
  worst=$(printf "%s\n" "$worst_clean" "$worst_noisy" "$worst_wide13" "$worst_wide16" | sort -g | tail -1)
  echo "| $N | $M | $count | $worst_clean | $worst_noisy | $worst_wide13 | $worst_wide16 | $worst |"
done

if [ "${TEXTURE:-0}" = 1 ]; then
  PYTHON=${PYTHON:-python3}
  "$PYTHON" -c "import numpy" 2>/dev/null ||
    { echo "TEXTURE=1 needs $PYTHON with numpy (apt-get install python3-numpy; PYTHON=/usr/bin/python3)" >&2; exit 1; }
  echo
  echo "## Accuracy on textured samples (bench/texture_sinogram.py: 1.5 N small discs over a"
  echo "## disc 0.9 or 1.4 times the reconstruction disc's radius min(c, N - 1 - c); noise 0 or 3)"
  echo
  echo "| N | M | cases | worst, 0.9 clean | worst, 0.9 noisy | worst, 1.4 clean | worst, 1.4 noisy | worst |"
  echo "|---|---|---|---|---|---|---|---|"
  for N in $SIZES; do
    M=$((N * M_PERCENT / 100))
    declare -A worst=()
    count=0
    for axis in ${AXES:-0.5,0 0.5,0.5 0.45,0.25 0.6,0.37 0.2,0.5 0.25,0.81 0.8,0 0.72,0.13}; do
      c=$(axis_position "$N" "$axis")
      for kind in 0.9,0 0.9,3 1.4,0 1.4,3; do
        set -- ${kind/,/ }
        radius=$(awk -v n="$N" -v c="$c" -v f="$1" 'BEGIN { r = c < n - 1 - c ? c : n - 1 - c; print f * r }')
        count=$((count + 1))
        "$PYTHON" bench/texture_sinogram.py "$N" "$M" "$c" "$WORK/sino.dat" "$radius" "$2" "$count"
        error=$(error_of "$c" "N $N c $c texture $kind")
        worst[$kind]=$(larger "${worst[$kind]:-0}" "$error")
      done
    done
    all=$(printf "%s\n" "${worst[@]}" | sort -g | tail -1)
    echo "| $N | $M | $count | ${worst[0.9,0]} | ${worst[0.9,3]} | ${worst[1.4,0]} | ${worst[1.4,3]} | $all |"
    unset worst
  done
fi

if [ "${SCAN:-0}" = 1 ]; then
  # Raw scans through the scan route: zarkun_phantom --scan (HDF5, 4 rows, 10 flats and
  # 5 darks, Poisson counts, pixel gains spread by 8 per cent so that 60000 counts fit
  # 16 bits) and zarkun_volume SCAN DR auto on them, which pools rows 0 to 3; only row 0
  # is reconstructed. dr = 7.6 / N lets the densest ray of row 0 transmit about exp(-2)
  # of the open beam at size 0.95, as --photons does (exp(-2.7) at size 1.3).
  echo
  echo "## Accuracy on raw scans (zarkun_volume auto; error in detector intervals, 999: refused)"
  echo
  echo "| N | M | size | cases | worst, flat 1000 | 3000 | 10000 | 30000 | 60000 | worst |"
  echo "|---|---|---|---|---|---|---|---|---|---|"
  for N in $SIZES; do
    M=$((N * M_PERCENT / 100))
    dr=$(awk -v n="$N" 'BEGIN { printf "%.6g", 7.6 / n }')
    for size in ${SCAN_SIZES:-0.95 1.3}; do
      declare -A worst=()
      count=0
      for axis in ${AXES:-0.5,0 0.5,0.5 0.45,0.25 0.6,0.37 0.2,0.5 0.25,0.81 0.8,0 0.72,0.13}; do
        c=$(axis_position "$N" "$axis")
        for level in 1000 3000 10000 30000 60000; do
          count=$((count + 1))
          "$phantom" "$N" "$M" --scan "$WORK/scan.h5" --offset "-$c" --dr "$dr" --size "$size" \
                     --noise --seed "$count" --flat-level "$level" --gain 0.08
          rm -rf "$WORK/scan-out"
          estimate=$("$volume" --first 0 --last 0 "$WORK/scan.h5" "$dr" auto 0 16 \
                     "$WORK/scan-out" 2>&1 >/dev/null | sed -n 's|^zarkun_volume: r0/dr auto = \([-0-9.]*\),.*|\1|p' || true)
          if [ -z "$estimate" ]; then
            echo "N $N c $c size $size flat $level: refused" >&2
            error=999
          else
            error=$(awk -v e="$estimate" -v c="$c" 'BEGIN { d = e + c; printf "%.3f", d < 0 ? -d : d }')
          fi
          worst[$level]=$(larger "${worst[$level]:-0}" "$error")
        done
      done
      all=$(printf "%s\n" "${worst[@]}" | sort -g | tail -1)
      echo "| $N | $M | $size | $count | ${worst[1000]} | ${worst[3000]} | ${worst[10000]} | ${worst[30000]} | ${worst[60000]} | $all |"
      unset worst
    done
  done
fi

[ "${SPEED:-1}" = 1 ] || exit 0
echo
echo "## Speed at 2048 x 1440 (seconds, median of $RUNS runs; load average $(cut -d' ' -f1 /proc/loadavg))"
echo
median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
# One run of the command: "wall cpu" seconds.
measure() {
  local start=$EPOCHREALTIME
  /usr/bin/time -f "%U %S" -o "$WORK/time" "$@" >/dev/null 2>&1
  awk -v a="$start" -v b="$EPOCHREALTIME" '{ printf "%.4f %.3f\n", b - a, $1 + $2 }' "$WORK/time"
}
echo "| sinogram | zarkun_center wall | zarkun wall | ratio | zarkun_center cpu | zarkun cpu | ratio |"
echo "|---|---|---|---|---|---|---|"
for options in "" "--photons 1e4" "--size 1.6 --photons 1e4"; do
  "$phantom" 2048 1440 "$WORK/big.dat" --offset -1100.25 $options
  cat "$WORK/big.dat" > /dev/null  # in the page cache for both
  for r in $(seq "$RUNS"); do measure "$center" "$WORK/big.dat"; done > "$WORK/c"
  for r in $(seq "$RUNS"); do measure "$zarkun" "$WORK/big.dat" 1 -1100.25 0 16 "$WORK/big.tif"; done > "$WORK/z"
  cw=$(cut -d' ' -f1 "$WORK/c" | median) cc=$(cut -d' ' -f2 "$WORK/c" | median)
  zw=$(cut -d' ' -f1 "$WORK/z" | median) zc=$(cut -d' ' -f2 "$WORK/z" | median)
  ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
  echo "| axis -1100.25 ${options:-clean} | $cw | $zw | $(ratio "$cw" "$zw") | $cc | $zc | $(ratio "$cc" "$zc") |"
done
