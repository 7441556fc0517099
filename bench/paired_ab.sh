#!/bin/bash
# Paired A/B timing of two tulvo runs on a shared machine: A and B compress the same input and
# then extract their archives, in turn (A, B, A, B, ...), so both see the same load; prints the
# median and the minimum user CPU time of each side and B's over A's, for compression and
# extraction, and checks that A and B wrote the same archive. Under a changing load the minimum
# is the steadier of the two.
#
# Usage: bench/paired_ab.sh INPUT LEVEL RUNS 'A' 'B'
#   A, B  a tulvo binary, optionally after environment assignments, e.g.
#         'TULVO_KERNELS=avx2 build/tulvo' 'TULVO_KERNELS=avx512 build/tulvo'
set -euo pipefail

input=$(readlink -f "${1:?input}")
level=${2:?level}
runs=${3:?runs}
sides=("${4:?A}" "${5:?B}")
scratch=$(mktemp -d /tmp/tulvo-ab.XXXXXX)
trap 'rm -rf "$scratch"' EXIT

# Runs "env SIDE ARGS..."; prints its user CPU seconds (the system time is mostly the zeroing of
# fresh table pages, the same for both sides, and only adds noise).
cpu_seconds() {
  local side=$1
  shift
  local TIMEFORMAT='%U'
  local t
  # shellcheck disable=SC2086
  t=$( { time (env $side "$@" >/dev/null 2>&1); } 2>&1 )
  awk '{printf "%.3f\n", $1}' <<<"$t"
}

median() { sort -g | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }
minimum() { sort -g | head -1; }

declare -a compress0 compress1 extract0 extract1
for ((r = 0; r < runs; ++r)); do
  for k in 0 1; do
    rm -rf "$scratch/out$k" "$scratch/archive$k.tulvo"
    c=$(cpu_seconds "${sides[$k]}" "-$level" "$scratch/archive$k" "$input")
    e=$(cpu_seconds "${sides[$k]}" -d "$scratch/archive$k.tulvo" "$scratch/out$k")
    cmp -s "$scratch/out$k/$(basename "$input")" "$input" || { echo "side $k: extraction differs" >&2; exit 1; }
    if [ "$k" = 0 ]; then compress0+=("$c"); extract0+=("$e"); else compress1+=("$c"); extract1+=("$e"); fi
  done
  cmp -s "$scratch/archive0.tulvo" "$scratch/archive1.tulvo" || { echo "A and B wrote different archives" >&2; exit 1; }
done
report() {
  local what=$1 a b
  a=$(printf '%s\n' "${@:2:runs}" | $what)
  b=$(printf '%s\n' "${@:2+runs}" | $what)
  printf '%s A %.3f s B %.3f s B/A %.3f' "$what" "$a" "$b" "$(awk "BEGIN{print $b / $a}")"
}
printf '%s level %s, %s runs\n' "$(basename "$input")" "$level" "$runs"
printf 'compress: %s; %s\n' "$(report median "${compress0[@]}" "${compress1[@]}")" "$(report minimum "${compress0[@]}" "${compress1[@]}")"
printf 'extract:  %s; %s\n' "$(report median "${extract0[@]}" "${extract1[@]}")" "$(report minimum "${extract0[@]}" "${extract1[@]}")"
