#!/bin/bash
# Runs every fuzz target at once for the given time, each with several libFuzzer workers (fork
# mode), and prints each target's executions and rate at the end.
#
#   fuzz/run_all.sh [SECONDS] [WORKERS]     defaults: 600 seconds, nproc / 5 workers per target
#
# Two clang builds: build-fuzz (AddressSanitizer and UndefinedBehaviorSanitizer) for the parser
# and model targets, and build-fuzz-fast (UndefinedBehaviorSanitizer and the invariant checks,
# which bound every table index) for the whole-predictor target, which codes every input twice
# through all the models and runs about five times faster without the address sanitizer. Each
# target starts from a copy of its seeds in fuzz/corpus/<name> and keeps what it finds in
# $TULVO_FUZZ_WORK (default /tmp/tulvo-fuzz) under corpus/<name>; crash inputs land in
# artifacts/<name>/ there (copy one into fuzz/corpus/<name> to keep it as a regression case).
# Exit status 1 if any target found a crash or did not run.
set -euo pipefail

seconds=${1:-600}
jobs=$(nproc)
workers=${2:-$(( jobs / 5 > 0 ? jobs / 5 : 1 ))}
repo=$(cd "$(dirname "$0")/.." && pwd)
work=${TULVO_FUZZ_WORK:-/tmp/tulvo-fuzz}
cd "$repo"

configure() {  # build directory, then extra options
  local dir=$1
  shift
  CXX=clang++ cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTULVO_FUZZ=ON -DTULVO_TESTS=OFF "$@" >/dev/null
  cmake --build "$dir" -j"$jobs" >/dev/null
}
configure build-fuzz -DTULVO_SANITIZE=ON
configure build-fuzz-fast -DTULVO_SANITIZE_UNDEFINED=ON

declare -A binary
for target in build-fuzz/fuzz/*_fuzz; do
  [ -x "$target" ] && binary[$(basename "$target" _fuzz)]=$target
done
binary[predictor]=build-fuzz-fast/fuzz/predictor_fuzz

mkdir -p "$work"
pids=()
names=()
for name in $(printf '%s\n' "${!binary[@]}" | sort); do
  mkdir -p "$work/corpus/$name" "$work/artifacts/$name"
  [ -d "fuzz/corpus/$name" ] && cp -n fuzz/corpus/"$name"/* "$work/corpus/$name/" 2>/dev/null || true
  # The whole-predictor target codes every byte twice through every model: inputs up to 256
  # bytes reach each model's framing and keep the rate up.
  extra=()
  [ "$name" = predictor ] && extra=(-max_len=256)
  "${binary[$name]}" -fork="$workers" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=4096 \
    -artifact_prefix="$work/artifacts/$name/" "${extra[@]}" "$work/corpus/$name" > "$work/$name.log" 2>&1 &
  pids+=($!)
  names+=("$name")
done

status=0
for i in "${!pids[@]}"; do
  wait "${pids[$i]}" || true
  name=${names[$i]}
  # Fork mode prints a status line per finished job, "#EXECS: cov: ...", whose count is the
  # total so far: the last one holds the run's executions. The rate is over the whole run, all
  # workers together.
  last=$(grep -E '^#[0-9]+: ' "$work/$name.log" | tail -n 1 || true)
  execs=$(echo "$last" | sed -n 's/^#\([0-9]*\):.*/\1/p')
  rate=$([ -n "$execs" ] && echo $(( execs / seconds )) || true)
  crashes=$(find "$work/artifacts/$name" -type f | wc -l)
  printf '%-16s %10s executions  %6s exec/s (%s workers)  %s crash input(s)\n' "$name" "${execs:-?}" "${rate:-?}" "$workers" "$crashes"
  [ "$crashes" -eq 0 ] || { status=1; echo "  crash inputs in $work/artifacts/$name; log $work/$name.log"; }
  [ -n "$execs" ] || { status=1; echo "  no executions reported; log $work/$name.log"; }
done
exit $status
