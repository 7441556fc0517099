#!/bin/bash
# Corpus benchmark: compressed size, compression and extraction speed and peak resident memory of
# tulvo at levels 1, 3, 5 and 8 on a corpus of real files, next to xz -9e, zstd -19, bzip2 -9 and
# zpaq -m5 (sizes and times only) in the same run. Prints one table and writes it to
# bench/results/corpus.md.
#
# Usage: bench/corpus_benchmark.sh [build-dir] [work-dir] [levels...]
#   build-dir  Release build made here (default: /tmp/tulvo-bench-build)
#   work-dir   corpus and scratch files (default: /tmp/tulvo-bench-work); the corpus is kept
#              between runs, so delete it to rebuild it
#   levels     tulvo levels to measure (default: 1 3 5 8)
#
# The corpus comes from Debian: the licence texts of /usr/share/common-licenses (English), a tar
# of some C++ library headers (source), libstdc++.so (x86-64 code), and a photograph from the
# mate-backgrounds package as a baseline JPEG and as a 24-bit BMP. Every extraction is compared
# with its input. "peak RSS / meter" compares the resident peak from /usr/bin/time with the
# memory figure of tulvo's summary line; they should agree within 10%.
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-/tmp/tulvo-bench-build}
work=${2:-/tmp/tulvo-bench-work}
shift $(( $# < 2 ? $# : 2 ))
levels=("$@")
[ ${#levels[@]} -gt 0 ] || levels=(1 3 5 8)

cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=Release -DTULVO_TESTS=OFF >/dev/null
cmake --build "$build" --target tulvo -j4 >/dev/null
tulvo=$build/tulvo

corpus=$work/corpus
mkdir -p "$corpus" "$work/scratch"
if [ ! -s "$corpus/photo.bmp" ]; then
  cat /usr/share/common-licenses/* > "$corpus/licenses.txt"
  tar --sort=name --mtime=@0 --owner=0 --group=0 --numeric-owner -C /usr/include/c++/12 -cf "$corpus/cxx-headers.tar" \
    experimental pstl tr2 decimal
  cp /usr/lib/x86_64-linux-gnu/libstdc++.so.6.0.30 "$corpus/libstdcxx.so" 2>/dev/null ||
    cp "$(readlink -f /usr/lib/x86_64-linux-gnu/libstdc++.so.6)" "$corpus/libstdcxx.so"
  debs=$work/debs
  mkdir -p "$debs"
  (cd "$debs" && { ls mate-backgrounds_*.deb >/dev/null 2>&1 || apt-get download mate-backgrounds >/dev/null; } &&
    dpkg-deb -x mate-backgrounds_*.deb extracted)
  photo=$debs/extracted/usr/share/backgrounds/mate/nature/LadyBird.jpg
  convert "$photo" -strip -resize '1600x1200!' ppm:- | cjpeg -quality 85 -baseline -optimize > "$corpus/photo.jpg"
  convert "$photo" -strip -resize '800x600!' -type TrueColor "BMP3:$corpus/photo.bmp"
fi
files=(licenses.txt cxx-headers.tar libstdcxx.so photo.jpg photo.bmp)

# Runs a command in a directory under /usr/bin/time -v; sets elapsed (s) and rss (KiB).
measure() {
  local dir=$1 log=$work/scratch/time.log
  shift
  (cd "$dir" && /usr/bin/time -v "$@" >"$work/scratch/out.log" 2>"$log")
  elapsed=$(awk -F': ' '/Elapsed \(wall clock\)/ {n = split($2, t, ":"); s = 0; for (i = 1; i <= n; ++i) s = s * 60 + t[i]; print s}' "$log")
  rss=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$log")
}

speed() { awk -v b="$1" -v s="$2" 'BEGIN { if (s <= 0) s = 0.01; printf "%.2f", b / s / 1048576 }'; }

table=$work/scratch/table.md
{
  echo "| file | bytes | program | compressed | bits/byte | compress MB/s | extract MB/s | peak RSS MB | meter MB | RSS / meter |"
  echo "|---|---:|---|---:|---:|---:|---:|---:|---:|---:|"
} > "$table"

row() {  # file bytes program compressed ctime xtime rss_kib meter_bytes
  local ratio meter rssmb
  ratio=$(awk -v c="$4" -v b="$2" 'BEGIN { printf "%.3f", 8 * c / b }')
  rssmb=$(awk -v r="$7" 'BEGIN { printf "%.0f", r / 1024 }')
  if [ -n "$8" ]; then
    meter=$(awk -v m="$8" 'BEGIN { printf "%.0f", m / 1048576 }')
    local share
    share=$(awk -v r="$7" -v m="$8" 'BEGIN { printf "%.2f", r * 1024 / m }')
    echo "| $1 | $2 | $3 | $4 | $ratio | $(speed "$2" "$5") | $(speed "$2" "$6") | $rssmb | $meter | $share |" >> "$table"
  else
    echo "| $1 | $2 | $3 | $4 | $ratio | $(speed "$2" "$5") | $(speed "$2" "$6") | $rssmb | | |" >> "$table"
  fi
}

for f in "${files[@]}"; do
  src=$corpus/$f
  bytes=$(stat -c %s "$src")
  s=$work/scratch
  for level in "${levels[@]}"; do
    rm -rf "$s/run" && mkdir -p "$s/run/out"
    cp "$src" "$s/run/$f"
    measure "$s/run" "$tulvo" "-$level" "$f"
    ctime=$elapsed crss=$rss
    meter=$(sed -n 's/.*used \([0-9]*\) bytes of memory.*/\1/p' "$work/scratch/out.log" | tail -1)
    compressed=$(stat -c %s "$s/run/$f.tulvo")
    measure "$s/run" "$tulvo" -d "$f.tulvo" out
    xtime=$elapsed xrss=$rss
    cmp -s "$src" "$s/run/out/$f" || { echo "MISMATCH: $f at level $level" >&2; exit 1; }
    peak=$(( crss > xrss ? crss : xrss ))
    row "$f" "$bytes" "tulvo -$level" "$compressed" "$ctime" "$xtime" "$peak" "$meter"
  done
  for peer in "xz -9e" "zstd -19" "bzip2 -9"; do
    read -r -a cmd <<< "$peer"
    measure "$s" sh -c "${cmd[*]} -c '$src' > '$s/peer.out'"
    ctime=$elapsed crss=$rss
    compressed=$(stat -c %s "$s/peer.out")
    measure "$s" sh -c "${cmd[0]} -dc '$s/peer.out' > '$s/peer.back'"
    cmp -s "$src" "$s/peer.back" || { echo "MISMATCH: $f with $peer" >&2; exit 1; }
    row "$f" "$bytes" "$peer" "$compressed" "$ctime" "$elapsed" "$(( crss > rss ? crss : rss ))" ""
  done
  rm -rf "$s/zpaq" && mkdir -p "$s/zpaq" && cp "$src" "$s/zpaq/$f"
  measure "$s/zpaq" zpaq a peer.zpaq "$f" -m5
  ctime=$elapsed crss=$rss
  compressed=$(stat -c %s "$s/zpaq/peer.zpaq")
  mkdir -p "$s/zpaq/x"
  measure "$s/zpaq/x" zpaq x ../peer.zpaq
  cmp -s "$src" "$s/zpaq/x/$f" || { echo "MISMATCH: $f with zpaq" >&2; exit 1; }
  row "$f" "$bytes" "zpaq -m5" "$compressed" "$ctime" "$elapsed" "$(( crss > rss ? crss : rss ))" ""
done

mkdir -p "$repo/bench/results"
{
  echo "# Corpus benchmark"
  echo
  echo "Made by bench/corpus_benchmark.sh on $(date -u +%Y-%m-%d), $(git -C "$repo" rev-parse --short HEAD 2>/dev/null || echo unknown),"
  echo "$(grep -m1 'model name' /proc/cpuinfo | sed 's/.*: //'), Release build. Speeds in MiB/s of input; peak RSS the larger"
  echo "of compression and extraction; meter the memory figure of tulvo's summary line."
  echo
  cat "$table"
} > "$repo/bench/results/corpus.md"
cat "$table"
