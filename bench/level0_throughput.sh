#!/bin/sh
# Level-0 throughput: builds a Release binary in its own directory, makes a sample of mixed real
# content (files from /usr/lib and /usr/share concatenated, 128 MB by default), and measures
# compression and extraction with /usr/bin/time -v: MB/s (10^6 bytes per second of wall time)
# and peak resident memory.
#
#   bench/level0_throughput.sh [sample-megabytes]
#
# The build directory is $TULVO_BENCH_BUILD (default /tmp/tulvo-bench-level0-build); the sample
# and the archives go to a fresh temporary directory that is removed at the end.
set -eu

megabytes=${1:-128}
source_dir=$(cd "$(dirname "$0")/.." && pwd)
build_dir=${TULVO_BENCH_BUILD:-/tmp/tulvo-bench-level0-build}
work=$(mktemp -d "${TMPDIR:-/tmp}/tulvo-bench-level0-XXXXXX")
trap 'rm -rf "$work"' EXIT

cmake -S "$source_dir" -B "$build_dir" -DCMAKE_BUILD_TYPE=Release -DTULVO_TESTS=OFF >/dev/null
cmake --build "$build_dir" --target tulvo -j4 >/dev/null
tulvo=$build_dir/tulvo

# Mixed content: shared libraries, executables' data, text, pictures; in a fixed order.
bytes=$((megabytes * 1000000))
find /usr/lib /usr/share -type f -size +4k 2>/dev/null | LC_ALL=C sort | while read -r f; do
  cat "$f" 2>/dev/null || true
done | head -c "$bytes" > "$work/sample"
actual=$(wc -c < "$work/sample")

measure() {  # label, then the command; prints the label, MB/s and peak memory
  label=$1
  shift
  /usr/bin/time -v "$@" > "$work/out" 2> "$work/time"
  wall=$(sed -n 's/.*Elapsed (wall clock) time (h:mm:ss or m:ss): //p' "$work/time")
  peak=$(sed -n 's/.*Maximum resident set size (kbytes): //p' "$work/time")
  seconds=$(echo "$wall" | awk -F: '{ s = 0; for (i = 1; i <= NF; i++) s = s * 60 + $i; print s }')
  awk -v label="$label" -v n="$actual" -v s="$seconds" -v kb="$peak" \
    'BEGIN { printf "%-12s %8.1f MB/s  %7.2f s  peak %6.1f MB\n", label, n / 1e6 / (s > 0 ? s : 0.001), s, kb / 1024 }'
}

cd "$work"
echo "sample: $actual bytes of /usr/lib and /usr/share"
measure compress "$tulvo" -0 sample
mv sample original
measure extract "$tulvo" -d sample.tulvo
cmp original sample
measure compare "$tulvo" -d sample.tulvo
echo "archive: $(wc -c < sample.tulvo) bytes; extracted file identical"
