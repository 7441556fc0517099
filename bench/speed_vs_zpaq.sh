#!/bin/bash
# Speed of tulvo beside zpaq -m5, as paired ratios: for each input (512 KiB of English text,
# 512 KiB of x86-64 code, a JPEG, a 24-bit BMP) and each level (1, 5, 8 by default), tulvo
# compresses, then zpaq -m5 compresses the same bytes; then tulvo extracts and zpaq extracts.
# Each pair runs back to back, so both see the same load on a shared machine; the ratios are
# tulvo's wall time over zpaq's and its CPU time (user and system, all threads) over zpaq's, and
# the table gives the median of the repetitions of each.
# Every extraction is compared with its input.
#
# Usage: bench/speed_vs_zpaq.sh [--threads N] [TULVO] [WORK] [REPS] [LEVELS...]
#   --threads N  passed to every tulvo compression (also --threads=N; default: not passed, so
#                tulvo takes the machine's count, up to 4); extraction always runs on one thread
#   TULVO   the binary to measure (default: a Release build made in /tmp/tulvo-speed-build)
#   WORK    inputs and scratch (default /tmp/tulvo-speed); inputs from bench/make_inputs.sh
#   REPS    repetitions of every pair (default 3)
#   LEVELS  default 1 5 8
# Prints a Markdown table (with the thread setting, the machine and date) on standard output.
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
threads=()  # the compressions' thread option, empty for tulvo's default
case ${1:-} in
  --threads)
    [ $# -ge 2 ] || { echo "--threads needs a count" >&2; exit 2; }
    threads=(--threads "$2")
    shift 2
    ;;
  --threads=*)
    threads=(--threads "${1#--threads=}")
    shift
    ;;
esac
tulvo=${1:-}
work=${2:-/tmp/tulvo-speed}
reps=${3:-3}
shift $(( $# < 3 ? $# : 3 ))
levels=("$@")
[ ${#levels[@]} -gt 0 ] || levels=(1 5 8)

if [ -z "$tulvo" ]; then
  build=/tmp/tulvo-speed-build
  cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=Release -DTULVO_TESTS=OFF >/dev/null
  cmake --build "$build" --target tulvo -j"$(nproc)" >/dev/null
  tulvo=$build/tulvo
fi
tulvo=$(readlink -f "$tulvo")
command -v zpaq >/dev/null || { echo "zpaq is not installed" >&2; exit 2; }
# tulvo itself refuses a count it does not take, with its own message, before anything is timed.
if [ ${#threads[@]} -gt 0 ]; then
  "$tulvo" "${threads[@]}" --version >/dev/null || exit 2
  setting="${threads[*]}"
else
  setting="default threads"
fi

files=$work/files
[ -s "$files/photo.bmp" ] || "$repo/bench/make_inputs.sh" "$files"
scratch=$work/scratch
# SPEED_INPUTS (space-separated names) measures only some of them.
inputs=(${SPEED_INPUTS:-text.txt code.bin photo.jpg photo.bmp})

# Runs a command in a fresh directory; prints its wall time and its CPU time (user and system,
# every thread) in milliseconds.
timed() {
  local dir=$1
  shift
  local start end cpu TIMEFORMAT='%3U %3S'
  start=$(date +%s%N)
  cpu=$({ time (cd "$dir" && "$@" >/dev/null 2>&1); } 2>&1)
  end=$(date +%s%N)
  echo "$(( (end - start) / 1000000 )) $(awk '{ printf "%.0f", ($1 + $2) * 1000 }' <<< "$cpu")"
}

median() { printf '%s\n' "$@" | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
speed() { awk -v bytes="$1" -v ms="$2" 'BEGIN { printf "%.0f", bytes / 1024 / (ms / 1000) }'; }

echo "Paired runs of $tulvo ($setting) and zpaq -m5 ($(zpaq 2>&1 | head -n 1 | cut -c1-40)), median of $reps;"
echo "$(date -u +%Y-%m-%d), $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //') ($(nproc) cores, shared), $(uname -r)."
echo "Ratio: tulvo's time over zpaq's on the same bytes, wall and CPU (user + system). Speed in KiB/s of input (wall)."
echo
echo "| file | bytes | level | compress ratio | extract ratio | compress CPU ratio | extract CPU ratio | tulvo compress KiB/s | tulvo extract KiB/s | zpaq compress KiB/s | zpaq extract KiB/s | tulvo bytes | zpaq bytes |"
echo "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|"
for input in "${inputs[@]}"; do
  bytes=$(stat -c %s "$files/$input")
  for level in "${levels[@]}"; do
    tc=(); tx=(); zc=(); zx=(); tcc=(); txc=(); zcc=(); zxc=()
    for _ in $(seq "$reps"); do
      rm -rf "$scratch"
      mkdir -p "$scratch/in" "$scratch/t-out" "$scratch/z-out"
      cp "$files/$input" "$scratch/in/"
      read -r wall cpu <<< "$(timed "$scratch/in" "$tulvo" "${threads[@]}" "-$level" ../archive "$input")"
      tc+=("$wall"); tcc+=("$cpu")
      read -r wall cpu <<< "$(timed "$scratch/in" zpaq a ../archive.zpaq "$input" -m5)"
      zc+=("$wall"); zcc+=("$cpu")
      read -r wall cpu <<< "$(timed "$scratch" "$tulvo" -d archive.tulvo t-out)"
      tx+=("$wall"); txc+=("$cpu")
      read -r wall cpu <<< "$(timed "$scratch" zpaq x archive.zpaq -to z-out)"
      zx+=("$wall"); zxc+=("$cpu")
      cmp -s "$files/$input" "$scratch/t-out/$input" || { echo "tulvo round trip of $input at -$level failed" >&2; exit 1; }
      cmp -s "$files/$input" "$scratch/z-out/$input" || { echo "zpaq round trip of $input failed" >&2; exit 1; }
      tsize=$(stat -c %s "$scratch/archive.tulvo")
      zsize=$(stat -c %s "$scratch/archive.zpaq")
    done
    # The ratio of each pair, then the median of the ratios.
    cr=(); xr=(); ccr=(); xcr=()
    for k in $(seq 0 $((reps - 1))); do
      cr+=("$(ratio "${tc[$k]}" "${zc[$k]}")")
      xr+=("$(ratio "${tx[$k]}" "${zx[$k]}")")
      ccr+=("$(ratio "${tcc[$k]}" "${zcc[$k]}")")
      xcr+=("$(ratio "${txc[$k]}" "${zxc[$k]}")")
    done
    echo "| $input | $bytes | $level | $(median "${cr[@]}") | $(median "${xr[@]}") | $(median "${ccr[@]}") | $(median "${xcr[@]}") | $(speed "$bytes" "$(median "${tc[@]}")") | $(speed "$bytes" "$(median "${tx[@]}")") | $(speed "$bytes" "$(median "${zc[@]}")") | $(speed "$bytes" "$(median "${zx[@]}")") | $tsize | $zsize |"
  done
done
rm -rf "$scratch"
