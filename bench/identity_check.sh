#!/bin/bash
# Byte-identity check for speed work: archives a fixed set of inputs at several levels with a
# given tulvo binary, compares every archive's SHA-256 with a reference made once by another
# binary (the build before the change), and extracts every archive again with the binary under
# test and compares the result with the inputs.
#
# Usage:
#   bench/identity_check.sh reference BINARY [WORK]   make WORK/reference.sha256 with BINARY
#   bench/identity_check.sh check BINARY [WORK]       compare BINARY's archives with it
#
# WORK (default /tmp/tulvo-identity) holds the inputs under WORK/files; they are made on the
# first run (bench/make_inputs.sh) and kept, because the reference only holds for the same bytes.
# Every archive is made in its own scratch directory, several at once; exit status 1 on any
# difference.
set -euo pipefail

mode=${1:?usage: identity_check.sh reference|check BINARY [WORK]}
binary=$(readlink -f "${2:?binary}")
work=${3:-/tmp/tulvo-identity}
repo=$(cd "$(dirname "$0")/.." && pwd)
files=$work/files
[ -s "$files/text.txt" ] || "$repo/bench/make_inputs.sh" "$files"

# level, case name, inputs relative to WORK/files.
cases=(
  "1 text text.txt" "2 text text.txt" "4 text text.txt" "5 text text.txt" "6 text text.txt" "8 text text.txt"
  "1 code code.bin" "2 code code.bin" "4 code code.bin" "5 code code.bin" "6 code code.bin" "8 code code.bin"
  "1 jpeg photo.jpg" "4 jpeg photo.jpg" "5 jpeg photo.jpg" "8 jpeg photo.jpg"
  "1 bmp photo.bmp" "4 bmp photo.bmp" "5 bmp photo.bmp" "8 bmp photo.bmp"
  "1 mixed mixed" "2 mixed mixed" "4 mixed mixed" "5 mixed mixed" "6 mixed mixed" "8 mixed mixed"
  "5 jpgcode jpgcode.bin" "9 small small.txt"
)

scratch=$work/scratch-$mode-$$
rm -rf "$scratch"
mkdir -p "$scratch"

# One case: archive, hash, extract, compare. Prints "name hash" or "name FAILED ...".
run_case() {
  local level=$1 name=$2 input=$3
  local dir=$scratch/$name-$level
  mkdir -p "$dir/in" "$dir/out"
  cp -r "$files/$input" "$dir/in/"
  # Archives record each file's permissions and modification time: pin both, so that the same
  # bytes give the same archive on every run.
  find "$dir/in" -type d -exec chmod 755 {} + -o -type f -exec chmod 644 {} +
  find "$dir/in" -exec touch -h -d '2020-01-01 00:00:00 UTC' {} +
  (cd "$dir/in" && "$binary" "-$level" ../archive "$input" >/dev/null)
  local hash
  hash=$(sha256sum "$dir/archive.tulvo" | cut -d' ' -f1)
  if ! "$binary" -d "$dir/archive.tulvo" "$dir/out" >/dev/null; then
    echo "$name-$level FAILED extraction"
    return
  fi
  if ! diff -r "$dir/in" "$dir/out" >/dev/null; then
    echo "$name-$level FAILED round trip"
    return
  fi
  echo "$name-$level $hash"
  rm -rf "$dir"
}
export -f run_case
export scratch files binary

# Level 8 and 9 tables take 1.6 and 3.2 GB each; eight at once stay within a 16 GB machine.
printf '%s\n' "${cases[@]}" | xargs -P 8 -I{} bash -c 'run_case {}' | sort > "$scratch/result.txt"

status=0
if grep -q FAILED "$scratch/result.txt"; then
  grep FAILED "$scratch/result.txt"
  status=1
fi
if [ "$mode" = reference ]; then
  cp "$scratch/result.txt" "$work/reference.sha256"
  echo "reference: $(wc -l < "$work/reference.sha256") archives from $binary"
else
  if diff "$work/reference.sha256" "$scratch/result.txt"; then
    echo "identical: $(wc -l < "$scratch/result.txt") archives and round trips"
  else
    echo "DIFFERENT archives (left: reference, right: $binary)"
    status=1
  fi
fi
rm -rf "$scratch"
exit $status
