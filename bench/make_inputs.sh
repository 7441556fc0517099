#!/bin/bash
# Makes the benchmark and identity-check inputs in a directory:
#   text.txt     512 KiB of English: the licence texts of /usr/share/common-licenses, then perldiag
#   code.bin     512 KiB of x86-64 machine code from the .text section of libstdc++
#   photo.jpg    a 1024x768 baseline JPEG (cjpeg, quality 90) of a synthetic photograph
#   photo.bmp    a 512x340 24-bit BMP of another synthetic photograph
#   small.txt    the first 60000 bytes of text.txt
#   jpgcode.bin  the JPEG followed by code, 250000 bytes
#   mixed/       a small directory tree of text, code, JPEG, BMP, a 1-byte and an empty file
#
# Usage: bench/make_inputs.sh DIR
# No pipefail: head ends several pipes early on purpose.
set -eu

dir=${1:?usage: make_inputs.sh DIR}
repo=$(cd "$(dirname "$0")/.." && pwd)
mkdir -p "$dir"
cd "$dir"

perldiag=$(ls /usr/share/perl/5.*/pod/perldiag.pod | head -n 1)
cat /usr/share/common-licenses/* "$perldiag" | head -c 524288 > text.txt
lib=$(readlink -f /usr/lib/x86_64-linux-gnu/libstdc++.so.6)
text_offset=$((0x$(objdump -h "$lib" | awk '$2 == ".text" {print $6}')))
tail -c +$((text_offset + 1)) "$lib" | head -c 524288 > code.bin
python3 "$repo/bench/make_test_image.py" 1024 768 7 | cjpeg -quality 90 -baseline -optimize > photo.jpg
python3 "$repo/bench/make_test_image.py" --bmp 512 340 11 > photo.bmp
head -c 60000 text.txt > small.txt
cat photo.jpg code.bin | head -c 250000 > jpgcode.bin
rm -rf mixed
mkdir -p mixed/sub
head -c 100000 code.bin > mixed/b.bin
cp photo.jpg mixed/c.jpg
head -c 70000 /usr/share/common-licenses/GPL-3 > mixed/d.txt
head -c 40000 photo.bmp > mixed/sub/e.bmp
printf 'x' > mixed/sub/one
: > mixed/empty
