#!/usr/bin/env python3
"""Writes a deterministic photograph-like 24-bit picture (smooth colour fields, edges and fine
noise) for the speed and identity benchmarks on standard output: binary PPM (for cjpeg), or with
--bmp an uncompressed bottom-up 24-bit BMP.

Usage: make_test_image.py [--bmp] WIDTH HEIGHT SEED > picture
"""
import math
import random
import struct
import sys


def main() -> None:
    args = sys.argv[1:]
    bmp = args[:1] == ["--bmp"]
    if bmp:
        args = args[1:]
    width, height, seed = (int(a) for a in args[:3])
    rng = random.Random(seed)
    # A few soft blobs of colour over a gradient, a hard-edged disc and a little sensor noise.
    blobs = [(rng.uniform(0, width), rng.uniform(0, height), rng.uniform(0.1, 0.4) * width,
              [rng.uniform(-90, 90) for _ in range(3)]) for _ in range(12)]
    cx, cy, radius = width * 0.62, height * 0.45, min(width, height) * 0.2
    out = bytearray()
    for y in range(height):
        for x in range(width):
            base = [60 + 120 * x / width, 80 + 100 * y / height, 140 - 60 * (x + y) / (width + height)]
            for bx, by, br, colour in blobs:
                f = math.exp(-((x - bx) ** 2 + (y - by) ** 2) / (br * br))
                for c in range(3):
                    base[c] += colour[c] * f
            if (x - cx) ** 2 + (y - cy) ** 2 < radius * radius:
                base = [b * 0.55 + 90 for b in base]
            texture = 6 * math.sin(x * 0.31 + y * 0.17) * math.cos(y * 0.23)
            for c in range(3):
                v = base[c] + texture + rng.gauss(0, 4.0)
                out.append(max(0, min(255, int(v))))
    if not bmp:
        sys.stdout.buffer.write(b"P6\n%d %d\n255\n" % (width, height))
        sys.stdout.buffer.write(out)
        return
    row = 3 * width
    pad = (4 - row % 4) % 4
    pixels = bytearray()
    for y in range(height - 1, -1, -1):
        line = out[y * row:(y + 1) * row]
        for x in range(0, row, 3):
            pixels += bytes((line[x + 2], line[x + 1], line[x]))
        pixels += bytes(pad)
    header = struct.pack("<2sIHHI", b"BM", 54 + len(pixels), 0, 0, 54)
    info = struct.pack("<IiiHHIIiiII", 40, width, height, 1, 24, 0, len(pixels), 2835, 2835, 0, 0)
    sys.stdout.buffer.write(header + info + pixels)


if __name__ == "__main__":
    main()
